// The window outlives its web process: killed the way an out-of-memory killer does it, the page comes back
// by itself, drawn, answering clicks and caught up with the backend (the connection it had runs on); killed
// again at once, the window shows its own notice instead of going round a loop, and the notice's Reload
// brings the page back. WebKit ends the driver's session with the web process, so that the page is read
// after each kill through a new session attached to the program that runs on.
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

class RealWindowWebProcess : public RealWindow {
  protected:
    std::vector<pid_t> web_processes() const { return processes(mark(), "WebKitWebProcess"); }

    // The one web process of the window, once there is one (none when there is none within the deadline).
    std::optional<pid_t> web_process() const {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(200ms)) {
            const auto pids = web_processes();
            if (pids.size() == 1)
                return pids.front();
        }
        return std::nullopt;
    }

    // The web process killed, and gone.
    void kill_web_process(pid_t pid) {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        for (const auto deadline = Clock::now() + kSlowWindow;
             fs::exists("/proc/" + std::to_string(pid)) && Clock::now() < deadline;)
            std::this_thread::sleep_for(100ms);
    }

    // The program's log lines that hold `text`.
    std::vector<std::string> log_lines(const std::string& text) const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scene->data_dir / "logs", ec)) {
            std::istringstream lines(base::read_file(entry.path()).value_or(""));
            for (std::string line; std::getline(lines, line);)
                if (line.find(text) != std::string::npos)
                    found.push_back(line);
        }
        return found;
    }

    // A call on the program's session bus connection (its application name) through gdbus; its answer.
    std::optional<std::string> call_program(const std::string& path, const std::string& method,
                                            const std::vector<std::string>& args) const {
        std::vector<std::string> all{
            "call",     "--session", "--dest", "io.github.tarnwick.tolm", "--object-path", path,
            "--method", method,      "--"};
        all.insert(all.end(), args.begin(), args.end());
        base::ProcessOptions o;
        o.search_path = {"/usr/bin", "/bin"};
        o.timeout = 60s;
        auto ran = base::run("gdbus", all, o);
        EXPECT_TRUE(ran && ran->status.success())
            << method << ": " << (ran ? ran->stderr_bytes : ran.error().message());
        if (!ran || !ran->status.success())
            return std::nullopt;
        return ran->stdout_bytes;
    }

    // Chooses the menu-bar icon's item labelled `label`, through the menu the icon exports.
    bool choose_tray_item(const std::string& label) const {
        const std::string menu = "/org/ayatana/NotificationItem/tolm_tray/Menu";
        const auto layout = call_program(menu, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
        std::smatch item;
        if (!layout ||
            !std::regex_search(*layout, item, std::regex(R"(\((\d+), \{'label': <')" + label + "'>")))
            return false;
        return call_program(menu, "com.canonical.dbusmenu.Event", {item[1].str(), "clicked", "<0>", "0"})
            .has_value();
    }

    // The page is drawn and answers a click: the settings open from the rail and close again.
    void answers_clicks(const testing::WebSession& s) {
        ASSERT_TRUE(click(s, "nav.rail > button:nth-of-type(3)")) << shown(s);
        ASSERT_TRUE(s.wait_for(".layer-nav h2", "设置", kSlowWindow)) << shown(s);
        ASSERT_TRUE(click(s, ".layer-nav .btn", "关闭"));
        ASSERT_TRUE(s.wait_gone(".layer-nav", kSlowWindow)) << shown(s);
    }

    // The page back after a kill, read through a new session (`s` becomes it): drawn with the node's row,
    // answering clicks, and connected as before: the window says so, the system proxy still points at the
    // core, and a page is reached through it.
    void back_and_connected(std::optional<testing::WebSession>& s, const std::string& row, std::uint16_t port,
                            const std::string& url) {
        auto again = reattach();
        ASSERT_TRUE(again) << log_tail();
        s.emplace(std::move(*again));
        ASSERT_TRUE(s->wait_for(row + " .node-name", "Loopback node", kSlowWindow))
            << shown(*s) << log_tail();
        answers_clicks(*s);
        EXPECT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow))
            << shown(*s) << log_tail();
        EXPECT_EQ(wifi("http")["server"], "127.0.0.1") << scene->standin.state().dump();
        EXPECT_EQ(curl_through(port, url), "hello through the node");
    }
};

TEST_F(RealWindowWebProcess, AKilledPageComesBackConnectedAndASecondKillAtOnceShowsTheNotice) {
    if (!enter())
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    const std::string row = add_and_pick_real_node(*s);
    ASSERT_TRUE(click(*s, "[data-testid=primary]", "连接"));
    ASSERT_TRUE(s->wait_for("[data-testid=state-line]", "已连接", kSlowWindow)) << shown(*s) << log_tail();
    const json http = http_proxy_once_set();
    ASSERT_EQ(http["server"], "127.0.0.1") << scene->standin.state().dump() << log_tail();
    const auto port = http["port"].get<std::uint16_t>();
    const std::string url = "http://localhost:" + std::to_string(scene->page.port()) + "/hello";
    ASSERT_EQ(curl_through(port, url), "hello through the node");

    // The first kill: a new web process, the page drawn again with the console and the node, answering
    // clicks, still connected; one log line says why the page went.
    const auto first = web_process();
    ASSERT_TRUE(first);
    kill_web_process(*first);
    const auto second = web_process();
    ASSERT_TRUE(second) << "no web process came back\n" << log_tail();
    EXPECT_NE(*second, *first);
    back_and_connected(s, row, port, url);
    if (HasFatalFailure())
        return;
    const auto reloads = log_lines("web process of window main");
    ASSERT_EQ(reloads.size(), 1u) << log_tail();
    EXPECT_NE(reloads.front().find("crashed; loading the page again"), std::string::npos) << reloads.front();

    // The second kill at once: no page is loaded by itself; the window shows its notice (drawn by the
    // shell: the page's pixels are gone) and says so in the log.
    const fs::path before_kill = scene->home.path() / "before.png";
    ASSERT_TRUE(scene->desktop.screenshot(before_kill));
    kill_web_process(*second);
    for (const auto deadline = Clock::now() + kSlowWindow;
         log_lines("shows a notice").empty() && Clock::now() < deadline;)
        std::this_thread::sleep_for(200ms);
    const auto notices = log_lines("shows a notice");
    ASSERT_EQ(notices.size(), 1u) << log_tail();
    EXPECT_NE(notices.front().find("crashed again within 60 s"), std::string::npos) << notices.front();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(web_processes().empty()) << "the page was loaded again by itself";
    const fs::path with_notice = scene->home.path() / "notice.png";
    ASSERT_TRUE(scene->desktop.screenshot(with_notice));
    // The window's top left corner: the page's rail before, the notice's plain background now.
    EXPECT_NE(scene->desktop.pixel(before_kill, 30, 300), scene->desktop.pixel(with_notice, 30, 300));
    EXPECT_EQ(scene->desktop.pixel(with_notice, 30, 300), scene->desktop.pixel(with_notice, 1150, 300));

    // The menu-bar icon's "显示 Tolm" works while the notice shows: the window, closed from the application
    // menu (it hides), comes back with the notice.
    ASSERT_TRUE(call_program("/io/github/tarnwick/tolm", "org.gtk.Actions.Activate",
                             {"predefined-close-window", "[]", "{}"}));
    ASSERT_TRUE(scene->desktop.wait_for_no_window("^Tolm$", kSlowWindow));
    ASSERT_TRUE(choose_tray_item("显示 Tolm"));
    const auto windows = scene->desktop.wait_for_window("^Tolm$", kSlowWindow);
    ASSERT_FALSE(windows.empty()) << "the menu-bar icon did not show the window";
    const fs::path shown_again = scene->home.path() / "shown-again.png";
    ASSERT_TRUE(scene->desktop.screenshot(shown_again));
    EXPECT_EQ(scene->desktop.pixel(shown_again, 30, 300), scene->desktop.pixel(with_notice, 30, 300));

    // Reload on the notice (its button has the focus: Return presses it) brings the page back.
    ASSERT_TRUE(scene->desktop.xdotool({"windowfocus", "--sync", windows.front()}));
    ASSERT_TRUE(scene->desktop.xdotool({"key", "--window", windows.front(), "Return"}));
    ASSERT_TRUE(web_process()) << "Reload started no web process\n" << log_tail();
    back_and_connected(s, row, port, url);
    EXPECT_EQ(log_lines("loaded again from the notice").size(), 1u) << log_tail();
}

}  // namespace
}  // namespace tolm
