// What the chat-path tests share: the process-wide store with one active profile, the data directory every
// session of the test program releases its prompt texts into, a Read tool that records what reaches it, and
// a fixture whose chat environment runs sessions on a given loop with the test's sink and clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "engine/tools/tool.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/ai_session/chat.hpp"
#include "src/ai_session/recorder_test_support.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "testing/temp_home.hpp"

namespace tolm::ai_session::test {

// A file tool that records every input that reaches it.
class FakeRead final : public ostrel::tools::Tool {
  public:
    explicit FakeRead(std::shared_ptr<std::vector<nlohmann::json>> calls) : calls_(std::move(calls)) {}
    std::string name() const override { return "Read"; }
    std::string description() const override { return "read"; }
    ostrel::tools::PermissionLevel permission_level() const override {
        return ostrel::tools::PermissionLevel::ReadOnly;
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"}, {"properties", {{"file_path", {{"type", "string"}}}}}};
    }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext&) const override {
        calls_->push_back(std::move(input));
        return ostrel::tools::ToolResult::success("file text");
    }

  private:
    std::shared_ptr<std::vector<nlohmann::json>> calls_;
};

// The data directory of every session of this program: the prompt texts are released there once per process.
inline const std::filesystem::path& data_dir() {
    static testing::TempDir dir;
    return dir.path();
}

inline constexpr const char* kProfile = "cfg_chat";

// Opens the process-wide store in a directory of its own (once) and makes the profile "cfg_chat" active.
inline void open_store_with_active_profile() {
    static testing::TempDir dir;
    if (!store::GLOBAL.get()) {
        auto opened = store::Store::open_file(dir.path());
        ASSERT_TRUE(opened);
        store::GLOBAL.set(std::make_shared<store::Store>(std::move(*opened)));
    }
    auto guard = store::GLOBAL.get()->conn();
    if (!store::configs::get(*guard, kProfile).value()) {
        ASSERT_TRUE(store::configs::create(
            *guard,
            store::configs::NewConfig{kProfile, "chat", "system_proxy", "direct", nlohmann::json::object(),
                                      nlohmann::json::array(), std::nullopt}));
    }
    ASSERT_TRUE(store::configs::activate(*guard, kProfile));
}

// A chat test: its own sessions directory, a manual clock, a recording sink, the recorded Read inputs and an
// assistant state of its own.
class ChatFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { open_store_with_active_profile(); }

    // Sessions run on `loop` (the engine's when empty), in Chinese, with the test's sink, clock and data
    // directory and a recording Read behind the path gate.
    chat::ChatEnv env_on(LoopRunner loop) {
        chat::ChatEnv e;
        e.state = state;
        e.sessions_dir = dir.path() / "sessions";
        e.session_env = [this, loop] {
            auto s = SessionEnv::process();
            if (loop)
                s.loop = loop;
            s.sink = rec.sink();
            s.clock = &clock;
            s.file_tools = [this] {
                FileTools f;
                f.read = std::make_unique<FakeRead>(reads);
                return f;
            };
            s.data_dir = data_dir();
            s.language = "zh";
            return s;
        };
        return e;
    }

    testing::TempDir dir;
    // The engine's own files (the project memory the loop reads each turn among them) stay in the test's
    // directory.
    testing::ScopedEnv engine_home{"OSTREL_HOME", (dir.path() / "engine").c_str()};
    base::ManualClock clock{1'765'000'000'000};
    EventRecorder rec;
    std::shared_ptr<std::vector<nlohmann::json>> reads = std::make_shared<std::vector<nlohmann::json>>();
    std::shared_ptr<AiState> state = std::make_shared<AiState>(
        ai_services::LlmCredentials{"deepseek", "openai", "sk-test", "http://127.0.0.1:9", "deepseek-flash"});
};

}  // namespace tolm::ai_session::test
