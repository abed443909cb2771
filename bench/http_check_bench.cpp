// HttpCheck's elapsed_ms against curl's time to the first response byte (-w %{time_starttransfer}) on the
// same loopback TLS server, each the median of 25 fresh connections. The tool's figure should stay within
// 5 ms of curl's: it measures one request head the way curl does, plus a name lookup and its own checks.
// curl fetches twice per run and the second, new connection counts, so that neither side pays for starting
// its TLS library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "base/process.hpp"
#include "src/net_tools/http_check.hpp"
#include "src/services/not_built_services.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace {

using nlohmann::json;
using tolm::net_tools::HttpCheckTool;
using tolm::net_tools::LiveHttpProbe;

constexpr int kSamples = 25;
constexpr const char* kHost = "bench.example";

// Disconnected, so the check goes direct.
class IdleServices final : public tolm::services::NotBuiltServices {
  public:
    tolm::services::JsonResult runtime_status() override { return json{{"state", "idle"}}; }
};

// The live probe, with the name answering a public address; the client's connect-to sends it to the
// loopback server.
class LoopbackProbe final : public tolm::net_tools::HttpProbe {
  public:
    explicit LoopbackProbe(tolm::base::HttpClientOptions options) : live_(std::move(options)) {}
    tolm::base::Result<std::vector<std::string>, tolm::net_tools::ProbeFailure> resolve(
        const std::string&, std::uint16_t, std::chrono::milliseconds,
        const tolm::base::CancellationToken&) override {
        return std::vector<std::string>{"198.18.0.1"};
    }
    tolm::base::Result<tolm::net_tools::ProbeResponse, tolm::net_tools::ProbeFailure> fetch(
        const std::string& url, const std::vector<std::string>& addresses,
        const tolm::net_tools::ProbeRoute& route, std::chrono::milliseconds timeout,
        const tolm::base::CancellationToken& token) override {
        return live_.fetch(url, addresses, route, timeout, token);
    }

  private:
    LiveHttpProbe live_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_HttpCheckAgainstCurl(benchmark::State& state) {
    tolm::testing::TestCa ca({kHost});
    tolm::testing::ScriptedHttpServer server(ca);
    server.on("GET", "/", tolm::testing::ScriptedResponse::text(200, "ok"));
    tolm::base::HttpClientOptions options;
    options.ca_file = ca.ca_file().string();
    options.connect_to = {{kHost, 443, "127.0.0.1", server.port()}};
    HttpCheckTool tool(std::make_shared<LoopbackProbe>(options), std::make_shared<IdleServices>());
    const std::string url = std::string("https://") + kHost + "/";
    tolm::base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    const std::vector<std::string> curl_args = {
        "-s",
        "--no-sessionid",
        "-o",
        "/dev/null",
        "-o",
        "/dev/null",
        "-w",
        "%{time_starttransfer}\n",
        "--cacert",
        ca.ca_file().string(),
        "--connect-to",
        std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server.port()),
        url,
        url};
    for (auto _ : state) {
        std::vector<double> tool_ms;
        std::vector<double> curl_ms;
        for (int i = 0; i < kSamples; ++i) {
            const auto outcome = tool.check(json{{"url", url}}, tolm::base::CancellationToken::none());
            if (!outcome.ok || !outcome.data || (*outcome.data)["status"] != 200) {
                state.SkipWithError("the check did not reach the server");
                return;
            }
            tool_ms.push_back((*outcome.data)["elapsed_ms"].get<double>());
            auto ran = tolm::base::run("curl", curl_args, o);
            if (!ran || !ran->status.success()) {
                state.SkipWithError("curl failed");
                return;
            }
            const auto& out = ran->stdout_bytes;
            curl_ms.push_back(std::stod(out.substr(out.find('\n') + 1)) * 1000.0);
        }
        state.counters["check_median_ms"] = median(tool_ms);
        state.counters["curl_median_ms"] = median(curl_ms);
        state.counters["difference_ms"] = median(tool_ms) - median(curl_ms);
    }
}
BENCHMARK(BM_HttpCheckAgainstCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
