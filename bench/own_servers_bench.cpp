// The own-server list on its hot paths: reading a 1 MiB list reply (decoding and the server check of every
// entry) against decoding it alone (goal: at most twice that), and mirroring 2,000 servers into a real
// tolm.db under one hold of the store lock (goal: under 200 ms). Then the full sync of 2,000 ready servers
// through a fake control plane on loopback (HTTPS, signed credentials, connections kept open as a real server
// keeps them) into a real tolm.db and secrets.enc:
// with nothing changed (goal: under 2 s) and with a new password for every server (goal: under 10 s).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/control_plane/credentials.hpp"
#include "src/control_plane/server_list.hpp"
#include "src/control_plane/servers.hpp"
#include "src/store/db.hpp"
#include "testing/control_plane_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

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

constexpr int kSyncedServers = 2000;

// The control plane of 2,000 ready servers, each with a signed credential, and the process's stores holding
// the nodes of a first sync. Every call of new_passwords() hands out a fresh password for each server.
class SyncWorld {
  public:
    static SyncWorld& get() {
        static SyncWorld world;
        return world;
    }

    void new_passwords() {
        ++round_;
        const std::string expires = base::format_rfc3339(base::now_ms() + 86'400'000);
        for (int i = 0; i < kSyncedServers; ++i) {
            const std::string id = "srv_" + std::to_string(i);
            fake_.set_credential(id, json{{"server_id", id},
                                          {"node_id", "own-" + id},
                                          {"host", "203.0.113.9"},
                                          {"port", 8388},
                                          {"method", "aes-256-gcm"},
                                          {"password", fmt::format("pw-{}-{}", round_, i)},
                                          {"expires_at", expires}});
        }
    }

  private:
    // The control plane keeps a connection open for many requests, as a real one does.
    SyncWorld() : fake_(ca_, {}, 1000) {
        control_plane::test::process_stores();
        control_plane::credentials::install_keys_for_testing({{fake_.key_id(), fake_.public_key_b64()}});
        control_plane::configure({fake_.base_url(), ca_.ca_file().string()});
        if (!control_plane::auth::register_device())
            std::abort();
        json servers = json::array();
        for (int i = 0; i < kSyncedServers; ++i) {
            json record = control_plane::test::server_record("srv_" + std::to_string(i), "healthy");
            record["node_id"] = "own-srv_" + std::to_string(i);
            servers.push_back(std::move(record));
        }
        fake_.server().on("GET", "/v1/servers",
                          testing::ScriptedResponse::json(200, json{{"servers", servers}}.dump()));
        new_passwords();
        control_plane::servers::QuietSyncEvents quiet;
        auto first = control_plane::servers::sync_with(quiet);
        if (!first || !first->failed.empty())
            std::abort();
    }

    testing::TestCa ca_;
    testing::FakeControlPlane fake_;
    int round_ = 0;
};

// A second sync with the same credentials: every password and port as stored.
void BM_SyncTwoThousandUnchanged(benchmark::State& state) {
    SyncWorld::get();
    control_plane::servers::QuietSyncEvents quiet;
    for (auto _ : state) {
        auto synced = control_plane::servers::sync_with(quiet);
        if (!synced || !synced->changed.empty() || !synced->failed.empty())
            state.SkipWithError("the unchanged sync changed or failed something");
    }
}
BENCHMARK(BM_SyncTwoThousandUnchanged)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Every server's password is new.
void BM_SyncTwoThousandNewPasswords(benchmark::State& state) {
    auto& world = SyncWorld::get();
    control_plane::servers::QuietSyncEvents quiet;
    for (auto _ : state) {
        state.PauseTiming();
        world.new_passwords();
        state.ResumeTiming();
        auto synced = control_plane::servers::sync_with(quiet);
        if (!synced || synced->changed.size() != kSyncedServers || !synced->failed.empty())
            state.SkipWithError("the sync did not change every password");
    }
}
BENCHMARK(BM_SyncTwoThousandNewPasswords)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
