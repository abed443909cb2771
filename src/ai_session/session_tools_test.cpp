#include "src/ai_session/session_tools.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "engine/tools/tool_context.hpp"
#include "testing/temp_home.hpp"

namespace tolm::ai_session {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An engine file tool that records what reaches it.
class RecordingFileTool final : public ostrel::tools::Tool {
  public:
    RecordingFileTool(std::string name, std::string path_key, std::shared_ptr<std::vector<json>> calls)
        : name_(std::move(name)), path_key_(std::move(path_key)), calls_(std::move(calls)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return name_ + " description"; }
    ostrel::tools::PermissionLevel permission_level() const override {
        return ostrel::tools::PermissionLevel::ReadOnly;
    }
    bool self_gates() const override { return true; }
    json input_schema() const override {
        return {{"type", "object"},
                {"properties", {{path_key_, {{"type", "string"}}}, {"pattern", {{"type", "string"}}}}}};
    }
    ostrel::tools::ToolResult execute(json input, const ostrel::tools::ToolContext&) const override {
        calls_->push_back(input);
        return ostrel::tools::ToolResult::success(name_ + " ran");
    }

  private:
    std::string name_;
    std::string path_key_;
    std::shared_ptr<std::vector<json>> calls_;
};

struct Fixture {
    testing::TempDir data;
    std::shared_ptr<std::vector<json>> calls = std::make_shared<std::vector<json>>();
    readonly_paths::ReadableRoots roots;

    Fixture() {
        fs::create_directories(data.path() / "prompts" / "zh");
        fs::create_directories(data.path() / "logs");
        roots = readonly_paths::readable_roots(data.path(), "zh", {data.path() / "logs"});
    }
    FileTools files() const {
        FileTools f;
        f.read = std::make_unique<RecordingFileTool>("Read", "file_path", calls);
        f.glob = std::make_unique<RecordingFileTool>("Glob", "path", calls);
        f.grep = std::make_unique<RecordingFileTool>("Grep", "path", calls);
        return f;
    }
};

TEST(SessionTools, ThirtySevenToolsEndingWithTheGatedFileToolsNeverLocalised) {
    Fixture fx;
    for (const char* tag : {"en", "zh"}) {
        auto tools = session_tool_list(nullptr, tag, fx.files(), fx.roots);
        ASSERT_EQ(tools.size(), 37u);
        EXPECT_EQ(tools[33]->name(), "AskUserQuestion");
        EXPECT_EQ(tools[34]->name(), "Read");
        EXPECT_EQ(tools[35]->name(), "Glob");
        EXPECT_EQ(tools[36]->name(), "Grep");
        for (std::size_t i = 34; i < 37; ++i) {
            EXPECT_EQ(tools[i]->description(), tools[i]->name() + " description");
            EXPECT_TRUE(tools[i]->self_gates());
        }
        // The schema tells the model the limits.
        EXPECT_TRUE(tools[34]->input_schema()["properties"]["file_path"].contains("description"));
    }
}

// A stop waits for the calls that change something (their effect may already have happened) and drops the
// others; the English wrappers keep that.
TEST(SessionTools, TheToolsThatChangeSomethingAreAwaitedOnAStop) {
    Fixture fx;
    const std::set<std::string> changing = {
        "CatalogRefresh",        "ConfigSetMode", "ConfigUpdate",  "CoreUpgrade",
        "IssueReport",           "NetRepair",     "NodeImport",    "NodeProbe",
        "NodeRotateCredentials", "NodeSwitch",    "RouteSetMode",  "SetUserRegion",
        "StageSelect",           "VpnConnect",    "VpnDisconnect", "submit_issue_to_public_wall"};
    for (const char* tag : {"en", "zh"}) {
        std::set<std::string> awaited;
        for (const auto& tool : session_tool_list(nullptr, tag, fx.files(), fx.roots))
            if (tool->on_stop() == ostrel::tools::OnStop::AwaitResult)
                awaited.insert(tool->name());
        EXPECT_EQ(awaited, changing) << tag;
    }
}

TEST(SessionTools, FileToolsReachOnlyTheReadableRoots) {
    Fixture fx;
    auto tools = session_tool_list(nullptr, "zh", fx.files(), fx.roots);
    ostrel::tools::ToolContext ctx;
    ctx.working_dir = fx.data.path();

    const auto refused = tools[34]->execute(json{{"file_path", "/etc/passwd"}}, ctx);
    EXPECT_TRUE(refused.is_error);
    EXPECT_NE(refused.content.find("path_not_allowed: /etc/passwd"), std::string::npos) << refused.content;
    EXPECT_TRUE(fx.calls->empty());

    const auto log = (fx.data.path() / "logs" / "tolm.log").string();
    const auto read = tools[34]->execute(json{{"file_path", log}}, ctx);
    EXPECT_FALSE(read.is_error) << read.content;
    ASSERT_EQ(fx.calls->size(), 1u);
    EXPECT_EQ((*fx.calls)[0]["file_path"], log);

    // Glob without a path searches the released prompt directory.
    EXPECT_FALSE(tools[35]->execute(json{{"pattern", "*.md"}}, ctx).is_error);
    ASSERT_EQ(fx.calls->size(), 2u);
    EXPECT_EQ(fs::path((*fx.calls)[1]["path"].get<std::string>()), fx.roots.released_dir);
    EXPECT_TRUE(tools[36]->execute(json{{"pattern", "x"}, {"path", "/etc"}}, ctx).is_error);
    EXPECT_EQ(fx.calls->size(), 2u);
}

TEST(SessionTools, PermissionHandlerAllowsNoPathOrAPathInsideTheRoots) {
    Fixture fx;
    OrvenPermissionHandler handler(fx.roots.roots);
    ostrel::core::PermissionRequest request;
    EXPECT_TRUE(handler.check_permission(request).allows());
    request.path = (fx.data.path() / "logs" / "a.log").string();
    EXPECT_TRUE(handler.request_permission(request).allows());
    request.path = "/etc/passwd";
    const auto denied = handler.check_permission(request);
    EXPECT_EQ(denied.kind, ostrel::core::PermissionDecision::Kind::Deny);
    EXPECT_TRUE(denied.reason.empty());
}

}  // namespace
}  // namespace tolm::ai_session
