// The real window under orders of clicks and deaths a new user runs into: Tun mode pressed while a Connect
// starts, the program killed between the core's spawn and its record, a route switch that reconnects against
// a Disconnect and against the window's own scope switch, Quit while the window shows its notice for a dead
// page, the start-up
// recovery notice after the page came back, a node picked while connecting, the same refusal again and again,
// and the state lines after "Fix network". The desktop's proxy is read back from the networksetup stand-in,
// the capture mode from tolm.db and the connection from the backend itself.
#include "src/bin/tolm/real_window_test_support.hpp"
#include "src/store/configs.hpp"
#include "src/store/settings.hpp"

namespace tolm {
namespace {

const std::string kModes = ".switches [role=radiogroup][aria-label=接管方式] ";
const char* const kProxyMode = "Proxy 模式";
const char* const kTunMode = "Tun 模式";
// What a Connect in Tun mode meets in a development build (the window's words for it).
const char* const kNoHelper = "开发版本没有附带后台助手。";

class RealWindowOrders : public RealWindow {
  protected:
    // Inside the private network, with a core that takes a few seconds to come up, so that what follows a
    // Connect lands while it runs.
    bool enter_with_slow_core() {
        return enter([this] { slow_core.emplace("TOLM_STANDIN_START_DELAY_MS", "3000"); });
    }
    std::optional<testing::ScopedEnv> slow_core;

    // The mode the window's switch shows lit.
    std::string mode_shown(const testing::WebSession& s) const {
        auto lit = s.find(kModes + "button[aria-checked=true]");
        return lit ? s.text(*lit) : std::string("none");
    }

    // Once a Connect pressed with a switch has come to an end the window shows: connected, or a notice of
    // what was refused (the Connect in Tun mode, or the switch). Until then the window may still read
    // "未连接" from before the click.
    void outcome_shown(const testing::WebSession& s) {
        const bool shown_one = s.poll(
                                    kStateLine,
                                    [&](const std::string& line) {
                                        return line.find("已连接") != std::string::npos ||
                                               s.find(".notices .notice.error").has_value();
                                    },
                                    kSlowWindow)
                                   .has_value();
        ASSERT_TRUE(shown_one) << shown(s) << log_tail();
    }

    // Closes every error notice, so that the next one shown is the next step's.
    void close_error_notices(const testing::WebSession& s) {
        ASSERT_TRUE(
            s.execute("document.querySelectorAll('.notices .notice.error .icon-btn')"
                      ".forEach((b) => b.click());"));
        ASSERT_TRUE(s.wait_gone(".notices .notice.error", kSlowWindow)) << shown(s);
    }

    // Once the window has settled after a Connect and a switch: neither connecting nor switching.
    void settle(const testing::WebSession& s) {
        const bool settled = s.poll(
                                  kStateLine,
                                  [&](const std::string& line) {
                                      return line.find("正在连接") == std::string::npos &&
                                             line.find("正在断开") == std::string::npos &&
                                             s.find(kModes + "button:not([disabled])").has_value();
                                  },
                                  kSlowWindow)
                                 .has_value();
        ASSERT_TRUE(settled) << shown(s) << log_tail();
    }

    // The window, tolm.db and the backend say one capture mode, and a connection that runs, runs in it.
    // Answers the mode.
    std::string modes_agree(const testing::WebSession& s, const std::string& moment) {
        SCOPED_TRACE(moment);
        const std::string lit = mode_shown(s);
        const std::string mode = lit == kTunMode ? "tun" : lit == kProxyMode ? "system_proxy" : lit;
        EXPECT_EQ(stored_mode(), mode) << shown(s) << log_tail();
        const json status = backend(s, "runtime_status");
        if (status.value("state", "") == "running") {
            EXPECT_EQ(status["mode"], mode) << status.dump();
            EXPECT_TRUE(s.find(kStateLine) &&
                        s.text(*s.find(kStateLine)).find("已连接") != std::string::npos);
        }
        std::printf("%-40s window %s, stored %s, connection %s (%s)\n", moment.c_str(), lit.c_str(),
                    stored_mode().c_str(), status.value("state", "?").c_str(),
                    status["mode"].is_string() ? status["mode"].get<std::string>().c_str() : "none");
        return mode;
    }

    // The saved local proxy port in tolm.db.
    std::uint16_t saved_port() const {
        auto store = store::Store::open_file(scene->data_dir);
        EXPECT_TRUE(store);
        auto conn = store->conn();
        return store::settings::proxy_port(*conn);
    }

    // The profile's rendered configuration's mixed port, as the core was started with it.
    std::uint16_t rendered_mixed_port() const {
        const auto text = base::read_file(scene->data_dir / "config" / "profile-p.json");
        if (!text)
            return 0;
        for (const auto& inbound : json::parse(*text).value("inbounds", json::array()))
            if (inbound.value("type", "") == "mixed")
                return inbound.value("listen_port", std::uint16_t{0});
        return 0;
    }

    // The routing mode tolm.db holds for the profile, after writing `set` there first when given (the older
    // "proxy_selected" is no longer offered by the window).
    std::string stored_routing(const std::optional<std::string>& set = std::nullopt) const {
        auto store = store::Store::open_file(scene->data_dir);
        EXPECT_TRUE(store);
        if (!store)
            return "unreadable";
        auto conn = store->conn();
        if (set) {
            // The older mode carries the services that go through the node.
            EXPECT_TRUE(store::configs::set_route_targets(*conn, "p", json{"ai"}));
            store::configs::ConfigPatch patch;
            patch.routing_mode = *set;
            EXPECT_TRUE(store::configs::update(*conn, "p", patch));
        }
        auto profile = store::configs::get(*conn, "p");
        return profile && *profile ? (*profile)->routing_mode : "missing";
    }

    // Inside the private network, with every route or capture switch held before its stop and before its
    // start until the test removes the file `held`; the desktop as it was is `before`.
    bool enter_with_switch_holds() {
        const std::string file = held.string();
        if (!enter([&] {
                stop_hold.emplace("TOLM_TEST_HOLD_MODE_SWITCH_STOP", file.c_str());
                start_hold.emplace("TOLM_TEST_HOLD_MODE_SWITCH_START", file.c_str());
            }))
            return false;
        before = desktop();
        return true;
    }
    testing::TempDir holds;
    fs::path held = holds.path() / "held";
    std::optional<testing::ScopedEnv> stop_hold;
    std::optional<testing::ScopedEnv> start_hold;
    json before;

    // The profile given the older "proxy_selected" scope and connected; then its switch to "direct", the
    // reconnect agreed, sent through the page's bridge (without waiting for it), once it stands at its stop.
    void connect_selected_and_switch(const testing::WebSession& s) {
        ASSERT_EQ(stored_routing("proxy_selected"), "proxy_selected");
        ASSERT_TRUE(click(s, kPrimary, "连接"));
        ASSERT_TRUE(s.wait_for(kStateLine, "已连接", kSlowWindow)) << shown(s) << log_tail();
        ASSERT_TRUE(s.execute(
            "window.__switched = undefined; window.__TOLM_IPC__.invoke('route_set_mode', "
            "{mode: 'direct', confirmReconnect: true}).then((v) => { window.__switched = {ok: v}; }, "
            "(e) => { window.__switched = {failed: e}; });"));
        ASSERT_TRUE(held_at("stop")) << "the switch never came to its stop\n" << log_tail();
    }

    // The window launched with the real node picked and connected, and its route switch held at its stop
    // (see connect_selected_and_switch); nothing when a step failed.
    std::optional<testing::WebSession> launch_with_a_switch_at_its_stop() {
        auto s = launch();
        if (!s)
            return std::nullopt;
        add_and_pick_real_node(*s);
        if (HasFatalFailure())
            return std::nullopt;
        connect_selected_and_switch(*s);
        if (HasFatalFailure())
            return std::nullopt;
        return s;
    }

    // Whether the switch stands at the hold `note` ("stop", "start").
    bool held_at(std::string_view note) const {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(20ms))
            if (auto written = base::read_file(held); written && *written == note)
                return true;
        return false;
    }

    // The switch's answer ({ok} or {failed}), every hold it comes to let go of.
    json switch_answer(const testing::WebSession& s) const {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            std::error_code ignored;
            fs::remove(held, ignored);
            if (auto answer = s.execute("return window.__switched ?? null;"); answer && !answer->is_null())
                return *answer;
        }
        ADD_FAILURE() << "the switch never answered\n" << log_tail();
        return json();
    }

    // Adds a second node to the profile, one nothing answers at; answers its row.
    std::string add_silent_node(const testing::WebSession& s) {
        add_node(s, "Silent node", "127.0.0.1", testing::free_port(), scene->node.method(),
                 "silent-password");
        return row_of(s, "Silent node");
    }
};

// Tun mode pressed at three moments of a Connect in proxy mode: with the click itself, once the window says
// "Connecting", and while the core starts. Whichever comes first, the connect or the switch, the window's
// switch, tolm.db and the connection agree on the mode, and the next Connect runs in the mode shown. This
// build has no helper, so a switch to Tun mode while connected is refused and one while not connected only
// stored, and a Connect in Tun mode is refused.
TEST_F(RealWindowOrders, TunModePressedDuringAConnectLeavesOneModeEverywhere) {
    if (!enter_with_slow_core())
        return;
    const json before = desktop();
    auto s = launch();
    ASSERT_TRUE(s);
    add_and_pick_real_node(*s);
    ASSERT_FALSE(HasFatalFailure());
    const std::string tun = kModes + "button:nth-child(2)";
    const std::string proxy = kModes + "button:nth-child(1)";

    const std::vector<std::pair<std::string, std::function<void()>>> moments = {
        {"with the Connect click",
         [&] {
             // One step of the page: the switch is pressed before the connect's reply, or even its start.
             ASSERT_TRUE(
                 s->execute("document.querySelector(arguments[0]).click(); "
                            "document.querySelector(arguments[1]).click();",
                            json::array({kPrimary, tun})));
         }},
        {"once the window says Connecting",
         [&] {
             ASSERT_TRUE(click(*s, kPrimary, "连接"));
             ASSERT_TRUE(s->wait_for(kStateLine, "正在连接", kSlowWindow)) << shown(*s);
             (void)press_now(*s, tun);
         }},
        {"while the core starts",
         [&] {
             ASSERT_TRUE(click(*s, kPrimary, "连接"));
             // The connection's core, which the slow start keeps starting for seconds: not the check of
             // its configuration that runs first, nor a node test's core, which come and go.
             const std::string run =
                 std::string("\0run\0-c\0", 8) + (scene->data_dir / "config" / "profile-p.json").string();
             const auto connection_core = [&] {
                 const auto cmdline = [](pid_t pid) {
                     return base::read_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
                 };
                 const auto found = cores();
                 return std::any_of(found.begin(), found.end(),
                                    [&](pid_t pid) { return cmdline(pid).find(run) != std::string::npos; });
             };
             bool started = false;
             for (const auto deadline = Clock::now() + kSlowWindow;
                  !(started = connection_core()) && Clock::now() < deadline;)
                 std::this_thread::sleep_for(20ms);
             ASSERT_TRUE(started) << "no core started\n" << log_tail();
             (void)press_now(*s, tun);
         }},
    };
    for (const auto& [moment, press] : moments) {
        SCOPED_TRACE(moment);
        ASSERT_EQ(mode_shown(*s), kProxyMode);
        close_error_notices(*s);
        ASSERT_FALSE(HasFatalFailure());
        press();
        // A step that failed ends the round here, with its own message, rather than each later wait
        // running to its end.
        ASSERT_FALSE(HasFatalFailure());
        outcome_shown(*s);
        ASSERT_FALSE(HasFatalFailure());
        settle(*s);
        ASSERT_FALSE(HasFatalFailure());
        const std::string mode = modes_agree(*s, moment);
        if (s->find(kStateLine) && s->text(*s->find(kStateLine)).find("已连接") != std::string::npos)
            ASSERT_TRUE(click(*s, kPrimary, "断开连接"));
        ends_as(*s, before, moment + ", disconnected");

        // The next Connect, in the mode shown.
        close_error_notices(*s);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        outcome_shown(*s);
        ASSERT_FALSE(HasFatalFailure());
        settle(*s);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(modes_agree(*s, moment + ", the next Connect"), mode);
        if (mode == "tun") {
            EXPECT_TRUE(s->wait_for(".notices .notice.error", kNoHelper, kSlowWindow)) << shown(*s);
            EXPECT_TRUE(cores().empty());
            close_error_notices(*s);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(click(*s, proxy, kProxyMode));
            ASSERT_TRUE(s->wait_for_exact(kModes + "button[aria-checked=true]", kProxyMode, kSlowWindow));
        } else {
            EXPECT_EQ(wifi("http")["server"], "127.0.0.1") << scene->standin.state().dump();
            ASSERT_TRUE(click(*s, kPrimary, "断开连接"));
        }
        ends_as(*s, before, moment + ", the next Connect done");
    }
}

// The program killed between the core's spawn and the record of its pid (a test build's hook holds the spawn
// there): the core runs on without a parent, holding the saved port. The next start ends it, and its Connect
// gets the saved port again rather than moving to the next one without a word.
TEST_F(RealWindowOrders, AKillBetweenTheCoresSpawnAndItsRecordIsReapedAtTheNextStart) {
    std::optional<testing::TempDir> holds;
    std::optional<testing::ScopedEnv> hold;
    if (!enter([&] {
            holds.emplace();
            hold.emplace("TOLM_TEST_HOLD_CORE_SPAWN", (holds->path() / "held").c_str());
        }))
        return;
    const fs::path held = holds->path() / "held";
    // Lets a held spawn go on, once it is held.
    const auto held_core = [&]() -> std::optional<pid_t> {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(20ms))
            if (auto pid = base::read_file(held); pid && !pid->empty())
                return static_cast<pid_t>(std::stoi(*pid));
        return std::nullopt;
    };
    const json before = desktop();
    const std::uint16_t port = saved_port();
    pid_t orphan = 0;
    {
        auto s = launch();
        ASSERT_TRUE(s);
        add_and_pick_real_node(*s);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        const auto core = held_core();
        ASSERT_TRUE(core) << "the spawn was not held\n" << log_tail();
        orphan = *core;
        EXPECT_EQ(rendered_mixed_port(), port);
        EXPECT_TRUE(fs::exists(scene->data_dir / "runtime.launch"));
        EXPECT_FALSE(fs::exists(scene->data_dir / "runtime.pid"));
        kill_program();
        if (HasFatalFailure())
            return;
    }
    // The core outlived its parent and is nobody's now.
    EXPECT_EQ(::kill(orphan, 0), 0) << "the core did not outlive the program";
    EXPECT_EQ(cores(), std::vector<pid_t>{orphan});
    fs::remove(held);

    auto s = launch();
    ASSERT_TRUE(s);
    for (const auto deadline = Clock::now() + kSlowWindow; ::kill(orphan, 0) == 0 && Clock::now() < deadline;)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(::kill(orphan, 0), 0) << "the next start left the core running\n" << log_tail();
    EXPECT_EQ(log_lines("回收了父进程已不在的 sing-box pid=" + std::to_string(orphan)).size(), 1u)
        << log_tail();
    EXPECT_FALSE(fs::exists(scene->data_dir / "runtime.launch"));

    ASSERT_TRUE(click(*s, kPrimary, "连接"));
    ASSERT_TRUE(held_core()) << log_tail();
    fs::remove(held);
    ASSERT_TRUE(s->wait_for(kStateLine, "已连接", kSlowWindow)) << shown(*s) << log_tail();
    const json http = http_proxy_once_set();
    EXPECT_EQ(http["server"], "127.0.0.1");
    EXPECT_EQ(http["port"], port) << "the connect moved off the saved port";
    EXPECT_EQ(curl_through(port, "http://localhost:" + std::to_string(scene->page.port()) + "/hello"),
              "hello through the node");
    ASSERT_TRUE(click(*s, kPrimary, "断开连接"));
    ends_as(*s, before, "reaped, connected on the saved port, disconnected");
}

// A Disconnect pressed once a route switch of the connected profile has decided to reconnect (from the older
// "proxy_selected" scope, the reconnect agreed), before its stop (held there), stays a Disconnect: the switch
// only stores the mode, and nothing runs.
TEST_F(RealWindowOrders, ADisconnectBeforeAReconnectingRouteSwitchsStopStaysADisconnect) {
    if (!enter_with_switch_holds())
        return;
    auto s = launch_with_a_switch_at_its_stop();
    ASSERT_TRUE(s);
    ASSERT_TRUE(click(*s, kPrimary, "断开连接"));
    ASSERT_TRUE(s->wait_for(kStateLine, "未连接", kSlowWindow)) << shown(*s) << log_tail();
    const json answer = switch_answer(*s);
    EXPECT_EQ(answer.value("ok", json::object()).value("reconnect", ""), "not_running") << answer.dump();
    EXPECT_EQ(stored_routing(), "direct");
    ends_as(*s, before, "the switch answered");
}

// The window's scope switch, pressed while a reconnecting route switch of the profile stands between its stop
// and its start (held there), is refused with a conflict the window shows: the first switch's answer, tolm.db
// and the running connection then say one mode.
TEST_F(RealWindowOrders, AScopeSwitchWhileARouteSwitchReconnectsIsRefusedInTheWindow) {
    if (!enter_with_switch_holds())
        return;
    auto s = launch_with_a_switch_at_its_stop();
    ASSERT_TRUE(s);
    fs::remove(held);
    ASSERT_TRUE(held_at("start")) << "the switch never came to its start\n" << log_tail();
    ASSERT_TRUE(click(*s, ".switches [role=radiogroup][aria-label=流量范围] button:nth-child(2)", "全局"));
    EXPECT_TRUE(s->wait_for(".switches .error-text", "没有改成：正在切换连接，请稍等。", kSlowWindow))
        << shown(*s) << log_tail();
    const json answer = switch_answer(*s);
    const json route = backend(*s, "route_get");
    EXPECT_EQ(answer.value("ok", json::object()).value("reconnect", ""), "reconnected") << answer.dump();
    EXPECT_EQ(answer.value("ok", json::object()).value("applied_mode", json()), "direct") << answer.dump();
    EXPECT_EQ(route.value("routing_mode", ""), "direct") << route.dump();
    EXPECT_EQ(route.value("applied_mode", json()), "direct") << route.dump();
    EXPECT_EQ(stored_routing(), "direct");
    ASSERT_TRUE(s->wait_for(kStateLine, "已连接", kSlowWindow)) << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, kPrimary, "断开连接"));
    ends_as(*s, before, "disconnected after the switch");
}

// Ctrl+Q while the window shows its notice for a page whose web process died twice: no page can answer, so
// the native dialog asks at once, and its "退出" ends the program with the user's proxy given back.
TEST_F(RealWindowOrders, QuitWhileTheWindowShowsItsNoticeAsksInTheNativeDialog) {
    if (!enter())
        return;
    const json before = desktop();
    auto s = launch_connected_through_the_proxy();
    ASSERT_TRUE(s);
    // The page comes back by itself once; the second death soon after shows the notice.
    page_killed_and_back(s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(s->wait_for(kStateLine, "已连接", kSlowWindow)) << shown(*s) << log_tail();
    const auto pid = web_process();
    ASSERT_TRUE(pid) << log_tail();
    kill_web_process(*pid);
    for (const auto deadline = Clock::now() + kSlowWindow;
         log_lines("shows a notice").empty() && Clock::now() < deadline;)
        std::this_thread::sleep_for(200ms);
    ASSERT_EQ(log_lines("shows a notice").size(), 1u) << log_tail();

    press_ctrl_q();
    const auto dialogs = scene->desktop.wait_for_window("^退出 Tolm$", kSlowWindow);
    ASSERT_FALSE(dialogs.empty()) << "no native question\n" << log_tail();
    EXPECT_EQ(log_lines("回落到原生退出确认").size(), 1u) << log_tail();
    // Nor does an event pretend to reach the page meanwhile.
    EXPECT_FALSE(log_lines("the page of the window is gone").empty()) << log_tail();
    ASSERT_TRUE(press_button("退出")) << "no 退出 in the native question";
    ends_after_quit();
    EXPECT_EQ(log_lines("退出清理完成").size(), 1u) << log_tail();
    EXPECT_EQ(desktop(), before) << log_tail();
    EXPECT_TRUE(cores().empty());
}

// The start-up recovery notice, closed by the user, does not come back when the page's web process dies and
// the page loads again: that would say Tolm closed unexpectedly when only the page did.
TEST_F(RealWindowOrders, AClosedRecoveryNoticeStaysClosedWhenThePageComesBack) {
    if (!enter())
        return;
    auto s = launch_after_a_crash();
    ASSERT_TRUE(s);
    const std::string notice = "[data-testid=proxy-recovery][data-status=restored]";
    ASSERT_TRUE(s->wait_for(notice, "Tolm 上次意外退出，已恢复你的系统代理设置。", kSlowWindow))
        << shown(*s) << log_tail();
    ASSERT_TRUE(click(*s, notice + " .icon-btn"));
    ASSERT_TRUE(s->wait_gone(notice, kSlowWindow));

    const auto pid = web_process();
    ASSERT_TRUE(pid);
    kill_web_process(*pid);
    auto again = reattach();
    ASSERT_TRUE(again) << log_tail();
    // The page is back and has read what the backend still holds: the same restored report.
    ASSERT_TRUE(again->wait_for("[data-testid=console], [data-testid=no-nodes]", "", kSlowWindow))
        << shown(*again);
    EXPECT_EQ(backend(*again, "proxy_recovery_report")["recovery"]["status"], "restored");
    // Shown, not asserted on its own: the page asks for the report as it starts, before the console reads
    // the profile; a little more is left for the answer to be drawn.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(again->find(notice)) << shown(*again);
}

// Smaller orders: a node picked while connecting is refused with a reason (the connection goes on with the
// node it started with, and says so); the same refusal said again is one notice with a count; and the state
// lines say "Not connected" the moment "Fix network" says it ended the connection.
TEST_F(RealWindowOrders, APickWhileConnectingTheSameRefusalAndTheStateAfterFixNetwork) {
    if (!enter_with_slow_core())
        return;
    const json before = desktop();
    auto s = launch();
    ASSERT_TRUE(s);
    const std::string real = add_and_pick_real_node(*s);
    const std::string silent = add_silent_node(*s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(click(*s, real + " .node-name"));

    ASSERT_TRUE(click(*s, kPrimary, "连接"));
    ASSERT_TRUE(s->wait_for(kStateLine, "正在连接", kSlowWindow)) << shown(*s);
    ASSERT_TRUE(click(*s, silent + " .node-name"));
    EXPECT_TRUE(s->wait_for(".notices .notice.info", "正在用当前节点连接，连上后再换节点。", kSlowWindow))
        << shown(*s);
    EXPECT_EQ(s->execute("return document.querySelector(arguments[0]).classList.contains('selected')",
                         json::array({silent}))
                  .value_or(json(true)),
              false);
    ASSERT_TRUE(s->wait_for(kStateLine, "已连接", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(s->wait_for(".sub-line", "Loopback node", kSlowWindow)) << shown(*s);

    // "Fix network" while connected: both state lines say it the moment the answer does.
    const auto repaired = fix_network_reading_state(*s);
    EXPECT_EQ(repaired.said, "已断开连接，网络已恢复直连。");
    EXPECT_EQ(repaired.rail_state, "未连接") << "the answer came, the left column still said otherwise";
    if (!repaired.state_line.empty())
        EXPECT_EQ(repaired.state_line, "未连接");
    ends_as(*s, before, "Fix network while connected");

    // Three Connects in Tun mode, each refused alike: one notice, counted.
    ASSERT_TRUE(click(*s, kModes + "button:nth-child(2)", kTunMode));
    ASSERT_TRUE(s->wait_for_exact(kModes + "button[aria-checked=true]", kTunMode, kSlowWindow));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        EXPECT_TRUE(s->wait_for(".notices .notice.error", kNoHelper, kSlowWindow)) << shown(*s);
        if (i > 1)
            EXPECT_TRUE(s->wait_for(".notices .notice.error [data-testid=notice-count]",
                                    "×" + std::to_string(i), kSlowWindow))
                << shown(*s);
        settle(*s);
    }
    auto count = s->execute("return document.querySelectorAll('.notices .notice.error').length");
    EXPECT_EQ(count.value_or(json(-1)), 1) << shown(*s);
}

}  // namespace
}  // namespace tolm
