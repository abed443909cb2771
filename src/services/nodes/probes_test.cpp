// Node probes against the stand-in core, real ss-server nodes and a loopback delay target that counts how
// many delay requests reach it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "src/services/nodes/probe_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "src/supervisor/pidfile.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::services::test {
namespace {

using nlohmann::json;

// Tests latency probing at two levels: first the object that tracks batches and idle probes on its
// own, then whole Worlds whose nodes point at SsServer instances and whose delay requests land on
// a DelayTarget. A batch runs in the background, so the tests start it, wait for events on the
// World's ui and read the outcome from the finished event. The ui is cleared before a further
// batch, because an old finished event would satisfy the wait at once. The pid in probe.pid shows
// whether disconnected probes share an instance; 0 stands for a file that gave no pid.
int probe_pid(const World& w) {
    auto pid = runtime::read_pid_file(w.data_dir / "probe.pid");
    return pid && *pid ? static_cast<int>((*pid)->pid) : 0;
}

TEST(ProbeBatchStateTest, BatchSlotResultsAndIdleGenerations) {
    // The 50 ms is how long an idle target lives here; the 80 ms sleep further down has to stay
    // longer than it.
    ProbeBatchState s(std::chrono::milliseconds(50));
    auto first = std::get<ProbeBatchState::Started>(s.start("p", 2, "clash"));
    EXPECT_EQ(first.run_id.rfind("probe_", 0), 0u);
    // One slot per profile: a second start gets the id of the running batch, even though its node
    // count differs (1 against 2).
    EXPECT_EQ(std::get<ProbeBatchState::AlreadyRunning>(s.start("p", 1, "clash")).run_id, first.run_id);
    EXPECT_TRUE(s.cancel(first.run_id));
    // Cancelling frees the slot at once, so this start succeeds although finish has not yet been
    // called for the first run.
    auto second = std::get<ProbeBatchState::Started>(s.start("p", 1, "none"));
    s.finish(first.run_id);  // the cancelled batch ends late: the new one stays
    EXPECT_TRUE(s.has_running_batch());

    // Forgetting a node while a batch runs also bars results that arrive afterwards: the "ok"
    // recorded next for "edited" must not reach the snapshot.
    s.forget_node("edited");
    s.record({{"node_id", "edited"}, {"status", "ok"}});
    s.record({{"node_id", "n1"}, {"status", "ok"}});
    // A result without a node_id belongs to no node and is dropped.
    s.record({{"status", "ok"}});
    // Of the three ids asked for, only n1 comes back: n2 has no result and gets no placeholder,
    // and "edited" was forgotten.
    auto [results, run] = s.snapshot("p", {"n2", "n1", "edited"});
    EXPECT_EQ(results, std::vector<json>({{{"node_id", "n1"}, {"status", "ok"}}}));
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["run_id"], second.run_id);
    EXPECT_FALSE(s.snapshot("other", {"n1"}).second);
    s.cancel_for_connection();
    // The reason is read through the meta that start handed out, which the test still holds after
    // the slot has been emptied.
    EXPECT_EQ(second.meta->reason(), std::optional<std::string>("connected"));
    EXPECT_FALSE(s.has_running_batch());

    // Idle probes: a cancel between begin and note makes the note stale and cancels the start's token.
    auto [gen, token] = s.begin_idle_probe();
    s.cancel_idle();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(s.note_idle("p", {"127.0.0.1:1", "s"}, true, gen));
    auto [gen2, token2] = s.begin_idle_probe();
    auto noted = s.note_idle("p", {"127.0.0.1:1", "s"}, true, gen2);
    ASSERT_TRUE(noted);
    EXPECT_FALSE(token2.is_cancelled());
    EXPECT_FALSE(s.idle_target("other"));
    EXPECT_TRUE(s.idle_target("p"));
    // Expiry takes effect only for the value that note_idle returned. One past it stands for
    // another probe's timer, which must leave this target alone.
    EXPECT_FALSE(s.expire_idle(*noted + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_FALSE(s.idle_target("p"));  // expired and forgotten
    // Even the right value expires nothing now, since the idle_target call above has already
    // dropped the target.
    EXPECT_FALSE(s.expire_idle(*noted));
}

TEST(NodeProbe, DisconnectedProbesShareOneInstanceUntilItExpires) {
    DelayTarget target(std::chrono::milliseconds(0));
    testing::SsServer a("aes-256-gcm", "pw-a");
    // Held by pointer so that the test can shut this server down midway while its node stays in
    // the profile.
    auto b = std::make_unique<testing::SsServer>("aes-256-gcm", "pw-b");
    World w(probe_world(target, std::chrono::seconds(3)));
    w.add_profile("p", "system_proxy", "proxy_all", true);
    w.add_node("p", "a", a.host(), a.port(), a.method(), a.password());
    w.add_node("p", "b", b->host(), b->port(), b->method(), b->password());
    w.add_node("p", "nopw", "127.0.0.1", 1, "aes-256-gcm", "");
    w.add_profile("lonely");

    auto first = w.services->node_probe("a");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ((*first)["status"], "ok") << *first;
    EXPECT_EQ((*first)["probe_method"], "clash_delay");
    EXPECT_TRUE((*first)["latency_ms"].is_number_unsigned());
    const int pid = probe_pid(w);
    // Without this check, two absent pid files would compare equal as 0 and the sharing test below
    // would prove nothing.
    ASSERT_NE(pid, 0);

    b.reset();  // node B's server is gone
    auto second = w.services->node_probe("b");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["status"], "unreachable") << *second;
    EXPECT_EQ((*second)["error"]["code"], "CLASH_DELAY_FAILED");
    EXPECT_EQ(probe_pid(w), pid) << "the second probe started another instance";

    // A node without a password still yields a result, with the cause inside its "error" field; an
    // unknown id fails the call itself.
    EXPECT_EQ(w.services->node_probe("nopw").value()["error"]["reason"], "no_credentials");
    EXPECT_EQ(service_error_of(w.services->node_probe("missing")).details,
              (json{{"reason", "node_not_found"}}));

    // A node that joined the profile after the instance started: a fresh instance carries it.
    testing::SsServer c("aes-256-gcm", "pw-c");
    w.add_node("p", "late", c.host(), c.port(), c.method(), c.password());
    auto late = w.services->node_probe("late");
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)["status"], "ok") << *late;
    const int replaced = probe_pid(w);
    EXPECT_NE(replaced, pid);

    EXPECT_TRUE(World::eventually([&] { return !std::filesystem::exists(w.data_dir / "probe.pid"); },
                                  std::chrono::seconds(30)));
    // Looks for processes by config path and not by pid file: the first instance was replaced for
    // "late", so the file no longer names it and a leftover would show up only here.
    EXPECT_TRUE(World::eventually(
        [&] { return processes_with((w.data_dir / "config" / "profile-probe-").string()).empty(); }));
}

// Gives each batch test a profile with forty nodes, n0 to n39, that all lead to one server. They
// differ only in id, so the results depend on how the batch is scheduled and not on the nodes.
class BatchProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        w->add_profile("p", "system_proxy", "proxy_all", true);
        for (int i = 0; i < 40; ++i)
            w->add_node("p", "n" + std::to_string(i), node.host(), node.port(), node.method(),
                        node.password());
    }
    std::vector<json> progress() const { return w->ui->named("node-probe-progress"); }
    std::vector<json> finished() const { return w->ui->named("node-probe-finished"); }
    // True as soon as any finished event is present, so a test that runs several batches has to
    // clear the ui between them.
    bool wait_finished() const {
        return World::eventually([&] { return !finished().empty(); }, std::chrono::seconds(120));
    }

    // The 200 ms answer time makes requests overlap: forty nodes at sixteen at a time need three
    // rounds (16 + 16 + 8), which leaves time to act on a running batch. Member order matters too:
    // the World is built from target and, being declared last, is destroyed before both servers.
    DelayTarget target{std::chrono::milliseconds(200)};
    testing::SsServer node{"aes-256-gcm", "pw-batch"};
    std::unique_ptr<World> w = std::make_unique<World>(probe_world(target));
};

TEST_F(BatchProbe, FortyNodesSixteenAtATime) {
    auto started =
        w->services->node_probe_all(std::nullopt, std::vector<std::string>{"n0", "zz", "n1", "zz"});
    ASSERT_TRUE(started) << started.error().display();
    // Only n0 and n1 count towards the total; the unknown id is reported as often as it was
    // passed, so "zz" appears twice.
    EXPECT_EQ((*started)["total"], 2);
    EXPECT_EQ((*started)["ignored_node_ids"], json({"zz", "zz"}));
    ASSERT_TRUE(wait_finished());
    w->ui->clear();
    // Reset only after the first batch has finished, so the peak measured below belongs to the
    // full batch alone.
    target.peak = 0;

    auto all = w->services->node_probe_all(std::nullopt, std::nullopt);
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ((*all)["concurrency"], 16);
    auto busy = w->services->node_probe_all(std::nullopt, std::nullopt);
    EXPECT_EQ(service_error_of(busy).code, "BUSY");
    ASSERT_TRUE(wait_finished());
    const auto events = progress();
    // 42 events: one for preparing, one for probing with nothing done, and one for each of the
    // forty nodes.
    ASSERT_EQ(events.size(), 42u);
    EXPECT_EQ(events[0]["phase"], "preparing");
    EXPECT_EQ(events[1]["phase"], "probing");
    EXPECT_EQ(events[1]["done"], 0);
    EXPECT_EQ(events.back()["done"], 40);
    const auto end = finished();
    // The start refused with BUSY adds no finished event of its own.
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["ok"], 40) << end[0];
    EXPECT_EQ(end[0]["cancelled"], false);
    EXPECT_EQ(end[0]["method"], "clash");
    EXPECT_EQ(end[0]["network"], "ok");
    // Never more than sixteen at once; how close to sixteen it gets depends on how fast the blocking pool
    // grows on a loaded machine (16 when idle).
    EXPECT_LE(target.peak.load(), 16);
    EXPECT_GE(target.peak.load(), 8);
    // The batch's instance is gone, and the snapshot holds every result.
    EXPECT_TRUE(World::eventually([&] { return !std::filesystem::exists(w->data_dir / "probe.pid"); }));
    auto snap = w->services->node_probe_snapshot(std::nullopt).value();
    // n0 and n1 were probed in both batches, yet the count is 40: a newer result replaces the
    // older one.
    EXPECT_EQ(snap["results"].size(), 40u);
    EXPECT_EQ(snap["run"], nullptr);
}

TEST_F(BatchProbe, ACancelAndAConnectEndTheBatch) {
    auto run = w->services->node_probe_all(std::nullopt, std::nullopt);
    ASSERT_TRUE(run);
    // Five events mean that three nodes have reported (two events come before the first result),
    // so the cancel hits a batch with work left.
    ASSERT_TRUE(World::eventually([&] { return progress().size() >= 5; }));
    EXPECT_EQ(w->services->node_probe_cancel("probe_other").value(), (json{{"cancelled", false}}));
    EXPECT_EQ(w->services->node_probe_cancel((*run)["run_id"]).value(), (json{{"cancelled", true}}));
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(finished()[0]["cancelled"], true);
    // A cancel by run id leaves the reason null, which tells it apart from the "connected" set
    // when a connect ends the batch.
    EXPECT_EQ(finished()[0]["reason"], nullptr);
    EXPECT_LT(finished()[0]["ok"].get<int>(), 40);
    w->ui->clear();

    ASSERT_TRUE(w->services->node_probe_all(std::nullopt, std::nullopt));
    ASSERT_TRUE(World::eventually([&] { return progress().size() >= 5; }));
    auto connected = w->services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(finished()[0]["cancelled"], true);
    EXPECT_EQ(finished()[0]["reason"], "connected");

    // Connected: the batch goes through the running core.
    w->ui->clear();
    ASSERT_TRUE(w->services->node_probe_all(std::nullopt, std::vector<std::string>{"n3"}));
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(finished()[0]["ok"], 1) << finished()[0];
    EXPECT_EQ(w->services->node_probe("n4").value()["status"], "ok");
}

TEST_F(BatchProbe, ProbesThatCannotMeasureSayWhy) {
    const auto reason = [](const json& result) { return result["error"].value("reason", ""); };
    // Disconnected, a single probe does not compete with a running batch for the probe instance.
    ASSERT_TRUE(w->services->node_probe_all(std::nullopt, std::nullopt));
    // The third event is the first node result, so the batch already holds the probe instance when
    // n0 is probed alone.
    ASSERT_TRUE(World::eventually([&] { return progress().size() >= 3; }));
    const auto during = w->services->node_probe("n0").value();
    EXPECT_EQ(during["status"], "untested") << during;
    EXPECT_EQ(reason(during), "connection_busy");
    ASSERT_TRUE(wait_finished());

    // Connected, a node whose password changed since the connect is not measured with the old one.
    ASSERT_TRUE(w->services->runtime_start("p"));
    // Changes only the stored password; the running core keeps the one it was started with. n1
    // uses the same server with an unchanged password and serves as the control.
    ASSERT_TRUE(w->secrets->set("node:n0", "changed"));
    EXPECT_EQ(reason(w->services->node_probe("n0").value()), "running_config_stale");
    EXPECT_EQ(w->services->node_probe("n1").value()["status"], "ok");
    w->ui->clear();
    ASSERT_TRUE(w->services->node_probe_all(std::nullopt, std::vector<std::string>{"n0", "n1"}));
    ASSERT_TRUE(wait_finished());
    EXPECT_EQ(finished()[0]["ok"], 1) << finished()[0];
    EXPECT_EQ(finished()[0]["untested"], 1);
    const auto snap = w->services->node_probe_snapshot(std::nullopt).value();
    // Guards the loop: if the snapshot had no entry for n0, the check inside would never run and
    // the test would pass.
    bool seen = false;
    for (const auto& result : snap["results"]) {
        if (result["node_id"] == "n0") {
            EXPECT_EQ(reason(result), "running_config_stale") << result;
            seen = true;
        }
    }
    EXPECT_TRUE(seen) << snap;
}

// The local-network check after a batch: asked only when every node failed, and its answer decides "network".
TEST(BatchProbeNetwork, CheckedOnlyWhenEveryNodeFailed) {
    DelayTarget target(std::chrono::milliseconds(0));
    auto checker = std::make_unique<DelayTarget>(std::chrono::milliseconds(0));
    WorldOptions o = probe_world(target);
    // The capture copies the adjust function that probe_world set before this assignment replaces
    // it. Calling o.adjust from inside would make the lambda call itself.
    o.adjust = [&, own = o.adjust](WiredDeps& d) {
        own(d);
        d.probes.network_check_url = checker->url();
    };
    World w(o);
    w.add_profile("p", "system_proxy", "proxy_all", true);
    // Nothing in this test listens on this port, so both "gone" nodes fail.
    const std::uint16_t closed = testing::free_port();
    w.add_node("p", "gone1", "127.0.0.1", closed, "aes-256-gcm", "pw-gone");
    w.add_node("p", "gone2", "127.0.0.1", closed, "aes-256-gcm", "pw-gone");
    testing::SsServer live("aes-256-gcm", "pw-live");

    const auto batch = [&](std::vector<std::string> ids) {
        w.ui->clear();
        auto run = w.services->node_probe_all(std::nullopt, std::move(ids));
        EXPECT_TRUE(run) << run.error().display();
        EXPECT_TRUE(World::eventually([&] { return !w.ui->named("node-probe-finished").empty(); },
                                      std::chrono::seconds(120)));
        // The ui was cleared first, so the event at index 0 belongs to this batch.
        return w.ui->named("node-probe-finished").at(0);
    };
    json end = batch({"gone1", "gone2"});
    EXPECT_EQ(end["failed"], 2) << end;
    EXPECT_EQ(end["network"], "ok");
    // One request for two failed nodes: the check runs once per batch, not once per node.
    EXPECT_EQ(checker->served.load(), 1);

    checker.reset();  // the local network is down
    end = batch({"gone1", "gone2"});
    EXPECT_EQ(end["failed"], 2) << end;
    EXPECT_EQ(end["network"], "offline");

    // One node answers: no check, and the network counts as up.
    w.add_node("p", "live", live.host(), live.port(), live.method(), live.password());
    end = batch({"gone1", "gone2", "live"});
    EXPECT_EQ(end["ok"], 1) << end;
    EXPECT_EQ(end["failed"], 2);
    // The checker is still down here, so "ok" can only come from the node that answered.
    EXPECT_EQ(end["network"], "ok");
}

}  // namespace
}  // namespace tolm::services::test
