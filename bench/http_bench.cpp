// The pull stream against the plainest way curl can hand over a body (a write callback that only counts), on
// a 100 MB loopback body. The stream should stay within about 10% of the raw callback and its memory should
// not grow with the body: rss_growth_kb is the largest rise of the resident set seen while the body streams.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>
#include <string>

#include "base/http.hpp"
#include "testing/http_server.hpp"
#include "testing/proc_status.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBodySize = 100ull * 1024 * 1024;

tolm::testing::ScriptedHttpServer& server() {
    static tolm::testing::ScriptedHttpServer s;
    static const bool routed = [] {
        s.on("GET", "/body", tolm::testing::ScriptedResponse::generated(kBodySize));
        return true;
    }();
    (void)routed;
    return s;
}

long rss_kb() {
    return tolm::testing::proc_status_field("VmRSS");
}

struct RssWatch {
    long base = rss_kb();
    long peak = 0;
    int calls = 0;
    void sample() {
        if (++calls % 64 == 0)
            peak = std::max(peak, rss_kb() - base);
    }
};

struct RawSink {
    std::uint64_t bytes = 0;
    unsigned char last = 0;
    RssWatch* rss = nullptr;
};

size_t raw_write(char* data, size_t size, size_t count, void* user) {
    auto& sink = *static_cast<RawSink*>(user);
    const size_t n = size * count;
    sink.bytes += n;
    sink.last ^= static_cast<unsigned char>(data[n - 1]);
    sink.rss->sample();
    return n;
}

void BM_RawCurlWriteCallback(benchmark::State& state) {
    const std::string url = server().url("/body");
    long growth = 0;
    for (auto _ : state) {
        RssWatch rss;
        RawSink sink{0, 0, &rss};
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &raw_write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
        const CURLcode rc = curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        if (rc != CURLE_OK || sink.bytes != kBodySize)
            state.SkipWithError("raw transfer failed");
        benchmark::DoNotOptimize(sink.last);
        growth = std::max(growth, rss.peak);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
    state.counters["rss_growth_kb"] = static_cast<double>(growth);
}

void BM_PullStream(benchmark::State& state) {
    const std::string url = server().url("/body");
    long growth = 0;
    for (auto _ : state) {
        RssWatch rss;
        tolm::base::HttpRequest request;
        request.url = url;
        request.total_timeout = 0ms;
        auto stream = tolm::base::HttpClient().open_stream(request);
        if (!stream) {
            state.SkipWithError(stream.error().message().c_str());
            break;
        }
        std::uint64_t bytes = 0;
        unsigned char last = 0;
        for (;;) {
            auto read = stream->next_chunk(30s);
            if (!read || read->kind != tolm::base::StreamRead::Kind::data)
                break;
            bytes += read->bytes.size();
            last ^= static_cast<unsigned char>(read->bytes.back());
            rss.sample();
        }
        if (bytes != kBodySize)
            state.SkipWithError("stream ended early");
        benchmark::DoNotOptimize(last);
        growth = std::max(growth, rss.peak);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
    state.counters["rss_growth_kb"] = static_cast<double>(growth);
}

BENCHMARK(BM_RawCurlWriteCallback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PullStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
