// MD5 and SHA-1, the two digests of the classic Shadowsocks key derivations (the password's master key, an
// AEAD session's subkey). They are computed here rather than by the crypto library, so that a core never
// loads that library for them (its tables alone stay resident at some 3.5 MB once it is loaded). Neither is
// used for anything that needs its collision resistance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolm::proxycore::crypto {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Md5Digest md5(std::span<const std::uint8_t> data);

// Streaming SHA-1. A copy carries the state so far, so that a prefix hashed once (an HMAC's padded key) can
// lead many messages. finish() leaves the hasher spent.
class Sha1 {
  public:
    static constexpr std::size_t kBlock = 64;

    Sha1();
    void update(std::span<const std::uint8_t> data);
    Sha1Digest finish();
    // Overwrites the state (key material passes through it).
    void wipe();
    // Where the processor has SHA instructions they do the blocks; tests turn them off to check the
    // portable code too.
    static void use_cpu_instructions(bool allowed);

  private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 5> h_;
    std::array<std::uint8_t, kBlock> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;  // bytes hashed so far
};

}  // namespace tolm::proxycore::crypto
