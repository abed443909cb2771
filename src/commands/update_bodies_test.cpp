// The self-update commands over the manager in the shared state, and without one.
#include <gtest/gtest.h>

#include "platform/shell/recording_shell.hpp"
#include "src/app_commands/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/update/manager.hpp"
#include "testing/temp_home.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;

TEST(UpdateCommands, AnswerTheManagersSnapshotOrNotBuilt) {
    const auto registry = built_registry();
    const auto call = [&](const char* name, const json& args, const Context& context) {
        return registry->find(name)->handler(args, context);
    };

    Context without{app_commands::AppState::make(), nullptr, nullptr};
    for (const char* name : {"app_update_status", "app_update_check", "app_update_install"}) {
        auto answer = call(name, json{{"manual", true}}, without);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), not_built()) << name;
    }

    tolm::testing::TempDir home;
    auto shell = std::make_shared<shell::RecordingShell>();
    update::ManagerOptions options;
    options.app = shell;
    options.data_dir = home.path();
    options.current_version = "1.1.5";
    options.feed_url = "https://127.0.0.1:1/v1/update/latest";  // nothing listens there
    Context with = without;
    with.state->set_update_manager(update::UpdateManager::create(options));

    const json idle = {{"status", "idle"}, {"currentVersion", "1.1.5"}, {"version", nullptr},
                       {"notes", nullptr}, {"size", nullptr},           {"percent", nullptr},
                       {"error", nullptr}, {"errorReason", nullptr}};
    EXPECT_EQ(*call("app_update_status", json::object(), with), idle);
    EXPECT_EQ(*call("app_update_check", json{{"manual", false}}, with), idle);
    EXPECT_EQ(*call("app_update_install", json::object(), with), json());
    auto status = *call("app_update_status", json::object(), with);
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["error"], "更新还没有准备就绪");
    EXPECT_EQ(status["errorReason"], "update_not_ready");
    const auto names = shell->event_names();
    EXPECT_EQ(names, (std::vector<std::string>{"app-update-failed", "app-update-failed"}));
}

}  // namespace
}  // namespace tolm::commands
