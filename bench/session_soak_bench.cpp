// Memory over a long working session: the real program `tolm` with its front end, driven through its window
// by WebKitWebDriver as a user works (the real-window scene: a private Xvfb display and network, the stand-in
// core, a real ss-server as the node, a loopback page and a loopback OpenAI-compatible model), round after
// round:
//   Connect, a page fetched through the node, the traffic scope switched to Smart and back to Global (the
//   core's configuration rebuilt twice), a speed test of the node, one assistant turn (the model calls a
//   tool, then answers), Disconnect.
// Every ten rounds the conversation starts anew, so that the page's growth is not the conversation's length;
// TOLM_SOAK_CONVERSATION_ROUNDS=0 keeps one conversation for the whole run instead, so that its growth is.
// After each round the resident memory of the program's processes is read from /proc (RSS and its anonymous
// part): the main process, with its threads, how many threads its blocking pool has started so far (the pool
// numbers its threads) and roughly how many malloc arenas it has (anonymous 64 MiB-aligned heaps); the web
// process, with the number of elements its page holds; the network process. At the end the main process's
// threads are listed by name where their number changed. The figure is each process's growth per hour after
// the warm-up: the least-squares slope of its RSS over the rounds that follow it; beside it, the same slope
// per assistant turn (in KB: the hourly slope over the turns an hour that the rounds after the warm-up made),
// and the size of the last request the model got (the whole conversation, resent each turn). Goals: under
// 3 MB an hour for the main process and under 10 MB an hour for the web process, each printed with its
// spread (the slopes over the three stretches after the warm-up) and its ratio to the goal.
// The driver looks no element up during the rounds: WebKit's automation keeps every element it hands the
// driver alive until the page is loaded anew, so the rounds find, read and click elements through the page's
// own scripts (ScriptedPage), and the page is loaded anew once after the set-up, which looked some up.
// Beside memory: each round's CPU time of the three processes (from /proc), the deaths of the web process
// (a web process of the program gone between two rounds; the program loads its page again, or shows its
// notice, which the user answers with Return, and the round's failed steps are counted as usual) per 1,000
// rounds, and the page's first paint (the document's first contentful paint) at the start and after each
// death, with TOLM_SOAK_PAINTS more taken by reloading the page before the first round.
//
// Settings, from the environment:
// - TOLM_SOAK_MINUTES (default 25): the length; TOLM_SOAK_WARMUP_MINUTES (default 5): the warm-up;
// - TOLM_SOAK_PAUSE_SECONDS (default 10): the user's pause after each round (a round itself takes a second
//   or two, so that a round comes about every 12 s);
// - TOLM_SOAK_CONVERSATION_ROUNDS (default 10): the rounds of one conversation before "new conversation";
//   0: one conversation for the whole run (four messages a turn; at a pause of 1 s some 500 turns in 25
//   minutes, over a thousand with TOLM_SOAK_SKIP=connection; the assistant compacts the conversation once
//   its requests pass some 340 KB, the window it assumes for the loopback model);
// - TOLM_SOAK_LOG: a file that gets each round's line as it ends (the run's own output shows at its end);
// - TOLM_SOAK_PROGRAM_ENV: variables for the program (an allocator tunable, say), NAME=VALUE pairs
//   separated by ";";
// - TOLM_SOAK_SKIP: parts of the round left out, to tell whose growth is whose: "assistant" (the turn and
//   the new conversations), "connection" (Connect to Disconnect, the speed test among them);
// - TOLM_SOAK_PROGRAM: another build's `tolm` (one that lets the driver in), for a figure before a change;
// - TOLM_SOAK_WRAPPER: a program the driver starts instead of `tolm`, which runs it under a tool (heaptrack,
//   valgrind) with the arguments it was given;
// - TOLM_SOAK_ACCELERATION: "always" or "never": how the window draws (the program's
//   TOLM_HARDWARE_ACCELERATION); unset, the program decides;
// - TOLM_SOAK_PAINTS (default 0): page reloads before the first round, each one's first paint measured;
// - TOLM_SOAK_TEST_ALL: set, each round ends with "全部测速" (all nodes tested on a core of their own) after
//   Disconnect, its progress line drawn while it runs.
// - TOLM_SOAK_TYPING (default 0): messages typed into the chat box each round with the desktop's own key
//   events (as a keyboard types them, through the window's input method), each cleared again with Ctrl+A
//   and BackSpace without being sent; with TOLM_SOAK_SKIP=assistant,connection, what typing alone costs.
// Needs root (namespaces), Xvfb and WebKitWebDriver, as the window tests do, and a build that lets the
// driver in: -DTOLM_BUILD_TESTS=ON -DTOLM_BUILD_BENCH=ON with CMAKE_BUILD_TYPE RelWithDebInfo (a Release
// build refuses automation). One conversation for the whole run, at a fast pace:
//   scripts/frontend-build
//   cmake -S . -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLM_BUILD_TESTS=ON \
//     -DTOLM_BUILD_BENCH=ON && cmake --build build/soak --target session_soak_bench tolm
//   TOLM_SOAK_CONVERSATION_ROUNDS=0 TOLM_SOAK_PAUSE_SECONDS=1 TOLM_SOAK_MINUTES=25 \
//     TOLM_SOAK_WARMUP_MINUTES=5 build/soak/bench/session_soak_bench
#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "base/utf8.hpp"
#include "bench/window_bench_main.hpp"
#include "src/bin/tolm/real_window_test_support.hpp"
#include "testing/least_squares.hpp"

namespace tolm {
namespace {

struct ProcessMemory {
    double rss_mb = 0;
    double anon_mb = 0;
    int threads = 0;
};

// User and system CPU time of a process so far, in seconds.
std::optional<double> cpu_seconds_of(pid_t pid) {
    auto stat = base::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return std::nullopt;
    // The fields after the command's closing parenthesis: utime and stime are the 12th and 13th of them.
    const auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12)
            utime = std::atof(field.c_str());
        else if (i == 13)
            stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> values) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::optional<ProcessMemory> memory_of(pid_t pid) {
    auto status = base::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return std::nullopt;
    ProcessMemory m;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        double value = 0;
        fields >> name >> value;
        if (name == "VmRSS:")
            m.rss_mb = value / 1024;
        else if (name == "RssAnon:")
            m.anon_mb = value / 1024;
        else if (name == "Threads:")
            m.threads = static_cast<int>(value);
    }
    return m;
}

// The number of threads the blocking pool has started: its threads are named "<name>-blk-<n>".
int blocking_threads_started(pid_t pid) {
    int most = -1;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = base::read_file(task.path() / "comm").value_or("");
        const auto at = comm.find("-blk-");
        if (at == std::string::npos)
            continue;
        most = std::max(most, std::atoi(comm.c_str() + at + 5));
    }
    return most + 1;
}

// The process's threads by name, the digits at the end of a name dropped ("tolm-blk-12" counts as
// "tolm-blk-").
std::map<std::string, int> threads_by_name(pid_t pid) {
    std::map<std::string, int> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = base::read_file(task.path() / "comm").value_or("?");
        while (!comm.empty() &&
               (comm.back() == '\n' || std::isdigit(static_cast<unsigned char>(comm.back()))))
            comm.pop_back();
        ++out[comm];
    }
    return out;
}

// Anonymous mappings that begin on a 64 MiB boundary: how glibc places the heaps of its arenas other than
// the main one.
int arena_heaps(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
        const auto dash = line.find('-');
        unsigned long long start = std::strtoull(line.substr(0, dash).c_str(), nullptr, 16);
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        if (path.empty() && perms.starts_with("rw") && start % (64ULL << 20) == 0)
            ++n;
    }
    return n;
}

struct Sample {
    double hours = 0;
    int turns = 0;  // the assistant turns done so far
    std::optional<ProcessMemory> main, web, network;
};

// The least-squares slope (per hour) of the values `of` picks from the samples taken after `from` hours.
template <class Pick>
std::optional<double> slope(const std::vector<Sample>& samples, double from, Pick of) {
    testing::LeastSquares fit;
    for (const auto& s : samples)
        if (const auto y = of(s); s.hours >= from && y)
            fit.add(s.hours, *y);
    return fit.slope();
}

double minutes_from(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atof(v) > 0 ? std::atof(v) : fallback;
}

// The page driven by its own scripts: WebKit's automation keeps every element it hands the driver alive
// until the page is loaded anew, so a round that looks elements up (each wait polls) would grow the web
// process by what the driver holds rather than by the page's own. The rounds find, read and click elements
// in the page's scripts, which hand back only texts.
class ScriptedPage {
  public:
    explicit ScriptedPage(const testing::WebSession& s) : s_(s) {}

    // The rendered text of the first element matching the selector; nothing when none does.
    std::optional<std::string> text(const std::string& css) const {
        const auto read =
            s_.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : null",
                       json::array({css}));
        if (!read || !read->is_string())
            return std::nullopt;
        return read->get<std::string>();
    }
    // Polls until the first element matching the selector holds `want` (`exact`: reads exactly `want`,
    // spaces around it aside); its text, or nothing at the deadline.
    std::optional<std::string> wait(const std::string& css, const std::string& want = "",
                                    bool exact = false) const {
        return poll(css, [&](const std::string& seen) {
            return exact ? base::utf8::trim(seen) == want : seen.find(want) != std::string::npos;
        });
    }
    template <class Fits>
    std::optional<std::string> poll(const std::string& css, Fits fits) const {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(200ms))
            if (const auto seen = text(css); seen && fits(*seen))
                return seen;
        return std::nullopt;
    }
    bool wait_gone(const std::string& css) const {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(200ms))
            if (const auto gone =
                    s_.execute("return document.querySelector(arguments[0]) === null", json::array({css}));
                gone && *gone == true)
                return true;
        return false;
    }
    // Clicks the first element matching the selector once it reads `want` exactly (empty: any text).
    bool click(const std::string& css, const std::string& want = "") const {
        if (!wait(css, want, !want.empty()))
            return false;
        const auto clicked = s_.execute(
            "const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true",
            json::array({css}));
        return clicked && *clicked == true;
    }
    // Puts the message into the chat box as its input event tells the page, and sends it.
    bool say(const std::string& message) const {
        if (!wait("[data-testid=chat-input]"))
            return false;
        const auto typed = s_.execute(
            "const e = document.querySelector('[data-testid=chat-input]');"
            "Object.getOwnPropertyDescriptor(Object.getPrototypeOf(e), 'value').set.call(e, arguments[0]);"
            "e.dispatchEvent(new Event('input', {bubbles: true})); return e.value === arguments[0]",
            json::array({message}));
        return typed && *typed == true && click("[data-testid=chat-send]");
    }
    // The assistant's panel, opened from its tab when it is closed.
    bool open_panel() const {
        if (!wait("[data-testid=assistant-panel], [data-testid=assistant-tab] button"))
            return false;
        if (!text("[data-testid=assistant-panel]") && !click("[data-testid=assistant-tab] button"))
            return false;
        return wait("[data-testid=assistant-panel]").has_value();
    }
    // The node's speed test from its row; the latency the row shows once it settles.
    std::string speed_test(const std::string& row) const {
        if (!click(row + " .node-name") || !click(row + " .row-actions button", "测速"))
            return "the speed test could not be started";
        return poll(row + " .lat",
                    [](const std::string& seen) {
                        return seen.find("ms") != std::string::npos ||
                               seen.find("不可达") != std::string::npos ||
                               seen.find("未测") != std::string::npos;
                    })
            .value_or("the row never settled");
    }

  private:
    const testing::WebSession& s_;
};

class SessionSoak : public RealWindow {
  protected:
    SessionSoak() { network.timeout = std::chrono::seconds(static_cast<long long>(minutes() * 60) + 1200); }
    static double minutes() { return minutes_from("TOLM_SOAK_MINUTES", 25); }

    void report(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (const char* path = std::getenv("TOLM_SOAK_LOG"))
            std::ofstream(path, std::ios::app) << line << std::endl;
    }

    // The memory of the processes whose command line holds `needle`, added up (WebKit may run more than one
    // web process).
    std::optional<ProcessMemory> memory_of_all(const std::string& needle) const {
        std::optional<ProcessMemory> sum;
        for (pid_t pid : processes(mark(), needle))
            if (const auto m = memory_of(pid)) {
                if (!sum)
                    sum = ProcessMemory{};
                sum->rss_mb += m->rss_mb;
                sum->anon_mb += m->anon_mb;
                sum->threads += m->threads;
            }
        return sum;
    }
};

TEST_F(SessionSoak, MemoryOverAWorkingSession) {
#ifndef TOLM_PROGRAM_DRIVABLE
    GTEST_SKIP()
        << "tolm is built without WebDriver access: configure with -DTOLM_BUILD_TESTS=ON and a build "
           "type other than Release (RelWithDebInfo)";
#endif
    // The program's extra variables are set before the driver starts it.
    std::vector<std::unique_ptr<testing::ScopedEnv>> program_env;
    if (!enter([&] {
            std::string pairs =
                std::getenv("TOLM_SOAK_PROGRAM_ENV") ? std::getenv("TOLM_SOAK_PROGRAM_ENV") : "";
            std::istringstream split(pairs);
            for (std::string pair; std::getline(split, pair, ';');)
                if (const auto eq = pair.find('='); eq != std::string::npos && eq > 0)
                    program_env.push_back(std::make_unique<testing::ScopedEnv>(pair.substr(0, eq).c_str(),
                                                                               pair.substr(eq + 1).c_str()));
            if (const char* acceleration = std::getenv("TOLM_SOAK_ACCELERATION"))
                program_env.push_back(
                    std::make_unique<testing::ScopedEnv>("TOLM_HARDWARE_ACCELERATION", acceleration));
        }))
        return;
    std::atomic<int> turn{0};
    std::atomic<std::size_t> request_bytes{0};  // the last request's body
    testing::ScriptedHttpServer model;
    model.on("POST", "*", [&](const testing::RecordedRequest& request) {
        request_bytes = request.body.size();
        const json body = json::parse(request.body, nullptr, false);
        const bool after_tool = body.is_object() && body.contains("messages") &&
                                body["messages"].is_array() && !body["messages"].empty() &&
                                body["messages"].back().is_object() &&
                                body["messages"].back().value("role", "") == "tool";
        const std::string n = std::to_string(turn.load());
        const std::string answer =
            after_tool ? model_answer({"第 " + n + " 轮：", "分流正常。"})
                       : model_answer({"先看一下。"},
                                      {{"id", "call_" + n}, {"name", "RouteGet"}, {"input", json::object()}});
        return testing::ScriptedResponse::sse(answer, {}, 0ms);
    });
    seed_assistant(model.base_url());
    if (HasFatalFailure())
        return;
    const char* wrapper = std::getenv("TOLM_SOAK_WRAPPER");
    const fs::path program = std::getenv("TOLM_SOAK_PROGRAM") ? fs::path(std::getenv("TOLM_SOAK_PROGRAM"))
                                                              : fs::path(TOLM_PROGRAM);
    auto s = launch(wrapper != nullptr ? fs::path(wrapper) : program);
    ASSERT_TRUE(s);
    add_node(*s, "Loopback node", scene->node.host(), scene->node.port(), scene->node.method(),
             scene->node.password());
    const std::string row = row_of(*s, "Loopback node");
    ASSERT_TRUE(click(*s, row + " .node-name"));
    open_panel(*s);

    // The web process's deaths, seen by a watcher that looks for the program's web processes twice a
    // second: one it saw before is gone.
    const auto soak_start = Clock::now();
    std::atomic<int> deaths{0};
    std::atomic<bool> watching{true};
    std::mutex death_mu;
    std::vector<std::string> death_notes;
    std::thread watcher([&] {
        std::set<pid_t> known;
        while (watching) {
            std::set<pid_t> now;
            for (pid_t pid : processes(mark(), "WebKitWebProcess"))
                now.insert(pid);
            for (pid_t pid : known)
                if (now.count(pid) == 0 && !processes(mark(), program.string()).empty()) {
                    ++deaths;
                    std::lock_guard lock(death_mu);
                    death_notes.push_back(fmt::format(
                        "web process {} gone at {:.1f} min", pid,
                        std::chrono::duration<double, std::ratio<60>>(Clock::now() - soak_start).count()));
                }
            known = std::move(now);
            std::this_thread::sleep_for(500ms);
        }
    });
    struct StopWatcher {
        std::atomic<bool>& watching;
        std::thread& watcher;
        ~StopWatcher() {
            watching = false;
            watcher.join();
        }
    } stop_watcher{watching, watcher};

    // The document's first contentful paint, in ms after its navigation began.
    std::vector<double> paints;
    const auto first_paint = [&] {
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            auto at = s->execute(
                "const p = performance.getEntriesByType('paint').find((e) => e.name === "
                "'first-contentful-paint'); return p ? p.startTime : null");
            if (at && at->is_number()) {
                paints.push_back(at->get<double>());
                return;
            }
        }
        report("no first paint was reported");
    };
    first_paint();
    const auto reload_count = static_cast<int>(minutes_from("TOLM_SOAK_PAINTS", 0));
    for (int i = 0; i < reload_count; ++i) {
        if (!s->command("POST", "/refresh", json::object()) ||
            !s->wait_for("[data-testid=frame]", "", kSlowWindow)) {
            report("a reload for the first paint failed\n" + shown(*s));
            break;
        }
        first_paint();
    }
    // The set-up above looked elements up; a reload lets go of them, and the rounds look none up.
    const auto page = [&] { return ScriptedPage(*s); };
    if (!s->command("POST", "/refresh", json::object()) || !page().wait("[data-testid=frame]") ||
        !page().wait("[data-testid=console], [data-testid=no-nodes]") || !page().open_panel())
        report("the reload before the rounds failed\n" + shown(*s));

    // After a death: the page comes back by itself; where it does not, the window shows its notice, and
    // the user presses Return on it. WebKit ends the driver's session with the web process: a new one
    // attaches to the running program.
    int notices = 0;
    const auto come_back = [&](int round) {
        bool pressed = false;
        const auto since = Clock::now();
        for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
             std::this_thread::sleep_for(500ms)) {
            if (!processes(mark(), "WebKitWebProcess").empty())
                break;
            if (!pressed && Clock::now() - since > 10s) {
                const auto windows = scene->desktop.wait_for_window("^Tolm$", kSlowWindow);
                if (!windows.empty() && scene->desktop.xdotool({"windowfocus", "--sync", windows.front()}) &&
                    scene->desktop.xdotool({"key", "--window", windows.front(), "Return"})) {
                    pressed = true;
                    ++notices;
                }
            }
        }
        auto again = reattach(program);
        if (!again) {
            report("round " + std::to_string(round) + ": no new session\n");
            return;
        }
        s.emplace(std::move(*again));
        if (!page().wait("[data-testid=console], [data-testid=no-nodes]")) {
            report("round " + std::to_string(round) + ": the page did not come back\n" + shown(*s));
            return;
        }
        first_paint();
        if (!page().open_panel())
            report("round " + std::to_string(round) + ": the assistant's panel did not open\n" + shown(*s));
        report(fmt::format("round {}: the page came back after {:.1f} s{}", round,
                           std::chrono::duration<double>(Clock::now() - since).count(),
                           pressed ? " (from the notice)" : ""));
    };
    int seen_deaths = 0;

    const std::string url = "http://localhost:" + std::to_string(scene->page.port()) + "/hello";
    const std::string scope = ".switches [role=radiogroup][aria-label=流量范围] ";
    // Each step's outcome; a failed step is counted and the round goes on, unless the web process died:
    // then the round's other steps are left out.
    int failures = 0;
    bool died = false;
    const auto step = [&](bool ok, const char* what, int round) {
        if (!ok) {
            ++failures;
            report("round " + std::to_string(round) + ": " + what + " failed\n" + shown(*s));
            if (deaths > seen_deaths)
                died = true;
        }
        return ok;
    };
    // The user's pause between rounds: a round itself takes a second or two on loopback.
    const auto pause =
        std::chrono::milliseconds(static_cast<long long>(minutes_from("TOLM_SOAK_PAUSE_SECONDS", 10) * 1000));
    // The rounds of one conversation; 0: one for the whole run.
    const auto conversation_rounds = static_cast<int>(
        std::getenv("TOLM_SOAK_CONVERSATION_ROUNDS") ? std::atoi(std::getenv("TOLM_SOAK_CONVERSATION_ROUNDS"))
                                                     : 10);
    // Parts of the round left out, to tell whose growth is whose: "assistant", "connection".
    const std::string skip = std::getenv("TOLM_SOAK_SKIP") ? std::getenv("TOLM_SOAK_SKIP") : "";
    const bool assistant = skip.find("assistant") == std::string::npos;
    const bool connection = skip.find("connection") == std::string::npos;
    const bool test_all = std::getenv("TOLM_SOAK_TEST_ALL") != nullptr;
    const int typed_messages = static_cast<int>(minutes_from("TOLM_SOAK_TYPING", 0));
    const double total_hours = minutes() / 60;
    const double warmup_hours = minutes_from("TOLM_SOAK_WARMUP_MINUTES", 5) / 60;
    std::vector<Sample> samples;
    int turns_done = 0;
    std::map<std::string, int> first_threads, last_threads;  // the main process's, after the first round
    const auto start = Clock::now();
    const auto hours_since_start = [&] {
        return std::chrono::duration<double, std::ratio<3600>>(Clock::now() - start).count();
    };
    std::map<pid_t, double> cpu_before;
    std::vector<double> main_cpu, web_cpu, network_cpu;
    // The CPU time that these processes spent since the last call (a new process's since it started).
    const auto cpu_since_last = [&](const std::vector<pid_t>& pids) {
        double spent = 0;
        for (pid_t pid : pids)
            if (const auto now = cpu_seconds_of(pid)) {
                spent += *now - (cpu_before.count(pid) ? cpu_before[pid] : 0);
                cpu_before[pid] = *now;
            }
        return spent;
    };
    // Types `text` into the chat box as the desktop's keyboard does, waits until the box holds it, and
    // clears it the same way.
    const auto type_and_clear = [&](const std::string& text) {
        const std::string box = "document.querySelector('[data-testid=chat-input]')";
        const auto holds = [&](const std::string& want) {
            for (const auto deadline = Clock::now() + kSlowWindow; Clock::now() < deadline;
                 std::this_thread::sleep_for(20ms)) {
                const auto value = s->execute("return " + box + ".value");
                if (value && value->is_string() && value->get<std::string>() == want)
                    return true;
            }
            return false;
        };
        const auto windows = scene->desktop.wait_for_window("^Tolm$", kSlowWindow);
        return !windows.empty() && s->execute(box + ".focus()") &&
               scene->desktop.xdotool({"windowfocus", "--sync", windows.front()}) &&
               scene->desktop.xdotool({"type", "--delay", "2", text}) && holds(text) &&
               scene->desktop.xdotool({"key", "ctrl+a", "BackSpace"}) && holds("");
    };
    std::optional<pid_t> program_pid;
    for (pid_t pid : processes(mark(), program.string())) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program)
            program_pid = pid;
    }
    const auto cpu_of_program = [&] {
        return cpu_since_last(program_pid ? std::vector<pid_t>{*program_pid} : std::vector<pid_t>{});
    };
    cpu_of_program();
    cpu_since_last(processes(mark(), "WebKitWebProcess"));
    cpu_since_last(processes(mark(), "WebKitNetworkProcess"));
    for (int round = 1; hours_since_start() < total_hours; ++round) {
        const auto round_start = Clock::now();
        turn = round;
        died = false;
        // Each action, unless the web process died in this round.
        const auto alive = [&] { return !died; };
        if (assistant && conversation_rounds > 0 && round > 1 &&
            round % conversation_rounds == 1 % conversation_rounds)
            step(page().click("[data-testid=chat-new]"), "a new conversation", round);
        if (connection && alive() && step(page().click("[data-testid=primary]", "连接"), "Connect", round) &&
            step(page().wait("[data-testid=state-line]", "已连接").has_value(), "connected", round)) {
            json http = wifi("http");
            for (const auto deadline = Clock::now() + kSlowWindow;
                 http["server"] != "127.0.0.1" && Clock::now() < deadline; http = wifi("http"))
                std::this_thread::sleep_for(200ms);
            const auto port = http.value("port", 0);
            step(curl_through(static_cast<std::uint16_t>(port), url) == "hello through the node", "the fetch",
                 round);
            for (const auto& [button, label] :
                 {std::pair{":nth-child(1)", "智能"}, std::pair{":nth-child(2)", "全局"}}) {
                if (!alive())
                    break;
                step(page().click(scope + "button" + button, label) &&
                         page().wait(scope + "button[aria-checked=true]", label, true).has_value() &&
                         page().wait("[data-testid=state-line]", "已连接").has_value(),
                     "the scope switch", round);
            }
        }
        if (connection && alive()) {
            const std::string latency = page().speed_test(row);
            step(latency.find("ms") != std::string::npos, "the speed test", round);
        }
        for (int i = 0; i < typed_messages && alive(); ++i)
            step(type_and_clear("round " + std::to_string(round) + " check routes"), "typing", round);
        if (assistant && alive()) {
            step(page().say("第 " + std::to_string(round) + " 轮：看看分流") &&
                     page()
                         .wait("[data-testid=chat-body]", "第 " + std::to_string(round) + " 轮：分流正常。")
                         .has_value(),
                 "the assistant's turn", round);
            ++turns_done;
        }
        if (connection && alive())
            step(page().click("[data-testid=primary]", "断开连接") &&
                     page().wait("[data-testid=state-line]", "未连接").has_value(),
                 "Disconnect", round);
        if (test_all && alive())
            step(page().click("[data-testid=probe-all]") &&
                     page().wait("[data-testid=probe-entry], [data-testid=probe-summary]") &&
                     page().wait_gone("[data-testid=probe-entry]") && page().wait("[data-testid=probe-all]"),
                 "Test all", round);

        if (deaths > seen_deaths) {
            report(fmt::format("round {}: the web process died ({} so far)", round, deaths.load()));
            come_back(round);
            // A disconnect the round left out, so that the next one starts from "not connected".
            if (connection && page().text("[data-testid=primary]") == "断开连接")
                step(page().click("[data-testid=primary]", "断开连接") &&
                         page().wait("[data-testid=state-line]", "未连接").has_value(),
                     "Disconnect after the page came back", round);
            seen_deaths = deaths;
        }
        main_cpu.push_back(cpu_of_program());
        web_cpu.push_back(cpu_since_last(processes(mark(), "WebKitWebProcess")));
        network_cpu.push_back(cpu_since_last(processes(mark(), "WebKitNetworkProcess")));

        Sample sample;
        sample.hours = hours_since_start();
        sample.turns = turns_done;
        std::optional<pid_t> main_pid;
        for (pid_t pid : processes(mark(), program.string())) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program)
                main_pid = pid;
        }
        if (main_pid) {
            sample.main = memory_of(*main_pid);
            last_threads = threads_by_name(*main_pid);
            if (first_threads.empty())
                first_threads = last_threads;
        }
        sample.web = memory_of_all("WebKitWebProcess");
        sample.network = memory_of_all("WebKitNetworkProcess");
        samples.push_back(sample);
        const auto mb = [](const std::optional<ProcessMemory>& m) {
            return m ? fmt::format("{:.1f} (anon {:.1f})", m->rss_mb, m->anon_mb) : std::string("-");
        };
        // How many elements the page holds: the web process's growth that is the page's own.
        const auto elements = s->execute("return document.getElementsByTagName('*').length");
        report(fmt::format(
            "round {:4d} {:6.1f} min {:5.1f} s  main {} MB, {} threads, {} blocking started, "
            "~{} arenas  web {} MB, {} elements  network {} MB  failures {}  CPU s main {:.2f} web {:.2f} "
            "network {:.2f}  deaths {}  turns {}, request {:.1f} KB",
            round, sample.hours * 60, std::chrono::duration<double>(Clock::now() - round_start).count(),
            mb(sample.main), sample.main ? sample.main->threads : 0,
            main_pid ? blocking_threads_started(*main_pid) : 0, main_pid ? arena_heaps(*main_pid) : 0,
            mb(sample.web), elements ? elements->dump() : "?", mb(sample.network), failures, main_cpu.back(),
            web_cpu.back(), network_cpu.back(), deaths.load(), turns_done,
            static_cast<double>(request_bytes.load()) / 1024));
        std::this_thread::sleep_for(pause);
    }

    std::printf("\nsession soak: %zu rounds in %.1f min, warm-up %.1f min, %d failed steps\n", samples.size(),
                hours_since_start() * 60, warmup_hours * 60, failures);
    // The assistant turns an hour after the warm-up, for the figures per turn.
    std::optional<double> turns_per_hour;
    {
        const auto after = std::find_if(samples.begin(), samples.end(),
                                        [&](const Sample& x) { return x.hours >= warmup_hours; });
        if (after != samples.end() && samples.back().hours > after->hours &&
            samples.back().turns > after->turns)
            turns_per_hour = (samples.back().turns - after->turns) / (samples.back().hours - after->hours);
    }
    const std::string conversations =
        conversation_rounds > 0 ? fmt::format("a new conversation every {} rounds", conversation_rounds)
                                : std::string("one conversation for the whole run");
    std::printf("assistant turns: %d (%s), %.0f an hour after the warm-up, last request %.1f KB\n",
                turns_done, conversations.c_str(), turns_per_hour.value_or(NAN),
                static_cast<double>(request_bytes.load()) / 1024);
    std::printf("%-10s %14s %14s %12s %12s %12s %12s\n", "process", "RSS MB/h", "anon MB/h", "RSS KB/turn",
                "anon KB/turn", "RSS at end", "anon at end");
    const std::pair<const char*, std::optional<ProcessMemory> Sample::*> processes_of[] = {
        {"main", &Sample::main}, {"web", &Sample::web}, {"network", &Sample::network}};
    std::optional<double> main_growth, web_growth, main_anon_growth, web_anon_growth;
    for (const auto& process : processes_of) {
        const char* name = process.first;
        const auto member = process.second;
        const auto rss = slope(samples, warmup_hours, [&](const Sample& x) {
            return (x.*member) ? std::optional((x.*member)->rss_mb) : std::nullopt;
        });
        const auto anon = slope(samples, warmup_hours, [&](const Sample& x) {
            return (x.*member) ? std::optional((x.*member)->anon_mb) : std::nullopt;
        });
        const auto& last = samples.empty() ? std::nullopt : samples.back().*member;
        const auto per_turn = [&](const std::optional<double>& per_hour) {
            return per_hour && turns_per_hour ? *per_hour * 1024 / *turns_per_hour : NAN;
        };
        std::printf("%-10s %14.1f %14.1f %12.1f %12.1f %12.1f %12.1f\n", name, rss.value_or(NAN),
                    anon.value_or(NAN), per_turn(rss), per_turn(anon), last ? last->rss_mb : NAN,
                    last ? last->anon_mb : NAN);
        if (std::string(name) == "main") {
            main_growth = rss;
            main_anon_growth = anon;
        }
        if (std::string(name) == "web") {
            web_growth = rss;
            web_anon_growth = anon;
        }
    }
    std::printf("main process threads by name, after the first round and at the end, where they differ:\n");
    for (const auto& [name, at_end] : last_threads)
        if (const int first = first_threads.count(name) ? first_threads.at(name) : 0; first != at_end)
            std::printf("  %-16s %4d %4d\n", name.c_str(), first, at_end);
    for (const auto& [name, first] : first_threads)
        if (last_threads.count(name) == 0)
            std::printf("  %-16s %4d %4d\n", name.c_str(), first, 0);
    const char* acceleration = std::getenv("TOLM_SOAK_ACCELERATION");
    std::printf("drawing: %s\n", acceleration != nullptr ? acceleration : "as the program decides");
    std::printf("web process deaths: %d in %zu rounds (%.1f per 1,000 rounds), notices answered: %d\n",
                deaths.load(), samples.size(),
                samples.empty() ? NAN : 1000.0 * deaths.load() / static_cast<double>(samples.size()),
                notices);
    {
        std::lock_guard lock(death_mu);
        for (const auto& note : death_notes)
            std::printf("  %s\n", note.c_str());
    }
    std::printf("first paint: %zu documents, median %.0f ms, first %.0f ms\n", paints.size(), median(paints),
                paints.empty() ? NAN : paints.front());
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return v.empty() ? NAN : sum / static_cast<double>(v.size());
    };
    std::vector<double> all_cpu;
    for (std::size_t i = 0; i < main_cpu.size(); ++i)
        all_cpu.push_back(main_cpu[i] + web_cpu[i] + network_cpu[i]);
    std::printf("CPU per round (s): %-8s mean %.3f median %.3f\n", "main", mean(main_cpu), median(main_cpu));
    std::printf("CPU per round (s): %-8s mean %.3f median %.3f\n", "web", mean(web_cpu), median(web_cpu));
    std::printf("CPU per round (s): %-8s mean %.3f median %.3f\n", "network", mean(network_cpu),
                median(network_cpu));
    std::printf("CPU per round (s): %-8s mean %.3f median %.3f\n", "all", mean(all_cpu), median(all_cpu));
    // Each process's growth an hour against its goal, with its spread: the slopes over the three equal
    // stretches of time after the warm-up (least, greatest).
    const auto thirds = [&](std::optional<ProcessMemory> Sample::*member) {
        std::vector<double> slopes;
        const double end = samples.empty() ? warmup_hours : samples.back().hours;
        const double third = (end - warmup_hours) / 3;
        for (int i = 0; i < 3 && third > 0; ++i) {
            testing::LeastSquares fit;
            for (const auto& x : samples)
                if (x.hours >= warmup_hours + i * third && x.hours <= warmup_hours + (i + 1) * third &&
                    x.*member)
                    fit.add(x.hours, (x.*member)->rss_mb);
            if (const auto slope = fit.slope())
                slopes.push_back(*slope);
        }
        return slopes;
    };
    // By RSS; its anonymous part beside it, which the kernel cannot take back from the file cache when the
    // machine runs short (RSS then falls with the files' pages, and its slope says little).
    const auto against_goal = [&](const char* name, const std::optional<double>& growth,
                                  const std::optional<double>& anon,
                                  std::optional<ProcessMemory> Sample::*member, double goal) {
        const auto parts = thirds(member);
        const auto [least, most] = std::minmax_element(parts.begin(), parts.end());
        std::printf(
            "goal: %s process under %.0f MB an hour after the warm-up: %.1f MB/h [%.1f to %.1f over "
            "its thirds], %.2fx the goal: %s (anonymous memory %.1f MB/h, %.2fx)\n",
            name, goal, growth.value_or(NAN), parts.empty() ? NAN : *least, parts.empty() ? NAN : *most,
            growth ? *growth / goal : NAN, growth && *growth < goal ? "met" : "NOT met", anon.value_or(NAN),
            anon ? *anon / goal : NAN);
    };
    against_goal("main", main_growth, main_anon_growth, &Sample::main, 3);
    against_goal("web", web_growth, web_anon_growth, &Sample::web, 10);
}

}  // namespace
}  // namespace tolm

int main(int argc, char** argv) {
    return tolm::bench::run_window_bench(argc, argv);
}
