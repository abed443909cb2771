// Digests over OpenSSL (SHA-256, HMAC-SHA256, HKDF-SHA256) and the keyed SipHash family for hash tables
// and stable fingerprints. None of these throw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ids.hpp"

namespace tolm::base {

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 sha256(std::span<const std::uint8_t> data);
Digest256 sha256(std::string_view data);
// Lower-case hex of the digest.
std::string sha256_hex(std::string_view data);

// Streaming SHA-256. finish() returns the digest and resets the hasher for a new message.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t n);
    void update(std::string_view data) { update(data.data(), data.size()); }
    void update(std::span<const std::uint8_t> data) { update(data.data(), data.size()); }
    Digest256 finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Digest256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Digest256 hmac_sha256(std::string_view key, std::string_view data);
// Compares in time that does not depend on where the inputs differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// HKDF with SHA-256 (RFC 5869). An empty salt means 32 zero bytes, as the RFC says.
Digest256 hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// Gives nothing when `length` exceeds 255 * 32 bytes or `prk` is shorter than 32 bytes.
std::optional<Bytes> hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                        std::size_t length);
std::optional<Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                 std::span<const std::uint8_t> info, std::size_t length);

// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key (k0, k1), words read
// little-endian. Writes of any split give the same result as one write of the whole; finish() reads the
// state without consuming it, so more writes may follow. No allocation.
class SipHasher13 {
  public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
    void write(const void* data, std::size_t n);
    void write(std::string_view s) { write(s.data(), s.size()); }
    std::uint64_t finish() const;

  private:
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;    // the pending bytes of an incomplete word, little-endian
    std::uint64_t length_ = 0;  // all bytes written so far
};

std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// The original SipHash-2-4, for peers and formats that name it.
std::uint64_t siphash24(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` under the raw 32-byte public
// key.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::string_view signature,
                    std::string_view message);

}  // namespace tolm::base
