// The desktop program end to end: tolm-test-app (the real start-up, shell and lifecycle with a test page) on
// a private Xvfb display and session bus, a temporary home and the networksetup stand-in. The page reports
// what it saw as "REPORT {json}" lines on the program's standard output; the log file holds the program's
// lines. Closing a window is sent the way a window manager sends it (there is none on the display).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "src/ai_services/records.hpp"
#include "src/store/db.hpp"
#include "src/store/tool_calls.hpp"
#include "testing/desktop.hpp"
#include "testing/http_server.hpp"
#include "testing/lines.hpp"
#include "testing/networksetup.hpp"
#include "testing/temp_home.hpp"

// Last: Xlib defines short macros (None, Status, True).
#include <X11/Xlib.h>
// Not used here, and a unity build puts the next test files' headers after this one (enumerators there
// are named Status and Success).
#undef Status
#undef Success

namespace tolm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSlow = 120s;  // a loaded CI machine starts WebKit slowly

// What a window manager sends when the user clicks a window's close button: WM_PROTOCOLS carrying
// WM_DELETE_WINDOW, addressed to the window.
bool request_close(const std::string& display, const std::string& window) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(window);
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(x, event.xclient.window, False, NoEventMask, &event) != 0;
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

// Built beside this test.
fs::path test_app() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "tolm-test-app";
}

class App : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(desktop.ready()) << desktop.error(); }
    // A stand-in told to hang never ends by itself: end every process that runs on this test's state. The
    // guard may start one more run of a stand-in as it goes, so the sweep repeats until a pass finds none.
    void TearDown() override {
        const std::string mark = "TOLM_PLATFORM_STATE_DIR=" + standin.state_dir().string();
        for (int pass = 0; pass < 50 && kill_marked(mark) > 0; ++pass)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Sends SIGKILL to every other process whose environment holds `mark`; returns how many it found.
    static int kill_marked(const std::string& mark) {
        int found = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            auto environ = base::read_file(entry.path() / "environ");
            if (!environ)
                continue;
            std::size_t start = 0;
            while (start < environ->size()) {
                const auto end = environ->find('\0', start);
                if (environ->compare(start, end - start, mark) == 0 && std::stoi(name) != ::getpid()) {
                    ::kill(std::stoi(name), SIGKILL);
                    ++found;
                    break;
                }
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
        }
        return found;
    }

    // Starts tolm-test-app with these extra environment variables.
    base::Child start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
        base::ProcessOptions options;
        options.stdout_mode = base::Output::pipe;
        options.stderr_mode = base::Output::file;
        options.stderr_path = (home.path() / "stderr.txt").string();
        options.set_env = env;
        options.set_env.emplace_back("TOLM_TEST_PROXY_PORT", "7890");
        auto child = base::Child::spawn(test_app().string(), {}, options);
        EXPECT_TRUE(child) << (child ? "" : child.error().message());
        return child ? std::move(*child) : base::Child();
    }

    // How a run of the program ended, with what it wrote to its standard error when it failed: a sanitizer
    // that found something ends the program with a status of its own and says why only there.
    std::string how_it_ended(const base::ExitStatus& ended) {
        if (ended.success())
            return ended.text();
        const auto err = base::read_file(home.path() / "stderr.txt");
        return ended.text() + "; the program's stderr:\n" + (err ? *err : std::string("(none)"));
    }

    // Reads the page's reports until `last` arrives; every report by name.
    std::map<std::string, nlohmann::json> reports_until(testing::LineReader& out, const std::string& last) {
        std::map<std::string, nlohmann::json> seen;
        const auto deadline = std::chrono::steady_clock::now() + kSlow;
        while (std::chrono::steady_clock::now() < deadline && !seen.count(last)) {
            auto line = out.next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line)
                break;
            if (line->rfind("REPORT ", 0) != 0)
                continue;
            auto report = nlohmann::json::parse(line->substr(7), nullptr, false);
            if (report.is_object() && report.contains("name"))
                seen[report["name"].get<std::string>()] = report["value"];
        }
        if (!seen.count(last)) {
            // Shown for the failure that follows: what the program said before it went quiet.
            const auto err = base::read_file(home.path() / "stderr.txt");
            std::printf("no \"%s\" report; the program's stderr:\n%s\nits log:\n%s\n%s\n", last.c_str(),
                        err ? err->c_str() : "(none)", log_text().c_str(), desktop.log().c_str());
        }
        return seen;
    }

    // The program's log so far (every file of the logs folder, oldest name first).
    std::string log_text() const {
        std::string text;
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home.path() / ".tolm" / "logs", ec))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            if (auto bytes = base::read_file(f))
                text += *bytes;
        return text;
    }

    // Waits until the log holds `needle`.
    bool log_shows(const std::string& needle, std::chrono::seconds timeout = kSlow) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log_text().find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // Each needle appears in the log after the one before it.
    void expect_in_order(const std::vector<std::string>& needles) const {
        const std::string text = log_text();
        std::size_t at = 0;
        for (const auto& n : needles) {
            const auto found = text.find(n, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << n << "\n" << text;
            at = found + n.size();
        }
    }

    std::string main_window() {
        const auto ids = desktop.wait_for_window("^Tolm$", kSlow);
        if (ids.empty()) {
            // Shown for the failure that follows: why no window came.
            const auto err = base::read_file(home.path() / "stderr.txt");
            std::printf("no window mapped; the program's stderr:\n%s\nits log:\n%s\n%s\n",
                        err ? err->c_str() : "(none)", log_text().c_str(), desktop.log().c_str());
            return {};
        }
        return ids.front();
    }

    void press_ctrl_q(const std::string& window) {
        ASSERT_TRUE(desktop.xdotool({"windowfocus", "--sync", window}));
        ASSERT_TRUE(desktop.xdotool({"key", "--window", window, "ctrl+q"}));
    }

    nlohmann::json wifi_http() { return standin.setting("Wi-Fi", "http"); }

    testing::Desktop desktop;
    testing::TempHome home;
    testing::NetworksetupStandin standin;
};

TEST_F(App, StartsShowsThePageAnswersItAndHandsOverToASecondLaunch) {
    // A page of another origin that the test page tries to frame and to navigate to.
    testing::ScriptedHttpServer foreign;
    const std::string attack =
        "<script>window.webkit.messageHandlers.tolm.postMessage('{\"cmd\":\"os_platform\"}')</script>";
    foreign.on("GET", "/framed", testing::ScriptedResponse::text(200, attack, "text/html"));
    foreign.on("GET", "/navigated", testing::ScriptedResponse::text(200, attack, "text/html"));
    // A tool call stored before its password field was masked: start-up masks it.
    const fs::path data_dir = home.path() / ".tolm";
    {
        ASSERT_TRUE(base::ensure_private_dir(data_dir));
        auto db = store::Store::open_file(data_dir);
        ASSERT_TRUE(db);
        auto conn = db->conn();
        ASSERT_TRUE(store::tool_calls::begin(
            *conn, {"call_old", "NodeCreate", {{"server", "h.example"}, {"password", "p4ss"}}, "s", "r"}));
    }
    const auto started = std::chrono::steady_clock::now();
    auto app = start({{"TOLM_TEST_FOREIGN_URL", foreign.url("/")}});
    testing::LineReader out(app.take_stdout());
    const std::string window = main_window();
    ASSERT_FALSE(window.empty()) << "no window mapped";
    // Shown, not asserted (xdotool polls every 200 ms): start to a mapped window, core selection included.
    std::printf("start to mapped window: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    EXPECT_EQ(desktop.window_size(window), std::make_pair(1200, 800));
    const auto hints = desktop.size_hints(window);
    ASSERT_TRUE(hints);
    EXPECT_NE(hints->find("minimum size: 900 by 600"), std::string::npos) << *hints;

    auto seen = reports_until(out, "ready");
    ASSERT_TRUE(seen.count("ready")) << "the page never got ready";
    EXPECT_EQ(seen["os_platform"], (nlohmann::json{{"ok", true}, {"value", "linux"}}));
    EXPECT_EQ(seen["dialog_message"]["error"], "Command plugin:dialog|message not allowed by ACL");
    EXPECT_EQ(seen["window_close"]["error"], "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(seen["app_version"]["value"], "1.1.5");
    EXPECT_EQ(seen["open_url_refused"]["ok"], false);
    EXPECT_EQ(seen["not_built"]["error"]["code"], "INTERNAL");
    EXPECT_EQ(seen["not_built"]["error"]["details"], (nlohmann::json{{"reason", "not_built"}}));
    // Through the command table to the program's database and back.
    EXPECT_EQ(seen["proxy_port"],
              (nlohmann::json{{"ok", true}, {"value", {{"default_port", 7890}, {"port", 7890}}}}));
    EXPECT_EQ(seen["bad_args"]["error"],
              "invalid args `action` for command `quit_decision`: command quit_decision missing required key "
              "action");
    EXPECT_EQ(seen["event"]["payload"], (nlohmann::json{{"n", 1}, {"text", "\"); alert(1); (\"</script>"}}));
    // The policy keeps inline scripts out.
    EXPECT_EQ(seen["inline_script_ran"], (nlohmann::json{{"ok", true}, {"value", false}}));
    EXPECT_FALSE(seen.count("page_error")) << seen["page_error"];
    // The foreign page was neither framed nor navigated to: the page stayed, and nothing was fetched.
    EXPECT_EQ(seen["still_here"], "tolm://localhost/");
    EXPECT_EQ(foreign.request_count(), 0u);

    const fs::path shot = home.path() / "window.png";
    // The test page's background fills the window once WebKit has painted it.
    EXPECT_TRUE(desktop.wait_for_pixel(shot, 600, 400, "srgb(232,244,242)", kSlow))
        << desktop.pixel(shot, 600, 400).value_or("?");

    ASSERT_TRUE(log_shows("启动 TUN helper="));
    EXPECT_TRUE(log_shows("审计参数打码：清理历史行 1 条"));
    expect_in_order({"启动 data_dir=", "控制面：Prod（https://", "启动 日志=", "启动 数据库=",
                     "启动 种子节点=", "启动 AI provider=None 可用=false", "启动 TUN helper="});
    // The setup step made the self-update manager over the data directory and started it, the node-refresh
    // tick ran its first refresh at once (the core is idle), and the built-in AI service became the active
    // one.
    for (const char* name : {"update_startup", "node_refresh"})
        if (!seen.count(name))
            seen.merge(reports_until(out, name));
    EXPECT_EQ(seen["update_startup"], (nlohmann::json{{"data_dir", (home.path() / ".tolm").string()}}));
    EXPECT_EQ(seen["node_refresh"], (nlohmann::json{{"core_running", false}}));
    EXPECT_EQ(ai_services::AiServices(store::Store::open(home.path() / ".tolm")).active_id(), "deepseek");

    // Ctrl+Q with a page that answers "background": the window goes, the program stays.
    press_ctrl_q(window);
    EXPECT_TRUE(reports_until(out, "quit_requested").count("quit_requested"));
    EXPECT_TRUE(desktop.wait_for_no_window("^Tolm$", kSlow));
    EXPECT_TRUE(log_shows("菜单退出被拦截"));

    // A second launch ends at once and brings the first one's window back.
    auto second = start();
    auto ended = second.wait(kSlow);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << how_it_ended(*ended);
    const std::string shown = main_window();
    ASSERT_FALSE(shown.empty());
    EXPECT_FALSE(app.try_wait().value_or(std::nullopt)) << "the first instance ended";

    // Closing the window hides it; the program keeps running.
    ASSERT_TRUE(request_close(desktop.display(), shown));
    EXPECT_TRUE(desktop.wait_for_no_window("^Tolm$", kSlow));
    EXPECT_FALSE(app.try_wait().value_or(std::nullopt)) << "closing the window ended the program";
    app.terminate(10s);
}

TEST_F(App, CtrlQWithQuitShutsDownInOrderAndGivesTheNetworkBack) {
    const auto before = wifi_http();
    auto app = start({{"TOLM_TEST_QUIT_ANSWER", "quit"}, {"TOLM_TEST_START", "1"}});
    testing::LineReader out(app.take_stdout());
    const std::string window = main_window();
    ASSERT_FALSE(window.empty());
    auto seen = reports_until(out, "ready");
    ASSERT_EQ(seen["runtime_start"]["ok"], true) << seen["runtime_start"] << log_text();
    EXPECT_EQ(wifi_http()["enabled"], true);

    press_ctrl_q(window);
    auto ended = app.wait(kSlow);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << how_it_ended(*ended);
    expect_in_order({"菜单退出被拦截", "开始退出流程 route=Menu", "进入退出流程（Quit）", "TUN 已停止",
                     "系统代理已撤销", "退出清理完成"});
    EXPECT_EQ(wifi_http(), before);
}

TEST_F(App, ASilentPageGetsTheNativeQuestion) {
    auto app = start({{"TOLM_TEST_PAGE", "silent"}});
    const std::string window = main_window();
    ASSERT_FALSE(window.empty());
    press_ctrl_q(window);
    const auto dialogs = desktop.wait_for_window("^退出 Tolm$", kSlow);
    ASSERT_FALSE(dialogs.empty()) << "no native question";
    EXPECT_TRUE(log_shows("回落到原生退出确认"));
    ASSERT_TRUE(desktop.screenshot(home.path() / "question.png"));
    // Pressed as assistive technology presses it: keys sent to a dialog a busy desktop has not focused yet
    // would be lost.
    ASSERT_TRUE(testing::press_accessible_button("tolm-test-app", "退出", kSlow))
        << "no 退出 in the question";
    auto ended = app.wait(kSlow);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << how_it_ended(*ended);
    EXPECT_TRUE(log_shows("退出清理完成", 1s));
}

TEST_F(App, SigtermRestoresTheProxyAndAHangingToolMeetsTheWatchdog) {
    const auto before = wifi_http();
    {
        auto app = start({{"TOLM_TEST_START", "1"}});
        testing::LineReader out(app.take_stdout());
        ASSERT_EQ(reports_until(out, "ready")["runtime_start"]["ok"], true);
        ASSERT_EQ(wifi_http()["enabled"], true);
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_TRUE(app.signal(SIGTERM));
        auto ended = app.wait(kSlow);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(ended->success()) << how_it_ended(*ended);
        // Shown, not asserted: the watchdog bounds it at 2 s, a loaded machine may take longer to reap.
        std::printf("SIGTERM to exit: %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - signalled)
                                               .count()));
        EXPECT_EQ(wifi_http(), before);
        // A loaded machine can stretch the clean-up past the watchdog's 2 s after the proxy is back: then the
        // watchdog's line stands in the log instead of the clean-up's own.
        EXPECT_TRUE(log_shows("信号清理已完成：Restored", 1s) ||
                    log_shows("信号清理超时（2 秒），强制退出", 1s))
            << log_text();
    }
    {
        auto app = start({{"TOLM_TEST_START", "1"}});
        testing::LineReader out(app.take_stdout());
        ASSERT_EQ(reports_until(out, "ready")["runtime_start"]["ok"], true);
        standin.add_fault({{"action", "hang"}});
        ASSERT_TRUE(app.signal(SIGTERM));
        auto ended = app.wait(kSlow);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(ended->success()) << how_it_ended(*ended);
        EXPECT_TRUE(log_shows("信号清理超时（2 秒），强制退出", 1s));
    }
}

TEST_F(App, AServiceLeftOnTheEndpointStopsTheQuit) {
    auto app = start({{"TOLM_TEST_QUIT_ANSWER", "quit"}, {"TOLM_TEST_START", "1"}});
    testing::LineReader out(app.take_stdout());
    const std::string window = main_window();
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(reports_until(out, "ready")["runtime_start"]["ok"], true);
    // Giving the web proxy back "succeeds" without changing anything, so the check finds Wi-Fi still on it.
    for (const char* verb : {"-setwebproxy", "-setwebproxystate"})
        standin.add_fault({{"verb", verb}, {"action", "fail"}, {"exit_code", 0}, {"message", "pretend"}});
    press_ctrl_q(window);
    EXPECT_FALSE(desktop.wait_for_window("^网络尚未恢复$", kSlow).empty());
    EXPECT_TRUE(log_shows("退出已中止："));
    EXPECT_TRUE(log_shows("127.0.0.1:7890 仍被网络服务使用"));
    EXPECT_FALSE(app.try_wait().value_or(std::nullopt)) << "the program quit with the network still bent";
    app.terminate(10s);
}

}  // namespace
}  // namespace tolm
