// The free nodes and the node-refresh run as the page drives them: commands through the dispatcher over a
// test world (a real tolm.db and secrets.enc, the stand-in core under the supervisor, a real ss-server as the
// node, curl through the local port), with the HTTPS fake control plane serving the free-node document (with
// its ETag, faults and a held answer), the e-mail sign-in, the own-server list and signed credentials, and
// the refresh run over the program's own seams (the control plane's own-server sync among them).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "src/app_commands/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/commands/dispatch.hpp"
#include "src/commands/registry.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/credentials.hpp"
#include "src/node_refresh/run.hpp"
#include "src/secrets/store.hpp"
#include "src/seed/refresh.hpp"
#include "src/seed/seed_test_support.hpp"
#include "src/seed/seed_world_test_support.hpp"
#include "src/services/nodes/free_nodes.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/seed_cache.hpp"
#include "src/store/settings.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace keys = store::settings;

constexpr const char* kSignInEmail = "free-nodes@example.org";

struct FreeAnswer {
    bool ok = false;
    json value;
};

class FreeNodesEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // As at start-up: the world's stores are the process's, and the refresh run has the program's seams
        // with the free-node document fetched from the fake.
        if (!store::GLOBAL.set(w.db) || !secrets::install_store(std::move(w.secrets)))
            GTEST_SKIP() << "the process-wide stores were set by another test";
        control_plane::configure({cp.base_url(), ca.ca_file().string()});
        control_plane::credentials::install_keys_for_testing({{cp.key_id(), cp.public_key_b64()}});
        node_refresh::Environment seams = node_refresh::program_environment();
        seams.seed_fetch = seed::test::fetch_from(cp.base_url() + "/v1/seed", ca, 2s);
        seams.public_fetch = seed::test::fetch_from(cp.base_url() + "/nothing", ca, 5s);
        node_refresh::install_environment(std::move(seams));
        cp.set_seed(
            json{
                {"version", 1},
                {"nodes",
                 {seed::test::seed_entry("free-ss", node.host(), node.port(), node.password(), node.method()),
                  seed::test::seed_entry("free-cc", "198.51.100.7", 8389, "pw-cc", "chacha20-poly1305"),
                  seed::test::seed_entry("free-zero", "198.51.100.7", 0, "pw-zero")}}}
                .dump(),
            "\"e1\"");
        w.add_profile("p", "system_proxy", "proxy_all", true);
    }
    void TearDown() override {
        node_refresh::install_environment({});
        control_plane::credentials::install_keys_for_testing({});
        control_plane::configure({});
    }

    std::future<FreeAnswer> start(const std::string& command, json args = json::object()) {
        auto promise = std::make_shared<std::promise<FreeAnswer>>();
        auto future = promise->get_future();
        Invocation call{command, std::move(args), Reply(command, [promise, command](bool ok, json value) {
                            if (ok)
                                test::expect_reply_fits(command, value);
                            promise->set_value(FreeAnswer{ok, std::move(value)});
                        })};
        EXPECT_TRUE(handle_invoke(*registry, context, std::move(call))) << command;
        return future;
    }
    FreeAnswer call(const std::string& command, json args = json::object()) {
        auto future = start(command, std::move(args));
        if (future.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << command << " did not answer";
            return {};
        }
        return future.get();
    }
    json ok(const std::string& command, json args = json::object()) {
        FreeAnswer a = call(command, std::move(args));
        EXPECT_TRUE(a.ok) << command << " " << a.value;
        return a.value;
    }

    std::vector<store::configs::Node> pool(const std::string& source) {
        auto conn = w.db->conn();
        return store::configs::list_nodes_by_source(*conn, source).value();
    }
    std::optional<std::string> setting(std::string_view key) {
        auto conn = w.db->conn();
        return store::settings::get(*conn, key).value();
    }
    // What secrets.enc holds under `name`, read from the file by a store of its own.
    std::optional<std::string> secret_on_disk(const std::string& name) {
        auto fresh =
            secrets::SecretsStore::with_machine_id(w.data_dir / "secrets.enc", "services-test-machine")
                .value();
        return fresh->get(name).value();
    }
    // Whether `text` is anywhere in the database's files.
    bool database_holds(const std::string& text) {
        for (const std::string suffix : {"", "-wal"}) {
            const auto bytes = base::read_file(w.db->path() + suffix);
            if (bytes && bytes->find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    // The If-None-Match of the last document request (none when it had none).
    std::optional<std::string> last_document_tag() {
        std::optional<std::string> tag;
        for (const auto& r : cp.server().requests())
            if (r.target == "/v1/seed")
                tag = r.header("If-None-Match");
        return tag;
    }
    std::vector<std::string> free_ids() {
        std::vector<std::string> ids;
        for (const auto& n : pool("seed"))
            ids.push_back(n.id);
        return ids;
    }
    std::optional<store::seed_cache::SeedCacheRow> cache_row() {
        auto conn = w.db->conn();
        return store::seed_cache::load(*conn).value();
    }
    // "source/phase" of every progress event, in order.
    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        for (const auto& p : events.named("node-refresh-progress"))
            out.push_back(p["source"].get<std::string>() + "/" + p["phase"].get<std::string>());
        return out;
    }
    std::size_t requests_to(const std::string& path) {
        const auto sent = cp.server().requests();
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](const auto& r) { return r.target == path; }));
    }

    // The stand-in core sees this name as a public address, so the proxy-all profile sends the page through
    // the node; ss-server resolves it to loopback itself.
    testing::ScopedEnv hosts{"TOLM_STANDIN_HOSTS", "localhost=192.0.2.10"};
    testing::SsServer node{"aes-256-gcm", "free-node-password", true};
    testing::ScriptedHttpServer page;
    testing::TestCa ca;
    testing::FakeControlPlane cp{ca};
    services::test::World w{[this] {
        services::test::WorldOptions o;
        o.adjust = [this](services::WiredDeps& d) {
            d.free_nodes =
                services::seed_free_nodes(nullptr, seed::test::fetch_from(cp.base_url() + "/v1/seed", ca));
        };
        return o;
    }()};
    seed::test::UiEvents events;
    std::shared_ptr<const Registry> registry = built_registry();
    Context context{app_commands::AppState::make(), w.services, nullptr};
};

TEST_F(FreeNodesEndToEnd, TheMakersListIsStoredAnnouncedAndItsNodeCarriesTraffic) {
    page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello through the free node"));
    base::log::ScopedCapture capture(base::log::LevelFilter::Warn);

    const json refreshed = ok("default_profile_refresh");
    EXPECT_EQ(refreshed["source"], "network");
    EXPECT_EQ(refreshed["node_count"], 1);
    EXPECT_TRUE(capture.contains("种子节点被跳过：不支持的加密方式：chacha20-poly1305"));
    EXPECT_TRUE(capture.contains("种子节点被跳过：端口不在 1-65535 之间"));

    // One free node; its password and the document live only in secrets.enc.
    const auto free = pool("seed");
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0].name, "free-ss");
    EXPECT_EQ(secret_on_disk(free[0].password_ref), node.password());
    const auto row = cache_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->etag, "\"e1\"");
    EXPECT_TRUE(secret_on_disk(seed::document_key(row->content_sha256)));
    EXPECT_FALSE(database_holds(node.password()));

    // The list is announced before the pool's change, then the profile's new link and its summary.
    const auto names = events.names();
    const auto updated = std::find(names.begin(), names.end(), "default-profile-updated");
    const auto listed = std::find(names.begin(), names.end(), "node-list-changed");
    ASSERT_NE(updated, names.end());
    ASSERT_NE(listed, names.end());
    EXPECT_LT(updated, listed);
    std::vector<std::string> merge_events;
    for (const auto& [name, payload] : events.all()) {
        if (name == "node-list-changed" && payload["reason"] == "bindings_changed") {
            EXPECT_EQ(payload["config_id"], "p");
            EXPECT_EQ(payload["changed_node_ids"], json::array({free[0].id}));
            merge_events.push_back(name);
        }
        if (name == "config-changed" && payload["config_id"] == "p")
            merge_events.push_back(name);
    }
    EXPECT_EQ(merge_events, (std::vector<std::string>{"node-list-changed", "config-changed"}));

    const json status = ok("default_profile_status");
    EXPECT_EQ(status["node_count"], 1);
    EXPECT_EQ(status["source"], "cache");

    // Connected through the free node: curl reaches the loopback page and ss-server made the connection.
    {
        auto conn = w.db->conn();
        store::configs::ConfigPatch current;
        current.current_node_id = std::optional<std::string>(free[0].id);
        ASSERT_TRUE(store::configs::update(*conn, "p", current));
    }
    const json connected = ok("runtime_start", json{{"configId", "p"}});
    ASSERT_EQ(connected["state"], "running") << connected;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(connected["mixed_port"].get<int>());
    const std::string url = "http://localhost:" + std::to_string(page.port()) + "/hello";
    EXPECT_EQ(services::test::curl_through(proxy, url), "hello through the free node");
    EXPECT_NE(node.log().find("connect to localhost:" + std::to_string(page.port())), std::string::npos)
        << node.log();
}

TEST_F(FreeNodesEndToEnd, ManualRunsReportEveryClassOverTheProgramsOwnServerSync) {
    ok("my_server_login_start", json{{"email", kSignInEmail}});
    ok("my_server_login_verify", json{{"email", kSignInEmail}, {"code", *cp.code_for(kSignInEmail)}});
    const json server{{"server_id", "srv_1"},      {"name", "东京"},
                      {"region", "nrt1"},          {"plan", "p1"},
                      {"state", "active"},         {"created_at", "2026-01-01T00:00:00Z"},
                      {"hourly_usd", 0.01},        {"monthly_usd", 6},
                      {"daily_price_cents", 20},   {"transfer_gib", 1000},
                      {"billing_state", "active"}, {"paid_until", "2026-02-01T00:00:00Z"},
                      {"ip", "203.0.113.7"},       {"node_id", "cp-node-1"}};
    cp.server().on("GET", "/v1/servers",
                   testing::ScriptedResponse::json(200, json{{"servers", {server}}}.dump()));
    cp.set_credential("srv_1", json{{"server_id", "srv_1"},
                                    {"node_id", "cp-node-1"},
                                    {"host", "203.0.113.7"},
                                    {"port", 8388},
                                    {"method", "aes-256-gcm"},
                                    {"password", "own-server-password"},
                                    {"expires_at", base::format_rfc3339(base::now_ms() + 3'600'000)}});
    events.clear();

    const json first = ok("node_refresh_all");
    EXPECT_EQ(first["trigger"], "manual");
    EXPECT_EQ(first["servers"]["state"], "unchanged") << first;
    EXPECT_EQ(first["servers"]["node_count"], 1);
    EXPECT_EQ(first["servers"]["added"], 1);
    EXPECT_EQ(first["seed"]["state"], "updated");
    EXPECT_EQ(first["seed"]["node_count"], 1);
    EXPECT_EQ(first["community"]["reason"], "not_consented");
    EXPECT_EQ(first["subscriptions"]["reason"], "no_subscriptions");
    EXPECT_EQ(progress(),
              (std::vector<std::string>{"servers/started", "servers/finished", "seed/started",
                                        "seed/finished", "community/finished", "subscriptions/finished"}));
    for (const auto& p : events.named("node-refresh-progress"))
        EXPECT_EQ(p["run_id"], first["run_id"]);
    // The own server's credential became its pool node, the password in secrets.enc only.
    const auto owned = pool("owned");
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].source_key, "srv_1");
    EXPECT_EQ(secret_on_disk(owned[0].password_ref), "own-server-password");
    EXPECT_FALSE(database_holds("own-server-password"));
    EXPECT_TRUE(setting(keys::NODE_REFRESH_SERVERS_CHECKED_AT));

    // The 60-second tick right after it finds nothing due: no request and no event.
    {
        auto conn = w.db->conn();
        ASSERT_TRUE(store::settings::set(*conn, keys::SERVER_SYNC_INTERVAL_MINUTES, "120"));
    }
    events.clear();
    node_refresh::scheduled_tick(false);
    EXPECT_EQ(requests_to("/v1/seed"), 1u);
    EXPECT_EQ(requests_to("/v1/servers"), 1u);
    EXPECT_TRUE(events.all().empty());

    // The next run asks for the document with its ETag and is told it is current.
    const json second = ok("node_refresh_all");
    EXPECT_EQ(second["seed"]["state"], "unchanged");
    ASSERT_EQ(requests_to("/v1/seed"), 2u);
    EXPECT_EQ(last_document_tag(), "\"e1\"");

    // A switch takes only a true boolean; a switched-off class is passed over with one "finished" event.
    const FreeAnswer text = call("node_refresh_settings_set", json{{"seedEnabled", "false"}});
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.value["code"], "INVALID_ARGUMENT");
    EXPECT_FALSE(setting(keys::NODE_REFRESH_SEED_ENABLED));
    const json off = ok("node_refresh_settings_set", json{{"seedEnabled", false}});
    EXPECT_EQ(off["seed_enabled"], false);
    EXPECT_EQ(setting(keys::NODE_REFRESH_SEED_ENABLED), "0");
    events.clear();
    const json skipped = ok("node_refresh_all");
    EXPECT_EQ(skipped["seed"]["state"], "skipped");
    EXPECT_EQ(skipped["seed"]["reason"], "disabled");
    EXPECT_EQ(requests_to("/v1/seed"), 2u);
    const auto phases = progress();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "seed/finished"), 1);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "seed/started"), 0);

    // A call while a run waits for the document answers at once with that run's id, every class in flight.
    ok("node_refresh_settings_set", json{{"seedEnabled", true}});
    cp.hold_seed();
    auto held = start("node_refresh_all");
    ASSERT_TRUE(cp.wait_seed_held(1, 30s));
    const json busy = ok("node_refresh_all");
    cp.release_seed();
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    const FreeAnswer done = held.get();
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(busy["run_id"], done.value["run_id"]);
    for (const char* c : {"servers", "seed", "community", "subscriptions"}) {
        EXPECT_EQ(busy[c]["state"], "skipped") << c;
        EXPECT_EQ(busy[c]["reason"], "in_flight") << c;
    }
}

TEST_F(FreeNodesEndToEnd, FailedChecksKeepTheListAndARenamedCurrentNodeIsReplaced) {
    ASSERT_EQ(ok("node_refresh_all")["seed"]["state"], "updated");
    const auto first_row = cache_row();
    ASSERT_TRUE(first_row);
    const std::vector<std::string> ids = free_ids();
    ASSERT_EQ(ids.size(), 1u);
    const std::int64_t first_checked = first_row->checked_at;

    // A 304 moves only the check time.
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ok("node_refresh_all")["seed"]["state"], "unchanged");
    const auto rechecked = cache_row();
    ASSERT_TRUE(rechecked);
    EXPECT_GT(rechecked->checked_at, first_checked);
    EXPECT_EQ(rechecked->content_sha256, first_row->content_sha256);
    EXPECT_EQ(rechecked->fetched_at, first_row->fetched_at);

    // A failed check keeps the cached list and says why; the pool is left as it was.
    using Fault = testing::FakeControlPlane::Fault;
    for (const Fault& fault :
         {Fault{Fault::Kind::Status, 503, "{}", 1}, Fault{Fault::Kind::Stall, 500, "", 1},
          Fault{Fault::Kind::Malformed, 500, "", 1}}) {
        cp.fail("/v1/seed", fault);
        const json report = ok("node_refresh_all");
        EXPECT_EQ(report["seed"]["state"], "offline") << report;
        EXPECT_EQ(report["seed"]["reason"], "offline");
        // The window, which may open after such a check, reads why from the status.
        EXPECT_EQ(ok("default_profile_status")["last_failure"], (json{{"reason", "offline"}}));
        EXPECT_EQ(free_ids(), ids);
        EXPECT_EQ(cache_row()->content_sha256, first_row->content_sha256);
        cp.clear_faults();
    }

    // The local copy of the document is gone: the next check asks without the ETag.
    ASSERT_TRUE(secrets::installed()->remove(seed::document_key(first_row->content_sha256)));
    ok("node_refresh_all");
    EXPECT_EQ(last_document_tag(), std::nullopt);
    EXPECT_EQ(ok("default_profile_status")["last_failure"], nullptr);

    // The current node is renamed at the source: the profile gets a replacement and the old password goes.
    {
        auto conn = w.db->conn();
        store::configs::ConfigPatch current;
        current.current_node_id = std::optional<std::string>(ids[0]);
        ASSERT_TRUE(store::configs::update(*conn, "p", current));
    }
    const std::string old_ref = pool("seed")[0].password_ref;
    cp.set_seed(json{{"version", 2},
                     {"nodes",
                      {seed::test::seed_entry("free-ss renamed", node.host(), node.port(), node.password(),
                                              node.method())}}}
                    .dump(),
                "\"e2\"");
    events.clear();
    const json renamed = ok("node_refresh_all");
    EXPECT_EQ(renamed["seed"]["state"], "updated");
    const std::vector<std::string> now_ids = free_ids();
    ASSERT_EQ(now_ids.size(), 1u);
    EXPECT_NE(now_ids[0], ids[0]);
    EXPECT_EQ(w.profile("p").current_node_id, now_ids[0]);
    bool announced = false;
    for (const auto& p : events.named("config-changed"))
        announced = announced || p["config_id"] == "p";
    EXPECT_TRUE(announced);
    EXPECT_EQ(secret_on_disk(old_ref), std::nullopt);
    EXPECT_EQ(secret_on_disk(pool("seed")[0].password_ref), node.password());
}

}  // namespace
}  // namespace tolm::commands
