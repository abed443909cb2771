// Appending a chat message to a table that already holds 10k or 100k messages. Every append must get a
// time above the newest stored one; "Scan" forces the MAX(created_at) read over the whole table that the
// in-memory high-water mark replaces, to show what the mark saves.
#include <benchmark/benchmark.h>

#include <string>

#include "src/store/chat.hpp"
#include "src/store/db.hpp"
#include "src/store/sql.hpp"
#include "testing/temp_home.hpp"

namespace {

using tolm::store::Conn;
using tolm::store::Store;

void fill(Conn& conn, std::int64_t n) {
    conn.db().exec("INSERT INTO chat_sessions (id, title, created_at) VALUES ('s', 't', 1)");
    conn.db().exec("BEGIN");
    SQLite::Statement st(conn.db(),
                         "INSERT INTO chat_messages (id, session_id, role, content, tool_json, created_at) "
                         "VALUES (?1, 's', 'user', 'a message of ordinary length for a chat', NULL, ?2)");
    for (std::int64_t i = 0; i < n; ++i) {
        st.reset();
        st.bind(1, "fill-" + std::to_string(i));
        st.bind(2, i + 1);
        st.exec();
    }
    conn.db().exec("COMMIT");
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
            guard->chat_high_water.reset();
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
