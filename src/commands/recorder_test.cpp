// The reply recorder of the web front end's tests: the headless dispatcher (the command table and the
// connection services over a temporary home with a real tolm.db, the stand-in core, the networksetup stand-in
// and a real ss-server as the node) answers the page's commands as the page calls them, and each reply is
// kept as one fixture file {"source", "command", "reply"}. With TOLM_RECORD_FIXTURES naming a folder
// (frontend/fixtures/recorded), the files are written there; without it, the calls still run and must answer
// as the front end expects. The own-server replies are recorded the same way against the fake control plane,
// with the UI events the page reacts to kept as {"source", "event", "payload"}. Every reply whose command
// declares its shape, and every event sent meanwhile, must fit the shape the page's contract declares.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "base/fs.hpp"
#include "base/system_command.hpp"
#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "src/app_commands/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/contract.hpp"
#include "src/commands/dispatch.hpp"
#include "src/commands/events.hpp"
#include "src/commands/registry.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/control_plane/credentials.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/db.hpp"
#include "testing/build_tree.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/recorded_fixture.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::vector<std::string> kFits;

// The faults of a sent event's payload against the event table.
std::vector<std::string> event_faults(const std::string& name, const json& payload) {
    const auto event = base::find_ui_event(name);
    return event ? event_payload_faults(*event, payload) : std::vector<std::string>{"not an event: " + name};
}

struct RecordedAnswer {
    bool ok = false;
    json value;
};

class Recorder {
  public:
    explicit Recorder(services::test::World& world)
        : context_{app_commands::AppState::make(), world.services, nullptr} {}

    // Calls the command as the page does and keeps its answer under `name` ("runtime_status.idle").
    RecordedAnswer call(const std::string& name, const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<RecordedAnswer>>();
        auto future = promise->get_future();
        Invocation invocation{command, std::move(args), Reply(command, [promise](bool ok, json value) {
                                  promise->set_value(RecordedAnswer{ok, std::move(value)});
                              })};
        EXPECT_TRUE(handle_invoke(*registry_, context_, std::move(invocation))) << command;
        if (future.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << command << " did not answer";
            return {};
        }
        RecordedAnswer answer = future.get();
        if (const Entry* entry = registry_->find(command); answer.ok && entry && !entry->reply.empty())
            EXPECT_EQ(reply_faults(*entry, answer.value), kFits) << name << ": " << answer.value;
        // An error value's code is one the command's row documents (the page has a text for each).
        if (const Entry* entry = registry_->find(command); !answer.ok && entry && answer.value.is_object()) {
            const std::string code = answer.value.value("code", "");
            EXPECT_NE(std::find(entry->errors.begin(), entry->errors.end(), code), entry->errors.end())
                << name << " answered " << code << ", which its row does not document";
        }
        // An error reply is kept the way the page's bridge receives it.
        kept_[name] =
            testing::recorded_reply(command, answer.ok ? answer.value : json{{"error", answer.value}});
        return answer;
    }

    // The same, for a call that must succeed: its reply value.
    json expect_ok(const std::string& name, const std::string& command, json args = json::object()) {
        auto answer = call(name, command, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
        return answer.value;
    }

    // Keeps a UI event the page reacts to under `name`.
    void keep_event(const std::string& name, const std::string& event, const json& payload) {
        kept_[name] = testing::recorded_event(event, payload);
    }

    // Changes the kept reply of `name` (a temporary path in it, say).
    void rewrite(const std::string& name, const std::function<void(json&)>& change) {
        if (auto it = kept_.find(name); it != kept_.end())
            change(it->second["reply"]);
    }

    // Writes every kept reply as <folder>/<name>.json.
    void write(const std::filesystem::path& folder) const {
        std::filesystem::create_directories(folder);
        for (const auto& [name, file] : kept_)
            ASSERT_TRUE(base::write_file_atomic(folder / (name + ".json"), file.dump(2) + "\n")) << name;
    }

  private:
    std::shared_ptr<const Registry> registry_ = built_registry();
    Context context_;
    std::map<std::string, json> kept_;
};

TEST(ReplyRecorder, RecordsTheConnectionRepliesOfTheFrontEnd) {
    // The core looks "localhost" up as a public address, so the node carries the connectivity check.
    testing::ScopedEnv hosts("TOLM_STANDIN_HOSTS", "localhost=192.0.2.10");
    testing::SsServer node{"aes-256-gcm", "recorder-password"};
    // The page a speed test asks for through a node.
    testing::ScriptedHttpServer page;
    page.on("GET", "/generate_204", testing::ScriptedResponse::text(204, ""));
    services::test::WorldOptions options;
    options.network_services = {"Wi-Fi"};
    options.connectivity_check_url = page.url("/generate_204");
    options.adjust = [&page](services::WiredDeps& d) {
        d.probes.network_check_url = page.url("/generate_204");
    };
    services::test::World w(options);
    w.ui->set_hook([](const std::string& name, const json& payload) {
        EXPECT_EQ(event_faults(name, payload), kFits) << name << ": " << payload;
    });
    w.add_profile("cfg_0000000000000001", "system_proxy", "proxy_all", true);
    w.add_node("cfg_0000000000000001", "node-manual-1", node.host(), node.port(), node.method(),
               node.password());
    // As at start-up: the commands that read settings find the program's store.
    // (ctest runs each test in a process of its own; run together, another test may have set it first).
    if (!store::GLOBAL.set(w.db))
        GTEST_SKIP() << "the process-wide store was set by another test";
    Recorder r(w);

    auto idle = r.call("runtime_status.idle", "runtime_status");
    ASSERT_TRUE(idle.ok) << idle.value;
    EXPECT_EQ(idle.value["state"], "idle");
    for (const auto& [name, command] : std::vector<std::pair<std::string, std::string>>{
             {"config_list", "config_list"},
             {"proxy_port_get", "proxy_port_get"},
             {"server_sync_interval_get", "server_sync_interval_get"},
             {"core_info", "core_info"},
             {"community_nodes_status", "community_nodes_status"},
             {"subscription_list", "subscription_list"},
             {"tun_helper_info.none", "tun_helper_info"}}) {
        auto answer = r.call(name, command);
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
    }
    auto detail = r.call("config_detail", "config_detail", json{{"configId", "cfg_0000000000000001"}});
    ASSERT_TRUE(detail.ok) << detail.value;

    auto started =
        r.call("runtime_start.running", "runtime_start", json{{"configId", "cfg_0000000000000001"}});
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value["state"], "running");
    auto running = r.call("runtime_status.running", "runtime_status");
    ASSERT_TRUE(running.ok) << running.value;
    EXPECT_EQ(running.value["state"], "running");
    auto stopped = r.call("runtime_stop", "runtime_stop");
    EXPECT_TRUE(stopped.ok) << stopped.value;

    // A switch to Tun mode that the user's Disconnect overtook while it started: refused as the start was,
    // with the new mode stored and nothing connected. The profile goes back to proxy mode after it.
    ASSERT_TRUE(w.services->runtime_start("cfg_0000000000000001"));
    w.tun->during_launch = [&] {
        w.tun->during_launch = nullptr;
        EXPECT_TRUE(w.services->runtime_stop());
    };
    auto overtaken = r.call("config_set_mode.overtaken", "config_set_mode",
                            json{{"configId", "cfg_0000000000000001"}, {"mode", "tun"}});
    EXPECT_FALSE(overtaken.ok);
    EXPECT_EQ(overtaken.value["details"]["reason"], "cancelled") << overtaken.value;
    EXPECT_EQ(overtaken.value["details"]["changed"], true) << overtaken.value;
    EXPECT_EQ(overtaken.value["details"]["connected"], false) << overtaken.value;
    EXPECT_TRUE(w.services->config_set_mode("cfg_0000000000000001", "system_proxy", false));

    // A node added by hand, tested, and made the profile's current one; then a node whose port answers
    // nothing, and the batch test of the profile.
    auto created = r.call("node_create", "node_create",
                          json{{"configId", "cfg_0000000000000001"},
                               {"name", "Added by hand"},
                               {"server", node.host()},
                               {"port", node.port()},
                               {"method", node.method()},
                               {"password", node.password()}});
    ASSERT_TRUE(created.ok) << created.value;
    const json added_id = created.value.contains("node_id") ? created.value["node_id"] : created.value["id"];
    ASSERT_TRUE(added_id.is_string()) << created.value;
    auto probed = r.call("node_probe.ok", "node_probe", json{{"nodeId", added_id}});
    ASSERT_TRUE(probed.ok) << probed.value;
    EXPECT_EQ(probed.value["reachable"], true) << probed.value;
    auto switched = r.call("node_switch", "node_switch",
                           json{{"configId", "cfg_0000000000000001"}, {"nodeId", added_id}});
    EXPECT_TRUE(switched.ok) << switched.value;
    auto dead = r.call("node_create.closed_port", "node_create",
                       json{{"configId", "cfg_0000000000000001"},
                            {"name", "Nothing listens"},
                            {"server", "127.0.0.1"},
                            {"port", testing::free_port()},
                            {"method", "aes-256-gcm"},
                            {"password", "closed-port-password"}});
    ASSERT_TRUE(dead.ok) << dead.value;
    const json dead_id = dead.value.contains("node_id") ? dead.value["node_id"] : dead.value["id"];
    auto unreachable = r.call("node_probe.unreachable", "node_probe", json{{"nodeId", dead_id}});
    ASSERT_TRUE(unreachable.ok) << unreachable.value;
    EXPECT_EQ(unreachable.value["reachable"], false) << unreachable.value;
    auto batch =
        r.call("node_probe_all", "node_probe_all",
               json{{"configId", "cfg_0000000000000001"}, {"nodeIds", json::array({added_id, dead_id})}});
    EXPECT_TRUE(batch.ok) << batch.value;
    // The snapshot after the batch ended holds both results.
    EXPECT_TRUE(
        services::test::World::eventually([&] { return !w.ui->named("node-probe-finished").empty(); }, 120s));
    auto snapshot =
        r.call("node_probe_snapshot", "node_probe_snapshot", json{{"configId", "cfg_0000000000000001"}});
    EXPECT_TRUE(snapshot.ok) << snapshot.value;

    // A command whose owner is not built yet answers the page's "not available" error (here: a build with no
    // self-update manager).
    auto missing = r.call("error.not_built", "app_update_status");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value["details"]["reason"], "not_built") << missing.value;

    if (const char* folder = std::getenv("TOLM_RECORD_FIXTURES"); folder != nullptr && *folder != '\0')
        r.write(folder);
}

// The settings screens' replies that stand on their own: the language, the AI services of a fresh store, the
// refresh settings and a helper that runs an older build than the one shipped.
TEST(ReplyRecorder, RecordsTheSettingsRepliesOfTheFrontEnd) {
    // A Chinese desktop, read once by the process at its first language answer.
    testing::ScopedEnv language("LANGUAGE", "zh_CN");
    control_plane::test::ensure_secret_store();
    services::test::WorldOptions options;
    options.network_services = {"Wi-Fi"};
    services::test::World w(options);
    w.add_profile("cfg_0000000000000001", "system_proxy", "proxy_all", true);
    if (!store::GLOBAL.set(w.db))
        GTEST_SKIP() << "the process-wide store was set by another test";
    Recorder r(w);

    EXPECT_EQ(r.expect_ok("app_language_get.zh", "app_language_get"),
              (json{{"resolved", "zh"}, {"selected", "system"}}));
    r.expect_ok("app_language_set.en", "app_language_set", json{{"language", "en"}});
    EXPECT_EQ(r.expect_ok("app_language_get.en", "app_language_get"),
              (json{{"resolved", "en"}, {"selected", "en"}}));

    // The built-in service before and after its key is saved.
    const json none = r.expect_ok("llm_provider_list.none", "llm_provider_list");
    ASSERT_EQ(none["providers"].size(), 1u) << none;
    EXPECT_EQ(none["providers"][0]["has_key"], false);
    const json builtin = none["providers"][0];
    r.expect_ok("llm_provider_save", "llm_provider_save",
                json{{"providerId", builtin["provider_id"]},
                     {"name", builtin["name"]},
                     {"protocol", builtin["protocol"]},
                     {"baseUrl", builtin["base_url"]},
                     {"model", builtin["model"]},
                     {"apiKey", "sk-recorded-key-0000"}});
    const json ready = r.expect_ok("llm_provider_list.ready", "llm_provider_list");
    EXPECT_EQ(ready["providers"][0]["has_key"], true) << ready;
    r.expect_ok("node_refresh_settings_get", "node_refresh_settings_get");

    // The helper runs, but not the build this version ships: it asks for a restart.
    w.tun->helper_info = services::tun::HelperInfo{std::string("1"),
                                                   "2",
                                                   true,
                                                   services::tun::HelperState::Stale,
                                                   false,
                                                   services::tun::HelperStatus::Enabled};
    EXPECT_EQ(r.expect_ok("tun_helper_info.stale", "tun_helper_info")["readiness"], "restart");

    if (const char* folder = std::getenv("TOLM_RECORD_FIXTURES"); folder != nullptr && *folder != '\0')
        r.write(folder);
}

// The fake control plane's side of the one server the own-server recording buys: the catalogue, the wallet,
// the order and the server, whose states the test moves on.
class BoughtServerRoutes {
  public:
    static constexpr const char* kOrder = "ord_rec1";
    static constexpr const char* kServer = "srv_rec1";
    static constexpr const char* kNode = "own-srv_rec1";

    explicit BoughtServerRoutes(testing::ScriptedHttpServer& http) {
        using testing::RecordedRequest;
        using testing::ScriptedResponse;
        http.on("GET", "/v1/catalog", ScriptedResponse::json(200, R"({
          "currency": "USD", "updated_at": "2026-12-17T00:00:00Z",
          "regions": [{"id": "nrt1", "name": "Tokyo", "continent": "asia"},
                      {"id": "fra1", "name": "Frankfurt", "continent": "europe"}],
          "plans": [{"id": "p1", "label": "1 vCPU · 1 GB", "hourly_usd": 0.0075, "monthly_usd": 5,
                     "daily_price_cents": 17, "transfer_gib": 1000, "regions": ["nrt1", "fra1"]}]})"));
        // Five days of the servers' spending left: the console warns of the balance.
        http.on("GET", "/v1/wallet", ScriptedResponse::json(200, R"({"balance_cents": 2000,
          "denominations_cents": [500, 1000, 2000], "daily_cents": 400, "remaining_days": 5})"));
        http.on("POST", "/v1/orders", [this](const RecordedRequest&) { return reply(order()); });
        http.on("POST", std::string("/v1/orders/") + kOrder + "/checkout", [this](const RecordedRequest&) {
            std::lock_guard lock(mu_);
            order_state_ = "paid";
            server_state_ = "installing";
            return reply(order_locked());
        });
        http.on("GET", std::string("/v1/orders/") + kOrder,
                [this](const RecordedRequest&) { return reply(order()); });
        http.on("GET", "/v1/servers", [this](const RecordedRequest&) {
            std::lock_guard lock(mu_);
            json servers = json::array();
            if (!server_state_.empty())
                servers.push_back(server_locked());
            return reply(json{{"servers", std::move(servers)}});
        });
        http.on("GET", std::string("/v1/servers/") + kServer, [this](const RecordedRequest&) {
            std::lock_guard lock(mu_);
            return reply(server_locked());
        });
        http.on("POST", std::string("/v1/servers/") + kServer + "/destroy", [this](const RecordedRequest&) {
            std::lock_guard lock(mu_);
            server_state_ = "destroying";
            return reply(server_locked());
        });
        http.on("POST", "/v1/topups", ScriptedResponse::json(200, R"({"topup_id": "tu_rec1",
          "checkout_url": "https://pay.example/checkout/tu_rec1"})"));
        http.on("GET", "/v1/billing/ledger", ScriptedResponse::json(200, R"({"balance_cents": 2000,
          "window_days": 30, "totals": {"topup_cents": 2500, "charge_cents": 500},
          "entries": [{"id": "le_2", "kind": "charge", "amount_cents": -17, "at": 1797476400000,
                       "server": {"id": "srv_rec1", "name": "东京", "plan": "p1", "region": "nrt1"}},
                      {"id": "le_1", "kind": "topup", "amount_cents": 2500, "at": 1797390000000}]})"));
    }

    // The order is provisioned and its server serves.
    void ready() {
        std::lock_guard lock(mu_);
        order_state_ = "ready";
        server_state_ = "active";
    }

  private:
    static testing::ScriptedResponse reply(const json& value) {
        return testing::ScriptedResponse::json(200, value.dump());
    }
    json order() {
        std::lock_guard lock(mu_);
        return order_locked();
    }
    json order_locked() const {
        json o{{"order_id", kOrder},
               {"state", order_state_},
               {"region", "nrt1"},
               {"plan", "p1"},
               {"amount_usd", 5},
               {"created_at", "2026-12-17T03:00:00Z"},
               {"expires_at", "2026-12-17T03:30:00Z"}};
        if (order_state_ != "pending_payment")
            o["server_id"] = kServer;
        return o;
    }
    json server_locked() const {
        json s = control_plane::test::server_record(kServer, server_state_);
        s["created_at"] = "2026-12-17T03:00:05Z";
        if (server_state_ == "active") {
            s["node_id"] = kNode;
            s["ready_at"] = "2026-12-17T03:02:40Z";
        }
        return s;
    }

    std::mutex mu_;
    std::string order_state_ = "pending_payment";
    std::string server_state_;  // empty: not bought yet
};

TEST(ReplyRecorder, RecordsTheOwnServerRepliesOfTheFrontEnd) {
    // Before anything process-wide is installed: a program that ran another recorder test first is left as
    // it is.
    if (store::GLOBAL.get())
        GTEST_SKIP() << "the process-wide store was set by another test";
    testing::ScopedEnv hosts("TOLM_STANDIN_HOSTS", "localhost=192.0.2.10");
    testing::SsServer bought{"aes-256-gcm", "bought-password"};
    testing::SsServer moved{"aes-256-gcm", "moved-password"};
    testing::ScriptedHttpServer page;
    page.on("GET", "/generate_204", testing::ScriptedResponse::text(204, ""));
    page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello through my server"));
    // The control plane keeps the session and the node passwords in the process's secret store; the
    // connection services read the same one.
    control_plane::test::ensure_secret_store();
    services::test::WorldOptions options;
    options.network_services = {"Wi-Fi"};
    options.connectivity_check_url = page.url("/generate_204");
    options.adjust = [&page](services::WiredDeps& d) {
        d.probes.network_check_url = page.url("/generate_204");
        d.secrets = secrets::installed();
    };
    services::test::World w(options);
    const std::string profile = "cfg_0000000000000001";
    w.add_profile(profile, "system_proxy", "proxy_all", true);
    if (!store::GLOBAL.set(w.db))
        GTEST_SKIP() << "the process-wide store was set by another test";

    testing::TestCa ca;
    testing::FakeControlPlane fake(ca);
    BoughtServerRoutes routes(fake.server());
    control_plane::configure({fake.base_url(), ca.ca_file().string()});
    control_plane::credentials::install_keys_for_testing({{fake.key_id(), fake.public_key_b64()}});
    // The top-up's checkout page goes to the `open` stand-in, found before the networksetup stand-in's
    // folder.
    const auto command_path = base::system_command_path();
    auto with_open = command_path;
    with_open.insert(with_open.begin(), (testing::build_dir() / "platform/open").string());
    base::set_system_command_path(with_open);
    testing::TempDir open_state;
    testing::ScopedEnv open_env("TOLM_PLATFORM_STATE_DIR", open_state.path().c_str());
    std::mutex events_mu;
    std::vector<std::pair<std::string, json>> events;
    const auto previous = base::install_ui_emitter([&](const std::string& name, json payload) {
        EXPECT_EQ(event_faults(name, payload), kFits) << name << ": " << payload;
        std::lock_guard lock(events_mu);
        events.emplace_back(name, std::move(payload));
    });
    const auto last_event = [&](const std::string& name, const std::string& reason) -> std::optional<json> {
        std::lock_guard lock(events_mu);
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == name && (reason.empty() || it->second.value("reason", "") == reason))
                return it->second;
        return std::nullopt;
    };
    Recorder r(w);

    // Signing in with the code the control plane sent.
    const std::string email = "mei@example.com";
    EXPECT_EQ(r.expect_ok("my_server_account.signed_out", "my_server_account")["logged_in"], false);
    r.expect_ok("my_server_login_start", "my_server_login_start", json{{"email", email}});
    const auto code = fake.code_for(email);
    ASSERT_TRUE(code);
    const json signed_in = r.expect_ok("my_server_login_verify", "my_server_login_verify",
                                       json{{"email", email}, {"code", *code}});
    EXPECT_EQ(signed_in["logged_in"], true) << signed_in;
    r.expect_ok("my_server_identity", "my_server_identity");
    r.expect_ok("my_server_account.signed_in", "my_server_account");

    // Buying a server: the catalogue and the wallet, the order and its payment, the set-up.
    r.expect_ok("my_server_catalog", "my_server_catalog");
    r.expect_ok("my_server_wallet", "my_server_wallet");
    r.expect_ok("my_server_list.empty", "my_server_list");
    const json order = r.expect_ok(
        "my_server_create", "my_server_create",
        json{{"region", "nrt1"}, {"plan", "p1"}, {"idempotencyKey", "6f1c2a9e-4d3b-4f7a-9c1e-2b8d5e7f0a13"}});
    EXPECT_EQ(order["order_id"], BoughtServerRoutes::kOrder);
    r.expect_ok("my_server_checkout", "my_server_checkout", json{{"orderId", BoughtServerRoutes::kOrder}});
    r.expect_ok("my_server_order_get.provisioning", "my_server_order_get",
                json{{"orderId", BoughtServerRoutes::kOrder}});
    r.expect_ok("my_server_get.installing", "my_server_get", json{{"serverId", BoughtServerRoutes::kServer}});
    r.expect_ok("my_server_list.installing", "my_server_list");
    routes.ready();
    r.expect_ok("my_server_order_get.ready", "my_server_order_get",
                json{{"orderId", BoughtServerRoutes::kOrder}});
    r.expect_ok("my_server_get.active", "my_server_get", json{{"serverId", BoughtServerRoutes::kServer}});
    r.expect_ok("config_list.own_server", "config_list");
    r.expect_ok("config_detail.before_own_server", "config_detail", json{{"configId", profile}});
    // Ready, and not in the profile yet: the console shows it as a pending row.
    const json ready = r.expect_ok("my_server_list.ready", "my_server_list");
    ASSERT_EQ(ready["servers"].size(), 1u) << ready;
    EXPECT_EQ(ready["servers"][0]["state"], "active");
    if (auto changed = last_event("my-server-changed", ""))
        r.keep_event("event.my-server-changed.active", "my-server-changed", *changed);
    else
        ADD_FAILURE() << "the list announced no change of the server";

    // Its node: the signed credential makes it, the page attaches it to the profile, and it carries traffic.
    const auto serve = [&](const testing::SsServer& ss) {
        fake.set_credential(BoughtServerRoutes::kServer,
                            json{{"server_id", BoughtServerRoutes::kServer},
                                 {"node_id", BoughtServerRoutes::kNode},
                                 {"host", ss.host()},
                                 {"port", ss.port()},
                                 {"method", ss.method()},
                                 {"password", ss.password()},
                                 {"expires_at", base::format_rfc3339(base::now_ms() + 3'600'000)}});
    };
    serve(bought);
    const json credential = r.expect_ok("my_server_credentials", "my_server_credentials",
                                        json{{"serverId", BoughtServerRoutes::kServer}});
    const json node_id = credential["node_id"];
    ASSERT_TRUE(node_id.is_string()) << credential;
    const json attached = r.expect_ok("node_attach", "node_attach",
                                      json{{"nodeIds", json::array({node_id})}, {"configId", profile}});
    EXPECT_EQ(attached["attached_node_ids"], json::array({node_id})) << attached;
    r.expect_ok("config_detail.own_server", "config_detail", json{{"configId", profile}});
    r.expect_ok("my_server_list.attached", "my_server_list");
    r.expect_ok("node_switch.own_server", "node_switch", json{{"configId", profile}, {"nodeId", node_id}});
    const auto fetch_page = [&] {
        const auto status = w.services->runtime_status().value();
        return services::test::curl_through(
            "http://127.0.0.1:" + std::to_string(status.value("mixed_port", 0)), page.url("/hello"));
    };
    const json started =
        r.expect_ok("runtime_start.own_server", "runtime_start", json{{"configId", profile}});
    EXPECT_EQ(started["state"], "running") << started;
    EXPECT_EQ(fetch_page(), "hello through my server");
    EXPECT_EQ(r.expect_ok("runtime_status.own_server", "runtime_status")["state"], "running");

    // The server moves to another port and password: a sync follows it and names the connected node.
    serve(moved);
    r.expect_ok("my_server_sync.moved", "my_server_sync");
    if (auto synced = last_event("node-list-changed", "node_synced")) {
        EXPECT_EQ((*synced)["changed_node_ids"], json::array({node_id})) << *synced;
        r.keep_event("event.node-list-changed.node_synced", "node-list-changed", *synced);
    } else {
        ADD_FAILURE() << "the sync announced no changed node";
    }
    // Reconnected, the node carries traffic through the moved server.
    r.expect_ok("runtime_stop.own_server", "runtime_stop");
    r.expect_ok("runtime_start.own_server_again", "runtime_start", json{{"configId", profile}});
    EXPECT_EQ(fetch_page(), "hello through my server");

    // The wallet's other pages.
    const json topup =
        r.expect_ok("my_server_topup.checkout", "my_server_topup", json{{"denomination", 1000}});
    EXPECT_EQ(topup["checkout_url"], "https://pay.example/checkout/tu_rec1");
    EXPECT_NE(base::read_file(open_state.path() / "open.jsonl").value_or("").find("tu_rec1"),
              std::string::npos);
    r.expect_ok("my_server_billing_ledger", "my_server_billing_ledger", json{{"days", 30}});

    // The export to other devices, and the saved profile readable by its owner only.
    EXPECT_EQ(r.expect_ok("mobile_export_get", "mobile_export_get")["state"], "ok");
    r.expect_ok("mobile_clients_qr", "mobile_clients_qr", json{{"client", "singbox"}});
    testing::TempDir saved_dir;
    const auto saved_path = saved_dir.path() / "tolm.json";
    const json saved = r.expect_ok("mobile_export_save_file", "mobile_export_save_file",
                                   json{{"path", saved_path.string()}});
    EXPECT_EQ(saved["state"], "saved") << saved;
    struct stat st {};
    ASSERT_EQ(::stat(saved_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The saved path is the test's temporary one: the fixture names a path a user would pick.
    r.rewrite("mobile_export_save_file",
              [](json& reply) { reply["path"] = "/home/mei/Documents/tolm.json"; });

    // Destroying it while connected stops the connection first.
    const json destroyed = r.expect_ok("my_server_destroy", "my_server_destroy",
                                       json{{"serverId", BoughtServerRoutes::kServer}, {"confirm", true}});
    EXPECT_EQ(destroyed["state"], "destroying") << destroyed;
    EXPECT_NE(w.services->runtime_status().value()["state"], "running");
    EXPECT_TRUE(last_event("node-list-changed", "node_deleted").has_value());

    base::install_ui_emitter(previous);
    base::set_system_command_path(command_path);
    control_plane::credentials::install_keys_for_testing({});
    control_plane::configure({});
    if (const char* folder = std::getenv("TOLM_RECORD_FIXTURES"); folder != nullptr && *folder != '\0')
        r.write(folder);
}

}  // namespace
}  // namespace tolm::commands
