// ChaCha20-Poly1305 and XChaCha20-Poly1305 (the IETF constructions, no associated data) of the core's own on
// AVX2: the keystream eight blocks at a time in the vector registers, and Poly1305 in 64-bit words on the
// integer multiplier, run side by side over each 512-byte group, so that the hash costs little beyond the
// cipher. Construct ChachaPoly only when avx2() says the processor has the instructions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tolm::proxycore::crypto {

// True when the processor has AVX2 (and BMI2) and tests have not turned their use off.
[[nodiscard]] bool avx2();
// Tests turn the instructions off to drive the callers' other path.
void use_avx2(bool allowed);

// Poly1305 of whole 16-byte blocks (each with its 2^128 bit), as the AEAD constructions feed it. 64-bit
// arithmetic on any processor, with BMI2's multiplication where avx2() holds.
class Poly1305 {
  public:
    explicit Poly1305(std::span<const std::uint8_t, 32> key);
    ~Poly1305();
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;

    // `len` must be a multiple of 16.
    void blocks(const std::uint8_t* in, std::size_t len);
    void finish(std::uint8_t tag[16]);

    // r (clamped) in two words and s1 = 5 r1 / 4, and the pad.
    struct Key {
        std::uint64_t r0, r1, s1, pad0, pad1;
    };
    // A number below a few times 2^130 in two words and a few bits.
    struct Acc {
        std::uint64_t w0, w1, w2;
    };

  private:
    Key key_;
    Acc h_{}, r16_{};  // r16_: r^16, for hashing long inputs in two chains, worked out at its first use
    bool have_r16_ = false;
};

// The IETF ChaCha20 keystream from block `counter` on, XORed into `len` bytes (in place or between buffers
// that do not overlap). A block counter that passes 2^32 carries into the nonce's first word. AVX2 only.
void chacha20_xor(std::span<const std::uint8_t, 32> key, const std::uint8_t nonce[12], std::uint32_t counter,
                  const std::uint8_t* in, std::size_t len, std::uint8_t* out);
// XChaCha20's subkey from the key and the first 16 bytes of its nonce. Any processor.
void hchacha20(std::span<const std::uint8_t, 32> key, const std::uint8_t nonce[16], std::uint8_t out[32]);

// `nonce` is 12 bytes for ChaCha20-Poly1305 and 24 for XChaCha20-Poly1305. In place (out == in), between
// buffers that do not overlap, or into a buffer that starts before its input (out < in).
class ChachaPoly {
  public:
    ChachaPoly(std::span<const std::uint8_t, 32> key, bool extended);
    ~ChachaPoly();
    ChachaPoly(const ChachaPoly&) = delete;
    ChachaPoly& operator=(const ChachaPoly&) = delete;

    void seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
              std::uint8_t tag[16]) const;
    // False when the tag does not match. The ciphertext is deciphered while it is hashed: on a mismatch
    // `out` is then wiped to zeros, so that nothing of a forged message is left in it.
    [[nodiscard]] bool open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len,
                            const std::uint8_t tag[16], std::uint8_t* out) const;

  private:
    std::array<std::uint8_t, 32> key_;
    bool extended_;
};

}  // namespace tolm::proxycore::crypto
