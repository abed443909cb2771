// ChaCha20-Poly1305 and XChaCha20-Poly1305 (the IETF constructions, no associated data) with a Poly1305 of
// the core's own on AVX2: four blocks at a time in 26-bit limbs, where libsodium's hashes two with SSE2 and
// took nearly as long as the cipher on a bulk transfer. The keystream stays libsodium's (its AVX2 ChaCha20).
// Construct only when avx2() says the processor has the instructions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolm::proxycore::crypto {

// True when the processor has AVX2 and tests have not turned its use off.
[[nodiscard]] bool avx2();
// Tests turn the instructions off to drive the callers' other path.
void use_avx2(bool allowed);

// Poly1305 of whole 16-byte blocks (each with its 2^128 bit), as the AEAD constructions feed it.
class Poly1305 {
  public:
    explicit Poly1305(std::span<const std::uint8_t, 32> key);
    ~Poly1305();
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;

    // `len` must be a multiple of 16.
    void blocks(const std::uint8_t* in, std::size_t len);
    void finish(std::uint8_t tag[16]);

  private:
    std::uint32_t r_[5], h_[5] = {}, pad_[4];
    // r^1 ... r^4 in 26-bit limbs, for the four lanes of the vector loop, worked out at its first use.
    std::uint32_t powers_[4][5];
    bool have_powers_ = false;
};

// `nonce` is 12 bytes for ChaCha20-Poly1305 and 24 for XChaCha20-Poly1305. In place (out == in) or between
// buffers that do not overlap.
class ChachaPoly {
  public:
    ChachaPoly(std::span<const std::uint8_t, 32> key, bool extended);
    ~ChachaPoly();
    ChachaPoly(const ChachaPoly&) = delete;
    ChachaPoly& operator=(const ChachaPoly&) = delete;

    void seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
              std::uint8_t tag[16]) const;
    // False when the tag does not match; `out` is then left untouched.
    [[nodiscard]] bool open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len,
                            const std::uint8_t tag[16], std::uint8_t* out) const;

  private:
    std::array<std::uint8_t, 32> key_;
    bool extended_;
};

}  // namespace tolm::proxycore::crypto
