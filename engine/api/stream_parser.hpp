// Server-sent-event decoding shared by every streaming provider: SseByteDecoder cuts network chunks into
// whole text lines, SseLineParser gathers lines into frames. Both hold only the unfinished tail between
// calls; a multi-byte character split across two chunks stays buffered until its line is complete, so it
// is always decoded whole. read_plain_json takes the few members a decoder needs from a frame's JSON.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::api {

class SseByteDecoder {
  public:
    // The longest unfinished line kept: a body that goes past it without a line feed is not a stream.
    static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
    // The text of the read error a stream reports once line_too_long() is set.
    static constexpr std::string_view kLineTooLong = "line too long";

    // Appends the chunk and returns the lines it completed, without their line feeds (a carriage return
    // before the line feed is kept). Invalid UTF-8 inside a completed line becomes U+FFFD. Empty lines are
    // returned too: they separate frames.
    std::vector<std::string> push(std::string_view chunk);
    // The same for hot paths: appends views of the completed lines to `lines`. The views point into this
    // decoder and stay valid until the next push.
    void push(std::string_view chunk, std::vector<std::string_view>& lines) {
        if (!hold_small(chunk))
            push_view(chunk, lines);
    }
    // The same for a chunk the caller gives up: its lines are not copied again.
    void push(std::string&& chunk, std::vector<std::string_view>& lines) {
        if (!hold_small(chunk))
            push_owned(std::move(chunk), lines);
    }

    // Bytes after the last line feed seen so far.
    std::string_view pending() const { return {store_.data(), held_}; }
    // Set once an unfinished line grew past kMaxLineBytes; its bytes are dropped and every later push
    // returns nothing. The stream then ends with a read error.
    bool line_too_long() const { return too_long_; }

  private:
    static constexpr std::size_t kSmallChunk = 16;

    // A few bytes without a line feed, as tiny reads give, only lengthen the held line. Done inline, so
    // that such a chunk costs little more than its copy: a byte is one store into room already there.
    bool hold_small(std::string_view chunk) {
        if (chunk.size() == 1) {
            if (chunk.front() == '\n' || held_ >= room_)
                return false;
            store_.data()[held_++] = chunk.front();
            return true;
        }
        if (chunk.size() > kSmallChunk || chunk.size() > room_ - held_)
            return false;
        for (const char c : chunk)
            if (c == '\n')
                return false;
        std::memcpy(store_.data() + held_, chunk.data(), chunk.size());
        held_ += chunk.size();
        return true;
    }
    // Small chunks are searched in place: a call into the C library costs more than their few bytes.
    static std::size_t first_line_feed(std::string_view chunk) {
        if (chunk.size() > kSmallChunk)
            return chunk.find('\n');
        for (std::size_t i = 0; i < chunk.size(); ++i)
            if (chunk[i] == '\n')
                return i;
        return std::string_view::npos;
    }
    void push_view(std::string_view chunk, std::vector<std::string_view>& lines);
    void push_owned(std::string&& chunk, std::vector<std::string_view>& lines);
    // The chunk was `end` and a line feed: the held line ends and nothing follows.
    void end_held_line(std::string_view end, std::vector<std::string_view>& lines);
    // Appends to the held line, growing the store; false (after overflow()) past kMaxLineBytes.
    bool hold(std::string_view chunk);
    // Cuts chunk_, whose first line feed is at `first`, into lines.
    void cut(std::size_t first, std::vector<std::string_view>& lines);
    void overflow();

    // The held line is the first held_ bytes of store_, whose size is its room. room_ is how far the inline
    // path may fill it: the store's size within kMaxLineBytes, 0 once too_long_ is set (so that one
    // comparison sends every later chunk to the general path, which drops it). held_ <= room_.
    std::string store_;
    std::size_t held_ = 0;
    std::size_t room_ = 0;
    bool too_long_ = false;
    // What the views of the last push point into: the store (a line the held bytes ended), the chunk, the
    // held line completed by the chunk's first line, and the chunk's lines repaired when they were not
    // valid UTF-8. Reused, so that a push rarely allocates.
    std::string chunk_;
    std::string head_;
    std::string repaired_;
};

struct SseFrame {
    std::string data;
    std::optional<std::string> event;
    bool operator==(const SseFrame&) const = default;
};

class SseLineParser {
  public:
    // Takes one line (without its line feed; trailing carriage returns are the caller's to strip). An empty
    // line completes the frame gathered so far, if any: "data:" lines joined with "\n", the last "event:".
    // Comments, "id:", "retry:" and other fields are ignored.
    std::optional<SseFrame> feed_line(std::string_view line);
    // The same without copying the frame out: true when the line completed a frame, which data(),
    // has_event() and event() then show until the next call.
    bool take_line(std::string_view line);
    std::string_view data() const { return data_; }
    bool has_event() const { return has_event_; }
    std::string_view event() const { return event_; }

  private:
    std::string data_;
    std::string event_;
    bool has_event_ = false;
    bool completed_ = false;  // data_ and event_ hold a finished frame, cleared by the next line
};

// One member a stream decoder takes from a frame's JSON: its path of keys from the outer object down, and
// what read_plain_json found there.
struct PlainJsonField {
    enum class Kind : std::uint8_t { Absent, Object, String, Unsigned, Other };

    static constexpr std::size_t kMaxPath = 4;

    // A path longer than kMaxPath names no member.
    constexpr PlainJsonField(std::initializer_list<std::string_view> keys)
        : depth(keys.size() <= kMaxPath ? keys.size() : kMaxPath + 1) {
        std::size_t at = 0;
        for (auto key : keys) {
            if (at < kMaxPath)
                path[at++] = key;
        }
    }

    // A String's text, its escapes resolved.
    std::string text() const;

    std::array<std::string_view, kMaxPath> path{};
    std::size_t depth = 0;
    Kind kind = Kind::Absent;
    bool escaped = false;      // a String: whether `raw` holds escapes
    std::string_view raw;      // a String as written between its quotes, in the text read
    std::uint64_t number = 0;  // an Unsigned: an integer without fraction or exponent that fits 64 bits
};

// Reads a frame's JSON in one pass without building a tree and fills `fields`, whose strings then point into
// `text`. Only plain texts are read: one object, keys without escapes, no key twice in an object, integers
// without fraction or exponent, at most 16 members an object and 16 levels. False for any other text, valid
// or not: the caller then reads it with the general reader, whose answer (also about malformed text) stands.
// True only for text that reader accepts, with the values it would give.
bool read_plain_json(std::string_view text, std::span<PlainJsonField> fields);

}  // namespace ostrel::api
