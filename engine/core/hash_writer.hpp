// The byte sink behind a message's hash: everything written goes, in order and without framing, into one
// SipHash-1-3 state keyed (0, 0). Writers of the data model stream their compact text into it, so the hash of
// a message equals the hash of its compact text. Small writes are gathered in a fixed buffer first: the
// writers emit many one-byte pieces and the hasher is fastest on long runs. Never allocates, never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/hash.hpp"

namespace ostrel::core {

class HashWriter {
  public:
    HashWriter() = default;
    HashWriter(const HashWriter&) = delete;
    HashWriter& operator=(const HashWriter&) = delete;

    void append(const char* data, std::size_t n) {
        if (n <= kBuffer - used_) {
            std::memcpy(buf_ + used_, data, n);
            used_ += n;
            return;
        }
        flush();
        if (n >= kBuffer) {
            hasher_.write(data, n);
        } else {
            std::memcpy(buf_, data, n);
            used_ = n;
        }
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void push(char c) {
        if (used_ == kBuffer)
            flush();
        buf_[used_++] = c;
    }
    // The hash of everything written so far; more writes may follow.
    std::uint64_t finish() {
        flush();
        return hasher_.finish();
    }

  private:
    void flush() {
        if (used_ != 0)
            hasher_.write(buf_, used_);
        used_ = 0;
    }
    static constexpr std::size_t kBuffer = 4096;
    tolm::base::SipHasher13 hasher_{0, 0};
    std::size_t used_ = 0;
    char buf_[kBuffer];
};

}  // namespace ostrel::core
