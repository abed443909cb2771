// The window outlives its web process: killed the way an out-of-memory killer does it, the page comes back
// by itself, drawn, answering clicks and caught up with the backend (the connection it had runs on); killed
// again at once, the window shows its own notice instead of going round a loop, and the notice's Reload
// brings the page back. WebKit ends the driver's session with the web process, so that the page is read
// after each kill through a new session attached to the program that runs on. The notice speaks the
// language the window speaks at that moment; its words are read through the accessibility bus, the way a
// screen reader reads them.
#include "platform/shell/page_notice.hpp"
#include "src/bin/tolm/real_window_test_support.hpp"

namespace tolm {
namespace {

class RealWindowWebProcess : public RealWindow {
  protected:
    // A call on the program's session bus connection (its application name); its answer.
    std::optional<std::string> call_program(const std::string& path, const std::string& method,
                                            const std::vector<std::string>& args) const {
        return gdbus_call({"--session"}, "io.github.tarnwick.tolm", path, method, args);
    }

    // The labels and buttons of the program's windows, as "role: name" in the order of the accessibility
    // tree.
    static std::vector<std::string> accessible_words() {
        std::vector<std::string> words;
        for (const auto& a : accessibles())
            if (a.role == "label" || a.role == "push button")
                words.push_back(a.role + ": " + a.name);
        return words;
    }

    // The window shows the notice in `language`: its title, its text and its button, and nothing else
    // labelled.
    void notice_speaks(const std::string& language) {
        const auto words = shell::page_notice_text(language);
        const std::vector<std::string> expected{"label: " + std::string(words.title),
                                                "label: " + std::string(words.message),
                                                "push button: " + std::string(words.reload)};
        std::vector<std::string> read;
        for (const auto deadline = Clock::now() + kSlowWindow;
             (read = accessible_words()) != expected && Clock::now() < deadline;)
            std::this_thread::sleep_for(500ms);
        EXPECT_EQ(read, expected) << log_tail();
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
    notice_speaks("zh");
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

// The language switched in the page holds for the notice without a restart: the window turned English shows
// it in English.
TEST_F(RealWindowWebProcess, TheNoticeSpeaksTheLanguageTheWindowWasSwitchedTo) {
    if (!enter())
        return;
    auto s = launch();
    ASSERT_TRUE(s);
    switch_to_english(*s);
    if (HasFatalFailure())
        return;

    const auto first = web_process();
    ASSERT_TRUE(first);
    kill_web_process(*first);
    const auto second = web_process();
    ASSERT_TRUE(second) << "no web process came back\n" << log_tail();
    // The page back, in English, before the second kill.
    auto again = reattach();
    ASSERT_TRUE(again) << log_tail();
    ASSERT_TRUE(again->wait_for("nav.rail", "Settings", kSlowWindow)) << shown(*again) << log_tail();
    kill_web_process(*second);
    notice_speaks("en");
    EXPECT_EQ(log_lines("shows a notice").size(), 1u) << log_tail();
}

}  // namespace
}  // namespace tolm
