// A fuzz target's check of what a parser must answer: a failure names its file and line and aborts, which
// libFuzzer and the suite's replay of a corpus both count as a finding. FuzzInput reads a target's choices
// (lengths, flags, texts, the places a stream is cut) from the input itself, so that a finding replays;
// stream_input reads a stream target's input, raw or written from the input, and cut() cuts it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::testing {

inline void fuzz_check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (ok)
        return;
    std::fprintf(stderr, "%s:%d: check failed\n", file, line);
    std::abort();
}

// The input read front to back; once it is used up every choice is its least (0, false, an empty text).
class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : data_(reinterpret_cast<const char*>(data)), size_(size) {}
    explicit FuzzInput(std::string_view text) : data_(text.data()), size_(text.size()) {}

    bool empty() const { return at_ == size_; }
    std::uint8_t byte() { return at_ < size_ ? static_cast<std::uint8_t>(data_[at_++]) : 0; }
    bool flag() { return (byte() & 1) != 0; }
    // A number from 0 to n - 1 (0 when n is 0), from one byte, or two when n is above 256.
    std::size_t below(std::size_t n) {
        if (n <= 1)
            return 0;
        std::size_t v = byte();
        if (n > 256)
            v = v << 8 | byte();
        return v % n;
    }
    // Up to `max` bytes: a length, then that many bytes of the input.
    std::string_view text(std::size_t max) {
        const std::size_t n = std::min(below(max + 1), size_ - at_);
        const std::string_view out(data_ + at_, n);
        at_ += n;
        return out;
    }
    // What is left, all of it.
    std::string_view rest() {
        const std::string_view out(data_ + at_, size_ - at_);
        at_ = size_;
        return out;
    }

  private:
    const char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A stream target's input. The first flag says whether the stream is written from the rest of the input by
// `write` (which also fills `answer`, what the stream must read as) or is that rest as it is; up to 8 bytes
// after it choose where the stream is cut (see cut()).
template <class Answer>
struct StreamInput {
    bool written = false;
    std::string seed;
    Answer answer{};
    std::string bytes;
};

template <class Answer, class Write>
StreamInput<Answer> stream_input(const std::uint8_t* data, std::size_t size, Write&& write) {
    FuzzInput in(data, size);
    StreamInput<Answer> out;
    out.written = in.flag();
    out.seed = in.text(8);
    out.bytes = out.written ? write(in, out.answer) : std::string(in.rest());
    return out;
}

// `text` cut into pieces of 1 to `max` bytes, their lengths chosen by `seed` (a byte each, used round and
// round; one piece for an empty seed).
inline std::vector<std::string_view> cut(std::string_view text, std::string_view seed, std::size_t max) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0, k = 0; at < text.size(); ++k) {
        const std::size_t n =
            seed.empty() ? text.size() : 1 + static_cast<std::uint8_t>(seed[k % seed.size()]) % max;
        out.push_back(text.substr(at, n));
        at += out.back().size();
    }
    return out;
}

}  // namespace tolm::testing
