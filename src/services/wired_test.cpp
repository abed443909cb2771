// The service object over a real store, the shipped rules, the real proxy-core choice and the networksetup
// stand-in, with the TUN client scripted: the interface's shape, the lock, status, TUN-mode connects with
// their checks and rollbacks, TUN state publishing and the TUN side of disconnect.
#include <gtest/gtest.h>

#include <set>

#include "src/services/services_test_support.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {
namespace {

using test::FakeTun;
using test::service_error_of;
using test::World;
using test::WorldOptions;
using namespace std::chrono_literals;

// The state events the supervisor published, as "from>to:event".
std::vector<std::string> state_events(runtime::RuntimeEventReceiver& rx) {
    // Reading takes events off the receiver until none is waiting, so each call returns only what
    // arrived since the last one. Tests also call it with the result dropped, to start the next
    // step from an empty queue.
    std::vector<std::string> out;
    while (auto ev = rx.try_recv()) {
        // Events of other kinds are taken off the queue too, but leave no trace in the result.
        if (const auto* s = ev->as_state_changed()) {
            out.push_back(std::string(runtime::to_string(s->from)) + ">" +
                          std::string(runtime::to_string(s->to)) + ":" +
                          std::string(runtime::to_string(s->event)));
        }
    }
    return out;
}

TEST(ServiceInterface, SixtyOneOperationsInTheirOrderAndTheUnbuiltOnesSaySo) {
    const auto& names = operation_names();
    EXPECT_EQ(names.size(), 61u);
    // Spot checks at both ends and at the zero-based positions 13 and 51. A name moved from one
    // side of such a position to the other shifts what stands there and fails here, even though
    // the total stays at 61.
    EXPECT_EQ(names.front(), "runtime_status");
    EXPECT_EQ(names[13], "tun_helper_restart");
    EXPECT_EQ(names[51], "vpn_connect");
    EXPECT_EQ(names.back(), "job_get");
    // A set drops duplicates, so equal sizes mean that no name is listed twice.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 61u);

    World w;
    // An operation that is listed but not built answers with an ordinary service error. The
    // details are compared whole, so they hold the reason and nothing else.
    auto e = service_error_of(w.services->my_servers());
    EXPECT_EQ(e.code, "INTERNAL");
    EXPECT_EQ(e.details, (nlohmann::json{{"reason", "not_built"}}));
}

// try_begin returns a holder, and the profile stays in the set for as long as that holder lives. A
// second attempt on "a" gets nothing, while "b" is independent of it.
TEST(ModeSwitchSet, OneSwitchPerProfile) {
    ModeSwitches set;
    auto first = set.try_begin("a");
    ASSERT_TRUE(first);
    EXPECT_FALSE(set.try_begin("a"));
    auto other = set.try_begin("b");
    EXPECT_TRUE(other);
    // Giving up the holder is what ends the switch. There is no separate call to end it, so a
    // holder must be kept until the switch is over.
    first.reset();
    EXPECT_FALSE(set.contains("a"));
    EXPECT_TRUE(set.try_begin("a"));
}

TEST(Services, RefusalsChangeNothing) {
    World w;
    auto none = service_error_of(w.services->runtime_start(std::nullopt));
    EXPECT_EQ(none.details, (nlohmann::json{{"connect_changed", "none"}, {"reason", "no_config"}}));
    EXPECT_EQ(none.message, "还没有配置，先新建一套");
    // An id that matches no profile is refused without a reason key, unlike the call without an id
    // above.
    EXPECT_EQ(service_error_of(w.services->runtime_start("nope")).details,
              (nlohmann::json{{"connect_changed", "none"}}));

    w.add_profile("p", "system_proxy", "proxy_all", true);
    // This flag lives outside the World, so it is put back right after the call and before the
    // expectations; left set, it would reach later connects in the same process.
    QUITTING = true;
    auto quitting = service_error_of(w.services->vpn_connect("p"));
    QUITTING = false;
    EXPECT_EQ(service_reason(Error(quitting)), "quitting");
    EXPECT_EQ(quitting.details->at("connect_changed"), "none");

    auto no_nodes = service_error_of(w.services->runtime_start("p"));
    EXPECT_EQ(no_nodes.details->at("reason"), "no_nodes");
    // Four connect attempts were made and the epoch is 1: no id, an unknown id and quitting were
    // refused before the epoch moved, and only the profile without nodes got as far as raising it.
    EXPECT_EQ(w.services->runtime_epoch(), 1u);  // the decision was taken, then the body refused
    EXPECT_EQ(runtime::status(w.manager).state, runtime::RuntimeState::Idle);
}

TEST(Services, ABusyLockTimesOutWithoutChangingAnything) {
    WorldOptions o;
    o.timings = WorldOptions::fast_timings();
    // The wait is shortened because the start and the stop below both run into it.
    o.timings.runtime_ops_wait = 200ms;
    World w(o);
    w.add_profile("p");
    // The holder has to live to the end of the test. The calls below come from the thread that
    // already holds the lock and still time out, so holding it gives no right to enter again.
    auto held = w.services->lock_runtime_ops();
    ASSERT_TRUE(held);
    auto busy = service_error_of(w.services->runtime_start("p"));
    EXPECT_EQ(busy.code, "TIMEOUT");
    EXPECT_FALSE(busy.retryable) << "with_connect_changed drops the flag";
    EXPECT_EQ(busy.details, (nlohmann::json{{"connect_changed", "none"}, {"reason", "runtime_busy"}}));
    EXPECT_EQ(service_error_of(w.services->runtime_stop()).code, "TIMEOUT");
    // A rebuild reports the busy lock as a skipped result, not as an error, so its caller has
    // nothing to handle as a failure.
    EXPECT_EQ(w.services->rebuild_running_config(RebuildReason::settings_changed(), w.profile("p")),
              (nlohmann::json{{"reason", "runtime_busy"}, {"status", "skipped"}}));
    // Nothing to attach returns at once, even while the lock is busy.
    EXPECT_EQ(w.services->rebuild_running_config(RebuildReason::nodes_added({}), w.profile("p")),
              (nlohmann::json{{"reason", "no_new_nodes"}, {"status", "skipped"}}));
    // A start that never got the lock takes no decision, so the epoch is still 0.
    EXPECT_EQ(w.services->runtime_epoch(), 0u);
}

TEST(Services, IdleStatusNamesTheShippedCoreAndTheLogIsEmpty) {
    World w;
    auto status = w.services->runtime_status();
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ((*status)["state"], "idle");
    EXPECT_EQ((*status)["runtime_source"], "bundled");
    EXPECT_TRUE((*status)["upstream_version"].is_string());
    EXPECT_EQ(
        w.services->runtime_logs(200, std::nullopt).value(),
        (nlohmann::json{
            {"lines", nlohmann::json::array()}, {"redacted_fields", {"password"}}, {"truncated", false}}));

    auto info = w.services->core_info().value();
    // With nothing installed, the active version is null and the installed list is empty, although
    // the status above still names a version, that of the bundled core.
    EXPECT_EQ(info["active_version"], nullptr);
    EXPECT_EQ(info["restart_required"], false);
    auto versions = w.services->core_list_versions().value();
    EXPECT_EQ(versions["installed"], nlohmann::json::array());
    ASSERT_EQ(versions["available"].size(), 1u);
    EXPECT_EQ(versions["available"][0]["channel"], "stable");
}

// ---- TUN mode, with the helper scripted ----

class TunMode : public ::testing::Test {
  protected:
    // n1 has a literal address and n2 a host name, so one connect covers both ways of writing a
    // node's server. n1 is the node the connects below report.
    void SetUp() override {
        w.add_profile("t", "tun", "proxy_all", true);
        w.add_node("t", "n1", "127.0.0.1", 8388, "aes-256-gcm", "pw-one");
        w.add_node("t", "n2", "localhost", 8389, "aes-256-gcm", "pw-two");
        // Subscribing before the test body runs puts the very first start's events in the queue.
        rx.emplace(w.manager->subscribe());
    }

    World w;
    // Optional because the receiver can only be made from the manager in SetUp. Declared after the
    // World, it is destroyed before it.
    std::optional<runtime::RuntimeEventReceiver> rx;
};

TEST_F(TunMode, ConnectsVerifiesAndDisconnects) {
    auto connected = w.services->runtime_start("t");
    ASSERT_TRUE(connected) << connected.error().display();
    EXPECT_EQ((*connected)["mode"], "tun");
    EXPECT_EQ((*connected)["pid"], 4242);
    EXPECT_EQ((*connected)["already_running"], false);
    EXPECT_EQ((*connected)["system_dns"], "tunnel");
    EXPECT_EQ((*connected)["node_id"], "n1");
    EXPECT_TRUE((*connected)["mixed_port"].is_null());

    ASSERT_EQ(w.tun->launched_configs.size(), 1u);
    // The configuration is read back from what the scripted client was asked to launch, so these
    // checks see the final text and not an intermediate form.
    const auto config = nlohmann::json::parse(w.tun->launched_configs[0]);
    const auto& tun_inbound = config["inbounds"][0];
    EXPECT_EQ(tun_inbound["type"], "tun");
    const auto excludes = tun_inbound["route_exclude_address"].get<std::vector<std::string>>();
    for (const char* needed : {"192.168.50.0/24", "127.0.0.1/32"})
        EXPECT_NE(std::find(excludes.begin(), excludes.end(), needed), excludes.end()) << needed;
    // The host-named node is written with its address.
    bool localhost_written = false;
    // Either loopback address is accepted, since localhost may resolve to IPv4 or IPv6 depending
    // on the machine. What must not be left in the outbound is the name itself.
    for (const auto& ob : config["outbounds"]) {
        if (ob.value("tag", "") == "node-n2")
            localhost_written = ob["server"] == "127.0.0.1" || ob["server"] == "::1";
    }
    EXPECT_TRUE(localhost_written) << config["outbounds"].dump();
    EXPECT_EQ(state_events(*rx),
              (std::vector<std::string>{"idle>starting:start_req", "starting>running:process_ready"}));
    // The snapshot is keyed by the node id without the outbound's prefix: the outbound "node-n2"
    // is found as "n2".
    EXPECT_EQ(w.services->running_credentials_for("t")->nodes.at("n2").password, "pw-two");

    auto status = w.services->runtime_status().value();
    EXPECT_EQ(status["mode"], "tun");
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["system_dns"], "tunnel");
    EXPECT_EQ(status["config_id"], "t");

    // The same profile again: answered from the status, nothing launched, the epoch unchanged.
    const auto epoch = w.services->runtime_epoch();
    auto again = w.services->runtime_start("t");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["already_running"], true);
    EXPECT_EQ(w.tun->launched_configs.size(), 1u);
    EXPECT_EQ(w.services->runtime_epoch(), epoch);

    auto stopped = w.services->vpn_disconnect();
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_EQ((*stopped)["state"], "idle");
    // The queue was last emptied after the first start, so this list also shows that the repeated
    // start published nothing.
    EXPECT_EQ(state_events(*rx),
              (std::vector<std::string>{"running>stopping:stop_req", "stopping>idle:stopped"}));
    EXPECT_FALSE(w.tun->running);
}

TEST_F(TunMode, AHelperAwaitingApprovalBlocksBeforeAnythingIsTouched) {
    w.tun->helper_info.registration = tun::HelperStatus::RequiresApproval;
    EXPECT_TRUE(w.services->tun_helper_awaiting_approval());
    // The whole details object is compared: a key added to this refusal or dropped from it fails
    // here.
    auto e = service_error_of(w.services->runtime_start("t"));
    EXPECT_EQ(e.details, (nlohmann::json{{"changed", false},
                                         {"config_id", "t"},
                                         {"connect_changed", "none"},
                                         {"connected", false},
                                         {"mode", "tun"},
                                         {"readiness", "approval"},
                                         {"reason", "helper_requires_approval"}}));
    // One prepare is counted across the approval query and the start. The refusal stands at that
    // point, with no launch and no state event after it.
    EXPECT_EQ(w.tun->prepares, 1);
    EXPECT_TRUE(w.tun->launched_configs.empty());
    EXPECT_TRUE(state_events(*rx).empty());

    // The helper's registration and the proxy guard's are reported separately: the first awaits
    // approval while the second stays enabled.
    auto info = w.services->tun_helper_info().value();
    EXPECT_EQ(info["readiness"], "approval");
    EXPECT_EQ(info["proxy_guard_registration"], "enabled");
}

TEST_F(TunMode, AnIncompleteTakeoverIsStoppedAndSaysWhatWasCleaned) {
    w.tun->takeover_answers = {std::vector<std::string>{"64.0.0.0/2", "128.0.0.0/1"}};
    auto e = service_error_of(w.services->runtime_start("t"));
    EXPECT_EQ(e.code, "tun_start_failed");
    EXPECT_EQ(
        e.message,
        "TUN 接管路由没有完整生效，已自动停止并清理路由，DNS 缓存已刷新（未覆盖：64.0.0.0/2、128.0.0.0/1）");
    // "restored" is reported here because the launch was stopped and the DNS flush went through;
    // the next test shows the answer when the flush is refused.
    EXPECT_EQ(e.details->at("connect_changed"), "restored");
    EXPECT_EQ(w.tun->failed_launch_stops, std::vector<std::uint32_t>{4242});
    EXPECT_EQ(w.tun->flushes, 1);
    EXPECT_FALSE(w.tun->running);
    EXPECT_EQ(state_events(*rx),
              (std::vector<std::string>{"idle>starting:start_req", "starting>failed:give_up"}));
    EXPECT_EQ(w.services->last_tun_state(), runtime::RuntimeState::Failed);
}

TEST_F(TunMode, NoDeviceAndAnUnreadableRoutingTableBothRollBack) {
    // Without a device there are no routes to compare, so the missing list is empty, yet the
    // launched process is still stopped.
    w.tun->device.reset();
    auto no_device = service_error_of(w.services->runtime_start("t"));
    EXPECT_EQ(no_device.details->at("detail").at("missing"), nlohmann::json::array());
    EXPECT_EQ(w.tun->failed_launch_stops.size(), 1u);

    // The device is put back so that the second start gets past the device check and reaches the
    // routing table. It also shows that a start is accepted after a failed one.
    w.tun->device = "utun7";
    w.tun->takeover_answers = {base::err(std::string("netstat: exit status: 1"))};
    // With the table unreadable and the flush refused as well, the result can no longer be called
    // restored, so it is reported as unknown. The read error takes the place of the missing
    // ranges.
    w.tun->flush_error = "flush refused";
    auto unreadable = service_error_of(w.services->runtime_start("t"));
    EXPECT_EQ(unreadable.details->at("detail").at("missing"),
              (nlohmann::json{"无法读取路由表：netstat: exit status: 1"}));
    EXPECT_EQ(unreadable.details->at("detail").at("dns_flushed"), false);
    EXPECT_EQ(unreadable.details->at("connect_changed"), "unknown");
}

TEST_F(TunMode, LaunchErrorsAndTheHelperGateMapToTheirCodes) {
    // The client's own error code is kept in the details as wire_code, while the outer code is the
    // general one for a failed TUN start.
    w.tun->launch_error =
        tun::TunError{tun::TunErrorCode::ConfigForbidden, "配置不在允许范围内", std::nullopt};
    auto forbidden = service_error_of(w.services->runtime_start("t"));
    EXPECT_EQ(forbidden.code, "tun_start_failed");
    EXPECT_EQ(forbidden.details->at("wire_code"), "config_forbidden");
    EXPECT_EQ(forbidden.details->at("connect_changed"), "unknown");

    w.tun->launch_error.reset();
    // The gate's block carries the message and the reason. It maps to a precondition failure, not
    // to a failed start, since nothing was launched.
    w.tun->gate_block =
        tun::HelperBlock{"后台组件正在准备，请稍后再试。代理模式与直连仍可用。", "helper_busy"};
    auto gated = service_error_of(w.services->runtime_start("t"));
    EXPECT_EQ(gated.code, "PRECONDITION_FAILED");
    EXPECT_EQ(gated.details->at("reason"), "helper_busy");
    EXPECT_EQ(w.tun->launched_configs.size(), 1u) << "the gate comes before the launch";
}

TEST_F(TunMode, APrimaryNodeThatDoesNotResolveIsRefusedBeforeTheHelper) {
    w.add_profile("u", "tun", "proxy_all");
    // The .invalid domain is reserved and never resolves, so this does not depend on the network.
    // The profile is separate because the fixture's first node does resolve.
    w.add_node("u", "bad", "no-such-host.invalid", 8388, "aes-256-gcm", "pw");
    auto e = service_error_of(w.services->runtime_start("u"));
    EXPECT_EQ(e.code, "tun_start_failed");
    EXPECT_EQ(e.details->at("reason"), "node_server_unresolved");
    EXPECT_EQ(e.details->at("connect_changed"), "none");
    EXPECT_EQ(w.tun->gates, 0);
}

TEST_F(TunMode, AStopDuringTheLaunchCancelsTheConnect) {
    // The hook runs the stop from inside the scripted launch, at a moment when the start is under
    // way but has not yet reported the tunnel as running.
    w.tun->during_launch = [&] {
        w.tun->during_launch = nullptr;
        ASSERT_TRUE(w.services->runtime_stop());
    };
    auto e = service_error_of(w.services->runtime_start("t"));
    EXPECT_EQ(e.message, "这次连接已被新的操作取消");
    EXPECT_EQ(e.details->at("reason"), "cancelled");
    EXPECT_FALSE(w.tun->running);
    // Only the first event and the absence of a give-up are fixed here; the order of the others is
    // left open.
    const auto events = state_events(*rx);
    EXPECT_EQ(events.front(), "idle>starting:start_req");
    EXPECT_EQ(std::count(events.begin(), events.end(), "starting>failed:give_up"), 0)
        << "a cancel is no failure";
}

TEST_F(TunMode, DisconnectFailuresOfTheTunStop) {
    ASSERT_TRUE(w.services->runtime_start("t"));
    (void)state_events(*rx);
    // With a tunnel running, an unanswered stop is a real failure: the call returns an error, the
    // client's code is kept as local_code, and the state ends at failed and not idle.
    w.tun->stop_error = tun::TunError{tun::TunErrorCode::Timeout, "助手没有回应", std::nullopt};
    auto e = service_error_of(w.services->runtime_stop());
    EXPECT_EQ(e.code, "INTERNAL");
    EXPECT_EQ(e.message, "特权连接没有停掉：助手没有回应");
    EXPECT_EQ(e.details->at("local_code"), "timeout");
    EXPECT_EQ(state_events(*rx),
              (std::vector<std::string>{"running>stopping:stop_req", "stopping>failed:give_up"}));

    // With no tunnel running or starting, the same error does not fail a proxy-mode disconnect.
    w.tun->running.reset();
    auto quiet = w.services->runtime_stop();
    ASSERT_TRUE(quiet) << quiet.error().display();
    EXPECT_EQ((*quiet)["state"], "idle");
    // A missing helper fails the disconnect even with no tunnel running, unlike the timeout just
    // before. The kind of error decides, not only whether a tunnel is known.
    w.tun->stop_error = tun::TunError{tun::TunErrorCode::HelperMissing, "助手不见了", std::nullopt};
    EXPECT_EQ(service_error_of(w.services->runtime_stop()).message, "特权连接没有停掉：助手不见了");
    w.tun->stop_error.reset();
}

TEST_F(TunMode, TheHelperReportsTheTunnelGone) {
    ASSERT_TRUE(w.services->runtime_start("t"));
    (void)state_events(*rx);
    w.tun->end_tunnel("runtime_exited");
    runtime::RuntimeStateChangedPayload seen;
    // The loop keeps the last state change, which is the one that describes where things ended up.
    while (auto ev = rx->try_recv()) {
        if (const auto* s = ev->as_state_changed())
            seen = *s;
    }
    EXPECT_EQ(seen.from, runtime::RuntimeState::Running);
    // A tunnel that ends by itself goes from running straight to idle with a crash event, without
    // passing through failed, and the helper's reason is handed on unchanged.
    EXPECT_EQ(seen.to, runtime::RuntimeState::Idle);
    EXPECT_EQ(seen.event, runtime::RuntimeEventKind::Crash);
    EXPECT_EQ(seen.reason, "runtime_exited");
    EXPECT_TRUE(seen.snapshot.upstream_version.has_value());

    // Once the service object is gone the observer does nothing.
    auto observer = w.tun->observer;
    w.services.reset();
    observer(tun::TunState{1}, tun::TunState{}, "helper_shutting_down");
    EXPECT_FALSE(rx->try_recv());
}

TEST_F(TunMode, RestartIsRefusedWhileTheTunnelRuns) {
    ASSERT_TRUE(w.services->runtime_start("t"));
    auto e = service_error_of(w.services->tun_helper_restart());
    EXPECT_EQ(e.details, (nlohmann::json{{"reason", "tun_running"}}));
    ASSERT_TRUE(w.services->runtime_stop());
    // The same call succeeds once the tunnel is stopped, so the refusal depended on the running
    // state alone.
    EXPECT_EQ(w.services->tun_helper_restart().value(),
              (nlohmann::json{{"needs_admin_restart", false}, {"ok", true}, {"restarted", true}}));
    EXPECT_EQ(w.services->tun_helper_prepare().value(), (nlohmann::json{{"registration", "enabled"}}));
}

// ---- running credentials ----

TEST(RunningCredentials, SnapshotAndStaleness) {
    World w;
    w.services->remember_running_credentials(
        "p", nlohmann::json{{"outbounds",
                             {{{"tag", "direct"}},
                              {{"tag", "node-a"}, {"server_port", 8388}, {"password", "old"}},
                              {{"tag", "node-"}, {"password", "x"}},
                              {{"tag", "node-b"}}}}});
    auto snap = w.services->running_credentials_for("p");
    ASSERT_TRUE(snap);
    // Three of the four outbounds are kept. "direct" lacks the node prefix; "node-a", "node-" and
    // "node-b" become "a", "" and "b". A missing port is stored as 0, so "b" is kept even though
    // its outbound has neither port nor password.
    EXPECT_EQ(snap->nodes.size(), 3u);
    EXPECT_EQ(snap->nodes.at("").password, "x");
    EXPECT_EQ(snap->nodes.at("b").port, 0);
    EXPECT_FALSE(w.services->running_credentials_for("q"));
    // Another profile's id finds nothing, while no id at all accepts whichever profile is running.
    EXPECT_TRUE(w.services->running_credentials_for(std::nullopt));

    store::configs::Node a;
    a.id = "a";
    a.port = 8388;
    a.password_ref = "node:a";
    ASSERT_TRUE(w.secrets->set("node:a", "old"));
    // Port 8388 and password "old" both match the snapshot, so the node is not stale until the
    // stored secret changes.
    EXPECT_FALSE(w.services->running_credentials_stale(a, "p"));
    ASSERT_TRUE(w.secrets->set("node:a", "new"));
    EXPECT_TRUE(w.services->running_credentials_stale(a, "p"));
    // Without a snapshot for that profile there is nothing to be out of date, so the answer is
    // false.
    EXPECT_FALSE(w.services->running_credentials_stale(a, "q"));
    a.port = 9000;
    // A changed port is stale even without a secret store.
    EXPECT_TRUE(running_credentials_stale_in(snap, a, [](const std::string&) { return std::nullopt; }));
}

}  // namespace
}  // namespace tolm::services
