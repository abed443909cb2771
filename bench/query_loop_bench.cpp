// The conversation loop's own costs. Stream: a streamed answer of many text deltas from a local SSE server
// through the direct path, reported as wall time per Stream event that reaches the consumer. Long run: 200
// turns through a scripted provider, each calling a tool that prints 2 MB, with automatic compaction keeping
// the history inside a 100000-token window; reports the loop's time per turn without the provider and the
// tool (wall time, and the CPU time of the loop's thread without the provider's share; the tool runs on a
// thread of its own), the history's size at the end and the resident memory at tool calls 1, 50, 100, 150 and
// 199.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/anthropic_client.hpp"
#include "engine/api/registry.hpp"
#include "engine/query/compact.hpp"
#include "engine/query/query.hpp"
#include "engine/query/query_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/proc_status.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every turn reads the project's memory index under the engine home: keep it in a temporary one.
const tolm::testing::TempDir kEngineHome;
const tolm::testing::ScopedEnv kEngineHomeEnv("OSTREL_HOME", kEngineHome.path().c_str());

// CPU time of the calling thread: the loop's own work without the time it waits for other threads.
Clock::duration thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string delta_stream(int deltas) {
    using query::test::sse_frame;
    std::string body =
        sse_frame("message_start",
                  {{"type", "message_start"},
                   {"message",
                    {{"id", "m"}, {"model", "x"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
    body += sse_frame(
        "content_block_start",
        {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (int i = 0; i < deltas; ++i)
        body += sse_frame("content_block_delta", {{"type", "content_block_delta"},
                                                  {"index", 0},
                                                  {"delta", {{"type", "text_delta"}, {"text", "token "}}}});
    body += sse_frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    body += sse_frame("message_delta", {{"type", "message_delta"},
                                        {"delta", {{"stop_reason", "end_turn"}}},
                                        {"usage", {{"output_tokens", deltas}}}});
    body += sse_frame("message_stop", {{"type", "message_stop"}});
    return body;
}

void BM_SseByteToLoopEvent(benchmark::State& state) {
    const int deltas = static_cast<int>(state.range(0));
    tolm::testing::ScriptedHttpServer server;
    server.on("POST", "/v1/messages",
              tolm::testing::ScriptedResponse::text(200, delta_stream(deltas), "text/event-stream"));
    api::ClientConfig cc;
    cc.api_key = "k";
    cc.api_base = server.base_url();
    cc.retry.max_retries = 0;
    auto client = api::AnthropicClient::create(cc);
    tools::ToolList tools;
    tools::ToolContext ctx;
    query::QueryConfig config;
    config.model = "bench-model";
    std::uint64_t events = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::vector<core::Message> history{core::Message::user("stream please")};
        auto [tx, rx] = query::query_event_channel();
        const auto start = Clock::now();
        std::thread consumer([&, rx = std::move(rx)]() mutable {
            while (auto e = rx.recv())
                if (e->is<query::QueryEvent::Stream>())
                    ++events;
        });
        auto outcome = query::run_query_loop(*client, history, tools, ctx, config, nullptr, std::move(tx),
                                             tolm::base::CancellationToken());
        consumer.join();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (!outcome.is<query::QueryOutcome::EndTurn>())
            state.SkipWithError("the run did not end its turn");
    }
    state.counters["us_per_event"] = events ? seconds * 1e6 / static_cast<double>(events) : 0;
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_SseByteToLoopEvent)->Arg(2000)->Iterations(5)->Unit(benchmark::kMillisecond);

// Answers every turn with a call of "Dump" until turn 200, then ends; answers summary requests with a short
// summary. Times itself.
struct LongRunScript {
    int turns = 0;
    int summaries = 0;
    Clock::duration provider_time{};
    Clock::duration provider_cpu{};

    query::test::ScriptedProvider::Script operator()(const api::ProviderRequest& request) {
        const auto start = Clock::now();
        const auto cpu_start = thread_cpu();
        query::test::AnswerSpec spec;
        const bool summary =
            request.tools.empty() && request.system_prompt &&
            api::system_prompt_text(*request.system_prompt).find("summaries") != std::string::npos;
        if (summary) {
            ++summaries;
            spec.text = "<summary>Dumped files turn after turn.</summary>";
        } else if (++turns < 200) {
            spec.tool_calls.emplace_back("tu_" + std::to_string(turns), "Dump", nlohmann::json::object());
            spec.stop_reason = "tool_use";
            spec.input_tokens = 0;
        } else {
            spec.text = "finished";
        }
        query::test::ScriptedProvider::Script script{std::nullopt, query::test::provider_answer(spec), false};
        provider_time += Clock::now() - start;
        provider_cpu += thread_cpu() - cpu_start;
        return script;
    }
};

void BM_TwoHundredTurnsWithTwoMegabyteToolOutput(benchmark::State& state) {
    for (auto _ : state) {
        LongRunScript script;
        auto provider = std::make_shared<query::test::ScriptedProvider>(
            "longrun", [&script](const api::ProviderRequest& r) { return script(r); });
        auto registry = std::make_shared<api::ProviderRegistry>();
        registry->register_provider(provider);
        api::ClientConfig cc;
        auto client = api::AnthropicClient::create(cc);
        Clock::duration tool_time{};
        std::map<int, long> rss;
        int calls = 0;
        tools::ToolList tools;
        tools.push_back(std::make_unique<query::test::FnTool>(
            "Dump", tools::PermissionLevel::ReadOnly, [&](const nlohmann::json&, const tools::ToolContext&) {
                const auto start = Clock::now();
                ++calls;
                if (calls == 1 || calls % 50 == 0 || calls == 199)
                    rss[calls] = tolm::testing::proc_status_field("VmRSS");
                std::string out(2u << 20, 'x');
                for (std::size_t i = 0; i < out.size(); i += 80)
                    out[i] = '\n';
                tool_time += Clock::now() - start;
                return tools::ToolResult::success(std::move(out));
            }));
        tools::ToolContext ctx;
        ctx.config.provider = "longrun";
        query::QueryConfig config;
        config.model = "bench-model";
        config.max_turns = 250;
        config.provider_registry = registry;
        std::vector<core::Message> history{core::Message::user("dump everything")};
        const auto start = Clock::now();
        const auto cpu_start = thread_cpu();
        auto outcome = query::run_query_loop(*client, history, tools, ctx, config, nullptr, std::nullopt,
                                             tolm::base::CancellationToken());
        const auto total = Clock::now() - start;
        // The tool runs on a thread of its own (calls are raced against cancellation); the provider on this
        // one.
        const auto loop_cpu = thread_cpu() - cpu_start - script.provider_cpu;
        if (!outcome.is<query::QueryOutcome::EndTurn>() || script.turns != 200)
            state.SkipWithError("the run did not take 200 turns");
        const auto loop = total - tool_time - script.provider_time;
        state.counters["loop_ms_per_turn"] = std::chrono::duration<double, std::milli>(loop).count() / 200.0;
        state.counters["loop_cpu_ms_per_turn"] =
            std::chrono::duration<double, std::milli>(loop_cpu).count() / 200.0;
        state.counters["compactions"] = script.summaries;
        state.counters["history_tokens_end"] =
            static_cast<double>(query::compact::estimate_tokens_for_messages(history));
        for (const auto& [turn, kib] : rss)
            state.counters["rss_mib_turn_" + std::to_string(turn)] = static_cast<double>(kib) / 1024.0;
    }
}
BENCHMARK(BM_TwoHundredTurnsWithTwoMegabyteToolOutput)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
