// The problem-report and issue-wall operations of the service object: the stored domain preference, a report
// gathered from a real store (profiles, nodes attached twice and in the pool, cipher words), and the issue
// wall over a loopback HTTPS control plane (read paths without sign-in, the authenticated post, the error
// conversions) with the client description read through the sw_vers stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/reports/folders.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/configs.hpp"
#include "testing/http_server.hpp"
#include "testing/platform_tools.hpp"
#include "testing/test_ca.hpp"

namespace tolm::services::test {
namespace {

using nlohmann::json;

// The outer value() throws if the read fails, which fails the test; the inner optional keeps
// "never written" apart from "written as 0".
std::optional<std::string> stored_preference(World& w) {
    auto conn = w.db->conn();
    return store::settings::get(*conn, store::settings::ISSUE_REPORT_INCLUDE_DOMAINS).value();
}

TEST(IssueReportPreference, ReadsTheStoredWordAndWritesOneOrZero) {
    World w;
    // Passing null only reads: the answer is false for a fresh store, and the next check shows
    // that no default was written.
    EXPECT_EQ(w.services->issue_report_preference(nullptr).value(), (json{{"includeDomains", false}}));
    EXPECT_EQ(stored_preference(w), std::nullopt);
    EXPECT_EQ(w.services->issue_report_preference(true).value(), (json{{"includeDomains", true}}));
    EXPECT_EQ(stored_preference(w), "1");
    EXPECT_EQ(w.services->issue_report_preference(nullptr).value(), (json{{"includeDomains", true}}));
    EXPECT_EQ(w.services->issue_report_preference(false).value(), (json{{"includeDomains", false}}));
    EXPECT_EQ(stored_preference(w), "0");
    // These words go straight into the store, because the operation itself writes nothing but "1"
    // and "0". They pin down trimming, case sensitivity and the fallback to no.
    for (const auto& [word, expected] : std::vector<std::pair<std::string, bool>>{
             {" yes ", true}, {"true", true}, {"1", true}, {"True", false}, {"on", false}, {"", false}}) {
        {
            auto conn = w.db->conn();
            ASSERT_TRUE(store::settings::set(*conn, store::settings::ISSUE_REPORT_INCLUDE_DOMAINS, word));
        }
        EXPECT_EQ(w.services->issue_report_preference(nullptr).value()["includeDomains"], expected) << word;
    }
}

TEST(IssueReportOperation, GathersProfilesAndNodesOnceEachAndWritesTheReport) {
    World w;
    // Profile a is the active one and the source of the expected routing mode; b only adds nodes
    // and a name.
    w.add_profile("a", "system_proxy", "proxy_selected", true);
    w.add_profile("b");
    w.add_node("a", "n1", "198.51.100.7", 8388, "aes-256-gcm", "");
    // The upper-case cipher name is deliberate input: it is not recognised as a Shadowsocks
    // method, so the report lists "unknown" next to "shadowsocks".
    w.add_node("b", "n2", "198.51.100.8", 8388, "AES-256-GCM", "s3cret_pw_42");
    {
        auto conn = w.db->conn();
        // n1 now hangs on both profiles, so gathering meets it twice.
        ASSERT_TRUE(store::configs::attach_node(*conn, "b", "n1"));
    }
    // A log line that names a node's password as it is stored, in no form the token rules would catch.
    std::filesystem::create_directories(w.data_dir / "helper-logs");
    std::ofstream(w.data_dir / "helper-logs" / "helper.log") << "ss-local -k s3cret_pw_42 -m aes-256-gcm\n";

    auto made = w.services->issue_report("chat-1", json::object());
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ((*made)["phase"], "collected");
    const auto root = reports::reports_root(w.data_dir);
    EXPECT_EQ(root, w.data_dir / "reports");
    // The folder is found again by the returned id, which proves that the id leads to files on
    // disk.
    const auto folder = reports::lookup((*made)["report_id"].get<std::string>(), root);
    ASSERT_TRUE(folder);
    const std::string scene_text = base::read_file(*folder / "现场.json").value();
    const auto scene = json::parse(scene_text);
    // One entry per protocol, in the order the nodes were met: n1 through profile a first, then n2
    // through b.
    EXPECT_EQ(scene["node_protocols"], (json{"shadowsocks", "unknown"}));
    EXPECT_EQ(scene["config_count"], 2);
    // Two distinct nodes exist, but only n1 is attached to the active profile a, hence 1.
    EXPECT_EQ(scene["node_count"], 1);
    EXPECT_EQ(scene["routing_mode"], "proxy_selected");
    EXPECT_EQ(scene["platform"], "linux");
    EXPECT_EQ(scene["arch"], "x86_64");
    EXPECT_EQ(scene["domains_included"], false);
    // A node's address must not reach the scene file, although fill_report_context puts it into
    // the context.
    EXPECT_EQ(scene_text.find("198.51.100.7"), std::string::npos);
    const std::string helper_log = base::read_file(*folder / "日志" / "helper.log").value();
    // The password follows -k as an ordinary word, so it can be masked only because its value was
    // fetched from the secrets store. The cipher name after it must survive.
    EXPECT_NE(helper_log.find("ss-local -k *** -m aes-256-gcm"), std::string::npos) << helper_log;
    // The returned JSON is checked as well as the files, since it also leaves the service.
    EXPECT_EQ(made->dump().find("s3cret_pw_42"), std::string::npos);

    // The same chat session: only the report text is replaced.
    auto written = w.services->issue_report("chat-1", json{{"report_markdown", "## 现象\n断网"}});
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ((*written)["report_id"], (*made)["report_id"]);
    // Read through the folder of the first call, so this also shows that the second call wrote
    // into the same report.
    EXPECT_NE(base::read_file(*folder / "报告.md").value().find("断网"), std::string::npos);

    // Zero log lines is out of range and is refused while the arguments are parsed.
    auto refused = w.services->issue_report("chat-1", json{{"log_lines", 0}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(service_error_of(std::move(refused)).code, "INVALID_ARGUMENT");
}

// Points the process-wide control plane client at a local HTTPS server. Member order matters: the
// server is built from the certificate authority, so ca must come first and is destroyed last.
struct WallWorld {
    testing::TestCa ca;
    testing::ScriptedHttpServer cp{ca};
    World w;
    // Runs after the members are built, when the server already has an address to hand out.
    WallWorld() { control_plane::configure({cp.base_url(), ca.ca_file().string()}); }
    // The configuration and the account live outside this object, so both are reset here;
    // otherwise the next test would inherit a dead server's address or a signed-in session. The
    // body runs before the members are destroyed.
    ~WallWorld() {
        control_plane::configure({});
        control_plane::test::reset_account();
    }
};

TEST(IssueWall, ReadsArePublicAndTakeTheThreadOrTheListPath) {
    WallWorld ww;
    // A session is set on purpose: without one, the missing Authorization header checked below
    // would prove nothing.
    control_plane::test::use_session("tok");
    ww.cp.on("GET", "/v1/issues/abc+1",
             testing::ScriptedResponse::json(200, R"({"issue": {"id": "abc 1"}})"));
    // A body of whitespace alone stands for an empty reply, which the read must return as null and
    // not as a parse error.
    ww.cp.on("GET", "/v1/issues", testing::ScriptedResponse::json(200, "  \n"));

    // The id is trimmed and encoded to abc+1, and the limit does not appear in a thread's path.
    auto thread = ww.w.services->read_public_issue_wall(json{{"issue_id", "  abc 1 "}, {"limit", 5}});
    ASSERT_TRUE(thread) << thread.error().display();
    EXPECT_EQ(*thread, (json{{"issue", {{"id", "abc 1"}}}}));
    // A blank id selects the list path, and " vpn " arrives there trimmed.
    auto listed = ww.w.services->read_public_issue_wall(
        json{{"issue_id", "  "}, {"q", " vpn "}, {"stage", "connect"}, {"limit", 20}});
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(*listed, nullptr);
    // Blank search words are dropped from the path, while an empty platform stays as "platform=".
    ASSERT_TRUE(ww.w.services->read_public_issue_wall(json{{"q", "  "}, {"platform", ""}, {"limit", 3}}));

    const auto requests = ww.cp.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/v1/issues/abc+1");
    // The parameters have a fixed order, limit first, whatever the order in the JSON argument.
    EXPECT_EQ(requests[1].target, "/v1/issues?limit=20&q=vpn&stage=connect");
    EXPECT_EQ(requests[2].target, "/v1/issues?limit=3&platform=");
    for (const auto& request : requests)
        EXPECT_EQ(request.header("Authorization"), std::nullopt);

    ww.cp.on("GET", "/v1/issues",
             testing::ScriptedResponse::json(
                 401, R"({"code": "UNAUTHENTICATED", "details": {"reason": "token_invalid"}})"));
    const auto refused = service_error_of(ww.w.services->read_public_issue_wall(json{{"limit", 1}}));
    // The server's UNAUTHENTICATED becomes a failed precondition, and its own reason token_invalid
    // gives way to not_logged_in.
    EXPECT_EQ(refused.code, "PRECONDITION_FAILED");
    EXPECT_EQ(refused.details, (json{{"reason", "not_logged_in"}}));
}

TEST(IssueWall, PostsUnderTheTokenWithTheKeyAndConvertsRefusals) {
    WallWorld ww;
    control_plane::test::use_session("tok");
    ww.cp.on("POST", "/v1/issues", testing::ScriptedResponse::json(201, R"({"issue_id": "i-1"})"));
    auto posted = ww.w.services->submit_issue_to_public_wall(json{{"title", "断网"}}, "key-1");
    ASSERT_TRUE(posted) << posted.error().display();
    EXPECT_EQ(*posted, (json{{"issue_id", "i-1"}}));
    // Unlike the reads, a post must carry both the account's token and the caller's idempotency
    // key, with the payload unchanged.
    const auto sent = ww.cp.requests().at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent.header("Idempotency-Key"), "key-1");
    EXPECT_EQ(json::parse(sent.body), (json{{"title", "断网"}}));

    ww.cp.on(
        "POST", "/v1/issues",
        testing::ScriptedResponse::json(
            409,
            R"({"code": "PRECONDITION_FAILED", "message": "问题墙暂停投稿", "reason": "issues_closed"})"));
    const auto closed = service_error_of(ww.w.services->submit_issue_to_public_wall(json::object(), "key-2"));
    // The code changes to UPSTREAM_ERROR and is marked retryable, but the server's message is
    // passed on word for word.
    EXPECT_EQ(closed.code, "UPSTREAM_ERROR");
    EXPECT_TRUE(closed.retryable);
    EXPECT_EQ(closed.message, "问题墙暂停投稿");

    ww.cp.on("POST", "/v1/issues",
             testing::ScriptedResponse::json(
                 403, R"({"code": "FORBIDDEN", "message": "不行", "reason": "banned"})"));
    const auto denied = service_error_of(ww.w.services->submit_issue_to_public_wall(json::object(), "key-3"));
    EXPECT_EQ(denied.code, "PERMISSION_DENIED");
    // The reply has its reason at the top level of the body; after conversion it is found in the
    // details.
    EXPECT_EQ(denied.details.value()["reason"], "banned");
}

TEST(IssueWall, TheClientDescriptionAndTheSignIn) {
    WallWorld ww;
    testing::PlatformTools tools;
    // The trailing newline is what a command line tool prints; the expected version is "12.4"
    // without it.
    tools.set_sw_vers_output("12.4\n");
    {
        auto conn = ww.w.db->conn();
        // Storing a language keeps the expected locale independent of the machine the test runs
        // on.
        ASSERT_TRUE(store::settings::set(*conn, store::settings::APP_LANGUAGE, "en"));
    }
    // The architecture is "x64" here, whereas a problem report writes "x86_64"; the two
    // descriptions are built separately.
    EXPECT_EQ(ww.w.services->issue_wall_client_info().value(), (json{{"app_version", "1.1.5"},
                                                                     {"arch", "x64"},
                                                                     {"build", "1.1.5"},
                                                                     {"locale", "en"},
                                                                     {"os_version", "12.4"},
                                                                     {"platform", "linux"}}));
    control_plane::test::reset_account();
    EXPECT_EQ(ww.w.services->issue_wall_logged_in().value(), false);
}

}  // namespace
}  // namespace tolm::services::test
