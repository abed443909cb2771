// Vendor stream decoding cost. Anthropic and Cohere: a streamed answer of text deltas (10 MB and 100 MB) cut
// into 16 B, 1,500 B and 16 KiB chunks and turned into provider stream events by the path each provider
// streams through (Anthropic: the client's decoder pulled on the consumer's thread, mapped by the provider;
// "anthropic stream task": the engine loop's path, the stream task on its own thread handing events over the
// bounded channel; Cohere: the line stream's decoder and the provider's line handler), against the
// least any reader must do (memchr line split and a JSON parse of each data line). The line layer alone,
// with its 16 MiB line cap and as it was before the cap. Bedrock: 10k and 100k event-stream frames in one
// chunk (the cost per frame should stay flat).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/utf8.hpp"
#include "bench/sse_baseline.hpp"
#include "engine/api/anthropic_provider.hpp"
#include "engine/api/anthropic_stream.hpp"
#include "engine/api/bedrock_event_stream.hpp"
#include "engine/api/bedrock_test_support.hpp"
#include "engine/api/cohere_provider.hpp"
#include "engine/api/stream_parser.hpp"

namespace {

using json = nlohmann::json;
using namespace ostrel::api;

enum class Vendor { Anthropic, Cohere, AnthropicTask };

const char* label_of(Vendor vendor) {
    switch (vendor) {
        case Vendor::Anthropic:
            return "anthropic";
        case Vendor::Cohere:
            return "cohere";
        case Vendor::AnthropicTask:
            return "anthropic stream task";
    }
    return "";
}

std::string delta_text(std::size_t n) {
    return "你好，这是流式回答 streamed answer text " + std::to_string(n);
}

// About `bytes` of one vendor's event stream: a start, text deltas, an end.
const std::string& body_of(Vendor vendor, std::size_t bytes) {
    if (vendor == Vendor::AnthropicTask)
        vendor = Vendor::Anthropic;
    static std::map<std::pair<Vendor, std::size_t>, std::string> bodies;
    std::string& body = bodies[{vendor, bytes}];
    if (!body.empty())
        return body;
    body.reserve(bytes + 4096);
    auto add = [&body](std::string_view event, const json& data) {
        body += "event: ";
        body += event;
        body += "\ndata: ";
        body += data.dump();
        body += "\n\n";
    };
    if (vendor == Vendor::Anthropic) {
        add("message_start", {{"type", "message_start"},
                              {"message",
                               {{"id", "msg_1"},
                                {"model", "m"},
                                {"role", "assistant"},
                                {"content", json::array()},
                                {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
        add("content_block_start", {{"type", "content_block_start"},
                                    {"index", 0},
                                    {"content_block", {{"type", "text"}, {"text", ""}}}});
        for (std::size_t n = 0; body.size() < bytes; ++n)
            add("content_block_delta", {{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", delta_text(n)}}}});
        add("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
        add("message_delta", {{"type", "message_delta"},
                              {"delta", {{"stop_reason", "end_turn"}}},
                              {"usage", {{"output_tokens", 25}}}});
        add("message_stop", {{"type", "message_stop"}});
    } else {
        add("message-start", {{"type", "message-start"}, {"id", "co_1"}});
        for (std::size_t n = 0; body.size() < bytes; ++n)
            add("content-delta", {{"type", "content-delta"},
                                  {"delta", {{"message", {{"content", {{"text", delta_text(n)}}}}}}}});
        add("message-end", {{"type", "message-end"},
                            {"delta",
                             {{"finish_reason", "COMPLETE"},
                              {"usage", {{"tokens", {{"input_tokens", 1}, {"output_tokens", 2}}}}}}}});
    }
    return body;
}

// The body as the HTTP stream hands it over: one string per chunk.
anthropic::BodyReader chunks_of(const std::string& body, std::size_t chunk) {
    return [&body, chunk, at = std::size_t{0}]() mutable -> Result<std::optional<std::string>, std::string> {
        if (at >= body.size())
            return std::optional<std::string>();
        std::string piece = body.substr(at, chunk);
        at += chunk;
        return std::optional<std::string>(std::move(piece));
    };
}

// The provider's stream: read on the consumer's thread, mapped event by event.
std::size_t anthropic_events(const std::string& body, std::size_t chunk) {
    anthropic::PulledStream stream(chunks_of(body, chunk));
    std::size_t events = 0;
    while (auto event = stream.next())
        events += AnthropicProvider::map_stream_event(std::move(*event)).has_value();
    return events;
}

// The engine loop's stream: the client's stream task on its own thread, events over the bounded channel.
std::size_t anthropic_task_events(const std::string& body, std::size_t chunk) {
    auto [tx, rx] = tolm::base::channel<anthropic::AnthropicStreamEvent>(anthropic::kStreamChannelCapacity);
    anthropic::BodyReader reader = chunks_of(body, chunk);
    std::thread task([&reader, tx = std::move(tx)]() mutable {
        anthropic::NullStreamHandler handler;
        (void)anthropic::process_sse_stream(reader, std::move(tx), handler);
    });
    std::size_t events = 0;
    while (auto event = rx.recv())
        events += AnthropicProvider::map_stream_event(std::move(*event)).has_value();
    task.join();
    return events;
}

std::size_t cohere_events(const std::string& body, std::size_t chunk) {
    SseLineHandler handler = CohereProvider::stream_handler({"cohere"}, "m");
    return tolm::bench::sse_items_in_chunks(handler, body, chunk);
}

void BM_VendorSseToEvents(benchmark::State& state) {
    auto vendor = static_cast<Vendor>(state.range(0));
    const std::string& body = body_of(vendor, static_cast<std::size_t>(state.range(1)) << 20);
    auto chunk = static_cast<std::size_t>(state.range(2));
    for (auto _ : state) {
        std::size_t events = vendor == Vendor::Anthropic ? anthropic_events(body, chunk)
                             : vendor == Vendor::Cohere  ? cohere_events(body, chunk)
                                                         : anthropic_task_events(body, chunk);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetLabel(label_of(vendor));
}
BENCHMARK(BM_VendorSseToEvents)
    ->ArgsProduct({{0, 1, 2}, {10, 100}, {16, 1500, 16384}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The least any reader does: memchr to each line end, a JSON parse of each data line.
void BM_BareLinesAndJson(benchmark::State& state) {
    auto vendor = static_cast<Vendor>(state.range(0));
    const std::string& body = body_of(vendor, static_cast<std::size_t>(state.range(1)) << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::bench::bare_lines_and_json(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetLabel(label_of(vendor));
}
BENCHMARK(BM_BareLinesAndJson)
    ->ArgsProduct({{0, 1}, {10, 100}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// SseByteDecoder's push as it stood before the line cap, as the baseline of what the cap costs.
class UncappedDecoder {
  public:
    void push(std::string_view chunk, std::vector<std::string_view>& lines) {
        const auto last = chunk.rfind('\n');
        if (last == std::string_view::npos) {
            buffer_.append(chunk);
            return;
        }
        lines_.assign(buffer_);
        lines_.append(chunk.substr(0, last + 1));
        buffer_.assign(chunk.substr(last + 1));
        if (!tolm::base::utf8::is_valid(lines_))
            lines_ = tolm::base::utf8::lossy(lines_);
        std::string_view rest(lines_);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            lines.push_back(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
        }
    }

  private:
    std::string buffer_;
    std::string lines_;
};

template <class Decoder>
void line_layer(benchmark::State& state) {
    const std::string& body = body_of(Vendor::Anthropic, 100u << 20);
    auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::bench::lines_in_chunks<Decoder>(body, chunk));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
void BM_LineLayerCapped(benchmark::State& state) {
    line_layer<SseByteDecoder>(state);
}
void BM_LineLayerUncapped(benchmark::State& state) {
    line_layer<UncappedDecoder>(state);
}
BENCHMARK(BM_LineLayerCapped)->Arg(16)->Arg(1500)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineLayerUncapped)->Arg(16)->Arg(1500)->Arg(16384)->Unit(benchmark::kMillisecond);

// Frames of a streamed Bedrock answer, all in one chunk.
const std::string& frames_of(std::size_t count) {
    static std::map<std::size_t, std::string> bodies;
    std::string& body = bodies[count];
    if (!body.empty())
        return body;
    body += test::event_frame("messageStart", {{"role", "assistant"}});
    for (std::size_t n = 0; n < count; ++n)
        body += test::event_frame("contentBlockDelta",
                                  {{"contentBlockIndex", 0}, {"delta", {{"text", delta_text(n)}}}});
    return body;
}

void BM_BedrockFramesOneChunk(benchmark::State& state) {
    const std::string& frames = frames_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string buffer = frames;
        bool started = false;
        std::vector<StreamItem> items;
        items.reserve(static_cast<std::size_t>(state.range(0)) + 2);
        bool sound = drain_event_stream_frames(buffer, {"amazon-bedrock"}, started, items);
        benchmark::DoNotOptimize(sound);
        benchmark::DoNotOptimize(items.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_BedrockFramesOneChunk)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
