// Start to a mapped window: the program `tolm` (the real start-up, showing the page packed into it) against a
// bare GTK window with a web view that shows the same page from the same table (this binary run with
// --bare). Both run on a private Xvfb display and session bus; the time runs from spawning the process to the
// X server reporting the top-level window "Tolm" mapped (MapNotify on the root window, no polling). `tolm`
// starts in a temporary home that a first start has filled (the proxy core and the rules installed, as on
// every start but the very first); its log brackets the proxy-core selection, which the goal leaves out,
// between the lines "启动 数据库=" and "启动 运行时", so that time is reported and subtracted as well.
// Then what key presses cost each window's main process: started and mapped as above, focused, it gets
// TOLM_BENCH_KEY_PRESSES key presses (default 12,000; 0 leaves this out) from the desktop's own keyboard
// (XTEST, arrow keys: no text changes, nothing is drawn anew), and its resident memory is read every
// 2,000; the figure is the least-squares slope in bytes per key press. The bare window shows whether what
// a window keeps per key is WebKit's own.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

int run_bare() {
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

struct Sample {
    double mapped_ms = 0;
    std::optional<double> core_selection_ms;
};

// "HH:MM:SS.mmm" of the last log line holding `needle` at or after `from`, as milliseconds of the day.
std::optional<double> log_time(const std::string& log, const std::string& needle, std::size_t& from) {
    const auto at = log.find(needle, from);
    if (at == std::string::npos)
        return std::nullopt;
    const auto line = log.rfind('\n', at);
    const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, 40);
    std::smatch m;
    static const std::regex time(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d))");
    if (!std::regex_search(head, m, time))
        return std::nullopt;
    from = at + needle.size();
    return ((std::stod(m[1]) * 60 + std::stod(m[2])) * 60 + std::stod(m[3])) * 1000 + std::stod(m[4]);
}

// The proxy-core selection of the latest start in the program's log.
std::optional<double> core_selection_ms(const fs::path& home) {
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / ".tolm" / "logs", ec))
        if (auto text = tolm::base::read_file(entry.path()))
            log += *text;
    const auto last = log.rfind("启动 数据库=");
    if (last == std::string::npos)
        return std::nullopt;
    std::size_t from = last > 40 ? last - 40 : 0;
    const auto begin = log_time(log, "启动 数据库=", from);
    const auto end = log_time(log, "启动 运行时", from);
    return begin && end ? std::optional<double>(*end - *begin) : std::nullopt;
}

// `program` started with its output dropped.
auto spawn_quiet(const fs::path& program, const std::vector<std::string>& args) {
    tolm::base::ProcessOptions options;
    options.stdout_mode = tolm::base::Output::null;
    options.stderr_mode = tolm::base::Output::null;
    return tolm::base::Child::spawn(program.string(), args, options);
}

std::optional<Sample> start_once(const tolm::testing::Desktop& desktop, const fs::path& program,
                                 const std::vector<std::string>& args, const fs::path& home) {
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
    Sample sample;
    sample.mapped_ms = std::chrono::duration<double, std::milli>(*mapped - started).count();
    if (!args.empty() && args.front() == "--bare")
        return sample;
    sample.core_selection_ms = core_selection_ms(home);
    return sample;
}

// Bytes the main process of `program` keeps per key press: the slope of its resident memory over blocks of
// key presses sent to its focused window; nothing when the window never showed.
std::optional<double> bytes_per_key_press(const tolm::testing::Desktop& desktop, const fs::path& program,
                                          const std::vector<std::string>& args, long presses) {
    MapWatch watch(desktop.display());
    if (!watch.ok())
        return std::nullopt;
    auto child = spawn_quiet(program, args);
    if (!child)
        return std::nullopt;
    const auto pid = child->pid();
    const auto windows =
        watch.wait(Clock::now() + 120s) ? desktop.wait_for_window("^Tolm$", 30s) : std::vector<std::string>{};
    std::optional<double> slope;
    if (pid && !windows.empty()) {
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
                    static_cast<double>(tolm::testing::proc_status_field("VmRSS", *pid)) * 1024);
            if (sent >= presses)
                break;
            for (long i = 0; i < kBlock / kPerCall; ++i)
                (void)desktop.xdotool(keys);
        }
        slope = fit.slope();
    }
    (void)child->terminate(20s);
    return slope;
}

std::vector<double> g_tolm, g_tolm_less_core, g_core, g_bare;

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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare")
        return run_bare();
    benchmark::Initialize(&argc, argv);
    tolm::testing::Desktop desktop;
    if (!desktop.ready()) {
        std::fprintf(stderr, "shell_start_bench: %s\n", desktop.error().c_str());
        return 1;
    }
    tolm::testing::TempHome home;
    tolm::testing::NetworksetupStandin standin;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path tolm = self.parent_path().parent_path() / "src" / "bin" / "tolm" / "tolm";

    // The first start installs the proxy core and the rules; later starts find them.
    if (!start_once(desktop, tolm, {}, home.path())) {
        std::fprintf(stderr, "shell_start_bench: %s never showed its window\n", tolm.c_str());
        return 1;
    }
    for (int round = 0; round < kRounds; ++round) {
        const auto program = start_once(desktop, tolm, {}, home.path());
        const auto bare = start_once(desktop, self, {"--bare"}, home.path());
        if (!program || !bare) {
            std::fprintf(stderr, "shell_start_bench: a window never showed\n");
            return 1;
        }
        g_tolm.push_back(program->mapped_ms);
        g_bare.push_back(bare->mapped_ms);
        if (program->core_selection_ms) {
            g_core.push_back(*program->core_selection_ms);
            g_tolm_less_core.push_back(program->mapped_ms - *program->core_selection_ms);
        }
    }
    benchmark::RegisterBenchmark("BM_StartToMappedWindow/tolm", report, &g_tolm)
        ->UseManualTime()
        ->Iterations(kRounds);
    if (!g_core.empty()) {
        benchmark::RegisterBenchmark("BM_StartToMappedWindow/tolm_without_core_selection", report,
                                     &g_tolm_less_core)
            ->UseManualTime()
            ->Iterations(kRounds);
        benchmark::RegisterBenchmark("BM_CoreSelection/tolm", report, &g_core)
            ->UseManualTime()
            ->Iterations(kRounds);
    }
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
