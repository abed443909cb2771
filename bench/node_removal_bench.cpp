// Removing one node the user added from a pool of 10,000 (all in the one profile, each with its password in
// secrets.enc): the store's lookups and cascades, the subscription checks, the password's removal from the
// secret store and the node-list event with the pool count. Goal: under 50 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "src/app_commands/node_removal.hpp"
#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/db_test_support.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace tolm;

// Expects an empty database and n of at least 1: the recursive query yields row 1 before it tests
// the limit, and the last insert attaches whatever the nodes table holds.
void fill(store::Conn& conn, std::int64_t n) {
    const std::string count = std::to_string(n);
    store::test::exec(conn, "BEGIN");
    store::test::exec(conn,
                      "INSERT INTO configs (id, name, connection_mode, routing_mode, is_active, created_at, "
                      "updated_at) VALUES ('cfg', 'p', 'system_proxy', 'proxy_all', 1, 1, 1)");
    store::test::exec(conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                count +
                                ") INSERT INTO nodes (id, name, server, port, method, password_ref, source, "
                                "source_key, created_at, updated_at) SELECT 'n' || i, 'node ' || i, "
                                "'198.51.100.' || (i % 250), 1000 + i % 60000, 'aes-256-gcm', 'node:n' || i, "
                                "'url', 'k' || i, i, i FROM n");
    // created_at was set to i above, so it serves as a distinct position for each node, from 1 to
    // n.
    store::test::exec(conn,
                      "INSERT INTO config_nodes (config_id, node_id, position) "
                      "SELECT 'cfg', id, created_at FROM nodes");
    store::test::exec(conn, "COMMIT");
}

void BM_NodeRemove(benchmark::State& state) {
    tolm::testing::TempDir dir;
    auto opened = store::Store::open_file(dir.path());
    if (!opened) {
        state.SkipWithError(opened.error().display().c_str());
        return;
    }
    store::Store db = std::move(*opened);
    auto secrets = secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "bench").value();
    {
        // The inner scope ends the connection handle's life before anything else asks the store
        // for one.
        auto conn = db.conn();
        fill(*conn, state.range(0));
    }
    std::vector<std::pair<std::string, std::string>> passwords;
    for (std::int64_t i = 1; i <= state.range(0); ++i)
        passwords.emplace_back("node:n" + std::to_string(i), "password-" + std::to_string(i));
    if (!secrets->set_many(passwords)) {
        state.SkipWithError("cannot fill secrets.enc");
        return;
    }
    std::size_t events = 0;
    // The effects only borrow: emit refers to the events counter and secrets is a raw pointer.
    // Both targets are declared earlier, so they outlive this object.
    app_commands::commands::NodeRemovalEffects effects;
    effects.emit = [&](const std::string&, nlohmann::json) { ++events; };
    effects.secrets = secrets.get();
    std::int64_t next = state.range(0);
    for (auto _ : state) {
        // The pool stays at its size: the node removed in each round is the one added before it.
        state.PauseTiming();
        // With 10,000 nodes the first id is "extra10001". The counter moves on each round, so no
        // id comes back after its removal.
        const std::string id = "extra" + std::to_string(++next);
        {
            auto conn = db.conn();
            (void)store::configs::upsert_node(
                *conn, {id, id, "203.0.113.1", 8388, "aes-256-gcm", "node:" + id, "manual", id});
            (void)store::configs::attach_node(*conn, "cfg", id);
        }
        (void)secrets->set("node:" + id, "pw");
        // Adding the node, its profile link and its password stays off the clock; the removal
        // below is what gets timed.
        state.ResumeTiming();
        auto removed = app_commands::commands::remove_custom_node(db, id, effects);
        if (!removed)
            state.SkipWithError(removed.error().dump().c_str());
    }
    state.counters["events"] = static_cast<double>(events);
}
// The argument reaches the benchmark as state.range(0). Real time is used so that waiting, on the
// disk for instance, counts as well as CPU work.
BENCHMARK(BM_NodeRemove)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts: the password's removal from a secrets.enc of that many entries, and the pool count the event
// carries.
void BM_SecretRemove(benchmark::State& state) {
    tolm::testing::TempDir dir;
    auto secrets = secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "bench").value();
    std::vector<std::pair<std::string, std::string>> passwords;
    for (std::int64_t i = 1; i <= state.range(0); ++i)
        passwords.emplace_back("node:n" + std::to_string(i), "password-" + std::to_string(i));
    (void)secrets->set_many(passwords);
    std::int64_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The untimed set adds one fresh entry, so the timed removal works on n + 1 entries,
        // 10,001 here.
        const std::string name = "node:extra" + std::to_string(++next);
        (void)secrets->set(name, "pw");
        state.ResumeTiming();
        (void)secrets->remove(name);
    }
}
BENCHMARK(BM_SecretRemove)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PoolCountEvent(benchmark::State& state) {
    tolm::testing::TempDir dir;
    store::Store db = store::Store::open_file(dir.path()).value();
    {
        auto conn = db.conn();
        fill(*conn, state.range(0));
    }
    // The emitter drops its arguments, so the time is that of preparing the event. The loop itself
    // deletes no row: "n1" is just the id handed over, and no round needs its own setup.
    control_plane::Emit emit = [](const std::string&, nlohmann::json) {};
    for (auto _ : state)
        control_plane::emit_node_list_changed(db, "node_deleted", std::nullopt, {"n1"}, emit);
}
BENCHMARK(BM_PoolCountEvent)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
