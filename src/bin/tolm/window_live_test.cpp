// What the user changes on a running connection, in the real window and through the assistant's tools, and
// then the core killed as a crash kills it (kill -9): the core the supervisor starts in its place carries the
// traffic through the node and by the scope picked, and the window, tolm.db and the backend's status say the
// same. Two real ss-server nodes tell by their own logs which one carried a request. And a window whose web
// process cannot be started again: the program ends, and no core of it is left.
#include "src/bin/tolm/real_window_test_support.hpp"
#include "testing/private_network.hpp"

namespace tolm {
namespace {

class RealWindowLive : public RealWindow {
  protected:
    static constexpr const char* kScopes = ".switches [role=radiogroup][aria-label=流量范围] ";
    // A site of the user's own region: mainland China's rules send it through "route-local", straight out
    // in the smart scope and through the node in the global one. The namespace's /etc/hosts has it on
    // loopback, where the page is, for the core and for ss-server alike.
    static constexpr const char* kLocalSite = "page.cn";

    // Inside the private network, the user in mainland China, with a second node beside the scene's.
    bool enter_with_two_nodes() {
        network.hosts = {kLocalSite};
        if (!enter([this] { region.emplace("TOLM_REGION", "cn"); }))
            return false;
        second = std::make_unique<testing::SsServer>("aes-256-gcm", "second-password", true);
        return true;
    }

    // "Home SS" (the scene's node) and "Second", added through the window.
    void add_both_nodes(const testing::WebSession& s) {
        add_node(s, "Home SS", scene->node.host(), scene->node.port(), scene->node.method(),
                 scene->node.password());
        add_node(s, "Second", second->host(), second->port(), second->method(), second->password());
        for (const char* name : {"Home SS", "Second"})
            ids[name] = id_in(row_of(s, name));
    }

    // The window's own node switch of a running connection, the command its page sends ("node_switch"); the
    // page's rows pick the node the next Connect starts on.
    void switch_in_the_window(const testing::WebSession& s, const std::string& node) {
        auto answer = s.execute_async(
            "const done = arguments[arguments.length - 1]; window.__TOLM_IPC__.invoke('node_switch', "
            "{configId: 'p', nodeId: arguments[0]}).then((v) => done({ok: v}), (e) => done({failed: e}));",
            json::array({ids[node]}));
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_TRUE(answer->contains("ok")) << answer->dump();
        EXPECT_EQ((*answer)["ok"]["connected"], true) << answer->dump();
        ASSERT_TRUE(s.wait_for(row_of(s, node) + ".current", "", kSlowWindow)) << shown(s);
    }

    // The node id in a row's selector ([data-node-id="<id>"]).
    static std::string id_in(const std::string& row) {
        const auto open = row.find('"');
        return row.substr(open + 1, row.rfind('"') - open - 1);
    }

    // Which way one request for the page on `host` through the mixed port went: the node's name, or
    // "direct".
    std::string carrier(std::uint16_t port, const std::string& host) {
        const auto count = [&](const testing::SsServer& node) {
            return node.connects_to(host, scene->page.port());
        };
        const std::size_t home = count(scene->node);
        const std::size_t other = count(*second);
        const std::string url = "http://" + host + ":" + std::to_string(scene->page.port()) + "/hello";
        EXPECT_EQ(curl_through(port, url), "hello through the node") << log_tail();
        if (count(scene->node) > home)
            return "Home SS";
        if (count(*second) > other)
            return "Second";
        return "direct";
    }

    // The one core killed with SIGKILL, and the one the supervisor starts in its place, once it runs.
    void kill_core_and_await_restart(const testing::WebSession& s) {
        const auto running = cores();
        ASSERT_EQ(running.size(), 1u) << log_tail();
        ASSERT_EQ(::kill(running.front(), SIGKILL), 0);
        bool restarted = false;
        for (const auto deadline = Clock::now() + kSlowWindow; !restarted && Clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            const auto now = cores();
            restarted = now.size() == 1 && now.front() != running.front() &&
                        backend(s, "runtime_status")["state"] == "running";
        }
        ASSERT_TRUE(restarted) << "the core was not started again\n" << log_tail();
    }

    // The assistant asked to call `tool` with `input`; waits for its answer after the call.
    void through_the_assistant(const testing::WebSession& s, const std::string& tool, const json& input) {
        const std::string done = "工具调用结束：" + tool;
        answer_in_turn(*model,
                       {model_answer({"好的。"}, {{"id", "call_1"}, {"name", tool}, {"input", input}}),
                        model_answer({done})});
        open_panel(s);
        say(s, "请用 " + tool);
        ASSERT_TRUE(s.wait_for("[data-testid=chat-body]", done, kSlowWindow)) << shown(s) << log_tail();
    }

    std::optional<testing::ScopedEnv> region;
    std::unique_ptr<testing::SsServer> second;
    std::unique_ptr<testing::ScriptedHttpServer> model;
    std::map<std::string, std::string> ids;
};

// Each kind of change on the running connection, from a Connect of its own, then the crash: before it, and
// after the restart, the request goes where the change sent it, and the window, tolm.db and the status name
// that node and scope.
TEST_F(RealWindowLive, AKilledCoreComesBackOnTheNodeAndScopePickedWhileItRan) {
    if (!enter_with_two_nodes())
        return;
    model = std::make_unique<testing::ScriptedHttpServer>();
    seed_assistant(model->base_url());
    ASSERT_FALSE(HasFatalFailure());
    auto s = launch();
    ASSERT_TRUE(s);
    add_both_nodes(*s);
    ASSERT_FALSE(HasFatalFailure());

    struct Row {
        const char* name;
        std::string start_node;  // picked in the window before the Connect
        std::function<void()> change;
        std::string host;   // the page's name for the request
        std::string way;    // the node that carries it, or "direct"
        std::string node;   // the current node everywhere
        std::string scope;  // the scope the window shows
        std::string mode;   // the routing mode tolm.db and the status hold
    };
    const std::vector<Row> rows = {
        {"node switched in the window", "Home SS", [&] { switch_in_the_window(*s, "Second"); }, "localhost",
         "Second", "Second", "全局", "proxy_all"},
        {"node switched by the assistant", "Second",
         [&] {
             through_the_assistant(*s, "NodeSwitch", {{"node_id", ids["Home SS"]}});
         },
         "localhost", "Home SS", "Home SS", "全局", "proxy_all"},
        {"scope switched by the assistant", "Home SS",
         [&] {
             through_the_assistant(*s, "RouteSetMode", {{"mode", "direct"}});
         },
         kLocalSite, "direct", "Home SS", "智能", "direct"},
        {"scope picked in the window", "Home SS",
         [&] {
             ASSERT_TRUE(click(*s, std::string(kScopes) + "button:nth-child(2)", "全局"));
             ASSERT_TRUE(
                 s->wait_for_exact(std::string(kScopes) + "button[aria-checked=true]", "全局", kSlowWindow))
                 << shown(*s);
         },
         kLocalSite, "Home SS", "Home SS", "全局", "proxy_all"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(click(*s, row_of(*s, row.start_node) + " .node-name"));
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        ASSERT_TRUE(s->wait_for(kStateLine, "已连接", kSlowWindow)) << shown(*s) << log_tail();
        const json http = http_proxy_once_set();
        ASSERT_EQ(http["server"], "127.0.0.1") << log_tail();
        const auto port = http["port"].get<std::uint16_t>();

        ASSERT_TRUE(s->wait_for(row_of(*s, row.start_node) + ".current", "", kSlowWindow)) << shown(*s);
        row.change();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(carrier(port, row.host), row.way) << "the change did not take on the running core";
        kill_core_and_await_restart(*s);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(carrier(port, row.host), row.way) << "the restarted core went back to the connect's choice";

        EXPECT_TRUE(s->wait_for(kStateLine, "已连接", kSlowWindow)) << shown(*s);
        EXPECT_TRUE(s->wait_for(row_of(*s, row.node) + ".current", "", kSlowWindow)) << shown(*s);
        EXPECT_TRUE(
            s->wait_for_exact(std::string(kScopes) + "button[aria-checked=true]", row.scope, kSlowWindow))
            << shown(*s);
        const auto stored = stored_profile();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->current_node_id, std::optional<std::string>(ids[row.node]));
        EXPECT_EQ(stored->routing_mode, row.mode);
        const json status = backend(*s, "runtime_status");
        EXPECT_EQ(status["node_id"], ids[row.node]) << status.dump();
        EXPECT_EQ(status["node_name"], row.node) << status.dump();
        EXPECT_EQ(backend(*s, "route_get")["applied_mode"], row.mode);
        EXPECT_EQ(wifi("http")["port"], port) << "the system proxy left the core";

        ASSERT_TRUE(click(*s, kPrimary, "断开连接"));
        ASSERT_TRUE(s->wait_for(kStateLine, "未连接", kSlowWindow)) << shown(*s) << log_tail();
    }
}

// The web process dies while no new one can be started (its program cannot be run): the window cannot go on
// and the program ends, but not before its core is stopped and the user's own proxy settings are back, and
// its log says why it ended.
TEST_F(RealWindowLive, AWindowWhoseWebProcessCannotStartAgainEndsWithNoCoreLeft) {
    if (!enter())
        return;
    const json before = desktop();
    auto s = launch_connected_through_the_proxy();
    ASSERT_TRUE(s);
    ASSERT_EQ(cores().size(), 1u) << log_tail();

    const auto web = web_process();
    ASSERT_TRUE(web) << log_tail();
    const fs::path web_program = fs::read_symlink("/proc/" + std::to_string(*web) + "/exe");
    const fs::path not_a_program = scene->home.path() / "not-a-program";
    ASSERT_TRUE(base::write_file_atomic(not_a_program, "not a program"));
    // Only this test's mount namespace sees it.
    testing::run_inside("mount --bind " + not_a_program.string() + " " + web_program.string());
    kill_web_process(*web);

    for (const auto deadline = Clock::now() + kSlowWindow; !programs().empty() && Clock::now() < deadline;)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(programs().empty()) << "the program went on without a page\n" << log_tail();
    EXPECT_TRUE(cores().empty()) << "the program left its core running\n" << log_tail();
    EXPECT_EQ(desktop(), before) << log_tail();
    EXPECT_EQ(backup_payload(), "");
    const auto why = log_lines("程序自行结束：窗口出现致命错误");
    ASSERT_EQ(why.size(), 1u) << log_tail();
    EXPECT_NE(why.front().find("Unable to spawn"), std::string::npos) << why.front();
}

}  // namespace
}  // namespace tolm
