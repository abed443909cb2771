// AES in counter mode (a 16-byte big-endian counter, as the classic stream methods use it) and in
// Galois/counter mode (12-byte nonces, no associated data), through the processor's AES and carry-less
// multiply instructions. The core seals with these rather than with the crypto library, whose tables stay
// resident at some 3 MB once it is loaded, for a few hundred bytes of key state per direction. Both classes
// need those instructions: construct them only when aes_instructions() says they are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tolm::proxycore::crypto {

// True when the processor has AES-NI, PCLMULQDQ, SSSE3 and SSE4.1, and tests have not turned their use off.
[[nodiscard]] bool aes_instructions();
// Tests turn the instructions off to drive the callers' other path.
void use_aes_instructions(bool allowed);

// Expanded encryption round keys of a 16-, 24- or 32-byte key; wiped when destroyed.
class AesKey {
  public:
    explicit AesKey(std::span<const std::uint8_t> key);
    ~AesKey();
    AesKey(const AesKey&) = delete;
    AesKey& operator=(const AesKey&) = delete;

    int rounds() const { return rounds_; }
    const std::uint8_t* round_keys() const { return round_keys_; }

  private:
    alignas(16) std::uint8_t round_keys_[15 * 16];
    int rounds_;
};

class AesGcm {
  public:
    static constexpr std::size_t kNonceLen = 12;
    static constexpr std::size_t kTagLen = 16;

    explicit AesGcm(std::span<const std::uint8_t> key);
    ~AesGcm();
    AesGcm(const AesGcm&) = delete;
    AesGcm& operator=(const AesGcm&) = delete;

    // `len` bytes of `in` to `out` (the same buffer or one that does not overlap it) and the tag.
    void seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
              std::uint8_t* tag) const;
    // The same backwards; false when the tag does not match, and `out` then holds zeros.
    [[nodiscard]] bool open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len,
                            const std::uint8_t* tag, std::uint8_t* out) const;

  private:
    AesKey key_;
    // H, H^2 ... H^8 of the hash key H, in the byte order the multiplier works in: eight blocks are
    // hashed with one reduction.
    alignas(16) std::uint8_t hash_powers_[8 * 16];
};

// A keystream that runs on across calls: each byte is encrypted or decrypted once, in order, in place or not.
class AesCtr {
  public:
    AesCtr(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv);
    // Round keys shared with other keystreams under the same key (the classic stream methods key every
    // connection with the password's key): each keeps only its counter.
    AesCtr(std::shared_ptr<const AesKey> key, std::span<const std::uint8_t, 16> iv);
    ~AesCtr();
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;

    void apply(const std::uint8_t* in, std::size_t len, std::uint8_t* out);

  private:
    std::shared_ptr<const AesKey> key_;
    std::uint64_t counter_high_ = 0, counter_low_ = 0;  // the next block's counter
    alignas(16) std::uint8_t spare_[16] = {};           // keystream of the last block, partly used
    std::size_t spare_used_ = 16;
};

}  // namespace tolm::proxycore::crypto
