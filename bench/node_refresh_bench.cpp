// The free nodes and the node-refresh run on their costly paths: reading a 1 MiB free-node document against
// decoding it alone (goal: at most twice that); bringing 500 free nodes up to date in a real tolm.db with
// their passwords in one batch against one secret-store write per node (goal: under 1 s); a refresh asked
// for inside its interval with a 1 MiB copy cached (goal: under 50 ms); and a manual run over 40
// subscriptions whose sources each answer after 1 s (goal: under 3 s, where one after another takes 40 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/community_nodes/seams_test_support.hpp"
#include "src/node_refresh/run.hpp"
#include "src/secrets/store.hpp"
#include "src/seed/pool.hpp"
#include "src/seed/refresh.hpp"
#include "src/store/db.hpp"
#include "src/store/seed_cache.hpp"
#include "src/store/settings.hpp"
#include "src/subscriptions/subscriptions.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace tolm;
using nlohmann::json;

std::string bench_server(int i, int generation) {
    return "198.51." + std::to_string(100 + generation) + "." + std::to_string(i % 250 + 1);
}

// A free-node document just under the 1 MiB cap.
const std::string& megabyte_document() {
    static const std::string text = [] {
        json nodes = json::array();
        std::string dumped;
        for (int i = 0;; ++i) {
            nodes.push_back(json{{"name", "免费节点 " + std::to_string(i)},
                                 {"server", bench_server(i, 0)},
                                 {"port", 8000 + i % 1000},
                                 {"method", "aes-256-gcm"},
                                 {"password", "free-node-password-" + std::to_string(i)}});
            // Dumping the whole array is costly, so the size is checked only at every 64th node.
            // When the new dump passes the cap less 4096 bytes, the one before it is returned,
            // which is therefore within that limit.
            if (i % 64 == 0) {
                const std::string next = json{{"version", 1}, {"nodes", nodes}}.dump();
                if (next.size() > seed::kMaxDocumentBytes - 4096)
                    return dumped;
                dumped = next;
            }
        }
    }();
    return text;
}

void BM_ParseSeed1MiB(benchmark::State& state) {
    const std::string& text = megabyte_document();
    for (auto _ : state) {
        auto parsed = seed::parse_seed(text);
        if (!parsed)
            state.SkipWithError("the document did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSeed1MiB)->Unit(benchmark::kMillisecond);

// The reference for BM_ParseSeed1MiB: the same bytes, decoded into a JSON tree with no nodes made
// from it.
void BM_DecodeSeed1MiBAlone(benchmark::State& state) {
    const std::string& text = megabyte_document();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSeed1MiBAlone)->Unit(benchmark::kMillisecond);

// Within one list the port tells apart nodes whose address wraps: nodes 0 and 250 share an address
// but have ports 8000 and 8250. Between generations the names and ports stay the same, while the
// address and password change.
std::vector<seed::SeedNode> free_list(int count, int generation) {
    std::vector<seed::SeedNode> out;
    for (int i = 0; i < count; ++i)
        out.push_back({"免费节点 " + std::to_string(i), bench_server(i, generation),
                       static_cast<std::uint16_t>(8000 + i), "aes-256-gcm",
                       "pw-" + std::to_string(generation) + "-" + std::to_string(i)});
    return out;
}

// Takes the store lock again and again while it lives; the longest wait for it is about the longest time
// anyone else held it.
class StoreLockProbe {
  public:
    // The thread keeps a reference to db, so the store must outlive the probe. Each connection is
    // given up at once, which leaves the wait for it as the thing measured.
    explicit StoreLockProbe(const store::Store& db)
        : thread_([this, &db] {
              while (!stop_.load()) {
                  const auto asked = std::chrono::steady_clock::now();
                  { auto conn = db.conn(); }
                  const auto waited = std::chrono::steady_clock::now() - asked;
                  longest_ = std::max(longest_, waited);
                  // The pause leaves the lock free between two tries, so the probe itself hardly
                  // slows the work it watches. A hold shorter than this may fall between tries and
                  // go unseen.
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    // Must be called exactly once before the probe is destroyed: destroying a thread that is still
    // joinable ends the program, and a second join throws. longest_ needs no atomic, since only
    // the thread writes it and it is read here after the join.
    double stop_and_read_ms() {
        stop_.store(true);
        thread_.join();
        return std::chrono::duration<double, std::milli>(longest_).count();
    }

  private:
    std::atomic<bool> stop_{false};
    std::chrono::steady_clock::duration longest_{};
    // Declared last because members are initialised in this order: the thread starts at once and
    // uses stop_ and longest_, which must exist by then.
    std::thread thread_;
};

// 500 free nodes in the pool are replaced by 500 others (500 passwords written, 500 removed).
void sync_500(benchmark::State& state, bool batched) {
    // The two lists differ in the address and password of every node, so the sync has to add all
    // 500 of the new one, which is checked after each run.
    const auto old_list = free_list(500, 0);
    const auto new_list = free_list(500, 1);
    double longest_lock_ms = 0;
    for (auto _ : state) {
        // Each iteration gets its own directory, database and secret store, prepared with the
        // clock stopped, so that it starts from the old list and not from what the last one left.
        state.PauseTiming();
        testing::TempDir dir;
        store::Store db = store::Store::open_file(dir.path()).value();
        auto secret_store =
            secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "bench").value();
        community_nodes::StoreSecrets batch{*secret_store};
        community_nodes::test::OneEntryPerWrite single{batch};
        {
            // The connection lives only in this block. Held any longer, it would keep the store
            // lock from the probe and the sync.
            auto conn = db.conn();
            if (!seed::merge_into_global(*conn, old_list))
                state.SkipWithError("the old list was not stored");
        }
        // The cast gives both branches of the conditional one pointer type. Both variants end in
        // the same secret store, as the single-entry one wraps the batch.
        const seed::Env env{&db, batched ? static_cast<community_nodes::Secrets*>(&batch) : &single, {}, {}};
        // Started after the old list is stored, so that filling the pool does not count towards
        // the longest wait.
        StoreLockProbe probe(db);
        state.ResumeTiming();
        auto synced = seed::sync_seed_nodes(env, new_list);
        // The clock stops before the probe is joined, as the join may have to wait out its sleep.
        state.PauseTiming();
        longest_lock_ms = std::max(longest_lock_ms, probe.stop_and_read_ms());
        if (!synced || synced->added != 500)
            state.SkipWithError("the sync failed");
        // The loop expects a running clock when it goes round or ends.
        state.ResumeTiming();
    }
    state.counters["longest_store_lock_ms"] = longest_lock_ms;
}
void BM_SyncSeedNodes500Batched(benchmark::State& state) {
    sync_500(state, true);
}
void BM_SyncSeedNodes500OneSecretPerNode(benchmark::State& state) {
    sync_500(state, false);
}
BENCHMARK(BM_SyncSeedNodes500Batched)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SyncSeedNodes500OneSecretPerNode)->Unit(benchmark::kMillisecond)->Iterations(1);

// The local copy was checked a moment ago: the refresh answers from it without asking the source.
void BM_RefreshInsideTheInterval1MiBCached(benchmark::State& state) {
    testing::TempDir dir;
    store::Store db = store::Store::open_file(dir.path()).value();
    auto secret_store = secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "bench").value();
    community_nodes::StoreSecrets secrets{*secret_store};
    const std::string& document = megabyte_document();
    const std::string sha = base::sha256_hex(document);
    // One time serves for both stamps of the cache row, which puts the refreshes below inside the
    // interval.
    const std::int64_t now = store::now_ms();
    // The document goes into the secret store under a key made from its hash, and the cache row
    // below carries the same hash; the two must agree for the copy to be found.
    if (!secret_store->set(seed::document_key(sha), document))
        state.SkipWithError("the document was not stored");
    {
        auto conn = db.conn();
        const auto count = static_cast<std::int64_t>(seed::parse_seed(document)->nodes.size());
        if (!store::seed_cache::save(*conn, {sha, "\"e1\"", std::string(seed::source_address()), "1",
                                             std::nullopt, count, now, now}))
            state.SkipWithError("the cache row was not stored");
    }
    bool asked = false;
    // The fetcher only records that it was called and fails. asked is not reset, so a single call
    // marks the run as an error from then on.
    seed::Env env{
        &db,
        &secrets,
        [&](const std::string&,
            const std::optional<std::string>&) -> base::Result<community_nodes::FetchResponse, std::string> {
            asked = true;
            return base::err(std::string("not asked for in this benchmark"));
        },
        {}};
    for (auto _ : state) {
        auto outcome = seed::refresh(env, false, false);
        if (!std::holds_alternative<seed::Unchanged>(outcome) || asked)
            state.SkipWithError("the refresh did not answer from the cache");
    }
}
BENCHMARK(BM_RefreshInsideTheInterval1MiBCached)->Unit(benchmark::kMillisecond);

// A manual run whose only class with work is 40 subscriptions, each source answering after 1 s.
void BM_ManualRun40SlowSubscriptions(benchmark::State& state) {
    testing::TempDir dir;
    auto db = std::make_shared<store::Store>(store::Store::open_file(dir.path()).value());
    auto secret_store = secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "bench").value();
    community_nodes::StoreSecrets secrets{*secret_store};
    community_nodes::test::RecordingEvents events;
    const community_nodes::Env env{db.get(), &secrets, &events};
    for (int i = 0; i < 40; ++i) {
        const std::string name = "sub" + std::to_string(i);
        const std::string server = "198.51.100." + std::to_string(i + 1);
        auto made = subscriptions::create_with(
            env, "https://" + name + ".example.com/list", name,
            [&](const std::string&, const std::optional<std::string>&)
                -> base::Result<community_nodes::FetchResponse, std::string> {
                return community_nodes::FetchResponse{
                    200, community_nodes::test::ss_link(name, server, 8388, "pw-" + name) + "\n", "\"v1\""};
            });
        if (!made)
            state.SkipWithError("a subscription was not made");
    }
    {
        // Switches the other two classes off before the run, so that the time is that of the
        // subscriptions, and gives the connection back at the end of the block.
        auto conn = db->conn();
        (void)store::settings::set(*conn, store::settings::NODE_REFRESH_SERVERS_ENABLED, "0");
        (void)store::settings::set(*conn, store::settings::NODE_REFRESH_SEED_ENABLED, "0");
    }
    node_refresh::Environment seams;
    seams.secrets = &secrets;
    // Each source takes its second and then answers 304 with the tag it was given, so the run
    // measures waiting and not the reading of new lists.
    seams.public_fetch = [](const std::string&, const std::optional<std::string>& etag)
        -> base::Result<community_nodes::FetchResponse, std::string> {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return community_nodes::FetchResponse{304, "", etag};
    };
    node_refresh::install_environment(std::move(seams));
    for (auto _ : state) {
        const node_refresh::Report report = node_refresh::run_all(*db, false, false);
        // A run that left some subscriptions out would look faster than it is, so the report must
        // name all 40.
        if (report.subscriptions.items.size() != 40)
            state.SkipWithError("not every subscription was refreshed");
    }
    // The installed environment points at the local secrets object, so an empty one replaces it
    // before that object is destroyed.
    node_refresh::install_environment({});
}
// Real time is what counts here, because sleeping sources use next to no processor time.
BENCHMARK(BM_ManualRun40SlowSubscriptions)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
