// Appending a chat message to a table that already holds 10k or 100k messages. Every append must get a
// time above the newest stored one; "Scan" forces the MAX(created_at) read over the whole table that the
// in-memory high-water mark replaces, to show what the mark saves.
#include <benchmark/benchmark.h>

#include <string>

#include "src/store/chat.hpp"
#include "src/store/db.hpp"
#include "src/store/db_test_support.hpp"
#include "testing/temp_home.hpp"

namespace {

using tolm::store::Conn;
using tolm::store::Store;

// One statement lays out `n` messages, far faster than appending them one by one.
void fill(Conn& conn, std::int64_t n) {
    tolm::store::test::exec(conn, "INSERT INTO chat_sessions (id, title, created_at) VALUES ('s', 't', 1)");
    tolm::store::test::exec(
        conn,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
            ") INSERT INTO chat_messages (id, session_id, role, content, tool_json, created_at) "
            "SELECT 'fill-' || i, 's', 'user', 'a message of ordinary length for a chat', NULL, i FROM n");
}

void run(benchmark::State& state, bool on_file, bool force_scan) {
    tolm::testing::TempDir dir;
    auto opened = on_file ? Store::open_file(dir.path()) : Store::open_in_memory();
    if (!opened) {
        state.SkipWithError(opened.error().display().c_str());
        return;
    }
    Store store = std::move(*opened);
    auto guard = store.conn();
    fill(*guard, state.range(0));
    std::int64_t i = 0;
    for (auto _ : state) {
        if (force_scan)
            tolm::store::test::forget_chat_high_water(*guard);
        auto r = tolm::store::chat::append_message(*guard, "m-" + std::to_string(i++), "s", "user", "hello",
                                                   std::nullopt);
        if (!r)
            state.SkipWithError(r.error().display().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AppendMessage_Memory(benchmark::State& s) {
    run(s, false, false);
}
void BM_AppendMessage_MemoryScan(benchmark::State& s) {
    run(s, false, true);
}
void BM_AppendMessage_File(benchmark::State& s) {
    run(s, true, false);
}
void BM_AppendMessage_FileScan(benchmark::State& s) {
    run(s, true, true);
}

BENCHMARK(BM_AppendMessage_Memory)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendMessage_MemoryScan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendMessage_File)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendMessage_FileScan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
