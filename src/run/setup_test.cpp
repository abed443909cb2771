#include "src/run/setup.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/shell/recording_shell.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/dispatch.hpp"
#include "src/commands/registry.hpp"
#include "src/proxy_shared/lease.hpp"
#include "src/services/services_test_support.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::run {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SetupGate, HoldsOnlyCommandsOfTheTableThatChangeTheNetwork) {
    const commands::Registry table;
    for (const auto name : commands_held_until_setup())
        EXPECT_NE(table.find(name), nullptr) << name;
    for (const char* name : {"runtime_start", "net_repair", "node_import_url", "ai_send_message"})
        EXPECT_TRUE(waits_for_setup(name)) << name;
    for (const char* name : {"runtime_status", "proxy_recovery_report", "config_list", "os_platform",
                             "quit_decision", "chat_history"})
        EXPECT_FALSE(waits_for_setup(name)) << name;
}

// The proxy core is checked beside the setup step, after the window is up: a connect waits for both.
TEST(SetupGate, OpensOnlyOnceTheSetupStepAndEveryHeldPieceHaveEnded) {
    SetupGate gate;
    gate.hold();
    gate.open();
    EXPECT_FALSE(gate.is_open());
    auto waiter = std::async(std::launch::async, [&gate] { gate.wait(); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    gate.open();
    EXPECT_TRUE(gate.is_open());
    waiter.get();
}

// The page connects while the window comes up, before the setup step has run. The step's repairs (the
// system proxy left by a crash, a leftover core, plaintext configurations) must not take that connection
// apart: the connect waits for the step and is the one left running after it.
TEST(Setup, AConnectSentBeforeTheSetupStepIsStillConnectedAfterIt) {
    services::test::World w;
    const auto before = w.network_state();
    w.add_profile("p", "system_proxy", "proxy_all", true);
    w.add_node("p", "n1", "127.0.0.1", testing::free_port(), "chacha20-ietf-poly1305", "setup-gate-password");

    auto app = std::make_shared<shell::RecordingShell>();
    auto state = app_commands::AppState::make();
    const lifecycle::Parts parts{w.data_dir / "config", w.proxy, w.manager, lifecycle::no_tun()};
    auto gate = std::make_shared<SetupGate>();
    SetupInputs inputs{app, w.db, state, w.data_dir, parts, {}, {}, {}, gate};
    app->on_setup([inputs] { setup(inputs); });
    app->set_invoke_handler(hold_until_setup(
        commands::shell_handler(commands::built_registry(), commands::Context{state, w.services, app}),
        gate));

    auto connect = std::async(std::launch::async, [&] { return app->invoke("runtime_start", {}, 120s); });
    // A reading command is served at once; the connect waits for the step.
    const auto status = app->invoke("runtime_status", {});
    ASSERT_EQ(status["ok"], true) << status;
    EXPECT_EQ(status["value"]["state"], "idle");
    EXPECT_EQ(connect.wait_for(3s), std::future_status::timeout);
    EXPECT_EQ(runtime::status(w.manager).state, runtime::RuntimeState::Idle);

    app->run_setup();
    const auto connected = connect.get();
    ASSERT_EQ(connected["ok"], true) << connected;
    const auto mixed = connected["value"]["mixed_port"].get<std::uint16_t>();

    // Whatever the step did, the connection it found stands: the core, its configuration, the system
    // proxy, the saved settings it replaced and the lease the guard watches.
    const auto now = runtime::status(w.manager);
    EXPECT_EQ(now.state, runtime::RuntimeState::Running);
    const fs::path config = w.data_dir / "config" / "profile-p.json";
    EXPECT_TRUE(fs::exists(config));
    EXPECT_EQ(services::test::processes_with(config.string()).size(), 1u);
    for (const auto& service : w.network_state())
        EXPECT_EQ(service.at("http").at("port"), mixed) << service;
    EXPECT_TRUE(w.proxy->store().load().value().has_value());
    EXPECT_TRUE(fs::exists(w.data_dir / proxy_shared::lease::kLeaseFile));

    ASSERT_TRUE(w.services->runtime_stop());
    EXPECT_EQ(w.network_state(), before);
}

}  // namespace
}  // namespace tolm::run
