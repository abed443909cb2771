// The buffers connections relay through. A connection holds one only while bytes are on their way through
// it (read, transformed, written), so an idle connection holds none; returned buffers are kept on a short
// free list for the next one. Everything here belongs to the io thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/proxy-core/proto/shadowsocks.hpp"

namespace tolm::proxycore {

// Four whole Shadowsocks chunks with their framing and a salt: a read fills at most four chunks of
// plaintext, and four sealed chunks fit one read.
inline constexpr std::size_t kRelayBufferSize =
    4 * (proto::shadowsocks::kMaxPayload + proto::shadowsocks::kChunkOverhead) + proto::shadowsocks::kMaxSalt;

class RelayBuffer {
  public:
    RelayBuffer() = default;
    ~RelayBuffer() { reset(); }
    RelayBuffer(RelayBuffer&& o) noexcept : data_(o.data_) { o.data_ = nullptr; }
    RelayBuffer& operator=(RelayBuffer&& o) noexcept;
    RelayBuffer(const RelayBuffer&) = delete;
    RelayBuffer& operator=(const RelayBuffer&) = delete;

    // Takes a buffer from the free list, or a new one.
    static RelayBuffer take();
    // Frees the spare buffers (the core calls it once it has been idle for a while).
    static void release_spares();

    explicit operator bool() const { return data_ != nullptr; }
    std::uint8_t* data() const { return data_; }
    static constexpr std::size_t size() { return kRelayBufferSize; }
    std::span<std::uint8_t> span() const { return {data_, kRelayBufferSize}; }
    // Gives the buffer back to the free list.
    void reset();

  private:
    explicit RelayBuffer(std::uint8_t* data) : data_(data) {}
    std::uint8_t* data_ = nullptr;
};

}  // namespace tolm::proxycore
