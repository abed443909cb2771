// The core's own ciphers held to the libraries on keys, nonces, lengths and splits the input picks: AES-GCM
// and AES-CTR (128, 192 and 256) to OpenSSL, ChaCha20-Poly1305, XChaCha20-Poly1305, the ChaCha20 keystream
// from any block counter (its carry into the nonce's first word included), HChaCha20 and Poly1305 to
// libsodium. Each seals in place, between buffers and (where the cipher allows it) into a buffer that
// starts before its input; opening gives the plaintext back, and a flipped bit of the tag or the ciphertext
// is refused with the output wiped. The core's AEADs take no associated data (a Shadowsocks chunk has none),
// so the libraries' is empty. A cipher whose instructions the processor lacks is left out.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "platform/proxy-core/crypto/aes.hpp"
#include "platform/proxy-core/crypto/chacha_poly.hpp"
#include "testing/fuzz_check.hpp"

namespace crypto = tolm::proxycore::crypto;
using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Key and nonce bytes from the input, the message from a generator it seeds (so that a short input still
// reaches long messages).
struct Draw {
    FuzzInput& in;
    std::mt19937_64 rng;

    Bytes bytes(std::size_t n) {
        Bytes out(n);
        for (auto& b : out)
            b = in.empty() ? static_cast<std::uint8_t>(rng()) : in.byte();
        return out;
    }
    Bytes message(std::size_t n) {
        Bytes out(n);
        for (auto& b : out)
            b = static_cast<std::uint8_t>(rng());
        return out;
    }
    // Mostly short, sometimes past the eight-block strides and a Shadowsocks chunk.
    std::size_t length() { return in.below(4) == 0 ? in.below(0x4100) : in.below(600); }
};

// libsodium declares its buffers never null, even for no bytes, and an empty vector has no buffer.
std::uint8_t* buffer_of(Bytes& b) {
    static std::uint8_t none;
    return b.empty() ? &none : b.data();
}
const std::uint8_t* buffer_of(const Bytes& b) {
    return buffer_of(const_cast<Bytes&>(b));
}

const EVP_CIPHER* library_cipher(std::size_t key_len, bool gcm) {
    if (key_len == 16)
        return gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr();
    if (key_len == 24)
        return gcm ? EVP_aes_192_gcm() : EVP_aes_192_ctr();
    return gcm ? EVP_aes_256_gcm() : EVP_aes_256_ctr();
}

// OpenSSL's ciphertext, then (GCM) its tag.
Bytes library_aes(const Bytes& key, const Bytes& iv, const Bytes& plain, bool gcm) {
    Bytes out(plain.size() + (gcm ? 16 : 0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    fuzz_check(EVP_EncryptInit_ex(ctx, library_cipher(key.size(), gcm), nullptr, key.data(), iv.data()) == 1);
    if (!plain.empty())
        fuzz_check(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1);
    fuzz_check(EVP_EncryptFinal_ex(ctx, out.data() + n, &n) == 1);
    if (gcm)
        fuzz_check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Where a cipher reads and writes: apart, in place, or (shift > 0) output starting `shift` bytes before
// the input in one buffer.
struct Placement {
    Bytes buffer;
    std::uint8_t* in;
    std::uint8_t* out;
};

Placement place(const Bytes& data, int how, std::size_t shift) {
    Placement p;
    if (how == 0) {
        p.buffer.resize(2 * data.size() + 1);
        std::copy(data.begin(), data.end(), p.buffer.begin());
        p.in = p.buffer.data();
        p.out = p.buffer.data() + data.size() + 1;
    } else {
        const std::size_t s = how == 1 ? 0 : shift;
        p.buffer.resize(data.size() + s + 1);
        std::copy(data.begin(), data.end(), p.buffer.begin() + static_cast<std::ptrdiff_t>(s));
        p.in = p.buffer.data() + s;
        p.out = p.buffer.data();
    }
    return p;
}

template <class Seal, class Open>
void check_aead(Draw& d, const Bytes& plain, const Bytes& want, bool overlap_allowed, Seal seal, Open open) {
    const std::size_t n = plain.size();
    const int how = static_cast<int>(d.in.below(overlap_allowed ? 3 : 2));
    Placement p = place(plain, how, 1 + d.in.below(64));
    std::array<std::uint8_t, 16> tag{};
    seal(p.in, n, p.out, tag.data());
    fuzz_check(std::equal(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n), p.out) &&
               std::equal(tag.begin(), tag.end(), want.begin() + static_cast<std::ptrdiff_t>(n)));

    // Opened from the library's ciphertext, placed the same way.
    Bytes cipher(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n));
    Placement q = place(cipher, how, 1 + d.in.below(64));
    fuzz_check(open(q.in, n, tag.data(), q.out) && std::equal(plain.begin(), plain.end(), q.out));

    // A flipped bit of the tag, or of the ciphertext, is refused and leaves zeros.
    const std::size_t at = d.in.below(n + 16);
    const auto bit = static_cast<std::uint8_t>(1u << d.in.below(8));
    if (at < n)
        cipher[at] ^= bit;
    else
        tag[at - n] ^= bit;
    Bytes out(n, 0xa5);
    fuzz_check(!open(cipher.data(), n, tag.data(), out.data()) && out == Bytes(n, 0));
}

void aes_gcm(Draw& d) {
    const Bytes key = d.bytes(16 + 8 * d.in.below(3));
    const Bytes nonce = d.bytes(12);
    const Bytes plain = d.message(d.length());
    const crypto::AesGcm gcm(key);
    check_aead(
        d, plain, library_aes(key, nonce, plain, true), false,
        [&](const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::uint8_t* tag) {
            gcm.seal(nonce.data(), in, n, out, tag);
        },
        [&](const std::uint8_t* in, std::size_t n, const std::uint8_t* tag, std::uint8_t* out) {
            return gcm.open(nonce.data(), in, n, tag, out);
        });
}

void aes_ctr(Draw& d) {
    const Bytes key = d.bytes(16 + 8 * d.in.below(3));
    Bytes iv = d.bytes(16);
    if (d.in.flag())  // a counter about to carry out of its low half, or to wrap around
        std::fill(iv.begin() + 8 + d.in.below(8), iv.end(), 0xff);
    const Bytes plain = d.message(d.length());
    const Bytes want = library_aes(key, iv, plain, false);
    crypto::AesCtr ctr(key, std::span<const std::uint8_t, 16>(iv.data(), 16));
    Bytes got(plain.size());
    // Pieces of any size, each in place or apart.
    for (std::size_t at = 0; at < plain.size();) {
        const std::size_t len = std::min(plain.size() - at, 1 + d.in.below(200));
        if (d.in.flag()) {
            std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(at), len,
                        got.begin() + static_cast<std::ptrdiff_t>(at));
            ctr.apply(got.data() + at, len, got.data() + at);
        } else {
            ctr.apply(plain.data() + at, len, got.data() + at);
        }
        at += len;
    }
    fuzz_check(got == want);
}

void chacha_poly(Draw& d, bool extended) {
    const Bytes key = d.bytes(32);
    const Bytes nonce = d.bytes(extended ? 24 : 12);
    const Bytes plain = d.message(d.length());
    Bytes want(plain.size() + 16);
    unsigned long long tag_len = 0;
    (extended ? crypto_aead_xchacha20poly1305_ietf_encrypt_detached
              : crypto_aead_chacha20poly1305_ietf_encrypt_detached)(
        want.data(), want.data() + plain.size(), &tag_len, buffer_of(plain), plain.size(), nullptr, 0,
        nullptr, nonce.data(), key.data());
    const crypto::ChachaPoly aead(std::span<const std::uint8_t, 32>(key.data(), 32), extended);
    check_aead(
        d, plain, want, true,
        [&](const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::uint8_t* tag) {
            aead.seal(nonce.data(), in, n, out, tag);
        },
        [&](const std::uint8_t* in, std::size_t n, const std::uint8_t* tag, std::uint8_t* out) {
            return aead.open(nonce.data(), in, n, tag, out);
        });
}

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void keystream(Draw& d) {
    const Bytes key = d.bytes(32);
    const Bytes nonce = d.bytes(12);
    // Near the top of the counter as often as not: past 2^32 blocks the count carries into the nonce.
    std::uint32_t counter = le32(d.bytes(4).data());
    if (d.in.flag())
        counter = 0xffffffffu - static_cast<std::uint32_t>(d.in.below(64));
    const Bytes plain = d.message(d.length());
    const std::size_t n = plain.size();
    Bytes want(n);
    // libsodium's IETF function refuses to pass 2^32 blocks; its original ChaCha20, whose 64-bit counter
    // takes the counter word and the nonce's first, shows the carry.
    if (std::uint64_t{counter} + (n + 63) / 64 <= std::uint64_t{1} << 32)
        crypto_stream_chacha20_ietf_xor_ic(buffer_of(want), buffer_of(plain), n, nonce.data(), counter,
                                           key.data());
    else
        crypto_stream_chacha20_xor_ic(buffer_of(want), buffer_of(plain), n, nonce.data() + 4,
                                      (std::uint64_t{le32(nonce.data())} << 32) | counter, key.data());
    Placement p = place(plain, static_cast<int>(d.in.below(2)), 0);
    crypto::chacha20_xor(std::span<const std::uint8_t, 32>(key.data(), 32), nonce.data(), counter, p.in, n,
                         p.out);
    fuzz_check(std::equal(want.begin(), want.end(), p.out));
}

void hchacha(Draw& d) {
    const Bytes key = d.bytes(32);
    const Bytes nonce = d.bytes(16);
    std::uint8_t got[32], want[32];
    crypto::hchacha20(std::span<const std::uint8_t, 32>(key.data(), 32), nonce.data(), got);
    crypto_core_hchacha20(want, nonce.data(), key.data(), nullptr);
    fuzz_check(std::equal(got, got + 32, want));
}

void poly1305(Draw& d) {
    const Bytes key = d.bytes(32);
    const Bytes message = d.message(16 * d.in.below(d.in.below(4) == 0 ? 1100 : 40));
    std::uint8_t want[16], got[16];
    crypto_onetimeauth_poly1305(want, buffer_of(message), message.size(), key.data());
    crypto::Poly1305 mac(std::span<const std::uint8_t, 32>(key.data(), 32));
    // Whole blocks in runs of any length.
    for (std::size_t at = 0; at < message.size();) {
        const std::size_t len = std::min(message.size() - at, 16 * (1 + d.in.below(80)));
        mac.blocks(message.data() + at, len);
        at += len;
    }
    mac.finish(got);
    fuzz_check(std::equal(got, got + 16, want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = sodium_init() >= 0;
    fuzz_check(ready);
    FuzzInput in(data, size);
    std::uint64_t seed = 0;
    for (std::size_t i = 0; i < 8; ++i)
        seed = seed << 8 | in.byte();
    Draw d{in, std::mt19937_64(seed)};
    for (std::size_t rounds = 1 + in.below(3); rounds > 0; --rounds) {
        switch (in.below(7)) {
            case 0:
                if (crypto::aes_instructions())
                    aes_gcm(d);
                break;
            case 1:
                if (crypto::aes_instructions())
                    aes_ctr(d);
                break;
            case 2:
            case 3:
                if (crypto::avx2())
                    chacha_poly(d, in.flag());
                break;
            case 4:
                if (crypto::avx2())
                    keystream(d);
                break;
            case 5:
                hchacha(d);
                break;
            default:
                poly1305(d);
                break;
        }
    }
    return 0;
}
