// The user's own system proxy in the real window, whatever the order of the clicks: a Disconnect or a "Fix
// network" at several points of a Connect, a double click on Connect, Connect in Tun mode and Disconnect at
// once; a backup an older version kept with Tolm's own endpoint in it; and a kill -9 while connected, whose
// recovery the next start shows. The desktop's proxy setting is read back from the networksetup stand-in
// after every step, and tolm.db's proxy_backup from the file.
#include "src/bin/tolm/real_window_test_support.hpp"
#include "src/store/proxy_backup.hpp"

namespace tolm {
namespace {

class RealWindowProxy : public RealWindow {
  protected:
    // Waits until the window first says "Connected" and answers what the desktop held right then: the proxy
    // must already point at the core. Along the way no backup may hold Tolm's endpoint.
    json desktop_when_connected(const testing::WebSession& s) {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;) {
            auto line = s.find(kStateLine);
            if (line && s.text(*line).find("已连接") != std::string::npos) {
                const json http = wifi("http");
                EXPECT_EQ(backup_payload().find("127.0.0.1"), std::string::npos) << backup_payload();
                return http;
            }
            EXPECT_EQ(backup_payload().find("127.0.0.1"), std::string::npos) << backup_payload();
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "never connected\n" << shown(s) << log_tail();
        return nullptr;
    }

    // Two presses of the mouse on the element, as fast as a double click makes them.
    bool double_click(const testing::WebSession& s, const std::string& css) const {
        auto element = s.wait_for(css, "", kSlowWindow);
        auto box = element ? s.rect(*element) : std::nullopt;
        if (!box)
            return false;
        const int x = static_cast<int>((*box)["x"].get<double>() + (*box)["width"].get<double>() / 2);
        const int y = static_cast<int>((*box)["y"].get<double>() + (*box)["height"].get<double>() / 2);
        json moves = json::array({{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}}});
        for (int i = 0; i < 2; ++i) {
            moves.push_back({{"type", "pointerDown"}, {"button", 0}});
            moves.push_back({{"type", "pointerUp"}, {"button", 0}});
        }
        const json actions{{"actions", json::array({{{"type", "pointer"},
                                                     {"id", "mouse"},
                                                     {"parameters", {{"pointerType", "mouse"}}},
                                                     {"actions", moves}}})}};
        const bool played = s.command("POST", "/actions", actions).has_value();
        (void)s.command("DELETE", "/actions");
        return played;
    }

    // The program with the scene's node added and picked; nothing after a fatal failure.
    std::optional<testing::WebSession> launch_with_node() {
        auto s = launch();
        if (s)
            add_and_pick_real_node(*s);
        if (HasFatalFailure())
            return std::nullopt;
        return s;
    }

    // How many times the program's log says `text` so far.
    std::size_t logged(const std::string& text) const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scene->data_dir / "logs", ec)) {
            const std::string bytes = base::read_file(entry.path()).value_or("");
            for (auto at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1))
                ++n;
        }
        return n;
    }
};

TEST_F(RealWindowProxy, DisconnectFixNetworkAndADoubleClickDuringAConnectGiveTheUsersProxyBack) {
    if (!enter())
        return;
    const json before = desktop();
    auto s = launch_with_node();
    ASSERT_TRUE(s);

    {
        // A double click on Connect: the second press lands on "Connecting…", which does nothing.
        ASSERT_TRUE(double_click(*s, kPrimary));
        const json http = desktop_when_connected(*s);
        EXPECT_EQ(http["server"], "127.0.0.1") << "the window said connected before the proxy was set";
        EXPECT_EQ(processes(mark(), (scene->data_dir / "config").string()).size(), 1u) << "two connects ran";
        ASSERT_TRUE(click(*s, kPrimary, "断开连接"));
        ends_as(*s, before, "double click on Connect, then Disconnect");
    }
    {
        // Disconnect the moment the window offers it: the proxy has just been set, and the connect has not
        // answered yet (it still waits for the exit address).
        const std::string overtaken = "启动已被新的运行期操作取代";
        const std::size_t overtaken_before = logged(overtaken);
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        auto offered = s->wait_for_exact(kPrimary, "断开连接", kSlowWindow);
        ASSERT_TRUE(offered) << shown(*s) << log_tail();
        EXPECT_EQ(wifi("http")["server"], "127.0.0.1") << "Disconnect was offered before the proxy was set";
        ASSERT_TRUE(s->click(*offered));
        ends_as(*s, before, "Disconnect right after the proxy is set");
        // Shown, not asserted: whether the connect was still running when the Disconnect came.
        std::printf("the connect was overtaken by the Disconnect: %s\n",
                    logged(overtaken) > overtaken_before ? "yes" : "no");
    }
    {
        // The order that lost the user's settings: Connect, Fix network, Connect with the same button
        // pressed again about 110 ms later, then Disconnect.
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        EXPECT_EQ(desktop_when_connected(*s)["server"], "127.0.0.1");
        EXPECT_EQ(fix_network(*s), "已断开连接，网络已恢复直连。");
        ends_as(*s, before, "Connect, then Fix network");
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        // Whenever the button offers "Disconnect" in those 110 ms, the proxy is already set.
        for (const auto until = Clock::now() + 110ms; Clock::now() < until;) {
            auto button = s->find(kPrimary);
            if (button && s->text(*button) == "断开连接")
                EXPECT_EQ(wifi("http")["server"], "127.0.0.1")
                    << "Disconnect was offered before the proxy was set";
        }
        const std::string read = press_now(*s, kPrimary);
        if (read == "断开连接") {
            ends_as(*s, before, "Connect again, pressed 110 ms later");
        } else {
            EXPECT_EQ(desktop_when_connected(*s)["server"], "127.0.0.1");
            ASSERT_TRUE(click(*s, kPrimary, "断开连接"));
            ends_as(*s, before, "Connect again, pressed 110 ms later, Disconnect");
        }
        std::printf("the button read \"%s\" 110 ms after the second Connect\n", read.c_str());
    }
}

TEST_F(RealWindowProxy, FixNetworkWhileTheCoreStartsAndTunModeStoppedAtOnceGiveTheUsersProxyBack) {
    // The core takes seconds to come up, so that what follows the click lands while the connect runs.
    std::optional<testing::ScopedEnv> slow_core;
    if (!enter([&] { slow_core.emplace("TOLM_STANDIN_START_DELAY_MS", "6000"); }))
        return;
    const json before = desktop();
    auto s = launch_with_node();
    ASSERT_TRUE(s);

    {
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        ASSERT_TRUE(s->wait_for(kStateLine, "正在连接", kSlowWindow)) << shown(*s);
        const std::string said = fix_network(*s);
        // Shown, not asserted: whether the core was still starting when the repair ran.
        std::printf("core running when Fix network answered: %s\n", cores().empty() ? "no" : "yes");
        EXPECT_EQ(said, "已断开连接，网络已恢复直连。") << shown(*s) << log_tail();
        ends_as(*s, before, "Fix network right after the Connect click");
    }
    {
        // Tun mode: Connect, and the button pressed again at once, whatever it offers then.
        const std::string modes = ".switches [role=radiogroup][aria-label=接管方式] ";
        ASSERT_TRUE(click(*s, modes + "button:not([disabled]):nth-child(2)", "Tun 模式"));
        ASSERT_TRUE(s->wait_for_exact(modes + "button[aria-checked=true]", "Tun 模式", kSlowWindow));
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        (void)press_now(*s, kPrimary);
        // The helper this machine lacks may bring up its guide; closing it is what the user does.
        for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            if (auto guide = s->find("[data-testid=helper-guide] .btn:not(.primary)")) {
                (void)s->click(*guide);
                break;
            }
        }
        if (auto line = s->find(kStateLine); line && s->text(*line).find("已连接") != std::string::npos)
            ASSERT_TRUE(click(*s, kPrimary, "断开连接"));
        ends_as(*s, before, "Tun mode, Connect and Disconnect at once");
    }
}

TEST_F(RealWindowProxy, ABackupAnOlderVersionKeptWithTolmsOwnEndpointIsRepairedAtStart) {
    if (!enter())
        return;
    // An older version connected while its own leftover held Wi-Fi on 127.0.0.1:7890, kept that as the
    // user's setting, and died connected on that port.
    for (const char* verb : {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"})
        scene->standin.run({verb, "Wi-Fi", "127.0.0.1", "7890"});
    const json off = {{"enabled", false}, {"server", ""}, {"port", 0}};
    json polluted = {{"services", json::array()}};
    json expected = desktop();
    for (auto& service : expected) {
        polluted["services"].push_back({{"service", service["name"]},
                                        {"http", service["http"]},
                                        {"https", service["https"]},
                                        {"socks", service["socks"]}});
        service["http"] = service["https"] = service["socks"] = off;
    }
    {
        auto store = store::Store::open_file(scene->data_dir);
        ASSERT_TRUE(store);
        auto conn = store->conn();
        ASSERT_TRUE(store::proxy_backup::save(*conn, "linux", "127.0.0.1:7890", polluted));
    }

    auto s = launch();
    ASSERT_TRUE(s);
    // The start gave the desktop back as no proxy, not as the dead port, and says so.
    EXPECT_TRUE(s->wait_for("[data-testid=proxy-recovery][data-status=restored]", "已恢复你的系统代理设置",
                            kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_EQ(desktop(), expected) << log_tail();
    EXPECT_EQ(backup_payload(), "");

    // Connected and disconnected, the desktop stays as it is now.
    add_and_pick_real_node(*s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(click(*s, kPrimary, "连接"));
    EXPECT_EQ(desktop_when_connected(*s)["server"], "127.0.0.1");
    ASSERT_TRUE(click(*s, kPrimary, "断开连接"));
    ends_as(*s, expected, "older backup repaired, Connect, Disconnect");
}

TEST_F(RealWindowProxy, AKillWhileConnectedIsRecoveredAtTheNextStartAndTheWindowSaysHowItWent) {
    if (!enter())
        return;
    const json before = desktop();
    const json restored_fault = {
        {"verb", "-setwebproxy"}, {"service", "Wi-Fi"}, {"action", "fail"}, {"message", "denied"}};

    {
        auto s = launch();
        ASSERT_TRUE(s);
        add_and_pick_real_node(*s);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        EXPECT_EQ(desktop_when_connected(*s)["server"], "127.0.0.1");
        kill_program();
    }
    {
        // The guard or the next start put the settings back: a short notice, and nothing else to do.
        auto s = launch();
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->wait_for("[data-testid=proxy-recovery][data-status=restored]",
                                "Tolm 上次意外退出，已恢复你的系统代理设置。", kSlowWindow))
            << shown(*s) << log_tail();
        EXPECT_FALSE(s->find("[data-testid=proxy-recovery-fix]"));
        EXPECT_EQ(desktop(), before) << log_tail();
        EXPECT_EQ(backup_payload(), "");

        // Connected again, and killed while the settings cannot be put back: the guard fails, and so will
        // the next start.
        ASSERT_TRUE(click(*s, kPrimary, "连接"));
        EXPECT_EQ(desktop_when_connected(*s)["server"], "127.0.0.1");
        scene->standin.add_fault(restored_fault);
        kill_program();
    }
    auto s = launch();
    ASSERT_TRUE(s);
    const std::string banner = "[data-testid=proxy-recovery][data-status=failed]";
    EXPECT_TRUE(s->wait_for(banner, "系统代理没能恢复", kSlowWindow)) << shown(*s) << log_tail();
    EXPECT_TRUE(s->find("[data-testid=proxy-recovery-fix]")) << shown(*s);
    EXPECT_TRUE(s->find("[data-testid=proxy-recovery-reset]")) << shown(*s);
    EXPECT_EQ(wifi("https")["server"], "127.0.0.1") << "the desktop is still on the dead port";
    EXPECT_NE(backup_payload(), "") << "the failed recovery keeps what it could not put back";
    EXPECT_EQ(backup_payload().find("127.0.0.1"), std::string::npos) << backup_payload();

    // Whatever stood in the way is gone; "Fix network" in the notice gives the settings back.
    json state = scene->standin.state();
    state["faults"] = json::array();
    scene->standin.write_state(state);
    ASSERT_TRUE(click(*s, "[data-testid=proxy-recovery-fix]", "修复网络"));
    EXPECT_TRUE(
        s->wait_for("[data-testid=proxy-recovery-result][data-ok=true]", "网络已恢复直连", kSlowWindow))
        << shown(*s) << log_tail();
    EXPECT_FALSE(s->find("[data-testid=proxy-recovery-fix]"));
    EXPECT_EQ(desktop(), before) << log_tail();
    EXPECT_EQ(backup_payload(), "");
}

}  // namespace
}  // namespace tolm
