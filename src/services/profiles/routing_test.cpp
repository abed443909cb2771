// The routing mode and the route targets over a real tolm.db with the shipped rules. The hot switch runs the
// stand-in core with a real ss-server as the node: a "local" name (the stand-in looks it up inside Japan's
// address set, and TOLM_REGION is "jp") goes direct or through ss-server as the "route-local" selector says,
// on the same core process, without a reconnect.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "src/services/connection/clash.hpp"
#include "src/services/services_test_support.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::services {
namespace {

using nlohmann::json;
using test::curl_through;
using test::FakeSelector;
using test::processes_with;
using test::service_error_of;
using test::World;

// How often ss-server reached the page.
std::size_t node_visits(const testing::SsServer& node, std::uint16_t page_port) {
    // ss-server logs the name and port it connects to, so only a fetch that went through the node
    // adds to the count. A direct fetch reaches the page without leaving this text in the log.
    const std::string needle = "connect to localhost:" + std::to_string(page_port);
    const std::string log = node.log();
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++n;
    return n;
}

// Gives each test a profile "p" in "direct" mode with one working node, and a page to fetch.
// Whether a fetch went through the node is read from the node's log, since the page answers
// "hello" either way.
class Routing : public ::testing::Test {
  protected:
    void SetUp() override {
        page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello"));
        w->add_profile("p", "system_proxy", "direct", true);
        w->add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
    }

    // Asks for the page by name, not by address, because the lookup of that name is what makes the
    // request count as local.
    std::optional<std::string> fetch(std::uint16_t mixed) {
        return curl_through("http://127.0.0.1:" + std::to_string(mixed),
                            "http://localhost:" + std::to_string(page.port()) + "/hello");
    }

    // Members are built in this order and destroyed in reverse. Both variables are therefore set
    // before the World exists and restored only after it is gone, and the node and the page
    // outlive the services that use them.
    testing::ScopedEnv region{"TOLM_REGION", "jp"};
    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", "localhost=1.0.16.5"};
    testing::SsServer node{"chacha20-ietf-poly1305", "routing-password", true};
    testing::ScriptedHttpServer page;
    std::unique_ptr<World> w = std::make_unique<World>();
};

// One connection is carried through the whole test: direct, through the node, direct again, the
// same mode once more, then new targets. Each count of visits and events builds on the step
// before, so the steps cannot be reordered.
TEST_F(Routing, TheRouteLocalSelectorSwitchesALocalNameBetweenDirectAndTheNodeWithoutAReconnect) {
    auto connected = w->services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    const auto mixed = (*connected)["mixed_port"].get<std::uint16_t>();
    const std::string config_path = (w->data_dir / "config" / "profile-p.json").string();
    // Kept to compare with later: finding the same processes at the end shows that the core was
    // not restarted.
    const auto core = processes_with(config_path);
    ASSERT_EQ(core.size(), 1u);

    EXPECT_EQ(fetch(mixed), "hello");
    // The page was reached, yet the node saw nothing, so the request went direct.
    EXPECT_EQ(node_visits(node, page.port()), 0u) << node.log();
    auto got = w->services->route_get(std::nullopt).value();
    EXPECT_EQ(got["applied_mode"], "direct");
    EXPECT_EQ(got["effective"], "current_connection");
    EXPECT_EQ(got["reconnect_required"], false);
    EXPECT_EQ(got["detected_region"], "jp");
    EXPECT_EQ(got["applied_region"], "jp");
    // The region is "jp"; only "cn" would give "domain_and_ip".
    EXPECT_EQ(got["local_direct_basis"], "ip_only");
    EXPECT_EQ(got["connected"], true);

    // No agreement to a reconnect is given, so success also shows that none was needed.
    auto switched = w->services->route_set_mode("p", "proxy_all", false);
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ((*switched)["hot_switched"], true);
    EXPECT_EQ((*switched)["changed"], true);
    EXPECT_EQ((*switched)["reconnect"], nullptr);
    EXPECT_EQ((*switched)["applied_mode"], "proxy_all");
    EXPECT_EQ((*switched)["effective"], "current_connection");
    EXPECT_EQ(w->profile("p").routing_mode, "proxy_all");
    EXPECT_EQ(fetch(mixed), "hello");
    // The first visit the node sees; the selector now sends the same local name through it.
    EXPECT_EQ(node_visits(node, page.port()), 1u) << node.log();

    auto back = w->services->route_set_mode("p", "direct", false);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(fetch(mixed), "hello");
    // Still one: the third fetch went direct again.
    EXPECT_EQ(node_visits(node, page.port()), 1u) << node.log();
    EXPECT_EQ(processes_with(config_path), core);
    // The port is unchanged too, so applications using the proxy would not notice the switch.
    EXPECT_EQ(w->services->runtime_status().value()["mixed_port"], mixed);

    auto events = w->ui->named("routing-changed");
    // One event for each switch that changed something.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["change"], "mode");
    EXPECT_EQ(events[0]["hot_switched"], true);
    EXPECT_EQ(events[0]["applied_mode"], "proxy_all");
    EXPECT_EQ(events[0]["routing_mode"], "proxy_all");
    EXPECT_EQ(events[0]["reconnect_required"], false);
    EXPECT_EQ(events[1]["applied_mode"], "direct");

    // The mode already stored: nothing stored, no event, also while connected.
    auto same = w->services->route_set_mode("p", "direct", false).value();
    // The answer has the same keys as a real switch, with changed false to tell the two apart.
    EXPECT_EQ(same["changed"], false);
    EXPECT_EQ(same["hot_switched"], false);
    EXPECT_EQ(same["reconnect"], nullptr);
    EXPECT_EQ(w->ui->named("routing-changed").size(), 2u);

    // New targets wait for the next connection.
    auto targets = w->services->route_targets_set("p", {}).value();
    // An empty list is accepted and still raises the revision, which puts the stored profile ahead
    // of the running core.
    EXPECT_EQ(targets["route_revision"], 1);
    EXPECT_EQ(targets["targets"], json::array());
    EXPECT_EQ(targets["effective"], "next_connection");
    // The connection's region stays known although its mode and revision are not given as applied.
    EXPECT_EQ(targets["applied_region"], "jp");
    EXPECT_EQ(w->ui->named("routing-changed").back()["change"], "targets");
    EXPECT_EQ(w->ui->named("routing-changed").back()["reconnect_required"], true);
    // route_get does report the applied mode here, so the difference in revision alone leads to
    // "next_connection".
    EXPECT_EQ(w->services->route_get("p").value()["effective"], "next_connection");
}

TEST_F(Routing, WithoutARunningConnectionTheModeIsOnlyStored) {
    // Without a profile id the call resolves to "p". No confirmation is needed, because there is
    // no connection to lose.
    auto stored = w->services->route_set_mode(std::nullopt, "proxy_all", false).value();
    EXPECT_EQ(stored["reconnect"], "not_running");
    EXPECT_EQ(stored["hot_switched"], false);
    EXPECT_EQ(stored["effective"], "next_connection");
    EXPECT_EQ(stored["reconnect_required"], true);
    EXPECT_EQ(stored["applied_mode"], nullptr);
    // With nothing applied, the basis comes from the detected region, here the "jp" of the
    // environment.
    EXPECT_EQ(stored["local_direct_basis"], "ip_only");
    EXPECT_EQ(w->profile("p").routing_mode, "proxy_all");
    auto event = w->ui->named("routing-changed").at(0);
    EXPECT_EQ(event["applied_mode"], nullptr);
    EXPECT_EQ(event["change"], "mode");

    // "proxy_selected" is recognised but cannot be asked for, and "Direct" shows that case
    // matters. Both are refused even though a reconnect is agreed to.
    for (const auto& [mode, reason] : {std::pair{"proxy_selected", "routing_mode_not_supported"},
                                       std::pair{"Direct", "invalid_routing_mode"}}) {
        auto e = service_error_of(w->services->route_set_mode("p", mode, true));
        EXPECT_EQ(e.details->at("reason"), reason) << mode;
    }
    EXPECT_EQ(service_error_of(w->services->route_get("nope")).code, "NOT_FOUND");
}

TEST_F(Routing, AnOlderSelectedProfileReconnectsOnlyWhenTheCallerAgrees) {
    {
        // Written through the store itself, because route_set_mode refuses "proxy_selected". The 7
        // among the targets shows that entries which are not text are dropped from the answer.
        auto conn = w->db->conn();
        ASSERT_TRUE(store::configs::set_route_targets(*conn, "p", json{"ai", 7}));
        store::configs::ConfigPatch patch;
        patch.routing_mode = "proxy_selected";
        ASSERT_TRUE(store::configs::update(*conn, "p", patch));
    }
    EXPECT_EQ(w->services->route_get("p").value()["targets"], json{"ai"});
    ASSERT_TRUE(w->services->runtime_start("p"));
    const std::string config_path = (w->data_dir / "config" / "profile-p.json").string();
    const auto before = processes_with(config_path);

    // The refusal names both modes, so a caller can ask the user before trying again, and it
    // leaves the stored mode as it was.
    auto refused = service_error_of(w->services->route_set_mode("p", "direct", false));
    EXPECT_EQ(
        refused.details,
        (json{{"applied_mode", "proxy_selected"}, {"reason", "will_disconnect"}, {"target_mode", "direct"}}));
    EXPECT_EQ(w->profile("p").routing_mode, "proxy_selected");

    // The same request with agreement given; that flag is all that differs from the refused one.
    auto agreed = w->services->route_set_mode("p", "direct", true);
    ASSERT_TRUE(agreed) << agreed.error().display();
    EXPECT_EQ((*agreed)["reconnect"], "reconnected");
    EXPECT_EQ((*agreed)["hot_switched"], false);
    EXPECT_EQ((*agreed)["applied_mode"], "direct");
    EXPECT_EQ((*agreed)["effective"], "current_connection");
    EXPECT_EQ(w->profile("p").routing_mode, "direct");
    // Other processes now use the same config path: the core was replaced, unlike in a hot switch.
    EXPECT_NE(processes_with(config_path), before);
    EXPECT_EQ(w->services->runtime_status().value()["state"], "running");
}

// A Disconnect pressed while a switch that must reconnect stands between its stop and its start stays a
// Disconnect: the new mode is stored and nothing is started over it.
TEST_F(Routing, ADisconnectBetweenTheReconnectingSwitchsStopAndItsStartIsNotUndone) {
    {
        auto conn = w->db->conn();
        // A profile in "proxy_selected" has to reconnect to leave that mode, which is what gives
        // the switch a stop and a start to stand between.
        ASSERT_TRUE(store::configs::set_route_targets(*conn, "p", json{"ai"}));
        store::configs::ConfigPatch patch;
        patch.routing_mode = "proxy_selected";
        ASSERT_TRUE(store::configs::update(*conn, "p", patch));
    }
    const JsonResult connected = w->services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    const std::string config_path = (w->data_dir / "config" / "profile-p.json").string();

    // The switch is held at a named point while the test goes on. Once it reaches "start", its
    // stop is done and the new mode is stored.
    test::HeldSwitchCall switched([&] { return w->services->route_set_mode("p", "direct", true); });
    ASSERT_TRUE(switched.reaches("start")) << "the switch never came to its start";
    // This begins a newer operation than the switch's stop, so the epoch the switch holds is out
    // of date when it goes on to its start.
    const JsonResult stopped = w->services->runtime_stop();
    ASSERT_TRUE(stopped) << stopped.error().display();
    const JsonResult answered = switched.result();

    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_EQ((*answered)["reconnect"], "reconnect_failed");
    // Comes from the refused start's own error: that start changed nothing about the connection.
    EXPECT_EQ(answered->value("connect_changed", json()), "none");
    // The mode was stored before the start was refused, and it stays stored.
    EXPECT_EQ(w->profile("p").routing_mode, "direct");
    EXPECT_TRUE(processes_with(config_path).empty());
    EXPECT_EQ(w->services->runtime_status().value()["state"], "idle");
}

// A Disconnect pressed once the switch has decided to reconnect but before its stop (held there) is not
// undone: the switch finds the profile no longer connected and only stores the mode. While one switch of the
// profile runs, another is refused, so that it cannot store its mode between the first one's stop and start.
TEST_F(Routing, ADisconnectBeforeTheReconnectingSwitchsStopAndASecondSwitchMeanwhile) {
    {
        auto conn = w->db->conn();
        ASSERT_TRUE(store::configs::set_route_targets(*conn, "p", json{"ai"}));
        store::configs::ConfigPatch patch;
        patch.routing_mode = "proxy_selected";
        ASSERT_TRUE(store::configs::update(*conn, "p", patch));
    }
    const std::string config_path = (w->data_dir / "config" / "profile-p.json").string();
    // Both rounds do the same things except for where the switch stands when the Disconnect comes.
    for (const char* hold : {"stop", "start"}) {
        SCOPED_TRACE(hold);
        const JsonResult connected = w->services->runtime_start("p");
        ASSERT_TRUE(connected) << connected.error().display();
        // The last argument has the switch held before its stop too; the test above lets it run on
        // to its start.
        test::HeldSwitchCall switched([&] { return w->services->route_set_mode("p", "direct", true); }, true);
        ASSERT_TRUE(switched.reaches("stop")) << "the switch never came to its stop";
        if (std::string_view(hold) == "start") {
            // Releases the first hold, so the switch stops the core, stores the mode and waits
            // again before its start.
            switched.let_go();
            ASSERT_TRUE(switched.reaches("start")) << "the switch never came to its start";
        }
        // As the window's scope switch asks: without agreeing to a reconnect.
        const ServiceError second = service_error_of(w->services->route_set_mode("p", "proxy_all", false));
        // The guard refuses before the mode or the missing agreement is looked at, so both rounds
        // get the same error. In the "start" round the profile is already down, and without the
        // guard this call would simply store its mode.
        EXPECT_EQ(second.code, "CONFLICT") << second.debug();
        EXPECT_EQ(second.details.value_or(json::object()).value("reason", ""), "switch_in_progress");
        EXPECT_TRUE(second.retryable);
        const JsonResult stopped = w->services->runtime_stop();
        ASSERT_TRUE(stopped) << stopped.error().display();
        const JsonResult answered = switched.result();

        ASSERT_TRUE(answered) << answered.error().display();
        // Before the stop, the switch finds the connection gone and only stores. After it, the
        // switch tries to start and is refused. Neither leaves a mode applied or a core running.
        EXPECT_EQ((*answered)["reconnect"],
                  std::string_view(hold) == "stop" ? "not_running" : "reconnect_failed");
        EXPECT_EQ((*answered)["applied_mode"], nullptr);
        EXPECT_EQ(w->profile("p").routing_mode, "direct");
        EXPECT_TRUE(processes_with(config_path).empty());
        EXPECT_EQ(w->services->runtime_status().value()["state"], "idle");

        // Puts back the mode that needs a reconnect. With "direct" left in the store, the next
        // round's switch would find nothing to change and never reach its stop.
        auto conn = w->db->conn();
        store::configs::ConfigPatch patch;
        patch.routing_mode = "proxy_selected";
        ASSERT_TRUE(store::configs::update(*conn, "p", patch));
    }
}

// A TUN connection's core is run by the helper; its Clash API is the one the session reports. The fake
// session reports a loopback server that plays that API and keeps the selector's member.
TEST(RoutingTun, TheSwitchGoesToTheClashApiTheTunSessionReports) {
    // The selector starts on "direct" to agree with the mode that profile "t" is stored with.
    FakeSelector selector("route-local", "direct", {"direct", "proxy"});
    testing::ScriptedHttpServer& api = selector.api;
    World w;
    w.tun->clash_address = selector.address();
    w.add_profile("t", "tun", "direct", true);
    w.add_node("t", "n1", "198.51.100.9", 8388, "aes-256-gcm", "pw");
    auto connected = w.services->runtime_start("t");
    ASSERT_TRUE(connected) << connected.error().display();
    // The baseline: a second launch later on would mean that the switch had reconnected.
    ASSERT_EQ(w.tun->launched_configs.size(), 1u);

    auto switched = w.services->route_set_mode("t", "proxy_all", false);
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ((*switched)["hot_switched"], true);
    EXPECT_EQ((*switched)["applied_mode"], "proxy_all");
    // The mode "proxy_all" is written to the selector as its member "proxy".
    EXPECT_EQ(selector.member(), "proxy");
    // The put is the first request the API sees; the switch reads the member back only afterwards.
    const auto put = api.requests().at(0);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.header("Authorization"), "Bearer s");
    EXPECT_EQ(w.profile("t").routing_mode, "proxy_all");
    EXPECT_EQ(w.tun->launched_configs.size(), 1u);  // no reconnect
    EXPECT_EQ(w.tun->stops, 0);

    // A selector that does not take the member is put back and nothing is stored.
    selector.take_puts(false);
    // A refused put and a read-back that still shows the old member both give this reason, so the
    // check holds for either.
    EXPECT_EQ(service_error_of(w.services->route_set_mode("t", "direct", false)).details->at("reason"),
              "route_switch_failed");
    EXPECT_EQ(w.profile("t").routing_mode, "proxy_all");

    // The selector took the new member but the store refused the write: the old member goes back, so the
    // running core never routes by a mode that is not stored.
    selector.take_puts(true);
    {
        // A second connection to the same database file adds a trigger that aborts updates of
        // routing_mode and nothing else. The switch therefore gets past the core and fails only at
        // the store.
        SQLite::Database raw((w.data_dir / "tolm.db").string(), SQLite::OPEN_READWRITE);
        raw.exec(
            "CREATE TRIGGER refuse_route BEFORE UPDATE OF routing_mode ON configs "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    // Marks where the requests of the next switch begin in the recorded list.
    const auto before_refused = api.request_count();
    auto refused = w.services->route_set_mode("t", "direct", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().service()->code, "INTERNAL");
    EXPECT_EQ(selector.member(), "proxy");
    const auto after = api.requests();
    // At least the put of the new member and the put that takes it back; the read between them is
    // not counted on.
    ASSERT_GE(after.size(), before_refused + 2);
    EXPECT_EQ(json::parse(after.at(before_refused).body)["name"], "direct");
    // The last request restores "proxy", the member that matches the mode still stored.
    EXPECT_EQ(json::parse(after.back().body)["name"], "proxy");
    EXPECT_EQ(w.profile("t").routing_mode, "proxy_all");
    {
        SQLite::Database raw((w.data_dir / "tolm.db").string(), SQLite::OPEN_READWRITE);
        // Removed so that the last step can store its mode.
        raw.exec("DROP TRIGGER refuse_route");
    }

    // Once the tunnel has ended, the mode is only stored for the next connection.
    w.tun->end_tunnel("gone");
    // An unchanged count afterwards shows that the ended tunnel's API was not asked for anything.
    const auto asked = api.request_count();
    auto stored = w.services->route_set_mode("t", "direct", false);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ((*stored)["reconnect"], "not_running");
    EXPECT_EQ(api.request_count(), asked);
    EXPECT_EQ(w.profile("t").routing_mode, "direct");
}

// Separates the two ways of not getting a member: an empty value when the selector or its text is
// absent, and an error when the request or the response fails.
TEST(ClashSelector, RequestsAndTheirErrorTexts) {
    testing::ScriptedHttpServer api;
    api.on("GET", "/proxies/route-local",
           testing::ScriptedResponse::json(200, R"({"now":"proxy","all":[]})"));
    api.on("GET", "/proxies/gone", testing::ScriptedResponse::json(404, "{}"));
    api.on("GET", "/proxies/broken", testing::ScriptedResponse::json(500, "{}"));
    api.on("GET", "/proxies/garbled", testing::ScriptedResponse::text(200, "not json"));
    // A number where text belongs reads as no member, the same as a 404, not as an error.
    api.on("GET", "/proxies/plain", testing::ScriptedResponse::json(200, R"({"now":7})"));
    api.on("PUT", "/proxies/route-local", testing::ScriptedResponse::text(204, ""));
    api.on("PUT", "/proxies/broken", testing::ScriptedResponse::json(400, "{}"));
    const ClashEndpoint endpoint{"127.0.0.1:" + std::to_string(api.port()), "sekrit"};

    EXPECT_EQ(clash_get_selector(endpoint, "route-local").value(), "proxy");
    EXPECT_EQ(clash_get_selector(endpoint, "gone").value(), std::nullopt);
    EXPECT_EQ(clash_get_selector(endpoint, "plain").value(), std::nullopt);
    EXPECT_EQ(clash_get_selector(endpoint, "broken").error(),
              "读取选择器返回 HTTP 500 Internal Server Error");
    // Only the beginning is compared, because the rest of the message comes from the JSON parser.
    EXPECT_EQ(clash_get_selector(endpoint, "garbled").error().rfind("读取选择器响应失败：", 0), 0u);
    // An answer of 204 with an empty body counts as success.
    EXPECT_TRUE(clash_put_selector(endpoint, "route-local", "direct"));
    EXPECT_EQ(clash_put_selector(endpoint, "broken", "direct").error(),
              "切换选择器返回 HTTP 400 Bad Request");
    // Five reads came first and hold the indices 0 to 4, so index 5 is the first put.
    const auto put = api.requests().at(5);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(json::parse(put.body), (json{{"name", "direct"}}));
    EXPECT_EQ(put.header("Authorization"), "Bearer sekrit");
    // With the server stopped the request itself fails, which has a text of its own, apart from
    // that of an HTTP error status.
    api.stop();
    EXPECT_EQ(clash_put_selector(endpoint, "route-local", "proxy").error().rfind("切换选择器请求失败：", 0),
              0u);
}

}  // namespace
}  // namespace tolm::services
