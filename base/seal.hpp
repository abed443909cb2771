// Sealing small secrets at rest: AES-256-GCM under a 32-byte key with a fresh random 96-bit nonce per seal.
// A sealed value is the bytes nonce | ciphertext | tag (12 + n + 16); opening checks the tag, so a value
// changed in any byte, or sealed under another key, does not open. The key's origin is the caller's
// business: a SealKeyProvider hands one to code that must not know where it is kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::base {

inline constexpr std::size_t kSealKeyBytes = 32;
inline constexpr std::size_t kSealOverhead = 12 + 16;

using SealKey = std::array<std::uint8_t, kSealKeyBytes>;

// The sealed bytes; nothing only when the cipher itself fails (no random bytes, a broken library).
std::optional<std::string> seal(const SealKey& key, std::string_view plaintext);
// The plaintext; nothing when the value is too short, was changed, or was sealed under another key.
std::optional<std::string> open_sealed(const SealKey& key, std::string_view sealed);

// Where a sealing key comes from (a key file of its own, the application's secret store, a test).
// Implementations are called from any thread.
class SealKeyProvider {
  public:
    virtual ~SealKeyProvider() = default;
    // The key. With `create`, a key is made and kept when there is none yet; without it, a missing key is
    // an error. The error text says why there is no key and never holds key material.
    virtual Result<SealKey, std::string> key(bool create) = 0;
};

}  // namespace tolm::base
