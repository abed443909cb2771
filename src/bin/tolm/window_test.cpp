// The real window's main paths: nodes added, tested and picked, Connect and Disconnect, the language and the
// panel width across a restart, the assistant's stream, questions and tools, and a bought server.
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

TEST_F(RealWindow, AddsTestsAndPicksNodesConnectsDisconnectsAndNoticesAKilledCore) {
    if (!enter())
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    const json before = scene->standin.state().at("services");

    // Two nodes added by hand in the window: one whose port answers nothing, then the real one. Both sit
    // under "Custom nodes" (Chinese, the default language).
    const std::uint16_t closed_port = testing::free_port();
    add_node(*s, "Dead node", "127.0.0.1", closed_port, "aes-256-gcm", "dead-node-password");
    add_node(*s, "Loopback node", scene->node.host(), scene->node.port(), scene->node.method(),
             scene->node.password());
    ASSERT_TRUE(s->wait_for(".tabs [role=tab][aria-selected=true]", "自定义节点", kSlowWindow)) << shown(*s);
    const std::string dead = row_of(*s, "Dead node");
    const std::string good = row_of(*s, "Loopback node");

    // "测速" on each row: the real node shows a latency, the dead one "unreachable".
    EXPECT_NE(speed_test(*s, dead).find("不可达"), std::string::npos) << log_tail();
    const std::string latency = speed_test(*s, good);
    EXPECT_TRUE(std::regex_match(latency, std::regex(R"(\d+ ms)"))) << latency << log_tail();

    // The real node was clicked last: Connect switches the profile to it.
    // Connect: the state line says so, the system proxy points at the core's port, and a page is reached
    // through that port and the node.
    ASSERT_TRUE(click(*s, "[data-testid=primary]", "连接"));
    EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow)) << shown(*s) << log_tail();
    const json http = http_proxy_once_set();
    ASSERT_EQ(http["enabled"], true) << http;
    ASSERT_EQ(http["server"], "127.0.0.1") << scene->standin.state().dump() << log_tail();
    EXPECT_TRUE(s->wait_for(good + " .badge", "当前", kSlowWindow)) << shown(*s);
    const auto port = http["port"].get<std::uint16_t>();
    const std::string url = "http://localhost:" + std::to_string(scene->page.port()) + "/hello";
    EXPECT_EQ(curl_through(port, url), "hello through the node");
    EXPECT_NE(scene->node.log().find("connect to localhost:" + std::to_string(scene->page.port())),
              std::string::npos)
        << scene->node.log();

    // Disconnect: "Not connected", and the stand-in holds exactly what the user had before.
    ASSERT_TRUE(click(*s, "[data-testid=primary]", "断开连接"));
    EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "未连接", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_EQ(scene->standin.state().at("services"), before);
    EXPECT_FALSE(curl_through(port, url));

    // Connected again, every core is killed from outside as soon as it runs, also while the supervisor is
    // still starting it again after a kill. The supervisor tries a few times; once it gives up, the window
    // leaves "Connected" (and "Connecting") by itself and the system proxy is given back.
    ASSERT_TRUE(click(*s, "[data-testid=primary]", "连接"));
    ASSERT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow)) << shown(*s) << log_tail();
    const std::string config_dir = (scene->data_dir / "config").string();
    std::vector<pid_t> killed;
    std::optional<std::string> gave_up;
    auto last_kill = Clock::now();
    for (const auto deadline = Clock::now() + kSlowWindow; !gave_up && Clock::now() < deadline;) {
        // "连接失败" (failed) once the supervisor gave up; "未连接" (not connected) where the page read idle.
        auto line = s->find("[data-testid=state-line]");
        const std::string text = line ? s->text(*line) : std::string();
        for (pid_t core : processes(mark(), config_dir)) {
            if (std::find(killed.begin(), killed.end(), core) != killed.end())
                continue;
            ::kill(core, SIGKILL);
            killed.push_back(core);
            last_kill = Clock::now();
        }
        if (text.find("连接失败") != std::string::npos || text.find("未连接") != std::string::npos)
            gave_up = text;
        else
            std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(gave_up) << shown(*s) << log_tail();
    // The first kill was followed by a new core: more than one was killed.
    EXPECT_GT(killed.size(), 1u);
    // Shown, not asserted (the page also reads the state every 5 s; the loop above polls every 200 ms).
    std::printf("cores killed: %zu; last kill to the window's \"failed\": %lld ms\n", killed.size(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_kill).count()));
    EXPECT_TRUE(processes(mark(), config_dir).empty());
    for (const auto deadline = Clock::now() + kSlowWindow;
         scene->standin.state().at("services") != before && Clock::now() < deadline;)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(scene->standin.state().at("services"), before);
}

TEST_F(RealWindow, EnglishAndADraggedWidthSurviveARestart) {
    if (!enter())
        return;
    int dragged = 0;
    {
        auto s = launch();
        ASSERT_TRUE(s);
        switch_to_english(*s);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(click(*s, ".layer-nav .btn", "Close"));

        // The left column dragged 60 pixels wider.
        auto rail = s->find("nav.rail");
        auto handle = s->find(".drag-handle");
        ASSERT_TRUE(rail && handle);
        const int start = s->rect(*rail).value()["width"].get<int>();
        const json grip = s->rect(*handle).value();
        const int x = static_cast<int>(grip["x"].get<double>() + grip["width"].get<double>() / 2);
        const int y = static_cast<int>(grip["y"].get<double>() + 200);
        ASSERT_TRUE(s->drag(x, y, 60));
        dragged = s->rect(*rail).value()["width"].get<int>();
        ASSERT_EQ(dragged, start + 60);
        quit(*s);
    }

    auto s = launch();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->wait_for_exact("[data-testid=no-nodes] .btn.primary", "Add node", kSlowWindow))
        << shown(*s);
    EXPECT_TRUE(s->wait_for("nav.rail", "Settings", kSlowWindow));
    auto rail = s->find("nav.rail");
    ASSERT_TRUE(rail);
    EXPECT_EQ(s->rect(*rail).value()["width"].get<int>(), dragged);
}

TEST_F(RealWindow, TheAssistantStreamsAsksStopsAndComesBackAfterARestart) {
    if (!enter())
        return;
    // The model's answers, one per request, in order; the fifth stalls after its first words.
    std::vector<testing::ScriptedResponse> answers;
    const auto sse = [](const std::string& body) { return testing::ScriptedResponse::sse(body, {}, 0ms); };
    answers.push_back(sse(model_answer({"先看", "一下。"},
                                       {{"id", "call_1"}, {"name", "RouteGet"}, {"input", json::object()}})));
    answers.push_back(sse(model_answer({"分流", "还没有接好。"})));
    answers.push_back(
        sse(model_answer({}, {{"id", "call_2"},
                              {"name", "AskUserQuestion"},
                              {"input", {{"question", "哪个节点慢？"}, {"options", {"东京", "大阪"}}}}})));
    answers.push_back(sse(model_answer({"收到：", "东京。"})));
    auto stalled = sse(model_answer({"开始写一段很长的"}, nullptr, false));
    stalled.stall_after = true;
    answers.push_back(stalled);
    answers.push_back(sse(model_answer({"好的。"})));
    testing::ScriptedHttpServer model;
    std::atomic<std::size_t> next{0};
    model.on("POST", "*", [&](const testing::RecordedRequest&) {
        return answers.at(std::min(next++, answers.size() - 1));
    });
    seed_assistant(model.base_url());
    if (HasFatalFailure())
        return;

    {
        auto s = launch();
        ASSERT_TRUE(s);
        open_panel(*s);
        // A preset question streams into one bubble, with the card of the tool the model called.
        ASSERT_TRUE(click(*s, "[data-testid=chat-new]"));
        ASSERT_TRUE(click(*s, ".presets .preset", "连上了，但网页打不开"));
        EXPECT_TRUE(s->wait_for("[data-role=assistant]", "分流还没有接好。", kSlowWindow))
            << shown(*s) << log_tail();
        EXPECT_TRUE(s->find("[data-role=assistant] [data-testid=tool-card]")) << shown(*s);
        EXPECT_TRUE(s->wait_gone("[data-testid=chat-status]", kSlowWindow));

        // The model asks; the answer chosen in the panel reaches it.
        say(*s, "问我一个问题");
        ASSERT_TRUE(s->wait_for("[data-testid=question]", "哪个节点慢？", kSlowWindow))
            << shown(*s) << log_tail();
        ASSERT_TRUE(click(*s, "[data-testid=question] .btn", "东京"));
        EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "收到：东京。", kSlowWindow))
            << shown(*s) << log_tail();
        ASSERT_GE(model.request_count(), 4u);
        EXPECT_NE(model.requests()[3].body.find("东京"), std::string::npos) << model.requests()[3].body;

        // Stop while the answer is coming: "已停止", and the next message goes through.
        say(*s, "写长一点");
        ASSERT_TRUE(s->wait_for("[data-testid=chat-body]", "开始写一段很长的", kSlowWindow))
            << shown(*s) << log_tail();
        ASSERT_TRUE(click(*s, "[data-testid=chat-stop]"));
        EXPECT_TRUE(s->wait_for("[data-testid=chat-body] [data-role=system]", "已停止", kSlowWindow))
            << shown(*s) << log_tail();
        say(*s, "再来");
        EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "好的。", kSlowWindow)) << shown(*s) << log_tail();
        quit(*s);
    }

    // Started again: the conversation comes back from tolm.db.
    auto s = launch();
    ASSERT_TRUE(s);
    open_panel(*s);
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "连上了，但网页打不开", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for("[data-testid=chat-body]", "好的。", kSlowWindow)) << shown(*s);
}

TEST_F(RealWindow, TheAssistantConnectsWithACardTheRepairsRunAndTheCaptureModeSwitchesBothWays) {
    if (!enter())
        return;
    // The model connects through its tool, then says so.
    testing::ScriptedHttpServer model;
    answer_in_turn(model, {tool_call_answer("这就连上。", "VpnConnect"), model_answer({"已经连上了。"})});
    auto s = launch_with_assistant(model.base_url());
    ASSERT_TRUE(s);

    // The card of the connect shows the profile and the node it connected, as rows.
    say(*s, "帮我连上");
    const std::string card = "[data-role=assistant] [data-testid=tool-card][data-tool-state=ok]";
    ASSERT_TRUE(s->wait_for(card, "", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_EQ(card_rows(*s, card), json::array({"配置", "Home", "节点", "Loopback node"})) << shown(*s);
    EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow)) << shown(*s) << log_tail();

    // Settings -> Advanced: both repairs run; "Fix network" also ends the connection.
    open_advanced(*s);
    if (HasFatalFailure())
        return;
    const std::string repairs = "[data-row=network] .inline .btn";
    ASSERT_TRUE(click(*s, repairs + ":nth-child(1)", "修复网络"));
    EXPECT_TRUE(s->wait_for_exact("[data-testid=repair-result][data-action=restore_direct]",
                                  "已断开连接，网络已恢复直连。", kSlowWindow))
        << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, repairs + ":nth-child(2)", "清除残留的系统代理"));
    EXPECT_TRUE(
        s->wait_for_exact("[data-testid=repair-result][data-action=clear_proxy]", "已修复。", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_TRUE(processes(mark(), (scene->data_dir / "config").string()).empty()) << "a core still runs";
    ASSERT_TRUE(click(*s, ".layer-nav .btn", "关闭"));
    EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "未连接", kSlowWindow)) << shown(*s) << log_tail();

    // The capture mode, not connected: to Tun, back to Proxy, and to Tun again; each pick is stored.
    const std::string modes = ".switches [role=radiogroup][aria-label=接管方式] ";
    struct Pick {
        const char* button;
        const char* label;
        const char* stored;
    };
    for (const Pick& pick :
         {Pick{":nth-child(2)", "Tun 模式", "tun"}, Pick{":nth-child(1)", "Proxy 模式", "system_proxy"},
          Pick{":nth-child(2)", "Tun 模式", "tun"}}) {
        const std::string label = pick.label;
        SCOPED_TRACE(label);
        ASSERT_TRUE(click(*s, modes + "button:not([disabled])" + pick.button, label));
        EXPECT_TRUE(s->wait_for_exact(modes + "button[aria-checked=true]", label, kSlowWindow))
            << shown(*s) << log_tail();
        EXPECT_FALSE(s->find("[data-testid=mode-note]")) << shown(*s);
        EXPECT_EQ(stored_mode(), pick.stored);
    }
}

TEST_F(RealWindow, SignsInBuysAServerConnectsThroughItsNodeAndSavesTheExportOwnerOnly) {
    if (!enter([this] { own = std::make_unique<OwnServerScene>(); }))
        return;
    scene->page.on("GET", "/mine", testing::ScriptedResponse::text(200, "hello through my server"));
    auto s = launch_signed_in();
    ASSERT_TRUE(s);

    // Create a server: its progress shows until it is active.
    ASSERT_TRUE(click(*s, "[data-nav=servers]"));
    ASSERT_TRUE(click(*s, "[data-testid=open-new-server]"));
    ASSERT_TRUE(s->wait_for("[data-plan=p1][aria-checked=true]", "", kSlowWindow)) << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, "[data-testid=create-server]"));
    const std::string detail =
        std::string("[data-testid=server-detail][data-server-id=") + OwnServerScene::kServer + "]";
    ASSERT_TRUE(s->wait_for(detail + " [data-testid=server-progress]", "", kSlowWindow))
        << shown(*s) << log_tail();
    own->ready();
    ASSERT_TRUE(s->wait_gone(detail + " [data-testid=server-progress]", kSlowWindow))
        << shown(*s) << log_tail();

    // Its node joins the profile by itself; picked and connected, it carries a page.
    ASSERT_TRUE(click(*s, "[data-nav=client]"));
    auto servers_tab = s->wait_for(".tabs [role=tab]:first-child", "我的服务器", kSlowWindow);
    ASSERT_TRUE(servers_tab && s->click(*servers_tab)) << shown(*s) << log_tail();
    const std::string row = std::string("[data-node-id=\"") + OwnServerScene::kNode + "\"]";
    ASSERT_TRUE(click(*s, row + " .node-name")) << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, "[data-testid=primary]", "连接"));
    ASSERT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for(row + " .badge", "当前", kSlowWindow)) << shown(*s);
    const json http = http_proxy_once_set();
    ASSERT_EQ(http["server"], "127.0.0.1") << scene->standin.state().dump() << log_tail();
    EXPECT_EQ(curl_through(http["port"].get<std::uint16_t>(),
                           "http://localhost:" + std::to_string(scene->page.port()) + "/mine"),
              "hello through my server");
    EXPECT_NE(own->server.log().find("connect to localhost:" + std::to_string(scene->page.port())),
              std::string::npos)
        << own->server.log();

    // The profile for other devices, saved through the file dialog: readable by its owner only.
    ASSERT_TRUE(click(*s, "[data-nav=servers]"));
    ASSERT_TRUE(click(*s, "[data-testid=open-export]"));
    ASSERT_TRUE(click(*s, "[data-testid=export-save]")) << shown(*s) << log_tail();
    const fs::path saved = scene->home.path() / "tolm-profile.json";
    answer_file_dialog(saved);
    EXPECT_TRUE(s->wait_for("[data-testid=export-save-note]", saved.string(), kSlowWindow))
        << shown(*s) << log_tail();
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0) << saved;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(base::read_file(saved).value_or("").find("\"outbounds\""), std::string::npos);
}

}  // namespace
}  // namespace tolm
