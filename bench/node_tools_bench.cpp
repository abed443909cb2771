// The assistant's NodeProbe over a kept probe instance (the stand-in core and a real ss-server on loopback)
// against curl through Debian's ss-local in front of the same ss-server, both fetching the same loopback
// page, each the median of 25 requests. The tool's whole call (its wait, the service and the envelope)
// should stay within 20 ms of curl's -w %{time_total}. Counters: tool_median_ms (the call from start to
// result), reported_median_ms (the latency the probe reports), curl_median_ms and difference_ms (tool minus
// curl). Run from the build directory with TOLM_BUILD_DIR set to it (the stand-ins are found there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/node_tools/configs.hpp"
#include "src/services/nodes/probe_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/shadowsocks.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kSamples = 25;

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_NodeProbeAgainstCurl(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    tolm::services::test::DelayTarget target{0ms};
    tolm::testing::SsServer node{"aes-256-gcm", "pw-bench"};
    tolm::testing::SsLocal local{node};
    tolm::services::test::World world{tolm::services::test::probe_world(target)};
    world.add_profile("p", "system_proxy", "proxy_all", true);
    world.add_node("p", "n0", node.host(), node.port(), node.method(), node.password());
    tolm::node_tools::NodeProbeTool tool(world.services);
    ostrel::tools::ToolContext base;
    base.session_id = "s_bench";
    int seq = 0;
    // One call as the loop makes it; the reported latency, or nothing when the node was not measured.
    auto probe = [&]() -> std::optional<double> {
        const std::string id = "toolu_bench_" + std::to_string(seq++);
        (void)tool.execute(json{{"node_id", "n0"}}, base.for_call(id));
        const auto outcome = tolm::app_tools::envelope::take_outcome_for_call(id);
        if (!outcome || !outcome->ok || !outcome->data || (*outcome->data)["status"] != "ok")
            return std::nullopt;
        return (*outcome->data)["latency_ms"].get<double>();
    };
    // The probe instance starts once before the clock runs; the samples reuse it.
    if (!probe()) {
        state.SkipWithError("the first probe failed");
        return;
    }
    tolm::base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    const std::vector<std::string> curl_args = {"-s",
                                                "-o",
                                                "/dev/null",
                                                "-w",
                                                "%{time_total}",
                                                "--socks5-hostname",
                                                "127.0.0.1:" + std::to_string(local.port()),
                                                target.url()};
    for (auto _ : state) {
        std::vector<double> tool_ms, reported_ms, curl_ms;
        for (int i = 0; i < kSamples; ++i) {
            const auto started = Clock::now();
            const auto reported = probe();
            const auto took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            if (!reported) {
                state.SkipWithError("a probe did not reach the page");
                return;
            }
            tool_ms.push_back(took);
            reported_ms.push_back(*reported);
            auto ran = tolm::base::run("curl", curl_args, o);
            if (!ran || !ran->status.success()) {
                state.SkipWithError("curl failed");
                return;
            }
            curl_ms.push_back(std::stod(ran->stdout_bytes) * 1000.0);
        }
        state.counters["tool_median_ms"] = median_of(tool_ms);
        state.counters["reported_median_ms"] = median_of(reported_ms);
        state.counters["curl_median_ms"] = median_of(curl_ms);
        state.counters["difference_ms"] = median_of(tool_ms) - median_of(curl_ms);
    }
}
BENCHMARK(BM_NodeProbeAgainstCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
