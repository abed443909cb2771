/*
 * Runs the own-server and billing commands against a scripted loopback HTTPS control plane, with
 * the pool and its secrets in a real store. A test registers the replies for the paths it needs,
 * calls the command directly and then compares four traces: the answer, the requests the control
 * plane received, the node rows and secrets left behind, and the events. Events come by two
 * routes: those given to a command through `emit` land in `node_events`, those sent through the
 * installed UI emitter land in `ui_events`. The fixture must configure the control plane before a
 * command runs and must put the earlier emitter back before its own members go away.
 */
#include "src/app_commands/own_servers.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/ui_event.hpp"
#include "src/app_commands/agent_test_support.hpp"
#include "src/app_commands/server_watch.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/control_plane/orders.hpp"
#include "src/services/not_built_services.hpp"
#include "src/store/configs.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::app_commands::commands {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::ScriptedResponse;

json server_record(const std::string& id, const std::string& state) {
    return control_plane::test::server_record(id, state);
}

// A live connection whose stops are counted, each noting how many requests the control plane had seen.
class CountingRuntime final : public services::NotBuiltServices {
  public:
    // `failing_stops` is how many stops fail before one succeeds: 0 makes the first stop work, 1
    // makes the first fail and the second work.
    CountingRuntime(const testing::ScriptedHttpServer& control, int failing_stops)
        : control_(control), failing_stops_(failing_stops) {}
    services::JsonResult runtime_status() override {
        std::lock_guard lock(mu_);
        return json{{"state", state_}};
    }
    // A failed attempt is counted as well, and it leaves the state at "running", so a later status
    // check still sees a live connection to stop. With `failing_stops` 1 the first call tests 1 >
    // 0 and fails, the second tests 0 > 0 and goes idle.
    services::JsonResult runtime_stop() override {
        std::lock_guard lock(mu_);
        // Noted before the outcome is decided. A value of 0 means the stop came ahead of all
        // traffic, 2 means it came after two requests.
        requests_at_stop.push_back(control_.request_count());
        if (failing_stops_-- > 0)
            return base::err(services::Error::other("stop failed"));
        state_ = "idle";
        return json{{"state", "idle"}};
    }
    std::vector<std::size_t> requests_at_stop;

  private:
    std::mutex mu_;
    // Borrowed from the fixture, so the runtime must not outlive the test that made it.
    const testing::ScriptedHttpServer& control_;
    int failing_stops_;
    std::string state_ = "running";
};

// The pool on a real tolm.db and secrets.enc, one active profile, a signed-in session and a loopback HTTPS
// control plane; node-list events recorded.
class OwnServerCommands : public ::testing::Test {
  protected:
    // The scripted server is already up when the body runs, because `configure` needs its base URL
    // and the CA file that vouches for its certificate.
    OwnServerCommands() : control(ca) {
        control_plane::configure({control.base_url(), ca.ca_file().string()});
        control_plane::test::use_session("t");
        // Remembered orders live outside the fixture. Dropping them keeps an order from an earlier
        // test from deciding what counts as a change in this one.
        control_plane::servers::forget_orders_for_testing();
        auto conn = store->conn();
        // The store comes from a shared helper and may already hold cfg_o from an earlier test, so
        // the profile is added when the lookup fails or finds nothing.
        if (auto existing = store::configs::get(*conn, "cfg_o"); !existing || !*existing)
            EXPECT_TRUE(control_plane::test::add_profile(*conn, "cfg_o", true));
        previous_emitter = base::install_ui_emitter([this](const std::string& name, json payload) {
            std::lock_guard lock(mu);
            ui_events.emplace_back(name, std::move(payload));
        });
    }
    // The installed emitter captures `this`. It has to be replaced in the destructor body, while
    // `mu` and `ui_events` still exist, or a later event would write into a dead fixture.
    ~OwnServerCommands() override {
        control_plane::configure({});
        base::install_ui_emitter(previous_emitter);
    }

    // Builds an owned node as the commands expect to find it: a row tied to its server id,
    // attached to cfg_o, with its password stored under the same "node:<id>" key that the row
    // carries. With `current` the profile also selects the node, which is what makes the running
    // connection count as going over that server.
    void add_owned(const std::string& node_id, const std::string& server_id, bool current) {
        auto conn = store->conn();
        EXPECT_TRUE(
            store::configs::upsert_node(*conn, {node_id, "节点 " + node_id, "203.0.113.9", 8388,
                                                "aes-256-gcm", "node:" + node_id, "owned", server_id}));
        EXPECT_TRUE(store::configs::attach_node(*conn, "cfg_o", node_id));
        EXPECT_TRUE(secrets::set_secret("node:" + node_id, "pw"));
        if (current) {
            store::configs::ConfigPatch patch;
            patch.current_node_id = std::optional<std::string>(node_id);
            EXPECT_TRUE(store::configs::update(*conn, "cfg_o", patch));
        }
    }
    bool node_exists(const std::string& node_id) {
        auto conn = store->conn();
        return store::configs::get_node(*conn, node_id).value().has_value();
    }
    // Returns a copy of the names taken under the lock, so a test can compare them while further
    // events may still arrive.
    std::vector<std::string> ui_event_names() {
        std::lock_guard lock(mu);
        std::vector<std::string> names;
        for (const auto& e : ui_events)
            names.push_back(e.first);
        return names;
    }

    std::shared_ptr<store::Store> store = test::stores().store;
    // Declared ahead of `control` because members are built in declaration order and the server's
    // constructor takes the CA.
    testing::TestCa ca;
    testing::ScriptedHttpServer control;
    std::vector<std::pair<std::string, json>> node_events;
    const control_plane::Emit emit = [this](const std::string& name, json payload) {
        node_events.emplace_back(name, std::move(payload));
    };
    std::mutex mu;
    std::vector<std::pair<std::string, json>> ui_events;
    base::UiEmitter previous_emitter;
};

// An id is data inside a path, so its delimiters must be escaped: "/", "?" and "#" become %2F, %3F
// and %23. Unescaped, "a/b?c#d" would be read as two segments, a query and a fragment, and the
// request would name another resource. The name's outer spaces must survive the request, the reply
// and the node row.
TEST_F(OwnServerCommands, IdsTravelAsOneSegmentAndDotSegmentsSendNothing) {
    add_owned("own-r", "a/b?c#d", false);
    control.on("PATCH", "*", [](const RecordedRequest& req) {
        EXPECT_EQ(req.target, "/v1/servers/a%2Fb%3Fc%23d");
        EXPECT_EQ(json::parse(req.body), json({{"name", " 大阪 "}}));
        json renamed = server_record("a/b?c#d", "healthy");
        renamed["name"] = " 大阪 ";
        return ScriptedResponse::json(200, renamed.dump());
    });
    auto renamed = my_server_rename("a/b?c#d", " 大阪 ");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ((*renamed)["local_node_id"], "own-r");
    {
        // The connection guard ends with this block, before further commands use the same store.
        auto conn = store->conn();
        EXPECT_EQ(store::configs::get_node(*conn, "own-r").value()->name, " 大阪 ");
    }
    // The mirror saw the server first ("my-server-changed"), then the rename is announced.
    EXPECT_EQ(ui_event_names(), (std::vector<std::string>{"my-server-changed", "my-server-renamed"}));

    // Taken after the rename, so that the later comparison covers just the refused calls.
    const std::size_t before = control.request_count();
    // This runtime reports a live connection and would record a stop, so an empty list at the end
    // shows that the ids were refused before the connection was touched.
    auto services = std::make_shared<CountingRuntime>(control, 0);
    // Escaping cannot protect these ids. URL handling removes "." and ".." as dot segments, so
    // "/v1/servers/../destroy" would shrink to "/v1/destroy", and an empty id leaves no segment at
    // all.
    for (const std::string bad : {"", ".", ".."}) {
        for (const auto& answer :
             {my_server_get(services, bad), my_server_events(bad), my_server_credentials(bad),
              my_server_rename(bad, "x"), my_server_rebuild(bad, true),
              destroy_server_with(services.get(), bad, true, emit)}) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error()["code"], "INVALID_ARGUMENT");
            EXPECT_EQ(answer.error()["details"]["reason"], "invalid_server_id");
        }
        for (const auto& answer :
             {my_server_checkout(bad), my_server_cancel_order(bad), my_server_order_get(bad)}) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error()["details"]["reason"], "invalid_order_id");
        }
    }
    // The key travels as a header value, where a line break would end the header, so it is refused
    // before sending.
    auto bad_key = my_server_create("nrt1", "p1", "key\n1");
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error()["details"]["reason"], "invalid_idempotency_key");
    // Nine calls for each of three ids plus the create make 28 refused calls, none of which may
    // reach the control plane.
    EXPECT_EQ(control.request_count(), before);
    EXPECT_TRUE(services->requests_at_stop.empty());
}

// Pins the order stop, lookup, destroy, and then the removal of the local node with its secret.
// The missing confirmation comes first because it must leave both the connection and the control
// plane untouched.
TEST_F(OwnServerCommands, DestroyStopsTheConnectionOverThatServerOnceBeforeTheRequest) {
    add_owned("own-d", "srv_d", true);
    control.on("GET", "/v1/servers/srv_d",
               ScriptedResponse::json(200, server_record("srv_d", "healthy").dump()));
    control.on("POST", "/v1/servers/srv_d/destroy", ScriptedResponse::json(200, "{}"));

    auto services = std::make_shared<CountingRuntime>(control, 0);
    auto unconfirmed = destroy_server_with(services.get(), "srv_d", false, emit);
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error()["details"]["reason"], "confirm_required");
    EXPECT_EQ(control.request_count(), 0u);
    EXPECT_TRUE(services->requests_at_stop.empty());

    auto destroyed = destroy_server_with(services.get(), "srv_d", true, emit);
    ASSERT_TRUE(destroyed) << destroyed.error();
    // The destroy reply is an empty object and the lookup said "healthy", so this state is set by
    // the command and not read from either reply.
    EXPECT_EQ((*destroyed)["state"], "destroying");
    EXPECT_TRUE((*destroyed)["local_node_id"].is_null());
    // One stop, made when the control plane had seen no request. A stop after the lookup would
    // have recorded 1.
    EXPECT_EQ(services->requests_at_stop, std::vector<std::size_t>{0});
    EXPECT_FALSE(node_exists("own-d"));
    EXPECT_EQ(*secrets::get_secret("node:own-d"), std::nullopt);
    ASSERT_EQ(node_events.size(), 1u);
    EXPECT_EQ(node_events[0].second["reason"], "node_deleted");
    EXPECT_EQ(node_events[0].second["changed_node_ids"], json({"own-d"}));
    const auto requests = control.requests();
    // The lookup is the first request and the destroy the second, hence the index 1 below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(json::parse(requests[1].body), json({{"confirm", true}}));
    // 36 characters is the length of a UUID written with hyphens; the caller passes no key, so the
    // command makes its own.
    EXPECT_EQ(requests[1].header("Idempotency-Key").value_or("").size(), 36u);
}

// A 504 does not tell whether the server was destroyed, so a connection that survived the failed
// first stop must be stopped again. The node stays, because removing it would lose access to a
// server that may still exist.
TEST_F(OwnServerCommands, AnUncertainDestroyStopsAfterWhenTheFirstStopFailed) {
    add_owned("own-t", "srv_t", true);
    control.on("GET", "/v1/servers/srv_t",
               ScriptedResponse::json(200, server_record("srv_t", "healthy").dump()));
    control.on("POST", "/v1/servers/srv_t/destroy",
               ScriptedResponse::json(504, R"({"code":"TIMEOUT","message":"slow"})"));
    auto services = std::make_shared<CountingRuntime>(control, 1);
    base::log::ScopedCapture capture;
    auto failed = destroy_server_with(services.get(), "srv_t", true, emit);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error()["code"], "TIMEOUT");
    // The first stop fails at 0 requests; the lookup and the destroy follow, and the second stop
    // comes at 2.
    EXPECT_EQ(services->requests_at_stop, (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(capture.contains("销毁结果不确定，先停止运行时 server=srv_t"));
    EXPECT_TRUE(node_exists("own-t"));

    // A plain refusal is certain: no stop after it.
    control.on("POST", "/v1/servers/srv_t/destroy",
               ScriptedResponse::json(409, R"({"code":"CONFLICT","message":"busy"})"));
    // The new runtime fails its first stop too, so a second attempt would show up here if a 409
    // were treated as uncertain.
    auto services2 = std::make_shared<CountingRuntime>(control, 1);
    ASSERT_FALSE(destroy_server_with(services2.get(), "srv_t", true, emit));
    EXPECT_EQ(services2->requests_at_stop.size(), 1u);
}

// Covers the four fates of an owned node: listed, reported as destroyed, unknown to the control
// plane (404), and not answerable right now (500). The middle two are removed. A 500 proves
// nothing about the server, so that node is kept for a later list.
TEST_F(OwnServerCommands, TheListCleansUpNodesOfServersTheControlPlaneCallsGone) {
    add_owned("own-live", "srv_live", false);
    add_owned("own-destroyed", "srv_destroyed", false);
    add_owned("own-unknown", "srv_unknown", false);
    add_owned("own-flaky", "srv_flaky", false);
    control.on("GET", "/v1/servers",
               ScriptedResponse::json(200, json{{"servers", {server_record("srv_live", "healthy")}}}.dump()));
    control.on("GET", "/v1/servers/srv_destroyed",
               ScriptedResponse::json(200, server_record("srv_destroyed", "destroyed").dump()));
    control.on("GET", "/v1/servers/srv_unknown", ScriptedResponse::json(404, R"({"code":"NOT_FOUND"})"));
    control.on("GET", "/v1/servers/srv_flaky", ScriptedResponse::json(500, R"({"code":"INTERNAL"})"));

    // Without a service object there is no connection to stop, yet the clean-up still has to run.
    auto listed = my_server_list(nullptr, emit);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["servers"].size(), 1u);
    EXPECT_EQ((*listed)["servers"][0]["local_node_id"], "own-live");
    EXPECT_TRUE(node_exists("own-live"));
    EXPECT_FALSE(node_exists("own-destroyed"));
    EXPECT_FALSE(node_exists("own-unknown"));
    EXPECT_TRUE(node_exists("own-flaky"));
    EXPECT_EQ(*secrets::get_secret("node:own-unknown"), std::nullopt);
    // One event for each removed node, and none for the two that stay.
    EXPECT_EQ(node_events.size(), 2u);
}

// Orphans are checked side by side, never more than eight at once, and a server that does not answer
// holds the list no longer than the deadline: the others are still checked, the silent ones left for later.
TEST_F(OwnServerCommands, OrphanChecksRunSideBySideWithinOneDeadline) {
    // The handlers run on the server's threads at the same time, so the shared counters need their
    // own lock.
    std::mutex in_flight_mu;
    int in_flight = 0;
    int most_in_flight = 0;
    // Twelve orphans are more than the limit of eight, so the upper bound is really put to the
    // test.
    for (int i = 0; i < 12; ++i) {
        const std::string id = "srv_gone_" + std::to_string(i);
        add_owned("own-gone-" + std::to_string(i), id, false);
        control.on("GET", "/v1/servers/" + id, [&](const RecordedRequest&) {
            {
                std::lock_guard lock(in_flight_mu);
                most_in_flight = std::max(most_in_flight, ++in_flight);
            }
            // The sleep lies outside the lock. Held across it, the lock would let the handlers
            // through one at a time and the highest count would stay at 1.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard lock(in_flight_mu);
            --in_flight;
            return ScriptedResponse::json(404, R"({"code":"NOT_FOUND"})");
        });
    }
    // An empty list of servers makes each owned node an orphan, so all twelve are checked.
    server_watch::reconcile_orphan_owned_nodes(nullptr, {}, emit);
    for (int i = 0; i < 12; ++i)
        EXPECT_FALSE(node_exists("own-gone-" + std::to_string(i))) << i;
    EXPECT_GT(most_in_flight, 1);
    EXPECT_LE(most_in_flight, static_cast<int>(server_watch::kOrphanChecksAtOnce));

    // Three servers that never answer, listed first, and one the control plane no longer knows.
    for (int i = 0; i < 3; ++i) {
        add_owned("own-silent-" + std::to_string(i), "srv_silent_" + std::to_string(i), false);
        control.on("GET", "/v1/servers/srv_silent_" + std::to_string(i), ScriptedResponse::stall());
    }
    // The three stalled checks leave places free under the limit, so this one can finish in time.
    // Checked one after another, the first silent server would use up the two seconds and this
    // node would remain.
    add_owned("own-unknown", "srv_unknown", false);
    control.on("GET", "/v1/servers/srv_unknown", ScriptedResponse::json(404, R"({"code":"NOT_FOUND"})"));
    base::log::ScopedCapture capture(base::log::LevelFilter::Warn);
    // A short deadline is passed here so that the stalled servers do not hold the test for the
    // default time.
    server_watch::reconcile_orphan_owned_nodes(nullptr, {}, emit, std::chrono::seconds(2));
    EXPECT_FALSE(node_exists("own-unknown"));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(node_exists("own-silent-" + std::to_string(i))) << i;
    EXPECT_TRUE(capture.contains(
        "残留节点 3 个没来得及向控制面确认，留到下次列表再查 node=own-silent-0,own-silent-1,own-silent-2"));
}

// A create repeated with the page's key must send that same key, so that the control plane can
// recognise the repeat, whereas each checkout gets a fresh one. Reading an order announces it when
// its state differs from the last one known.
TEST_F(OwnServerCommands, OrdersKeepThePagesKeyAndAnnounceOnlyChanges) {
    std::vector<std::string> keys;
    control.on("POST", "/v1/orders", [&](const RecordedRequest& req) {
        keys.push_back(req.header("Idempotency-Key").value_or(""));
        return ScriptedResponse::json(200,
                                      R"({"order_id":"ord_1","state":"pending_payment","amount_usd":5})");
    });
    control.on("POST", "/v1/orders/ord_1/checkout", [&](const RecordedRequest& req) {
        keys.push_back(req.header("Idempotency-Key").value_or(""));
        return ScriptedResponse::json(200, R"({"order_id":"ord_1","state":"paid"})");
    });
    // Captured by reference, so assigning it later changes what the next GET answers.
    std::string state = "provisioning";
    control.on("GET", "/v1/orders/ord_1", [&](const RecordedRequest&) {
        return ScriptedResponse::json(200, json{{"order_id", "ord_1"}, {"state", state}}.dump());
    });

    for (int i = 0; i < 2; ++i) {
        auto created = my_server_create("nrt1", "p1", "page-key-1");
        ASSERT_TRUE(created) << created.error();
        // The reply carries no region, so this value comes from the arguments of the create.
        EXPECT_EQ((*created)["region"], "nrt1");
    }
    base::log::ScopedCapture capture;
    ASSERT_TRUE(my_server_checkout("ord_1"));
    ASSERT_TRUE(my_server_checkout("ord_1"));
    EXPECT_TRUE(capture.contains("我的服务器：确认下单 order=ord_1 state=paid（就绪后结算）"));
    // The two creates fill positions 0 and 1, the two checkouts 2 and 3.
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0], "page-key-1");
    EXPECT_EQ(keys[1], "page-key-1");
    EXPECT_NE(keys[2], keys[3]);

    const auto announced = [&] {
        std::size_t n = 0;
        for (const auto& name : ui_event_names())
            n += name == "my-server-order-changed";
        return n;
    };
    // Creating and checking out may announce changes themselves, so counting starts after them.
    const std::size_t before = announced();
    ASSERT_TRUE(my_server_order_get("ord_1"));
    ASSERT_TRUE(my_server_order_get("ord_1"));
    state = "ready";
    auto ready = my_server_order_get("ord_1");
    ASSERT_TRUE(ready);
    // The GET reply holds an id and a state; the plan is what was remembered from the create.
    EXPECT_EQ((*ready)["plan"], "p1");
    // Paid to provisioning is a change, provisioning again is not, and ready is the second change:
    // three reads, two events.
    EXPECT_EQ(announced() - before, 2u);
}

// The checkout address comes from a reply and is handed to the system's opener, so its scheme is
// checked first. The opener here always succeeds, which means a refusal must come from the command
// itself.
TEST_F(OwnServerCommands, TopupOpensOnlyHttpsCheckoutPages) {
    std::string checkout = "https://pay.example/tu_1";
    std::vector<json> bodies;
    control.on("POST", "/v1/topups", [&](const RecordedRequest& req) {
        bodies.push_back(json::parse(req.body));
        return ScriptedResponse::json(200, json{{"topup_id", "tu_1"}, {"checkout_url", checkout}}.dump());
    });
    std::vector<std::string> opened;
    const topup::Opener opener = [&](const std::string& url) -> base::Result<void, std::string> {
        opened.push_back(url);
        return {};
    };

    auto refused = my_server_topup(0, std::nullopt, opener);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()["details"]["reason"], "invalid_denomination");
    // A denomination of 0 is turned down before a top-up is created.
    EXPECT_TRUE(bodies.empty());

    auto paid = my_server_topup(500, "  FRIEND  ", opener);
    ASSERT_TRUE(paid) << paid.error();
    EXPECT_EQ(*paid, json({{"checkout_url", checkout}, {"denomination_cents", 500}, {"topup_id", "tu_1"}}));
    // The outer spaces of the referral code are cut off before it is sent.
    EXPECT_EQ(bodies.back(), json({{"denomination_cents", 500}, {"referral_code", "FRIEND"}}));
    EXPECT_EQ(opened, std::vector<std::string>{checkout});

    // The reply handler reads this variable by reference, so the next top-up gets a plain http
    // page.
    checkout = "http://pay.example/tu_1";
    auto plain = my_server_topup(500, "   ", opener);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error()["details"]["reason"], "checkout_open_failed");
    // The top-up was still requested, since the address is known only from the reply. A code of
    // nothing but spaces is left out instead of being sent empty.
    EXPECT_EQ(bodies.back(), json({{"denomination_cents", 500}}));
    // Still the one https page from before; the http page never reached the opener.
    EXPECT_EQ(opened.size(), 1u);
}

// Entry e2 has neither amount nor time and is dropped, while e1 and the rest of the reply are
// still answered. Without a number of days the query is left off, so the control plane picks the
// window.
TEST_F(OwnServerCommands, LedgerAsksForTheWindowAndDropsOnlyTheBadEntry) {
    std::vector<std::string> targets;
    control.on("GET", "/v1/billing/ledger", [&](const RecordedRequest& req) {
        targets.push_back(req.target);
        return ScriptedResponse::json(
            200, json{{"balance_cents", 1200},
                      {"window_days", 7},
                      {"totals", {{"topup_cents", 2000}, {"charge_cents", 800}}},
                      {"entries",
                       {{{"id", "e1"}, {"kind", "topup"}, {"amount_cents", 2000}, {"at", 1767225600000}},
                        {{"id", "e2"}, {"kind", "charge"}}}}}
                     .dump());
    });
    base::log::ScopedCapture capture;
    auto week = my_server_billing_ledger(7);
    ASSERT_TRUE(week) << week.error();
    ASSERT_TRUE(my_server_billing_ledger(std::nullopt));
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/billing/ledger?days=7", "/v1/billing/ledger"}));
    // The reply names no currency; the command fills it in.
    EXPECT_EQ((*week)["currency"], "USD");
    ASSERT_EQ((*week)["entries"].size(), 1u);
    EXPECT_EQ((*week)["entries"][0]["id"], "e1");
    std::size_t warnings = 0;
    // Adds 1 for each record whose message has this text, so two replies with one bad entry apiece
    // give 2.
    for (const auto& r : capture.records())
        warnings += r.message.find("条流水形状不对") != std::string::npos;
    EXPECT_EQ(warnings, 2u);  // one per reply
}

}  // namespace
}  // namespace tolm::app_commands::commands
