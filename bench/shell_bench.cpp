// The page's command channel against a direct call: "os_platform" asked 2,000 times by a page in the GTK
// shell's web view (timed in the page from invoke to the settled promise: message to the main thread, the
// program's command handler, the answer back through the main loop), and the same handler called directly.
// Runs on a private Xvfb display and session bus; the shell's event loop owns the main thread, so the
// benchmarks run on a second thread once the page has reported its samples. WebKit coarsens the page's clock
// (performance.now) to whole milliseconds, so the page's percentiles are multiples of 1 ms; the mean (the
// manual time) is exact over the 2,000 calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "platform/shell/assets.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "src/run/services.hpp"
#include "testing/desktop.hpp"

namespace {

using namespace std::chrono_literals;
namespace shell = tolm::shell;

constexpr int kSamples = 2000;

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title><script src="/bench.js"></script></head><body></body></html>
)";

constexpr const char* kScript = R"JS(
(async function () {
  const ipc = window.__TOLM_IPC__;
  for (let i = 0; i < 50; i++) await ipc.invoke('os_platform', {});  // warm-up
  const samples = [];
  for (let i = 0; i < 2000; i++) {
    const t0 = performance.now();
    await ipc.invoke('os_platform', {});
    samples.push(Math.round((performance.now() - t0) * 1000));  // microseconds
  }
  await ipc.invoke('bench_report', { samples });
})();
)JS";

std::vector<double> g_page_us;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_PageRoundTrip(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state)
        state.SetIterationTime(g_page_us[i++ % g_page_us.size()] / 1e6);
    state.counters["p50_us"] = percentile(g_page_us, 0.50);
    state.counters["p99_us"] = percentile(g_page_us, 0.99);
}

void BM_DirectHandler(benchmark::State& state) {
    const auto handler = tolm::run::built_command_handler({});
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(kSamples));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::promise<void> answered;
        shell::Responder responder("os_platform", [&](bool, nlohmann::json) { answered.set_value(); });
        handler({"os_platform", nlohmann::json::object(), responder});
        answered.get_future().wait();
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tolm::testing::Desktop desktop;
    if (!desktop.ready()) {
        std::fprintf(stderr, "shell_bench: %s\n", desktop.error().c_str());
        return 1;
    }
    shell::GtkShellOptions options;
    options.app_id = "io.github.tarnwick.tolm.bench";
    auto app = shell::make_gtk_shell(options);
    if (!app->claim_single_instance())
        return 1;
    auto direct = tolm::run::built_command_handler({});
    std::promise<std::vector<double>> samples;
    app->set_invoke_handler([&](shell::Invocation call) {
        if (call.command != "bench_report")
            return direct(std::move(call));
        samples.set_value(call.args["samples"].get<std::vector<double>>());
        call.responder.resolve(nullptr);
        return true;
    });

    shell::ShellContext context;
    context.config.version = "0.0.0";
    shell::WindowConfig window;
    window.label = shell::kMainWindow;
    window.title = "bench";
    context.config.windows.push_back(window);
    context.config.csp = "default-src 'self'; script-src 'self'";
    context.assets = std::make_shared<shell::MemoryAssets>(
        std::map<std::string, std::string>{{"/index.html", kPage}, {"/bench.js", kScript}});

    std::thread runner([&] {
        auto got = samples.get_future();
        if (got.wait_for(300s) == std::future_status::ready) {
            g_page_us = got.get();
            benchmark::RegisterBenchmark("BM_PageRoundTrip/os_platform", BM_PageRoundTrip)
                ->UseManualTime()
                ->Iterations(kSamples);
            benchmark::RegisterBenchmark("BM_DirectHandler/os_platform", BM_DirectHandler)
                ->Iterations(kSamples);
            benchmark::RunSpecifiedBenchmarks();
        } else {
            std::fprintf(stderr, "shell_bench: the page never reported\n");
        }
        app->exit(0);
    });
    const int code = app->run(std::move(context));
    runner.join();
    benchmark::Shutdown();
    return code;
}
