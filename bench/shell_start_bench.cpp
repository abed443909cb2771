// Start to a mapped window: the program `tolm` (the real start-up, showing the page packed into it) against a
// bare GTK window with a web view that shows the same page from the same table (this binary run with
// --bare), drawing the way the program draws (the program logs whether it draws with GPU acceleration; on a
// virtual display without a GPU driver it does not, and the bare window is then told the same). Both run on
// a private Xvfb display and session bus; the time runs from spawning the process to the X server reporting
// the top-level window "Tolm" mapped (MapNotify on the root window, no polling). `tolm` starts in a
// temporary home that a first start has filled (the proxy core and the rules installed, as on every start
// but the very first). The rounds alternate the two windows, and the figure is each round's ratio of the
// program's time to the bare window's. Goal: at most 1.1x.
// Then what key presses cost each window's main process: started and mapped as above, focused, it gets
// TOLM_BENCH_KEY_PRESSES key presses (default 12,000; 0 leaves this out) from the desktop's own keyboard
// (XTEST, arrow keys: no text changes, nothing is drawn anew), and its resident memory is read every
// 2,000; the figure is the least-squares slope in bytes per key press. The bare window shows whether what
// a window keeps per key is WebKit's own.
// And the memory each window holds once started: the proportional set size (PSS: each shared page split
// among the processes that map it) and the resident memory of its main process and of WebKit's processes
// under it (the web and the network process; not the proxy core `tolm` starts), 5 s after the window was
// mapped, over TOLM_BENCH_MEMORY_ROUNDS rounds (default 3), against the bare window that draws as the
// program does, and against one with WebKit's default drawing, whose GPU path on a software rasterizer holds
// far more and would flatter the program. Goal: PSS at most 1.1x the bare window that draws as the program
// does.
// TOLM_BENCH_PROGRAM names another build's `tolm` (a figure before a change); by default the build's own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "platform/shell/assets.hpp"
#include "testing/desktop.hpp"
#include "testing/least_squares.hpp"
#include "testing/networksetup.hpp"
#include "testing/proc_status.hpp"
#include "testing/temp_home.hpp"

// Last: Xlib defines short macros (None, Status, True).
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr const char* kTitle = "Tolm";

// ---- The bare window: GTK, one web view, the packed page over the same scheme, nothing else.

void serve(WebKitURISchemeRequest* request, gpointer assets) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/")
        path = "/index.html";
    const auto body = static_cast<const tolm::shell::AssetSource*>(assets)->get(path);
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* type = path.ends_with(".js")     ? "text/javascript"
                       : path.ends_with(".css")  ? "text/css"
                       : path.ends_with(".png")  ? "image/png"
                       : path.ends_with(".html") ? "text/html"
                                                 : "application/octet-stream";
    // The stream's own data is the text, which goes with the stream (its free function would get the
    // characters, not the string).
    const auto size = static_cast<gint64>(body->size());
    auto* copy = new std::string(std::move(*body));
    GInputStream* stream = g_memory_input_stream_new_from_data(copy->data(), size, nullptr);
    g_object_set_data_full(
        G_OBJECT(stream), "bench-body", copy, +[](gpointer p) { delete static_cast<std::string*>(p); });
    webkit_uri_scheme_request_finish(request, stream, size, type);
    g_object_unref(stream);
}

// `software`: draw without GPU acceleration, as the program does where it decides so.
int run_bare(bool software) {
    gtk_init(nullptr, nullptr);
    static const auto assets = tolm::shell::packed_assets();
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "tolm", serve,
                                           const_cast<tolm::shell::AssetSource*>(assets.get()), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    if (software)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tolm://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// ---- The measurement.

// Watches the root window of the display for a top-level window titled "Tolm" being mapped.
class MapWatch {
  public:
    explicit MapWatch(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr)
            return;
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~MapWatch() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    bool ok() const { return display_ != nullptr; }

    // The moment the window was mapped, or nothing when it did not happen before the deadline.
    std::optional<Clock::time_point> wait(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == MapNotify && titled(event.xmap.window))
                    return Clock::now();
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            ::poll(&fd, 1, static_cast<int>(std::max<long long>(1, left.count())));
        }
        return std::nullopt;
    }

  private:
    bool titled(Window window) {
        char* name = nullptr;
        const bool match =
            XFetchName(display_, window, &name) != 0 && name != nullptr && kTitle == std::string(name);
        if (name != nullptr)
            XFree(name);
        return match;
    }

    Display* display_;
};

std::string program_log(const fs::path& home) {
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / ".tolm" / "logs", ec))
        if (auto text = tolm::base::read_file(entry.path()))
            log += *text;
    return log;
}

// Whether the program's latest start drew without GPU acceleration, by its own log line.
bool program_draws_in_software(const fs::path& home) {
    const std::string log = program_log(home);
    const auto with = log.rfind("the window draws with GPU acceleration");
    const auto without = log.rfind("the window draws without GPU acceleration");
    return without != std::string::npos && (with == std::string::npos || without > with);
}

// `program` started with its output dropped.
auto spawn_quiet(const fs::path& program, const std::vector<std::string>& args) {
    tolm::base::ProcessOptions options;
    options.stdout_mode = tolm::base::Output::null;
    options.stderr_mode = tolm::base::Output::null;
    return tolm::base::Child::spawn(program.string(), args, options);
}

// Milliseconds from spawning `program` to its window mapped; nothing when it never showed.
std::optional<double> start_once(const tolm::testing::Desktop& desktop, const fs::path& program,
                                 const std::vector<std::string>& args) {
    MapWatch watch(desktop.display());
    if (!watch.ok())
        return std::nullopt;
    const auto started = Clock::now();
    auto child = spawn_quiet(program, args);
    if (!child)
        return std::nullopt;
    const auto mapped = watch.wait(started + 120s);
    // A started program keeps its window until told to end; the signal clean-up ends it with status 0.
    (void)child->terminate(20s);
    if (!mapped)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(*mapped - started).count();
}

// Starts `program`, waits for its window to be mapped and gives the main process's pid to `measure`, whose
// figure this returns; then ends the program. Nothing when the window never showed or `measure` had none.
std::optional<double> with_mapped_window(const tolm::testing::Desktop& desktop, const fs::path& program,
                                         const std::vector<std::string>& args,
                                         const std::function<std::optional<double>(pid_t)>& measure) {
    MapWatch watch(desktop.display());
    if (!watch.ok())
        return std::nullopt;
    auto child = spawn_quiet(program, args);
    if (!child)
        return std::nullopt;
    const auto pid = child->pid();
    std::optional<double> figure;
    if (pid && watch.wait(Clock::now() + 120s))
        figure = measure(*pid);
    (void)child->terminate(20s);
    return figure;
}

// Bytes the main process of `program` keeps per key press: the slope of its resident memory over blocks of
// key presses sent to its focused window; nothing when the window never showed.
std::optional<double> bytes_per_key_press(const tolm::testing::Desktop& desktop, const fs::path& program,
                                          const std::vector<std::string>& args, long presses) {
    return with_mapped_window(desktop, program, args, [&](pid_t pid) -> std::optional<double> {
        const auto windows = desktop.wait_for_window("^Tolm$", 30s);
        if (windows.empty())
            return std::nullopt;
        std::this_thread::sleep_for(5s);  // the page loaded and drawn
        (void)desktop.xdotool({"windowfocus", "--sync", windows.front()});
        constexpr long kBlock = 2000;
        constexpr int kPerCall = 20;
        std::vector<std::string> keys{"key"};
        for (int i = 0; i < kPerCall; ++i)
            keys.push_back(i % 2 == 0 ? "Left" : "Right");
        tolm::testing::LeastSquares fit;
        for (long sent = 0;; sent += kBlock) {
            fit.add(static_cast<double>(sent),
                    static_cast<double>(tolm::testing::proc_status_field("VmRSS", pid)) * 1024);
            if (sent >= presses)
                break;
            for (long i = 0; i < kBlock / kPerCall; ++i)
                (void)desktop.xdotool(keys);
        }
        return fit.slope();
    });
}

// The parent of process `pid` and its command name, from /proc/<pid>/stat; nothing once it has gone.
std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid) {
    const auto stat = tolm::base::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat)
        return std::nullopt;
    const auto open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat->size())
        return std::nullopt;
    // "<pid> (<comm>) <state> <ppid> ..."
    const pid_t parent = static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
    return std::pair{parent, stat->substr(open + 1, close - open - 1)};
}

// A field of /proc/<pid>/smaps_rollup in KiB ("Pss:", "Rss:"); 0 once the process has gone.
long rollup_kib(pid_t pid, std::string_view field) {
    const auto text = tolm::base::read_file(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
    if (!text)
        return 0;
    const auto at = text->find("\n" + std::string(field));
    return at == std::string::npos ? 0 : std::atol(text->c_str() + at + 1 + field.size());
}

struct WindowMemory {
    double pss_mib = 0;
    double rss_mib = 0;
};

// The memory of a window: its main process and the WebKit processes under it.
WindowMemory window_memory(pid_t main) {
    std::vector<pid_t> pids{main};
    std::error_code ec;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
            const auto info = parent_and_name(pid);
            if (info && info->first == pids[i] && info->second.starts_with("WebKit"))
                pids.push_back(pid);
        }
    }
    WindowMemory memory;
    for (const pid_t pid : pids) {
        memory.pss_mib += static_cast<double>(rollup_kib(pid, "Pss:")) / 1024.0;
        memory.rss_mib += static_cast<double>(rollup_kib(pid, "Rss:")) / 1024.0;
    }
    return memory;
}

// A window's memory once started: mapped, its page loaded and drawn; nothing when it never showed.
std::optional<WindowMemory> memory_after_start(const tolm::testing::Desktop& desktop, const fs::path& program,
                                               const std::vector<std::string>& args) {
    std::optional<WindowMemory> memory;
    (void)with_mapped_window(desktop, program, args, [&](pid_t pid) -> std::optional<double> {
        std::this_thread::sleep_for(5s);  // the page loaded and drawn
        memory = window_memory(pid);
        return memory->pss_mib;
    });
    return memory;
}

std::vector<double> g_tolm, g_bare;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void report(benchmark::State& state, const std::vector<double>* samples) {
    std::size_t i = 0;
    for (auto _ : state)
        state.SetIterationTime((*samples)[i++ % samples->size()] / 1e3);
    state.counters["median_ms"] = median(*samples);
    state.counters["min_ms"] = *std::min_element(samples->begin(), samples->end());
    state.counters["max_ms"] = *std::max_element(samples->begin(), samples->end());
}

// "median [min-max]" with `decimals` places.
std::string spread(const std::vector<double>& v, int decimals) {
    if (v.empty())
        return "-";
    return fmt::format("{0:.{3}f} [{1:.{3}f}-{2:.{3}f}]", median(v), *std::min_element(v.begin(), v.end()),
                       *std::max_element(v.begin(), v.end()), decimals);
}

// The line of a figure against its goal: "met" or "NOT met" by the median ratio.
std::string against_goal(const std::vector<double>& ratios, double goal) {
    return fmt::format("{}x, goal <= {:.1f}x: {}", spread(ratios, 2), goal,
                       !ratios.empty() && median(ratios) <= goal ? "met" : "NOT met");
}

constexpr double kGoal = 1.1;

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare")
        return run_bare(argc > 2 && std::string(argv[2]) == "--software");
    benchmark::Initialize(&argc, argv);
    tolm::testing::Desktop desktop;
    if (!desktop.ready()) {
        std::fprintf(stderr, "shell_start_bench: %s\n", desktop.error().c_str());
        return 1;
    }
    tolm::testing::TempHome home;
    tolm::testing::NetworksetupStandin standin;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const char* other = std::getenv("TOLM_BENCH_PROGRAM");
    const fs::path tolm = other != nullptr && *other != '\0'
                              ? fs::path(other)
                              : self.parent_path().parent_path() / "src" / "bin" / "tolm" / "tolm";

    // The first start installs the proxy core and the rules; later starts find them. Its log tells how the
    // program draws, which the bare window then copies.
    if (!start_once(desktop, tolm, {})) {
        std::fprintf(stderr, "shell_start_bench: %s never showed its window\n", tolm.c_str());
        return 1;
    }
    std::vector<std::string> like_program{"--bare"};
    if (program_draws_in_software(home.path()))
        like_program.push_back("--software");
    std::vector<double> start_ratio;
    for (int round = 0; round < kRounds; ++round) {
        const auto program = start_once(desktop, tolm, {});
        const auto bare = start_once(desktop, self, like_program);
        if (!program || !bare) {
            std::fprintf(stderr, "shell_start_bench: a window never showed\n");
            return 1;
        }
        g_tolm.push_back(*program);
        g_bare.push_back(*bare);
        start_ratio.push_back(*program / *bare);
    }
    benchmark::RegisterBenchmark("BM_StartToMappedWindow/tolm", report, &g_tolm)
        ->UseManualTime()
        ->Iterations(kRounds);
    benchmark::RegisterBenchmark("BM_StartToMappedWindow/bare_gtk_webview", report, &g_bare)
        ->UseManualTime()
        ->Iterations(kRounds);
    const char* presses_env = std::getenv("TOLM_BENCH_KEY_PRESSES");
    const long presses = presses_env != nullptr ? std::atol(presses_env) : 12000;
    if (presses > 0) {
        for (const auto& [name, program, args] :
             {std::tuple{"tolm", tolm, std::vector<std::string>{}},
              std::tuple{"bare_gtk_webview", self, std::vector<std::string>{"--bare"}}}) {
            const auto bytes = bytes_per_key_press(desktop, program, args, presses);
            if (!bytes) {
                std::fprintf(stderr, "shell_start_bench: a window never showed for the key presses\n");
                return 1;
            }
            benchmark::RegisterBenchmark((std::string("BM_MemoryPerKeyPress/") + name).c_str(),
                                         [b = *bytes, presses](benchmark::State& state) {
                                             for (auto _ : state) {
                                             }
                                             state.counters["bytes_per_key"] = b;
                                             state.counters["key_presses"] = static_cast<double>(presses);
                                         })
                ->Iterations(1);
        }
    }
    // The memory after start, round by round: the program, the bare window that draws as it does, and the
    // bare window as WebKit draws by default.
    const char* memory_env = std::getenv("TOLM_BENCH_MEMORY_ROUNDS");
    const long memory_rounds = memory_env != nullptr ? std::atol(memory_env) : 3;
    std::vector<double> pss[3], rss[3], pss_like, rss_like, pss_default;
    for (long round = 0; round < memory_rounds; ++round) {
        const auto program = memory_after_start(desktop, tolm, {});
        const auto bare_like = memory_after_start(desktop, self, like_program);
        const auto bare_default = memory_after_start(desktop, self, {"--bare"});
        if (!program || !bare_like || !bare_default) {
            std::fprintf(stderr, "shell_start_bench: a window never showed for the memory after start\n");
            return 1;
        }
        for (int i = 0; const auto* m : {&*program, &*bare_like, &*bare_default}) {
            pss[i].push_back(m->pss_mib);
            rss[i++].push_back(m->rss_mib);
        }
        pss_like.push_back(program->pss_mib / bare_like->pss_mib);
        rss_like.push_back(program->rss_mib / bare_like->rss_mib);
        pss_default.push_back(program->pss_mib / bare_default->pss_mib);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string drawing = like_program.size() > 1 ? "no GPU acceleration" : "WebKit's default";
    fmt::print(
        "\nstart to the window mapped (ms, median [min-max] of {} rounds), the bare window drawing as "
        "tolm does ({})\n"
        "  {:<10} {}\n  {:<10} {}\n  tolm/bare  {}\n",
        kRounds, drawing, "tolm", spread(g_tolm, 1), "bare", spread(g_bare, 1),
        against_goal(start_ratio, kGoal));
    if (memory_rounds > 0) {
        fmt::print(
            "\nmemory after start: the main process and WebKit's processes under it, 5 s after the window "
            "was mapped (MiB, median [min-max] of {} rounds)\n"
            "  {:<56} PSS {}   RSS {}\n"
            "  {:<56} PSS {}   RSS {}\n"
            "  {:<56} PSS {}   RSS {}\n"
            "  PSS tolm/bare drawing as tolm does  {}\n"
            "  RSS tolm/bare drawing as tolm does  {}x\n"
            "  PSS tolm/bare, WebKit's default     {}x\n",
            memory_rounds, "tolm", spread(pss[0], 1), spread(rss[0], 1),
            "bare window drawing as tolm does (" + drawing + ")", spread(pss[1], 1), spread(rss[1], 1),
            "bare window, WebKit's default drawing", spread(pss[2], 1), spread(rss[2], 1),
            against_goal(pss_like, kGoal), spread(rss_like, 2), spread(pss_default, 2));
    }
    return 0;
}
