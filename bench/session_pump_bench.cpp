// The turn's event pump per streamed text delta, with the event sink doing nothing (the goal: under 20 µs per
// delta): each delta goes through the layout filter and gives a chunk and a status event.
#include <benchmark/benchmark.h>

#include <string>

#include "base/time.hpp"
#include "src/ai_session/pump.hpp"

namespace {

namespace anth = ostrel::api::anthropic;
using ostrel::query::QueryEvent;
using tolm::ai_session::pump::EventPump;

void BM_PumpTextDelta(benchmark::State& state) {
    const tolm::base::SystemClock clock;
    const tolm::ai_session::events::SessionEmitter emitter(
        "req_bench", "asst_req_bench", [](const std::string&, nlohmann::json) {}, clock);
    const tolm::ai_session::pump::ToolTable table;
    const QueryEvent delta{
        QueryEvent::Stream{anth::ContentBlockDelta{0, anth::TextDelta{"这一段回答说明连接状态。 "}}}};
    for (auto _ : state) {
        state.PauseTiming();
        EventPump pump(emitter, table, "s_bench");
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i)
            pump.handle(delta);
        benchmark::DoNotOptimize(pump.answer().size());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PumpTextDelta)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
