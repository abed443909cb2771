// Bedrock's event-stream frames. Any bytes drain to the same events and errors and give the same verdict
// however they arrive (and leave the same bytes while sound); a malformed frame ends them with one error. An
// answer written from the input as frames (its name among headers of every type in any order, checksums of
// any value, text and tool blocks whose deltas interleave, frames of other names between) drains whole to one
// message start, the blocks the deltas make, the stop reason and the usage, and an exception frame after it
// to its error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/api/accumulator.hpp"
#include "engine/api/bedrock_event_stream.hpp"
#include "testing/fuzz_check.hpp"

using namespace ostrel::api;
using nlohmann::json;
using tolm::testing::cut;
using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;
using tolm::testing::stream_input;

namespace {

const ProviderId kProvider{"bedrock"};

struct Drained {
    std::vector<StreamItem> items;
    std::string left;
    bool sound = true;
};

// The bytes as the stream takes them: appended piece by piece, drained after each, until a frame is
// malformed.
Drained drain(const std::vector<std::string_view>& pieces) {
    Drained out;
    bool started = false;
    for (auto piece : pieces) {
        out.left += piece;
        if (!(out.sound = drain_event_stream_frames(out.left, kProvider, started, out.items)))
            break;
    }
    // A message start carries a fresh id each time.
    for (auto& item : out.items)
        if (item)
            if (auto* start = std::get_if<StreamEvent::MessageStart>(&item->value))
                start->id.clear();
    return out;
}

bool same(const Drained& a, const Drained& b) {
    // A malformed frame leaves the bytes of its call as they were, whatever the calls before took.
    if (a.sound != b.sound || (a.sound && a.left != b.left) || a.items.size() != b.items.size())
        return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        const auto& x = a.items[i];
        const auto& y = b.items[i];
        if (x.ok() != y.ok() || (x.ok() ? !(*x == *y) : !(x.error() == y.error())))
            return false;
    }
    return true;
}

void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

// Headers of every kind around the one that names the frame, in an order the input picks.
std::string headers_of(FuzzInput& in, std::string_view name_header, std::string_view name) {
    std::vector<std::string> headers;
    const auto header = [&](std::string_view header_name, std::uint8_t type, std::string_view value) {
        std::string h;
        h.push_back(static_cast<char>(header_name.size()));
        h += header_name;
        h.push_back(static_cast<char>(type));
        if (type == 6 || type == 7)
            put_be(h, value.size(), 2);
        h += value;
        headers.insert(headers.begin() + static_cast<std::ptrdiff_t>(in.below(headers.size() + 1)), h);
    };
    header(name_header, 7, name);
    header(":content-type", 7, "application/json");
    constexpr std::size_t kFixed[] = {0, 0, 1, 2, 4, 8, 0, 0, 8, 16};
    for (std::size_t n = in.below(4); n > 0; --n) {
        const auto type = static_cast<std::uint8_t>(in.below(10));
        const std::string value =
            type == 6 || type == 7 ? std::string(in.text(6)) : std::string(kFixed[type], '\x7f');
        header(type == 7 ? ":message-type" : "x-other", type, type == 7 ? "event" : value);
    }
    std::string out;
    for (const auto& h : headers)
        out += h;
    return out;
}

std::string frame_of(FuzzInput& in, std::string_view name_header, std::string_view name,
                     const json& payload) {
    const std::string headers = headers_of(in, name_header, name);
    const std::string body = payload.dump();
    std::string f;
    put_be(f, 12 + headers.size() + body.size() + 4, 4);
    put_be(f, headers.size(), 4);
    f += in.text(4);  // the checksums are not checked
    f.resize(12, '\0');
    f += headers;
    f += body;
    const std::string_view crc = in.text(4);
    f += crc;
    f.append(4 - crc.size(), '\0');
    return f;
}

struct Written {
    std::vector<ContentBlock> blocks;  // by index
    StopReason stop;
    UsageInfo usage;
    std::optional<std::string> exception;
};

std::string written_answer(FuzzInput& in, Written& w) {
    std::string bytes;
    const auto event = [&](std::string_view name, const json& payload) {
        bytes += frame_of(in, ":event-type", name, payload);
        if (in.below(4) == 0)
            bytes += frame_of(in, ":event-type", "vendorNote", {{"note", 1}});
    };
    event("messageStart", {{"role", "assistant"}});

    struct Block {
        std::size_t index;
        bool tool;
        std::vector<json> deltas;
    };
    std::vector<Block> blocks;
    std::vector<std::pair<std::size_t, ContentBlock>> by_index;  // as the accumulator gives them
    for (std::size_t n = in.below(4); n > 0; --n) {
        Block b{blocks.size() + in.below(2) * 10, in.flag(), {}};
        if (b.tool) {
            const std::string id = "tooluse_" + std::to_string(b.index);
            const json input = {{"q", tolm::base::utf8::lossy(in.text(12))}};
            // ASCII only, so that a cut anywhere leaves each piece a text JSON can carry.
            const std::string text = input.dump(-1, ' ', true);
            for (auto piece : cut(text, in.text(3), 10))
                b.deltas.push_back({{"toolUse", {{"input", piece}}}});
            event("contentBlockStart", {{"contentBlockIndex", b.index},
                                        {"start", {{"toolUse", {{"toolUseId", id}, {"name", "Grep"}}}}}});
            by_index.emplace_back(b.index, ContentBlock::ToolUse{id, "Grep", input, std::nullopt});
        } else {
            std::string all;
            for (std::size_t k = in.below(4); k > 0; --k) {
                const std::string piece = tolm::base::utf8::lossy(in.text(16));
                all += piece;
                b.deltas.push_back({{"text", piece}});
            }
            if (in.flag())
                event("contentBlockStart", {{"contentBlockIndex", b.index}, {"start", json::object()}});
            if (!all.empty())
                by_index.emplace_back(b.index, ContentBlock::text(all));
        }
        blocks.push_back(std::move(b));
    }
    std::sort(by_index.begin(), by_index.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, block] : by_index)
        w.blocks.push_back(std::move(block));
    for (;;) {
        std::vector<Block*> open;
        for (auto& b : blocks)
            if (!b.deltas.empty())
                open.push_back(&b);
        if (open.empty())
            break;
        Block& b = *open[in.below(open.size())];
        event("contentBlockDelta", {{"contentBlockIndex", b.index}, {"delta", b.deltas.front()}});
        b.deltas.erase(b.deltas.begin());
    }
    for (const auto& b : blocks)
        event("contentBlockStop", {{"contentBlockIndex", b.index}});

    const std::pair<std::string_view, StopReason> kReasons[] = {
        {"end_turn", StopReason::end_turn()},
        {"tool_use", StopReason::tool_use()},
        {"max_tokens", StopReason::max_tokens()},
        {"guardrail_intervened", StopReason::make_other("guardrail_intervened")}};
    const auto& [reason, stop] = kReasons[in.below(std::size(kReasons))];
    w.stop = stop;
    event("messageStop", {{"stopReason", reason}});
    w.usage = UsageInfo{in.byte(), in.byte(), 0, 0};
    event("metadata",
          {{"usage", {{"inputTokens", w.usage.input_tokens}, {"outputTokens", w.usage.output_tokens}}},
           {"metrics", {{"latencyMs", 12}}}});
    if (in.flag()) {
        w.exception = tolm::base::utf8::lossy(in.text(20));
        bytes += frame_of(in, ":exception-type", "validationException", {{"message", *w.exception}});
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = stream_input<Written>(data, size, written_answer);
    const Written& w = input.answer;

    const Drained whole = drain({input.bytes});
    fuzz_check(same(drain(cut(input.bytes, input.seed, 40)), whole));
    // A malformed frame ends the stream with its one error.
    std::size_t malformed = 0;
    for (const auto& item : whole.items)
        malformed +=
            !item && item.error() == ProviderError::stream_error(kProvider, std::string(kMalformedFrame));
    fuzz_check(malformed == (whole.sound ? 0 : 1) && (whole.sound || !whole.items.back()));
    if (!input.written)
        return 0;

    fuzz_check(whole.sound && whole.left.empty());
    StreamBlockAccumulator acc;
    std::size_t starts = 0;
    std::vector<StopReason> stops;
    std::vector<UsageInfo> usages;
    for (std::size_t i = 0; i < whole.items.size(); ++i) {
        const auto& item = whole.items[i];
        if (!item) {
            fuzz_check(w.exception && i + 1 == whole.items.size() &&
                       item.error() == ProviderError::invalid_request(kProvider, *w.exception));
            continue;
        }
        starts += item->is<StreamEvent::MessageStart>();
        fuzz_check(i == 0 || !item->is<StreamEvent::MessageStart>());
        if (const auto* delta = item->get_if<StreamEvent::MessageDelta>()) {
            if (delta->stop_reason)
                stops.push_back(*delta->stop_reason);
            if (delta->usage)
                usages.push_back(*delta->usage);
        }
        acc.on_event(*item);
    }
    fuzz_check(starts == 1);
    fuzz_check(stops == std::vector<StopReason>{w.stop} && usages == std::vector<UsageInfo>{w.usage});
    auto finished = std::move(acc).finish_with_invalid_tools();
    fuzz_check(finished.invalid_tool_inputs.empty() && finished.blocks == w.blocks);
    return 0;
}
