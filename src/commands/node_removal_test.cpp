// "node_forget" and "node_remove" through the dispatcher, over the process's tolm.db and secrets.enc, with a
// loopback HTTPS control plane that dismisses servers and a service object whose connection is live or not.
#include "src/app_commands/node_removal.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/log.hpp"
#include "platform/shell/recording_shell.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/commands/dispatch.hpp"
#include "src/commands/registry.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/secrets/store.hpp"
#include "src/services/not_built_services.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/db_test_support.hpp"
#include "src/store/servers.hpp"
#include "src/store/subscriptions.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;
using services::JsonResult;

// A service object with just enough behaviour for removals: runtime_status follows the live flag,
// and runtime_stop can be told to fail.
class LiveServices final : public services::NotBuiltServices {
  public:
    std::atomic<bool> live{false};
    std::atomic<bool> stop_fails{false};
    // Counts attempts, not successes: it goes up before stop_fails is looked at.
    std::atomic<int> stops{0};
    JsonResult runtime_status() override { return json{{"state", live ? "running" : "idle"}}; }
    JsonResult runtime_stop() override {
        ++stops;
        // A failed stop returns before live is cleared, so the connection still reports "running"
        // afterwards.
        if (stop_fails)
            return base::err(services::svc_error("RUNTIME_EXITED", "停不下来"));
        live = false;
        return json{{"state", "stopped"}};
    }
};

// The process's store, secret store and event channel, made once for this test program.
struct Process {
    // Declared before secrets_file, whose initializer reads the directory's path.
    testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
    std::filesystem::path secrets_file = dir.path() / "secrets.enc";

    // The globals are filled only when empty, and the store is then read back from the global, so
    // the tests look at the same store the commands use.
    Process() {
        if (!store::GLOBAL.get())
            store::GLOBAL.set(std::make_shared<store::Store>(store::Store::open_file(dir.path()).value()));
        store = store::GLOBAL.get();
        if (!secrets::installed())
            secrets::install_store(
                secrets::SecretsStore::with_machine_id(secrets_file, "commands-test").value());
        // Events sent through app_handle land in the recording shell, where node_list_events finds
        // them.
        app_commands::app_handle::set(shell);
    }
    // Built on first use and kept until the program ends. Rows therefore outlast a single test,
    // which is why the tests use different node ids.
    static Process& get() {
        static Process p;
        return p;
    }
    // What secrets.enc holds under `name`, read by a store of its own.
    std::optional<std::string> secret_on_disk(const std::string& name) const {
        // A fresh store has to load the file, so the answer shows what was written out and not
        // what the installed store holds in memory.
        auto fresh = secrets::SecretsStore::with_machine_id(secrets_file, "commands-test").value();
        return fresh->get(name).value();
    }
    std::vector<json> node_list_events(const std::string& node_id) const {
        std::vector<json> out;
        // json{node_id} is an array of one element, so an event that lists this node together with
        // others does not match.
        for (const auto& e : shell->events())
            if (e.name == "node-list-changed" && e.payload["changed_node_ids"] == json{node_id})
                out.push_back(e.payload);
        return out;
    }
};

// Writes the row with plain SQL and an empty source_key. The password_ref follows the same "node:"
// plus id pattern under which node() stores the secret.
void insert_keyless_owned(store::Conn& conn, const std::string& id) {
    store::test::exec(conn,
                      "INSERT INTO nodes (id, name, server, port, method, password_ref, source, source_key, "
                      "created_at, updated_at) VALUES ('" +
                          id + "', '" + id + "', '198.51.100.7', 8388, 'aes-256-gcm', 'node:" + id +
                          "', 'owned', '', 1, 1)");
}

class NodeRemoval : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(secrets::installed());
        control_plane::configure({cp.base_url(), ca.ca_file().string()});
        // The session token that dismissed() expects in each request's Authorization header.
        control_plane::test::use_session("tok");
        auto conn = p.store->conn();
        store::configs::NewConfig c;
        c.id = "rm-cfg";
        c.name = "移除测试";
        c.connection_mode = "system_proxy";
        c.routing_mode = "proxy_all";
        // The config may be left from an earlier test, since the store is shared by the whole
        // program; creating it again is skipped, activating it is not.
        if (!store::configs::get(*conn, c.id).value()) {
            ASSERT_TRUE(store::configs::create(*conn, c));
        }
        ASSERT_TRUE(store::configs::activate(*conn, "rm-cfg"));
    }
    // The scripted server goes away with the fixture, so its address must not stay configured for
    // the next test.
    void TearDown() override { control_plane::configure({}); }

    // An owned node without a source key (which the store no longer writes) is put in as an older row.
    void node(const std::string& id, const std::string& source, const std::string& source_key = "") {
        auto conn = p.store->conn();
        if (source == "owned" && source_key.empty()) {
            insert_keyless_owned(*conn, id);
        } else {
            // Without an explicit key the id serves as the source key: "rm-url" gets "rm-url",
            // while "rm-own" keeps the "srv-live" it was given.
            ASSERT_TRUE(store::configs::upsert_node(
                *conn, {id, "节点 " + id, "198.51.100.7", 8388, "aes-256-gcm", "node:" + id, source,
                        source_key.empty() ? id : source_key}));
        }
        ASSERT_TRUE(store::configs::attach_node(*conn, "rm-cfg", id));
        // Each node gets a password of its own, such as "pw-rm-own", so a later look at the disk
        // can tell whose entry is left.
        ASSERT_TRUE(secrets::set_secret("node:" + id, "pw-" + id));
    }
    // Sets the current node of "rm-cfg" and leaves the patch's other fields at their defaults.
    void make_current(const std::string& id) {
        auto conn = p.store->conn();
        store::configs::ConfigPatch patch;
        patch.current_node_id = std::optional<std::string>(id);
        ASSERT_TRUE(store::configs::update(*conn, "rm-cfg", patch));
    }
    // Puts in the local row of a server and ties it to a node; a node can have several, as
    // "rm-own" does below.
    void mirror(const std::string& id, const std::string& state, const std::string& node_id) {
        auto conn = p.store->conn();
        store::servers::ServerInput s;
        s.id = id;
        s.state = state;
        s.node_id = node_id;
        ASSERT_TRUE(store::servers::upsert(*conn, s));
    }
    bool has_node(const std::string& id) {
        auto conn = p.store->conn();
        // value() throws on a store error, so a failed lookup cannot pass for a node that is gone.
        return store::configs::get_node(*conn, id).value().has_value();
    }
    bool has_mirror(const std::string& id) {
        auto conn = p.store->conn();
        return store::servers::get(*conn, id).value().has_value();
    }
    // Lists the request paths in order, from the start of the test: a second call repeats the
    // earlier ones. Along the way it checks that each was a POST with the session's token.
    std::vector<std::string> dismissed() const {
        std::vector<std::string> out;
        for (const auto& r : cp.requests()) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.header("Authorization"), "Bearer tok");
            out.push_back(r.target);
        }
        return out;
    }

    struct Answer {
        bool ok = false;
        json value;
    };
    // Sends one command through the dispatcher and waits for its answer. The reply callback owns a
    // share of the promise, so the promise lives as long as the callback does.
    Answer call(const std::string& name, const std::string& node_id) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        Invocation call{name, json{{"nodeId", node_id}}, Reply(name, [promise, name](bool ok, json value) {
                            // Only a successful value is held against the command's reply shape;
                            // errors are compared in full by the tests.
                            if (ok)
                                test::expect_reply_fits(name, value);
                            promise->set_value(Answer{ok, std::move(value)});
                        })};
        EXPECT_TRUE(handle_invoke(*registry, context, std::move(call)));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }
    json failure(const std::string& name, const std::string& node_id) {
        auto a = call(name, node_id);
        EXPECT_FALSE(a.ok) << name << " " << node_id;
        return a.value;
    }

    Process& p = Process::get();
    // Order matters from here on: the server is built from the certificate authority, and the
    // context at the end takes the services declared above it.
    testing::TestCa ca;
    testing::ScriptedHttpServer cp{ca};
    std::shared_ptr<LiveServices> services = std::make_shared<LiveServices>();
    std::shared_ptr<const Registry> registry = built_registry();
    Context context{nullptr, services, nullptr};
};

// Builds the complete error object. The tests compare it whole, so an extra detail, a filled
// message or a changed retryable flag fails them.
json error_of(const char* code, json details, bool retryable) {
    return {
        {"code", code},     {"contract_version", "2.32.0"}, {"details", std::move(details)}, {"message", ""},
        {"request_id", ""}, {"retryable", retryable}};
}

// Runs in phases over one set of nodes: refusals, a dismissal that fails halfway, the retry that
// succeeds, then node_remove. Later phases rely on the rows, requests and stop counts left by
// earlier ones.
TEST_F(NodeRemoval, EachCommandTakesOnlyItsOwnSourcesAndForgetsOwnServersAfterTheControlPlane) {
    base::log::ScopedCapture capture;
    node("rm-seed", "seed");
    node("rm-url", "url");
    node("rm-man", "manual");
    node("rm-own", "owned", "srv-live");
    node("rm-com", "community");
    node("rm-sub", "url");
    {
        auto conn = p.store->conn();
        ASSERT_TRUE(store::subscriptions::insert(*conn, "rm-s1", "订阅", "sub:rm-s1", 1));
        // "rm-sub" has the source "url", like "rm-url"; this link alone makes node_remove refuse
        // it.
        ASSERT_TRUE(store::subscriptions::replace_links(*conn, "rm-s1", {{"rm-sub", "k", std::nullopt, 0}}));
    }
    mirror("srv-d1", "destroyed", "rm-own");
    mirror("srv-d2", "destroyed", "rm-own");
    mirror("srv-live", "active", "rm-own");
    services->live = true;
    // The refused "rm-sub" is the current node of a live connection, so a stop made before the
    // refusal would show in the stop count.
    make_current("rm-sub");

    // Refusals: nothing asked of the control plane, nothing stopped, nothing deleted.
    for (const char* id : {"rm-seed", "rm-url", "rm-man", "rm-com"})
        EXPECT_EQ(failure("node_forget", id),
                  error_of("PRECONDITION_FAILED", {{"reason", "not_owned"}}, false));
    for (const auto& [id, source] :
         {std::pair{"rm-own", "owned"}, {"rm-seed", "seed"}, {"rm-com", "community"}})
        EXPECT_EQ(
            failure("node_remove", id),
            error_of("PRECONDITION_FAILED", {{"reason", "node_not_removable"}, {"source", source}}, false));
    EXPECT_EQ(failure("node_remove", "rm-sub"),
              error_of("PRECONDITION_FAILED",
                       {{"reason", "node_in_subscription"}, {"subscription_id", "rm-s1"}}, false));
    // The two commands treat an unknown node differently: forgetting it succeeds with removed
    // false, removing it is a NOT_FOUND error.
    EXPECT_EQ(call("node_forget", "rm-none").value, (json{{"removed", false}}));
    EXPECT_EQ(failure("node_remove", "rm-none"),
              error_of("NOT_FOUND", {{"reason", "node_not_found"}}, false));
    EXPECT_EQ(cp.request_count(), 0u);
    EXPECT_EQ(services->stops, 0);

    // The second destroyed server fails at the control plane: the first stays dismissed, nothing else moves.
    cp.on("POST", "/v1/servers/srv-d1/dismiss", testing::ScriptedResponse::json(200, "{}"));
    cp.on("POST", "/v1/servers/srv-d2/dismiss",
          testing::ScriptedResponse::json(500, R"({"error":{"message":"boom"}})"));
    // With "rm-own" current and the connection live, the zero stops below show that a failed
    // dismissal ends the command before the stop.
    make_current("rm-own");
    EXPECT_EQ(failure("node_forget", "rm-own"),
              error_of("UPSTREAM_ERROR", {{"reason", "dismiss_failed"}, {"server_id", "srv-d2"}}, true));
    EXPECT_EQ(dismissed(),
              (std::vector<std::string>{"/v1/servers/srv-d1/dismiss", "/v1/servers/srv-d2/dismiss"}));
    EXPECT_TRUE(has_node("rm-own"));
    // "srv-d1" was dismissed, yet its row stays, so the next attempt dismisses it again.
    EXPECT_TRUE(has_mirror("srv-d1"));
    EXPECT_TRUE(has_mirror("srv-d2"));
    EXPECT_EQ(p.secret_on_disk("node:rm-own"), "pw-rm-own");
    EXPECT_EQ(services->stops, 0);
    EXPECT_TRUE(p.node_list_events("rm-own").empty());
    EXPECT_TRUE(capture.contains("让控制面忽略墓碑失败 server=srv-d2："));

    // Now the control plane no longer knows the second one: destroyed rows, then the node's own server; the
    // live connection through it is stopped (a failed stop does not keep the node).
    cp.on("POST", "/v1/servers/srv-d2/dismiss",
          testing::ScriptedResponse::json(404, R"({"error":{"code":"NOT_FOUND","message":"gone"}})"));
    cp.on("POST", "/v1/servers/srv-live/dismiss", testing::ScriptedResponse::text(204, ""));
    // The stop is made to fail so that the removal is seen to go on regardless.
    services->stop_fails = true;
    EXPECT_EQ(call("node_forget", "rm-own").value, (json{{"removed", true}}));
    // Two requests from the failed attempt and three from this one. The 404 for "srv-d2" counts as
    // dismissed, since the command goes on to "srv-live".
    EXPECT_EQ(dismissed(),
              (std::vector<std::string>{"/v1/servers/srv-d1/dismiss", "/v1/servers/srv-d2/dismiss",
                                        "/v1/servers/srv-d1/dismiss", "/v1/servers/srv-d2/dismiss",
                                        "/v1/servers/srv-live/dismiss"}));
    EXPECT_EQ(services->stops, 1);
    EXPECT_TRUE(capture.contains("删除节点前停止运行时失败：RUNTIME_EXITED: 停不下来"));
    EXPECT_FALSE(has_node("rm-own"));
    EXPECT_FALSE(has_mirror("srv-d1"));
    EXPECT_FALSE(has_mirror("srv-d2"));
    // Only the destroyed servers' rows go with the node; the row of the active server stays.
    EXPECT_TRUE(has_mirror("srv-live"));
    EXPECT_EQ(p.secret_on_disk("node:rm-own"), std::nullopt);
    const auto forgotten = p.node_list_events("rm-own");
    // One event for the whole removal, and none from the failed attempt before it.
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_EQ(forgotten[0]["reason"], "node_deleted");
    EXPECT_EQ(forgotten[0]["config_id"], nullptr);
    EXPECT_EQ(forgotten[0]["contract_version"], "2.32.0");

    // node_remove: the current node stops a live connection first; another one does not.
    services->stop_fails = false;
    // Set again before each removal, because a stop that works clears it; otherwise an unchanged
    // stop count would prove nothing.
    services->live = true;
    make_current("rm-man");
    EXPECT_EQ(call("node_remove", "rm-man").value, (json{{"removed", true}, {"was_current", true}}));
    EXPECT_EQ(services->stops, 2);
    services->live = true;
    // "rm-url" is not current, so the live connection does not run through it and the count stays
    // at 2.
    EXPECT_EQ(call("node_remove", "rm-url").value, (json{{"removed", true}, {"was_current", false}}));
    EXPECT_EQ(services->stops, 2);
    for (const char* id : {"rm-man", "rm-url"}) {
        EXPECT_FALSE(has_node(id)) << id;
        EXPECT_EQ(p.secret_on_disk(std::string("node:") + id), std::nullopt) << id;
        EXPECT_EQ(p.node_list_events(id).size(), 1u) << id;
    }
    // The nodes refused at the start are still there, and so is the password of "rm-seed".
    EXPECT_TRUE(has_node("rm-seed"));
    EXPECT_TRUE(has_node("rm-com"));
    EXPECT_TRUE(has_node("rm-sub"));
    EXPECT_EQ(p.secret_on_disk("node:rm-seed"), "pw-rm-seed");
}

// Three owned nodes are forgotten, but one request goes out. "a/b?c" is escaped to "a%2Fb%3Fc" and
// stays a single path segment. ".." has no character that escaping would change and would climb
// the path, so it is skipped with a log line. The node without a key names no server to dismiss.
TEST_F(NodeRemoval, ServerIdsReachThePathAsOneSegmentOrNotAtAll) {
    base::log::ScopedCapture capture;
    node("rm-slash", "owned", "a/b?c");
    node("rm-dots", "owned", "..");
    node("rm-bare", "owned");
    // Answers whatever path is asked for, so a wrongly built one would be recorded and show up in
    // the list below.
    cp.on("POST", "*", testing::ScriptedResponse::json(200, "{}"));
    for (const char* id : {"rm-slash", "rm-dots", "rm-bare"})
        EXPECT_EQ(call("node_forget", id).value, (json{{"removed", true}})) << id;
    EXPECT_EQ(dismissed(), (std::vector<std::string>{"/v1/servers/a%2Fb%3Fc/dismiss"}));
    EXPECT_TRUE(capture.contains("跳过 server=.."));
}

// Without a secret store the node still goes; only its password entry stays behind, with a warning.
TEST(NodeRemovalBody, WithoutASecretStoreTheNodeStillGoes) {
    base::log::ScopedCapture capture;
    testing::TempDir dir;
    // A store of its own, apart from the process's, because the body is called directly and not
    // through the dispatcher.
    store::Store db = store::Store::open_file(dir.path()).value();
    {
        auto conn = db.conn();
        insert_keyless_owned(*conn, "o1");
    }
    std::vector<std::string> events;
    // The secrets and stop effects are left at their defaults; the missing secret store is the
    // case under test.
    app_commands::commands::NodeRemovalEffects effects;
    // The node has neither a source key nor server rows, so a call here is a failure.
    effects.dismiss = [](const std::string&) -> base::Result<void, control_plane::CpError> {
        ADD_FAILURE() << "nothing to dismiss";
        return {};
    };
    effects.emit = [&](const std::string& name, json) { events.push_back(name); };
    EXPECT_EQ(app_commands::commands::forget_owned_node(db, "o1", effects).value(),
              (json{{"removed", true}}));
    EXPECT_TRUE(capture.contains("删除节点密码失败 node=o1："));
    EXPECT_TRUE(capture.contains("凭据存储尚未初始化"));
    // The page is still told of the change, although the password could not be deleted.
    EXPECT_EQ(events, std::vector<std::string>{"node-list-changed"});
}

}  // namespace
}  // namespace tolm::commands
