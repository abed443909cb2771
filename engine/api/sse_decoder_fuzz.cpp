// The server-sent-event decoders in all their forms. The byte decoder's three pushes (lines copied out,
// views, owned chunks), each alone and mixed, give every line of the body once its line feed has come, as
// the body has it with invalid UTF-8 repaired, and hold what follows the last line feed, however the body is
// cut. The line parser's two forms give the same frames. And frames written from the input (named or not,
// data over several lines, comments and other fields between, CRLF or LF, the white space the parser trims)
// read back as they were written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/api/stream_parser.hpp"
#include "testing/fuzz_check.hpp"

using namespace ostrel::api;
using tolm::testing::cut;
using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;
using tolm::testing::stream_input;

namespace {

struct Lines {
    std::vector<std::string> lines;
    std::string pending;
    bool operator==(const Lines&) const = default;
};

// What the decoder owes: each line that a line feed ends, repaired, and the bytes after the last one.
Lines expected_lines(std::string_view body) {
    Lines out;
    std::size_t at = 0;
    for (std::size_t lf; (lf = body.find('\n', at)) != std::string_view::npos; at = lf + 1)
        out.lines.push_back(tolm::base::utf8::lossy(body.substr(at, lf - at)));
    out.pending = body.substr(at);
    return out;
}

// The body pushed piece by piece, piece k through form forms[k % size] (0: lines copied out, 1: views,
// 2: an owned chunk).
Lines decoded_lines(const std::vector<std::string_view>& pieces, std::string_view forms) {
    SseByteDecoder decoder;
    Lines out;
    std::vector<std::string_view> views;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        views.clear();
        switch (static_cast<std::uint8_t>(forms[k % forms.size()]) % 3) {
            case 0:
                for (auto& line : decoder.push(pieces[k]))
                    out.lines.push_back(std::move(line));
                continue;
            case 1:
                decoder.push(pieces[k], views);
                break;
            default:
                decoder.push(std::string(pieces[k]), views);
                break;
        }
        // Views last until the next push only.
        out.lines.insert(out.lines.end(), views.begin(), views.end());
    }
    fuzz_check(!decoder.line_too_long());
    out.pending = decoder.pending();
    return out;
}

// The frames of the lines, trailing carriage returns stripped as the streams strip them, by feed_line or by
// take_line.
std::vector<SseFrame> frames_of(const std::vector<std::string>& lines, bool take) {
    SseLineParser parser;
    std::vector<SseFrame> out;
    for (std::string_view line : lines) {
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!take) {
            if (auto frame = parser.feed_line(line))
                out.push_back(std::move(*frame));
        } else if (parser.take_line(line)) {
            out.push_back(
                SseFrame{std::string(parser.data()),
                         parser.has_event() ? std::optional<std::string>(parser.event()) : std::nullopt});
        }
    }
    return out;
}

// A text without line breaks or white space at either end, never empty.
std::string field_text(std::string_view raw, std::string_view fallback) {
    std::string text = tolm::base::utf8::lossy(raw);
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    std::string_view trimmed = tolm::base::utf8::trim(text);
    return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

// Frames chosen by the input, written as a server may write them; `frames` gets what they must read as.
std::string written_frames(FuzzInput& in, std::vector<SseFrame>& frames) {
    constexpr std::string_view kPads[] = {"", " ", "  ", "\t", " \t "};
    constexpr std::string_view kNoise[] = {": keep-alive", ":",     "id: 7", "retry: 3000", "id:1", "x",
                                           "dat",          "event", "data",  "other: field"};
    std::string body;
    const auto end_line = [&] { body += in.flag() ? "\r\n" : "\n"; };
    const auto pad = [&] { return kPads[in.below(std::size(kPads))]; };
    for (std::size_t n = in.below(8); n > 0 && !in.empty(); --n) {
        SseFrame frame;
        for (std::size_t blanks = in.below(3); blanks > 0; --blanks)
            end_line();  // blank lines with nothing gathered make no frame
        for (std::size_t lines = 1 + in.below(4); lines > 0; --lines) {
            switch (in.below(4)) {
                case 0: {
                    frame.event = field_text(in.text(12), "e");
                    body += "event:";
                    body += pad();
                    body += *frame.event;
                    body += pad();
                    break;
                }
                case 1:
                    body += kNoise[in.below(std::size(kNoise))];
                    break;
                default: {
                    const std::string value = field_text(in.text(40), "{}");
                    if (!frame.data.empty())
                        frame.data += '\n';
                    frame.data += value;
                    body += "data:";
                    body += pad();
                    body += value;
                    body += pad();
                    break;
                }
            }
            end_line();
        }
        if (frame.data.empty() && !frame.event) {
            frame.data = "d";
            body += "data: d";
            end_line();
        }
        end_line();
        frames.push_back(std::move(frame));
    }
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = stream_input<std::vector<SseFrame>>(data, size, written_frames);
    const std::string& body = input.bytes;
    const Lines expected = expected_lines(body);
    const auto pieces = cut(body, input.seed, 64);
    // The forms of the mixed push, piece by piece: the cuts' bytes, a piece along.
    std::string forms = input.seed.empty() ? std::string("\1") : input.seed;
    std::rotate(forms.begin(), forms.begin() + 1, forms.end());
    for (const char only : {'\0', '\1', '\2'})
        fuzz_check(decoded_lines(pieces, std::string_view(&only, 1)) == expected);
    fuzz_check(decoded_lines(pieces, forms) == expected);
    for (const auto& line : expected.lines)
        fuzz_check(tolm::base::utf8::is_valid(line));

    const auto frames = frames_of(expected.lines, false);
    fuzz_check(frames == frames_of(expected.lines, true));
    if (input.written)
        fuzz_check(frames == input.answer);
    return 0;
}
