// The problem-report commands on a temporary home: a report found by its marker is mailed (through the `open`
// stand-in, or handed back for copying) and revealed; an unknown id or a lost report text is NOT_FOUND with
// its reason; the domain preference forwards to the service object.
#include <gtest/gtest.h>

#include <fstream>

#include "src/commands/bodies.hpp"
#include "src/services/not_built_services.hpp"
#include "testing/platform_tools.hpp"
#include "testing/temp_home.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;

// Stands in for the service object and overrides just the preference call, so the test can see
// exactly what the command forwarded.
class PreferenceServices final : public services::NotBuiltServices {
  public:
    services::JsonResult issue_report_preference(json include_domains) override {
        given.push_back(include_domains);
        // The type test comes first because get<bool>() throws on the null that stands for a
        // missing argument.
        return json{{"includeDomains", include_domains.is_boolean() && include_domains.get<bool>()}};
    }
    std::vector<json> given;
};

TEST(ReportCommands, MailRevealAndThePreference) {
    testing::TempHome home;
    testing::ScopedEnv no_desktop{"XDG_DESKTOP_DIR", nullptr};
    testing::PlatformTools tools;
    const auto folder = home.path() / ".tolm" / "reports" / "2026-01-10-0930";
    std::filesystem::create_directories(folder);
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // any command reads the marker.
    std::ofstream(folder / ".report-id") << "rpt-cmd-1";
    std::ofstream(folder / "报告.md") << "# 问题报告\n\n## 现象\n断网\n错误码：PROXY_DOWN\n";

    Registry registry;
    bind_reports(registry);
    auto services = std::make_shared<PreferenceServices>();
    // The state and app pointers stay null; the three bodies called here touch at most the
    // services.
    Context context;
    context.services = services;
    const auto call = [&](std::string_view name, const json& args) {
        // The result of find is used unchecked, so a name passed here must be in the table and
        // already bound.
        return registry.find(name)->handler(args, context);
    };

    const auto mailed = call("issue_report_mail", json{{"reportId", "rpt-cmd-1"}});
    ASSERT_TRUE(mailed) << mailed.error();
    EXPECT_EQ((*mailed)["method"], "mail_client");
    EXPECT_EQ((*mailed)["body"], nullptr);
    EXPECT_EQ((*mailed)["report_dir"], "~/.tolm/reports/2026-01-10-0930");
    ASSERT_EQ(tools.open_calls().size(), 1u);
    const std::string link = tools.open_calls()[0].at(0);
    EXPECT_TRUE(link.starts_with("mailto:")) << link;
    EXPECT_NE(link.find("?subject=%5BTolm%20%E9%97%AE%E9%A2%98%E6%8A%A5%E5%91%8A%5D%20"), std::string::npos);
    // The error code stands right before the body parameter, so it closes the subject: it was
    // picked out of the report text.
    EXPECT_NE(link.find("PROXY_DOWN&body="), std::string::npos) << link;

    // From here opening fails, so the mail text comes back in the reply and the later reveal
    // answers opened as false.
    tools.fail_open();
    const auto copied = call("issue_report_mail", json{{"reportId", "rpt-cmd-1"}});
    ASSERT_TRUE(copied);
    EXPECT_EQ((*copied)["method"], "copy_only");
    EXPECT_NE((*copied)["body"].get<std::string>().find("## 现象\n断网"), std::string::npos);

    const auto revealed = call("issue_report_reveal", json{{"reportId", "rpt-cmd-1"}});
    ASSERT_TRUE(revealed);
    EXPECT_EQ((*revealed)["method"], "reveal");
    EXPECT_EQ((*revealed)["opened"], false);

    const json not_found{{"code", "NOT_FOUND"},
                         {"contract_version", "2.32.0"},
                         {"details", {{"reason", "report_not_found"}}},
                         {"message", ""},
                         {"request_id", ""},
                         {"retryable", false}};
    EXPECT_EQ(call("issue_report_reveal", json{{"reportId", "rpt-none"}}).error(), not_found);
    // The marker file stays, so the id still leads to the folder and just the text is gone; the
    // answer is the same as for an unknown id.
    std::filesystem::remove(folder / "报告.md");
    EXPECT_EQ(call("issue_report_mail", json{{"reportId", "rpt-cmd-1"}}).error(), not_found);

    EXPECT_EQ(*call("issue_report_preference", json::object()), (json{{"includeDomains", false}}));
    EXPECT_EQ(*call("issue_report_preference", json{{"includeDomains", true}}),
              (json{{"includeDomains", true}}));
    // The call without the key arrived as null, not as false, and the second arrived unchanged.
    EXPECT_EQ(services->given, (std::vector<json>{nullptr, true}));
}

}  // namespace
}  // namespace tolm::commands
