// The two readers of what an MCP server sends: the stdio transport's lines and the streamable-HTTP answer's
// server-sent events. Any bytes give the same messages, errors and verdict however they arrive. Messages
// written from the input read back as written: on stdio one JSON text a line (LF or CRLF, blank lines and
// lines that are not JSON between, the latter one error each); in an event stream the data of each event
// named "message" or not named at all (data over several lines, lines ended by LF, CRLF or a lone CR,
// comments, other fields and events of other names between).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/mcp/http_transport.hpp"
#include "engine/mcp/stdio_transport.hpp"
#include "testing/fuzz_check.hpp"

using ostrel::mcp::McpEventStream;
using ostrel::mcp::StdioMessageReader;
using tolm::testing::cut;
using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;

namespace {

// A message, or "!" for a line that is not JSON; then whether every push was taken.
struct Lines {
    std::vector<nlohmann::json> messages;
    bool taken = true;
    bool operator==(const Lines&) const = default;
};

Lines stdio_lines(const std::vector<std::string_view>& pieces) {
    StdioMessageReader reader;
    Lines out;
    for (auto piece : pieces)
        if (!(out.taken = reader.push(piece, [&](StdioMessageReader::Line line) {
                out.messages.push_back(line ? std::move(*line) : nlohmann::json("!"));
            })))
            break;
    return out;
}

struct Events {
    std::vector<std::string> data;
    bool taken = true;
    bool operator==(const Events&) const = default;
};

Events events_of(const std::vector<std::string_view>& pieces) {
    McpEventStream stream;
    Events out;
    for (auto piece : pieces)
        if (!(out.taken = stream.push(piece, out.data)))
            break;
    return out;
}

std::string one_line(std::string_view raw) {
    std::string text = tolm::base::utf8::lossy(raw);
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

std::string written_stdio(FuzzInput& in, std::vector<nlohmann::json>& want) {
    std::string out;
    for (std::size_t n = in.below(8); n > 0 && !in.empty(); --n) {
        const std::string_view end = in.flag() ? "\r\n" : "\n";
        switch (in.below(4)) {
            case 0:
                out += in.flag() ? " \t" : "";  // a blank line
                break;
            case 1:
                out += "server starting: " + one_line(in.text(12));
                want.emplace_back("!");
                break;
            default: {
                nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", in.byte()}};
                m["result"] = {{"text", tolm::base::utf8::lossy(in.text(30))}};
                out += m.dump();
                want.push_back(std::move(m));
                break;
            }
        }
        out += end;
    }
    return out;
}

std::string written_events(FuzzInput& in, std::vector<std::string>& want) {
    std::string out;
    bool after_cr = false;
    const auto line = [&](std::string_view text) {
        out += text;
        // A lone CR before a line feed would make one line end of the two.
        const std::size_t pick = in.below(3);
        const std::string_view end = pick == 0 ? "\n" : pick == 1 ? "\r\n" : "\r";
        out += after_cr && text.empty() && end == "\n" ? "\r\n" : end;
        after_cr = out.back() == '\r';
    };
    constexpr std::string_view kNoise[] = {": keep-alive", ":", "id: 9", "retry: 100", "foo: bar"};
    for (std::size_t n = in.below(6); n > 0 && !in.empty(); --n) {
        const std::size_t named = in.below(3);  // not named, "message", another name
        if (named > 0)
            line(named == 1 ? "event: message" : "event:ping");
        std::string data;
        const std::size_t lines = 1 + in.below(3);
        for (std::size_t k = 0; k < lines; ++k) {
            if (in.below(3) == 0)
                line(kNoise[in.below(std::size(kNoise))]);
            const std::string value = one_line(in.text(24));
            // One space after the colon is the separator's; without it a value that starts with a space
            // would lose that space.
            line((value.starts_with(' ') || in.flag() ? "data: " : "data:") + value);
            data += (k > 0 ? "\n" : "") + value;
        }
        line("");
        if (named < 2)
            want.push_back(std::move(data));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::size_t mode = in.below(3);  // raw, written lines, written events
    const std::string_view seed = in.text(8);
    std::vector<nlohmann::json> want_lines;
    std::vector<std::string> want_events;
    const std::string bytes = mode == 1   ? written_stdio(in, want_lines)
                              : mode == 2 ? written_events(in, want_events)
                                          : std::string(in.rest());
    const auto pieces = cut(bytes, seed, 32);

    const Lines lines = stdio_lines({bytes});
    fuzz_check(stdio_lines(pieces) == lines);
    const Events events = events_of({bytes});
    fuzz_check(events_of(pieces) == events);
    if (mode == 1)
        fuzz_check(lines == Lines{want_lines, true});
    if (mode == 2)
        fuzz_check(events == Events{want_events, true});
    return 0;
}
