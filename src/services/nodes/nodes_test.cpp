// Node import, creation, editing, attaching and switching against a real tolm.db, the secret store, a
// loopback HTTPS list, the stand-in core and real ss-server nodes.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "src/services/connection/clash_api.hpp"
#include "src/services/free_nodes_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::services::test {
namespace {

using nlohmann::json;

// The method and password travel base64-encoded as "method:password", while host, port and name
// stay plain text. The name is not percent-encoded, so callers should pass only characters that
// may stand in a URL fragment, such as "one" or "renamed".
std::string ss_link(const std::string& method, const std::string& password, const std::string& host, int port,
                    const std::string& name) {
    return "ss://" + base::base64::encode(method + ":" + password) + "@" + host + ":" + std::to_string(port) +
           "#" + name;
}

// An error without details, or details without a reason, both come back as "", so a wrong error
// shows up as a plain string mismatch in the test output instead of an exception from the JSON
// access.
std::string detail_reason(const JsonResult& r) {
    return service_error_of(r).details.value_or(json::object()).value("reason", "");
}

// One list is imported twice into the same store, then four unusable bodies are fetched. The
// counts at the end rest on the two nodes of the first import, so the steps must stay in this
// order.
TEST(NodeImport, ALoopbackListIsStoredOnceAndAgainGivesOnlyDuplicates) {
    testing::TestCa ca;
    testing::ScriptedHttpServer list(ca);
    // Three entries: two usable links and one of a scheme that is not taken. The first import must
    // therefore report imported 2 and one skipped entry.
    const std::string body = ss_link("aes-256-gcm", "pw-one", "203.0.113.7", 8388, "one") + "\n" +
                             ss_link("chacha20-ietf-poly1305", "pw-two", "203.0.113.8", 8389, "two") + "\n" +
                             "vmess://not-ours\n";
    list.on("GET", "/sub", testing::ScriptedResponse::text(200, body));
    WorldOptions o;
    o.adjust = [&](WiredDeps& d) {
        d.import_fetch.ca_file = ca.ca_file().string();
        d.import_fetch.address_allowed = [](std::string_view ip) { return ip == "127.0.0.1"; };
    };
    World w(o);
    const std::string url = "https://127.0.0.1:" + std::to_string(list.port()) + "/sub";

    // No profile is named and the World has none yet, so this call also covers the making of the
    // global profile.
    auto first = w.services->node_import_url(std::nullopt, url);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ((*first)["imported"], 2);
    ASSERT_EQ((*first)["nodes"].size(), 2u);
    // The skipped entry carries a null name: for an unsupported scheme only the reason is
    // reported, not the text of the link.
    EXPECT_EQ((*first)["skipped"], json::parse(R"([{"name":null,"reason":"unsupported_scheme"}])"));
    const json one = (*first)["nodes"][0];
    EXPECT_EQ(one["name"], "one");
    EXPECT_EQ(one["source"], "url");
    EXPECT_EQ(one["protocol"], "shadowsocks");
    EXPECT_FALSE(one.contains("password"));
    const std::string id = one["node_id"];
    EXPECT_EQ(id.rfind("nod_", 0), 0u);
    // The password is kept apart from the node's record, in the secret store under "node:" plus
    // the node id. The result must not show it, which the check on "password" above covers.
    EXPECT_EQ(w.secrets->get("node:" + id).value(), "pw-one");
    // The global profile was made for the import and holds both nodes.
    auto global = [&] {
        // The connection handle lives only inside this lambda, so it is given up before the test
        // goes on; the block below limits its own handle in the same way.
        auto conn = w.db->conn();
        return store::configs::global(*conn).value().value();
    }();
    {
        auto conn = w.db->conn();
        EXPECT_EQ(store::configs::list_nodes(*conn, global.id).value().size(), 2u);
    }
    auto lists = w.ui->named("node-list-changed");
    // One import sends one event however many nodes it brings: here a single event lists two
    // changed ids.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["reason"], "url_import");
    EXPECT_EQ(lists[0]["config_id"], global.id);
    EXPECT_EQ(lists[0]["node_count_total"], 2);
    EXPECT_EQ(lists[0]["changed_node_ids"].size(), 2u);
    EXPECT_EQ(w.ui->named("config-changed").size(), 1u);

    // Renamed on the list, same server, port and method: still the same link node.
    list.on("GET", "/sub",
            testing::ScriptedResponse::text(
                200, ss_link("aes-256-gcm", "pw-one", "203.0.113.7", 8388, "renamed") + "\n" + body));
    // This time the global profile is passed by its id, which must work the same as leaving it
    // out.
    auto again = w.services->node_import_url(global.id, url);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ((*again)["imported"], 0);
    EXPECT_EQ((*again)["nodes"], json::array());
    // The order is part of the check: the unsupported entry comes first although it is last in the
    // body, and the duplicates follow in list order. Four entries went in, so imported 0 goes with
    // four skipped.
    EXPECT_EQ(
        (*again)["skipped"],
        json::parse(R"([{"name":null,"reason":"unsupported_scheme"},{"name":"renamed","reason":"duplicate"},
                              {"name":"one","reason":"duplicate"},{"name":"two","reason":"duplicate"}])"));
    // Still the one event from the first import: an import that stores nothing does not announce a
    // changed list.
    EXPECT_EQ(w.ui->named("node-list-changed").size(), 1u);

    // Bodies that hold no list: one byte over the cap, not UTF-8, empty, entries all of a form not taken.
    // Nothing is stored.
    struct Body {
        std::string path;
        std::string body;
        std::string code;
        std::string reason;
        std::string message;        // empty: not checked
        // The default lets the rows that expect no skip reason leave this field out.
        std::string skip_reason{};  // empty: none
    };
    // The size case is 1,048,576 + 1 bytes and counts as a failed fetch, hence UPSTREAM_ERROR. The
    // other three are fetched without trouble and fail on their content, hence INVALID_ARGUMENT.
    for (const Body& b : std::vector<Body>{
             {"/big", std::string(1'048'577, 'a'), "UPSTREAM_ERROR", "fetch_failed", ""},
             {"/latin", "ss://caf\xe9", "INVALID_ARGUMENT", "not_node_text", "链接内容不是 UTF-8 文本"},
             {"/empty", "", "INVALID_ARGUMENT", "not_node_text", "链接内容为空"},
             {"/flow",
              "proxies:\n  - {name: f, type: ss, server: 203.0.113.7, port: 1, cipher: aes-128-gcm, "
              "password: x}\n",
              "INVALID_ARGUMENT", "not_subscription", "", "flow_style"},
         }) {
        // Each body gets a path of its own, so a failing row can be told by the path printed with
        // it.
        list.on("GET", b.path, testing::ScriptedResponse::text(200, b.body));
        const auto r = w.services->node_import_url(
            std::nullopt, "https://127.0.0.1:" + std::to_string(list.port()) + b.path);
        const ServiceError e = service_error_of(r);
        EXPECT_EQ(e.code, b.code) << b.path;
        EXPECT_EQ(detail_reason(r), b.reason) << b.path;
        // A missing skip reason reads as "", so this line also checks that the first three rows do
        // not report one.
        EXPECT_EQ(e.details.value_or(json::object()).value("skip_reason", ""), b.skip_reason) << b.path;
        if (!b.message.empty()) {
            EXPECT_EQ(e.message, b.message) << b.path;
        }
    }
    auto conn = w.db->conn();
    // Counted again in the database, since an error result alone would not show that a refused
    // body left the stored nodes untouched.
    EXPECT_EQ(store::configs::list_nodes(*conn, global.id).value().size(), 2u);
}

TEST(NodeImport, RefusalsBeforeAnythingIsFetchedAndTextImportErrors) {
    // A World without adjusted options keeps the normal fetch rules, which the loopback row of the
    // table depends on.
    World w;
    // The last argument marks "g" as the global profile. "other" lacks it, so importing into
    // "other" is a conflict even with an acceptable link.
    w.add_profile("g", "system_proxy", "proxy_all", true);
    w.add_profile("other");
    struct Case {
        std::optional<std::string> profile;
        std::string url;
        std::string code;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "not a link", "INVALID_ARGUMENT", "invalid_url"},
             {std::nullopt, "http://example.com/sub", "INVALID_ARGUMENT", "insecure_url"},
             {std::nullopt, "https://user:pw@example.com/sub", "INVALID_ARGUMENT", "invalid_url"},
             {std::string("other"), "https://example.com/sub", "CONFLICT", "not_global_config"},
             // The public fetcher refuses loopback for a production service object.
             {std::nullopt, "https://127.0.0.1:9/sub", "UPSTREAM_ERROR", "fetch_failed"},
         }) {
        auto r = w.services->node_import_url(c.profile, c.url);
        EXPECT_EQ(service_error_of(r).code, c.code) << c.url;
        EXPECT_EQ(detail_reason(r), c.reason) << c.url;
    }
    // The text "x" is no node list either, so NOT_FOUND shows that the profile is looked up before
    // the text is judged.
    auto missing = w.services->node_import_text(std::string("nope"), "x");
    EXPECT_EQ(service_error_of(missing).code, "NOT_FOUND");
    auto junk = w.services->node_import_text(std::nullopt, "hello there");
    EXPECT_EQ(service_error_of(junk).message,
              "内容里没有可用的节点（支持 ss:// 链接、Clash 或 sing-box 配置）");
    EXPECT_EQ(detail_reason(junk), "not_node_text");
    // Nothing in this text looks like a node entry, so the key itself must be absent. The plugin
    // link below is recognised as an entry and then turned down, and there the reason is passed
    // on.
    EXPECT_FALSE(service_error_of(junk).details.value_or(json::object()).contains("skip_reason"));
    auto plugged = w.services->node_import_text(std::nullopt, "ss://aes-128-gcm:pw@203.0.113.7:1?plugin=x#p");
    EXPECT_EQ(service_error_of(plugged).details,
              (json{{"reason", "not_node_text"}, {"skip_reason", "plugin"}}));

    // Pasted nodes are duplicates only with the same name too.
    const std::string text = ss_link("aes-256-gcm", "pw", "203.0.113.9", 443, "a");
    ASSERT_EQ(w.services->node_import_text(std::nullopt, text).value()["imported"], 1);
    EXPECT_EQ(w.services->node_import_text(std::nullopt, text).value()["imported"], 0);
    // Same server, port, method and password as before, but the name "b" makes it a new node. The
    // URL import above treats the same kind of change, "one" to "renamed", as a duplicate.
    EXPECT_EQ(
        w.services->node_import_text(std::nullopt, ss_link("aes-256-gcm", "pw", "203.0.113.9", 443, "b"))
            .value()["imported"],
        1);
    // Importing by link or by text must not set off a probe of the nodes by itself.
    EXPECT_TRUE(w.ui->named("node-probe-finished").empty());
    // Pasted text is announced with the same reason as a node typed in by hand, not with
    // url_import.
    EXPECT_EQ(w.ui->named("node-list-changed").back()["reason"], "manual_create");
}

TEST(NodeEdit, CreateAndUpdateFollowTheirRules) {
    World w;
    w.add_profile("g", "system_proxy", "proxy_all", true);
    // The spaces and capitals are deliberate: " hand " has to be stored as "hand" and "
    // AES-256-GCM " as "aes-256-gcm". Without this the second create below would not match the
    // first.
    auto created = w.services->node_create({{"name", " hand "},
                                            {"server", "203.0.113.5"},
                                            {"port", 8388},
                                            {"password", "p1"},
                                            {"method", " AES-256-GCM "}});
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ((*created)["method"], "aes-256-gcm");
    EXPECT_EQ((*created)["name"], "hand");
    EXPECT_EQ((*created)["unavailable_reason"], nullptr);
    EXPECT_EQ((*created)["runtime_rebuild"], (json{{"reason", "not_connected"}, {"status", "skipped"}}));
    const std::string id = (*created)["node_id"];
    // Only the password differs from the first create. It is not part of what identifies a node,
    // so the same id comes back and the stored secret changes from p1 to p2.
    auto twice = w.services->node_create({{"name", "hand"},
                                          {"server", "203.0.113.5"},
                                          {"port", 8388},
                                          {"password", "p2"},
                                          {"method", "aes-256-gcm"}});
    ASSERT_TRUE(twice);
    EXPECT_EQ((*twice)["node_id"], id);
    EXPECT_EQ(w.secrets->get("node:" + id).value(), "p2");

    struct Bad {
        json record;
        std::string reason;
    };
    // The 2022 methods take a base64 key of a fixed length, so "short" cannot be one, and this is
    // reported as unsupported_method although the method name is known. A slash in the server and
    // port 0 are faults of form and give invalid_argument.
    for (const Bad& b : std::vector<Bad>{
             {{{"name", "x"}, {"server", "h"}, {"port", 1}, {"password", "p"}, {"method", "RC4"}},
              "unsupported_method"},
             {{{"name", "x"},
               {"server", "h"},
               {"port", 1},
               {"password", "short"},
               {"method", "2022-blake3-aes-128-gcm"}},
              "unsupported_method"},
             {{{"name", "x"}, {"server", "h/x"}, {"port", 1}, {"password", "p"}, {"method", "aes-256-gcm"}},
              "invalid_argument"},
             {{{"name", "x"}, {"server", "h"}, {"port", 0}, {"password", "p"}, {"method", "aes-256-gcm"}},
              "invalid_argument"},
         }) {
        auto r = w.services->node_create(b.record);
        EXPECT_EQ(service_error_of(r).code, "INVALID_ARGUMENT") << b.record;
        EXPECT_EQ(detail_reason(r), b.reason) << b.record;
    }
    // The message is checked by itself because it names the refused method, which the reason code
    // does not.
    EXPECT_EQ(service_error_of(
                  w.services->node_create(
                      {{"name", "x"}, {"server", "h"}, {"port", 1}, {"password", "p"}, {"method", "rc4"}}))
                  .message,
              "不支持的加密方式：rc4");

    // Blank password: kept, nothing changed.
    auto same = w.services->node_update({{"node_id", id}, {"name", "hand"}, {"password", "   "}});
    ASSERT_TRUE(same) << same.error().display();
    EXPECT_EQ((*same)["params_changed"], false);
    EXPECT_EQ(w.secrets->get("node:" + id).value(), "p2");
    auto moved = w.services->node_update({{"node_id", id}, {"name", "hand"}, {"port", 9000}});
    ASSERT_TRUE(moved);
    // The whole object is compared, so a key added to the answer fails here as well. The port went
    // from 8388 to 9000, which counts as a parameter change, but with no connection nothing is
    // rebuilt or disconnected.
    EXPECT_EQ(*moved, (json{{"disconnected", false},
                            {"message", nullptr},
                            {"params_changed", true},
                            {"rebuild_status", nullptr},
                            {"rebuilt", false},
                            {"updated", true},
                            {"was_current", false}}));
    // An edit is addressed by node id alone, and its event names no profile.
    EXPECT_EQ(w.ui->named("node-list-changed").back()["config_id"], nullptr);

    // The two nodes are put in directly with the sources "url" and "seed", to cover the two
    // restricted kinds: a link node can be renamed but keeps its parameters, a seed node cannot be
    // edited at all.
    w.add_node("g", "link", "203.0.113.6", 443, "aes-256-gcm", "pw", "url");
    w.add_node("g", "free", "203.0.113.6", 444, "aes-256-gcm", "pw", "seed");
    EXPECT_TRUE(w.services->node_update({{"node_id", "link"}, {"name", "new name"}}));
    // The server sent is the one already stored, so for a link node it is the presence of a
    // parameter that is refused, not a changed value.
    EXPECT_EQ(detail_reason(
                  w.services->node_update({{"node_id", "link"}, {"name", "n"}, {"server", "203.0.113.6"}})),
              "subscription_params_readonly");
    auto seed = w.services->node_update({{"node_id", "free"}, {"name", "n"}});
    EXPECT_EQ(service_error_of(seed).details, (json{{"reason", "node_not_editable"}, {"source", "seed"}}));
    EXPECT_EQ(detail_reason(w.services->node_update({{"node_id", "none"}, {"name", "n"}})), "node_not_found");
}

TEST(NodeAttach, ModesDuplicatesAndMissingNodes) {
    WorldOptions o;
    o.adjust = [](WiredDeps& d) {
        auto free_nodes = std::make_shared<FakeFreeNodes>();
        free_nodes->set_cached({{"free one", "198.51.100.1", 443, "aes-256-gcm", "fp"}});
        d.free_nodes = free_nodes;
    };
    World w(o);
    // No profile yet: the default one is made.
    auto made = w.services->node_attach(std::string("  SEED "), std::nullopt, std::nullopt);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ((*made)["created_config"], true);
    EXPECT_EQ((*made)["attached_node_ids"].size(), 1u);
    EXPECT_EQ((*made)["node_count"], 1);
    const std::string g = (*made)["config_id"];
    // A and B start out in a profile that is not global, so attaching them by id puts existing
    // nodes into a second profile.
    w.add_profile("loose");
    w.add_node("loose", "A", "198.51.100.2", 443, "aes-256-gcm", "pw");
    w.add_node("loose", "B", "198.51.100.3", 443, "aes-256-gcm", "pw");
    ASSERT_TRUE(w.services->node_attach(std::nullopt, std::vector<std::string>{"A"}, std::nullopt));
    // A blank source counts as none, so it does not clash with the id list. A was attached just
    // before and is named twice here: it appears once under skipped, and only B is attached.
    auto r = w.services->node_attach(std::string(" "), std::vector<std::string>{"A", "A", "B"}, g);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r)["attached_node_ids"], json({"B"}));
    EXPECT_EQ((*r)["skipped_node_ids"], json({"A"}));
    EXPECT_EQ((*r)["runtime_rebuild"], (json{{"reason", "not_connected"}, {"status", "skipped"}}));
    auto all_there = w.services->node_attach(std::nullopt, std::vector<std::string>{"A"}, std::nullopt);
    // With nothing newly attached there is no rebuild to speak of, so this is null and not the
    // "skipped" object of the call above.
    EXPECT_EQ((*all_there)["runtime_rebuild"], nullptr);

    auto missing =
        w.services->node_attach(std::nullopt, std::vector<std::string>{"A", "X", "X"}, std::nullopt);
    // One unknown id fails the whole call. Unlike the skipped list, this one keeps repeats: X was
    // asked for twice and is listed twice.
    EXPECT_EQ(service_error_of(missing).details,
              (json{{"reason", "node_not_found"}, {"node_ids", {"X", "X"}}}));
    EXPECT_EQ(detail_reason(
                  w.services->node_attach(std::string("seed"), std::vector<std::string>{"A"}, std::nullopt)),
              "source_and_node_ids_conflict");
    // An empty id list counts as no list at all, so the call is answered as if neither a source
    // nor ids had been given.
    EXPECT_EQ(detail_reason(w.services->node_attach(std::nullopt, std::vector<std::string>{}, std::nullopt)),
              "source_required");
    // "url" is a source that nodes can carry, but it is not one that can be attached by name.
    EXPECT_EQ(detail_reason(w.services->node_attach(std::string("url"), std::nullopt, std::nullopt)),
              "invalid_source");
    EXPECT_EQ(detail_reason(
                  w.services->node_attach(std::nullopt, std::vector<std::string>{"A"}, std::string("loose"))),
              "not_global_config");
}

// Two real servers and a page behind them let a test see which node carries the traffic. Members
// are destroyed in reverse order, so the World, declared last, goes before the servers and the log
// setting that it was started with.
class NodeSwitch : public ::testing::Test {
  protected:
    void SetUp() override {
        page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello"));
        w->add_profile("p", "system_proxy", "proxy_all", true);
        w->add_node("p", "a", a->host(), a->port(), a->method(), a->password());
        w->add_node("p", "b", b.host(), b.port(), b.method(), b.password());
        store::configs::ConfigPatch patch;
        // The starting choice is written straight to the store and not through node_switch, so no
        // node-switched event exists yet and the tests can count events from zero.
        patch.current_node_id = std::optional<std::string>("a");
        auto conn = w->db->conn();
        ASSERT_TRUE(store::configs::update(*conn, "p", patch));
    }
    std::string page_url() const { return "http://127.0.0.1:" + std::to_string(page.port()) + "/hello"; }

    // Declared first so that the variable is already set when the World is built.
    testing::ScopedEnv log_level{"TOLM_SINGBOX_LOG", "info"};
    // Held by pointer so that a test can shut this server down midway; b stays up for the whole
    // test.
    std::unique_ptr<testing::SsServer> a = std::make_unique<testing::SsServer>("aes-256-gcm", "pw-a");
    testing::SsServer b{"chacha20-ietf-poly1305", "pw-b"};
    testing::ScriptedHttpServer page;
    std::unique_ptr<World> w = std::make_unique<World>();
};

TEST_F(NodeSwitch, WhileConnectedTheSelectorMovesAndTrafficFollows) {
    auto connected = w->services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    const std::string proxy = "http://127.0.0.1:" + std::to_string((*connected)["mixed_port"].get<int>());
    // Fetched once before the switch, so that a later failure points to the switch and not to the
    // proxy or the page.
    ASSERT_EQ(curl_through(proxy, page_url()), "hello");

    auto switched = w->services->node_switch("p", "b");
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ((*switched)["connected"], true);
    EXPECT_EQ((*switched)["previous_node_id"], "a");
    EXPECT_EQ((*switched)["runtime"]["node_id"], "b");
    // The core's own controller is asked which node it uses, so the check does not rest on what
    // node_switch answered.
    auto plan = runtime::current_plan(w->manager).value();
    auto now = clash_get_selector(ClashEndpoint{plan.controller, plan.secret}, "proxy");
    ASSERT_TRUE(now);
    // In the core a node is tagged "node-" plus its id, so node b is the member "node-b".
    EXPECT_EQ(*now, std::optional<std::string>("node-b"));
    auto events = w->ui->named("node-switched");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["from_node_id"], "a");
    EXPECT_EQ(events[0]["to_node_id"], "b");
    EXPECT_EQ(events[0]["connected"], true);
    EXPECT_EQ(w->profile("p").current_node_id, std::optional<std::string>("b"));

    a.reset();  // node A's server is gone: traffic goes through B
    EXPECT_EQ(curl_through(proxy, page_url()), "hello");

    // The same node again: nothing happens.
    auto same = w->services->node_switch("p", "b");
    ASSERT_TRUE(same);
    // The previous node is the same as the requested one, and the event count stays at 1.
    EXPECT_EQ((*same)["previous_node_id"], "b");
    EXPECT_EQ(w->ui->named("node-switched").size(), 1u);

    // Added after connecting: the running selector lacks it.
    w->add_node("p", "late", "127.0.0.1", b.port(), b.method(), b.password());
    auto late = w->services->node_switch("p", "late");
    // The inner double braces make "detail" an object with one member. The outer reason says that
    // the switch failed, the inner one says why.
    EXPECT_EQ(service_error_of(late).details, (json{{"detail", {{"reason", "node_not_in_running_config"}}},
                                                    {"node_id", "late"},
                                                    {"reason", "runtime_switch_failed"}}));
    // The same, on a server name that does not resolve: the running core could never have held it.
    w->add_node("p", "unresolved", "node.invalid", b.port(), b.method(), b.password());
    const auto unresolved = service_error_of(w->services->node_switch("p", "unresolved"));
    EXPECT_EQ(unresolved.message, "这个节点在本次连接中不可用（服务器域名解析失败），请检查网络或换一个节点");
    EXPECT_EQ(unresolved.details, (json{{"detail", {{"reason", "node_server_unresolved"}}},
                                        {"node_id", "unresolved"},
                                        {"reason", "runtime_switch_failed"}}));
    // After both refusals the core and the stored choice must still agree on b.
    EXPECT_EQ(*clash_get_selector(ClashEndpoint{plan.controller, plan.secret}, "proxy"),
              std::optional<std::string>("node-b"));
    EXPECT_EQ(w->profile("p").current_node_id, std::optional<std::string>("b"));
    // A node the profile does not have is reported directly, without the runtime_switch_failed
    // wrapping of the cases above.
    EXPECT_EQ(detail_reason(w->services->node_switch("p", "nope")), "node_not_in_config");
}

TEST_F(NodeSwitch, WhileDisconnectedOnlyTheChoiceIsStored) {
    auto switched = w->services->node_switch("p", "b");
    ASSERT_TRUE(switched) << switched.error().display();
    // The whole answer is compared: without a connection the runtime part is null. The name "节点 b"
    // is the one the World gave the node when it was added by id.
    EXPECT_EQ(*switched, (json{{"config_id", "p"},
                               {"connected", false},
                               {"node_id", "b"},
                               {"node_name", "节点 b"},
                               {"previous_node_id", "a"},
                               {"runtime", nullptr}}));
    EXPECT_EQ(w->profile("p").current_node_id, std::optional<std::string>("b"));
    EXPECT_EQ(w->ui->named("node-switched").at(0)["runtime"], nullptr);
    // Another switch of the profile holds it.
    auto held = w->services->mode_switches().try_begin("p");
    auto busy = w->services->node_switch("p", "a");
    EXPECT_EQ(service_error_of(busy).code, "CONFLICT");
    // The hold passes by itself, so the caller is told that trying again makes sense.
    EXPECT_TRUE(service_error_of(busy).retryable);
}

TEST_F(NodeSwitch, APickWhileAConnectOfTheProfileHasBegunIsRefusedAndNothingStored) {
    {
        // The mark lasts as long as this object, so the closing brace ends the pretended connect.
        // Without the inner block the last switch of the test would be refused too.
        const ConnectsInFlight::Mark connecting(w->services->connects_in_flight(), "p");
        EXPECT_EQ(detail_reason(w->services->node_switch("p", "b")), "config_launching");
    }
    // Both are checked because a refused pick must leave no trace: neither a new choice in the
    // store nor an event to the interface.
    EXPECT_EQ(w->profile("p").current_node_id, std::optional<std::string>("a"));
    EXPECT_TRUE(w->ui->named("node-switched").empty());
    // Once the connect has answered, the pick is taken.
    ASSERT_TRUE(w->services->node_switch("p", "b"));
    EXPECT_EQ(w->profile("p").current_node_id, std::optional<std::string>("b"));
}

// A TUN connection's core is run by the helper; a loopback server plays its Clash API and keeps the
// selector's member. The tunnel's record takes the node the core was switched to, so that the status names
// it; and a switch the store cannot record puts the selector back, so that the core never carries traffic
// through a node that every later start of it (which starts from the store) would not use.
TEST(NodeSwitchTun, TheStatusNamesTheNodeTheCoreUsesAndAStoreThatRefusesPutsTheSelectorBack) {
    // The selector starts on node-a, matching the choice a that is stored below, so core and store
    // agree before the first switch.
    FakeSelector selector("proxy", "node-a", {"node-a", "node-b"});
    World w;
    // Has to be set before the connection starts, so that the switch reaches this server as the
    // Clash API of the tunnel's core.
    w.tun->clash_address = selector.address();
    w.add_profile("t", "tun", "proxy_all", true);
    w.add_node("t", "a", "198.51.100.9", 8388, "aes-256-gcm", "pw-a");
    w.add_node("t", "b", "198.51.100.10", 8388, "aes-256-gcm", "pw-b");
    {
        store::configs::ConfigPatch patch;
        patch.current_node_id = std::optional<std::string>("a");
        auto conn = w.db->conn();
        ASSERT_TRUE(store::configs::update(*conn, "t", patch));
    }
    auto connected = w.services->runtime_start("t");
    ASSERT_TRUE(connected) << connected.error().display();

    auto switched = w.services->node_switch("t", "b");
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ((*switched)["runtime"]["node_id"], "b");
    EXPECT_EQ((*switched)["runtime"]["node_name"], "节点 b");
    // The status is asked for separately from the switch's answer, because it has to follow the
    // tunnel's record and not stay on node a, with which the connection began.
    EXPECT_EQ(w.services->runtime_status().value()["node_id"], "b");
    EXPECT_EQ(w.profile("t").current_node_id, std::optional<std::string>("b"));

    {
        // A second connection to the same database file adds the trigger, and the block closes it
        // before the switch. The trigger is part of the database, so it also acts on the service's
        // own writes. It fires only for updates that set current_node_id, and RAISE(ABORT) makes
        // just those statements fail.
        SQLite::Database raw((w.data_dir / "tolm.db").string(), SQLite::OPEN_READWRITE);
        raw.exec(
            "CREATE TRIGGER refuse_node BEFORE UPDATE OF current_node_id ON configs "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }
    auto refused = w.services->node_switch("t", "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().service()->code, "INTERNAL");
    // The switch asked for node a. Selector, store and status must all name b afterwards, since
    // any one of them left on a would disagree with the node the next start uses.
    EXPECT_EQ(selector.member(), "node-b");
    EXPECT_EQ(w.profile("t").current_node_id, std::optional<std::string>("b"));
    EXPECT_EQ(w.services->runtime_status().value()["node_id"], "b");
}

}  // namespace
}  // namespace tolm::services::test
