// Stream decoding cost of the two Responses-API providers. Codex (Responses events with "event:" names) and
// Copilot (Chat Completions chunks): a streamed answer of text deltas of 15 MB and 30 MB, cut into 1 B and
// 16 KiB chunks and turned into provider stream events by the line splitter and each provider's line
// handler, as their streams do, against the least any reader must do (memchr line split and a JSON parse
// of each data line), and the shared line splitter alone. Linear means the same throughput at both sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/sse_baseline.hpp"
#include "engine/api/codex_provider.hpp"
#include "engine/api/copilot_provider.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/stream_parser.hpp"

namespace {

using json = nlohmann::json;
using namespace ostrel::api;

enum class Vendor { Codex, Copilot };

const char* label(Vendor vendor) {
    return vendor == Vendor::Codex ? "codex" : "copilot";
}

std::string delta_text(std::size_t n) {
    return "你好，这是流式回答 streamed answer text " + std::to_string(n);
}

// About `bytes` of one provider's event stream: a start, text deltas, an end.
const std::string& body_of(Vendor vendor, std::size_t bytes) {
    static std::map<std::pair<Vendor, std::size_t>, std::string> bodies;
    std::string& body = bodies[{vendor, bytes}];
    if (!body.empty())
        return body;
    body.reserve(bytes + 4096);
    auto add = [&body](std::string_view event, const json& data) {
        if (!event.empty()) {
            body += "event: ";
            body += event;
            body += '\n';
        }
        body += "data: ";
        body += data.dump();
        body += "\n\n";
    };
    if (vendor == Vendor::Codex) {
        add("response.created",
            {{"type", "response.created"}, {"response", {{"id", "r"}, {"model", "gpt-5.5"}}}});
        add("response.content_part.added", {{"type", "response.content_part.added"},
                                            {"output_index", 0},
                                            {"part", {{"type", "output_text"}}}});
        for (std::size_t n = 0; body.size() < bytes; ++n)
            add("response.output_text.delta",
                {{"type", "response.output_text.delta"}, {"output_index", 0}, {"delta", delta_text(n)}});
        add("response.output_item.done",
            {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", {{"type", "message"}}}});
        add("response.completed", {{"type", "response.completed"},
                                   {"response", {{"usage", {{"input_tokens", 10}, {"output_tokens", 20}}}}}});
    } else {
        for (std::size_t n = 0; body.size() < bytes; ++n)
            add("", {{"id", "c"},
                     {"model", "gpt-4o"},
                     {"choices", {{{"index", 0}, {"delta", {{"content", delta_text(n)}}}}}}});
        add("", {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}},
                 {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 20}}}});
        body += "data: [DONE]\n\n";
    }
    return body;
}

SseLineHandler handler_of(Vendor vendor) {
    if (vendor == Vendor::Copilot)
        return CopilotProvider::chat_stream_handler({"github-copilot"});
    auto decoder = std::make_shared<CodexStreamDecoder>(ProviderId{"codex"});
    SseLineHandler handler;
    handler.on_line = [decoder](std::string_view line, std::vector<StreamItem>& out) {
        decoder->on_line(line, out);
    };
    handler.on_end = [decoder](std::vector<StreamItem>& out) { decoder->on_end(out); };
    return handler;
}

std::size_t events_of(Vendor vendor, const std::string& body, std::size_t chunk) {
    SseLineHandler handler = handler_of(vendor);
    return tolm::bench::sse_items_in_chunks(handler, body, chunk);
}

void BM_ResponsesSseToEvents(benchmark::State& state) {
    auto vendor = static_cast<Vendor>(state.range(0));
    const std::string& body = body_of(vendor, static_cast<std::size_t>(state.range(1)) << 20);
    auto chunk = static_cast<std::size_t>(state.range(2));
    std::size_t events = 0;
    for (auto _ : state) {
        events = events_of(vendor, body, chunk);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["events"] = static_cast<double>(events);
    state.SetLabel(label(vendor));
}
BENCHMARK(BM_ResponsesSseToEvents)
    ->ArgsProduct({{0, 1}, {15, 30}, {1, 16384}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The shared line splitter alone (SseByteDecoder: copy, UTF-8 check, split), which both streams run first.
void BM_LineSplitterOnly(benchmark::State& state) {
    auto vendor = static_cast<Vendor>(state.range(0));
    const std::string& body = body_of(vendor, static_cast<std::size_t>(state.range(1)) << 20);
    auto chunk = static_cast<std::size_t>(state.range(2));
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::bench::lines_in_chunks(body, chunk));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetLabel(label(vendor));
}
BENCHMARK(BM_LineSplitterOnly)
    ->ArgsProduct({{0, 1}, {30}, {1, 16384}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The least any reader does: memchr to each line end, a JSON parse of each data line.
void BM_BareLinesAndJson(benchmark::State& state) {
    auto vendor = static_cast<Vendor>(state.range(0));
    const std::string& body = body_of(vendor, static_cast<std::size_t>(state.range(1)) << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::bench::bare_lines_and_json(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetLabel(label(vendor));
}
BENCHMARK(BM_BareLinesAndJson)
    ->ArgsProduct({{0, 1}, {15, 30}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
