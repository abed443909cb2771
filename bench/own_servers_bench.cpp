// The own-server list on its hot paths: reading a 1 MiB list reply (decoding and the server check of every
// entry) against decoding it alone (goal: at most twice that), and mirroring 2,000 servers into a real
// tolm.db under one hold of the store lock (goal: under 200 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/control_plane/server_list.hpp"
#include "src/control_plane/servers.hpp"
#include "src/store/db.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace tolm;
using nlohmann::json;

json bench_server(int i) {
    const std::string id = "srv_" + std::to_string(i);
    return json{{"server_id", id},
                {"name", "服务器 " + std::to_string(i)},
                {"region", "nrt1"},
                {"plan", "p1"},
                {"state", i % 3 == 0 ? "healthy" : "active"},
                {"created_at", "2026-01-01T00:00:00Z"},
                {"ready_at", "2026-01-01T00:05:00Z"},
                {"ip", "203.0.113.9"},
                {"port", 8388},
                {"node_id", "node_" + id},
                {"hourly_usd", 0.01},
                {"monthly_usd", 5},
                {"daily_price_cents", 17},
                {"transfer_gib", 1000},
                {"traffic_used_bytes", 123456789},
                {"traffic_limit_bytes", 1073741824000},
                {"traffic_reset_at", "2026-02-01T00:00:00Z"},
                {"paid_until", "2026-02-01T00:00:00Z"},
                {"billing_state", i % 7 == 0 ? "past_due" : "active"}};
}

// A GET "/v1/servers" reply of about 1 MiB.
const std::string& list_reply() {
    static const std::string text = [] {
        json servers = json::array();
        std::string dumped;
        for (int i = 0; dumped.size() < 1024 * 1024; ++i) {
            servers.push_back(bench_server(i));
            if (i % 256 == 0)
                dumped = json{{"servers", servers}}.dump();
        }
        return json{{"servers", servers}}.dump();
    }();
    return text;
}

void BM_DecodeListReply(benchmark::State& state) {
    const std::string& text = list_reply();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeListReply)->Unit(benchmark::kMillisecond);

void BM_ReadListReply(benchmark::State& state) {
    const std::string& text = list_reply();
    for (auto _ : state)
        benchmark::DoNotOptimize(control_plane::servers::parse_server_list(json::parse(text)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadListReply)->Unit(benchmark::kMillisecond);

// Mirroring 2,000 servers: cache_all holds the store lock for the whole call.
void BM_CacheAllTwoThousand(benchmark::State& state) {
    testing::TempDir dir;
    auto store = std::make_shared<store::Store>(store::Store::open_file(dir.path()).value());
    std::vector<control_plane::servers::MyServer> servers;
    for (int i = 0; i < 2000; ++i)
        servers.push_back(*control_plane::servers::read_server(bench_server(i)));
    for (auto _ : state)
        control_plane::servers::cache_all(store.get(), servers, true);
}
BENCHMARK(BM_CacheAllTwoThousand)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
