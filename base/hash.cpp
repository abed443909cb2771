/*
 * Implements SHA-256, HMAC, HKDF and Ed25519 checking on OpenSSL, and SipHash by hand. The SHA-256
 * and HMAC paths share one fetched digest object and abort the process when OpenSSL fails, while
 * HKDF expansion and signature checking report bad input through their return value. HKDF is built
 * from the HMAC function: extract makes a key, expand chains blocks from it. One SipHash template
 * serves both the one-shot functions and the incremental hasher, which keeps the state words, the
 * pending bytes and the total length between calls.
 */
#include "base/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tolm::base {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// OpenSSL failing on SHA-256 over memory means a broken library or no memory; neither is recoverable here.
[[noreturn]] void crypto_failure() {
    std::abort();
}

// Fetched once: the implicit fetch behind EVP_sha256() costs more than hashing a short message.
const EVP_MD* sha256_md() {
    // A function-local static is initialised once even when several threads arrive together. The
    // fetched object is kept for the life of the process and never freed, so callers must not free
    // it.
    static EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr)
            crypto_failure();
        return fetched;
    }();
    return md;
}

// The SipHash state machine with C compression and D finalisation rounds.
template <int C, int D>
struct SipCore {
    // b must lie between 1 and 63, since a shift by 64 would be undefined; the rounds pass 13, 16,
    // 17, 21 and 32.
    static constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

    // The statements cannot be reordered: each half reads words the other has just changed, and a
    // different order gives different hashes.
    static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    // Each key half seeds two words. The constants differ, so v[0] and v[2] start out different
    // although both come from k0.
    static void init(std::uint64_t k0, std::uint64_t k1, std::uint64_t* v) {
        v[0] = k0 ^ 0x736f6d6570736575ULL;
        v[1] = k1 ^ 0x646f72616e646f6dULL;
        v[2] = k0 ^ 0x6c7967656e657261ULL;
        v[3] = k1 ^ 0x7465646279746573ULL;
    }

    // The word enters v[3] before the rounds and v[0] after them; both xors are part of the
    // algorithm and must use the same m.
    static void compress(std::uint64_t* v, std::uint64_t m) {
        v[3] ^= m;
        for (int i = 0; i < C; ++i)
            round(v[0], v[1], v[2], v[3]);
        v[0] ^= m;
    }

    // Takes at most 8 bytes, the first one lowest: bytes 01 02 give 0x0201. With n = 0 it reads
    // nothing and returns 0. Building the word by shifts makes the result independent of the
    // machine's byte order.
    static std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
        std::uint64_t m = 0;
        for (std::size_t i = 0; i < n; ++i)
            m |= std::uint64_t{p[i]} << (8 * i);
        return m;
    }

    // Adds bytes to a state whose pending tail holds `length % 8` bytes.
    static void absorb(std::uint64_t* v, std::uint64_t& tail, std::uint64_t& length, const std::uint8_t* p,
                       std::size_t n) {
        // Taken before length grows, because the old length tells how full the tail is. Example: 5
        // bytes are pending and 6 arrive. Three of them are shifted left by 40 bits to complete
        // the word, which is compressed; the other three become the new tail, and length 11 again
        // gives 11 & 7 = 3.
        std::size_t pending = static_cast<std::size_t>(length & 7);
        length += n;
        if (pending != 0) {
            const std::size_t take = std::min<std::size_t>(8 - pending, n);
            tail |= load_le(p, take) << (8 * pending);
            p += take;
            n -= take;
            pending += take;
            // The word is still incomplete, so it stays in the tail; going on would overwrite it
            // with the empty rest.
            if (pending < 8)
                return;
            compress(v, tail);
            tail = 0;
        }
        while (n >= 8) {
            compress(v, load_le(p, 8));
            p += 8;
            n -= 8;
        }
        // Fewer than 8 bytes remain here, and the assignment sets the tail to 0 when none do. The
        // unused high bytes stay zero, which both the next absorb and finish depend on.
        tail = load_le(p, n);
    }

    static std::uint64_t finish(const std::uint64_t* state, std::uint64_t tail, std::uint64_t length) {
        // Works on a copy, so the caller's state can take more bytes afterwards.
        std::uint64_t v[4] = {state[0], state[1], state[2], state[3]};
        // The last word carries the length modulo 256 in its top byte: length 259 contributes 3.
        // The tail holds at most 7 bytes, so the two never overlap. This word is compressed even
        // when the tail is empty.
        compress(v, tail | (length << 56));
        v[2] ^= 0xff;
        for (int i = 0; i < D; ++i)
            round(v[0], v[1], v[2], v[3]);
        return v[0] ^ v[1] ^ v[2] ^ v[3];
    }

    static std::uint64_t oneshot(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
        std::uint64_t v[4];
        init(k0, k1, v);
        std::uint64_t tail = 0, length = 0;
        absorb(v, tail, length, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        return finish(v, tail, length);
    }
};

using Sip13 = SipCore<1, 3>;
using Sip24 = SipCore<2, 4>;

}  // namespace

Digest256 sha256(std::span<const std::uint8_t> data) {
    Digest256 out{};
    unsigned int len = 0;
    // A SHA-256 digest is 32 bytes, exactly the size of out, so len need not be looked at.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1)
        crypto_failure();
    return out;
}

Digest256 sha256(std::string_view data) {
    return sha256(as_bytes(data));
}

std::string sha256_hex(std::string_view data) {
    return hex_encode(sha256(data));
}

// A constructed Impl has a context already initialised for SHA-256, so update and finish can use
// it straight away.
struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    Impl() : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1)
            crypto_failure();
    }
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

// The special members are defined here, where Impl is complete, because unique_ptr needs that to
// delete it. A moved-from hasher holds no Impl and must be assigned a new one before it hashes
// again.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t n) {
    // An empty piece changes nothing, so data may be null when n is 0.
    if (n == 0)
        return;
    if (EVP_DigestUpdate(impl_->ctx, data, n) != 1)
        crypto_failure();
}

Digest256 Sha256::finish() {
    Digest256 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1)
        crypto_failure();
    // A finalised context accepts no more data until it is initialised again; this makes the same
    // context ready for the next message.
    if (EVP_DigestInit_ex(impl_->ctx, sha256_md(), nullptr) != 1)
        crypto_failure();
    return out;
}

Digest256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Digest256 out{};
    unsigned int len = 0;
    static const std::uint8_t kEmpty = 0;
    // HMAC() treats a null key as "reuse the last key", so an empty key still gets a valid pointer.
    const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
    // The length passed stays 0 for empty data, so the placeholder byte is never hashed.
    const std::uint8_t* data_ptr = data.empty() ? &kEmpty : data.data();
    if (HMAC(sha256_md(), key_ptr, static_cast<int>(key.size()), data_ptr, data.size(), out.data(), &len) ==
        nullptr)
        crypto_failure();
    return out;
}

Digest256 hmac_sha256(std::string_view key, std::string_view data) {
    return hmac_sha256(as_bytes(key), as_bytes(data));
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Only the contents are compared in constant time; differing lengths are answered at once.
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Digest256 hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
    static const std::uint8_t kZeroSalt[32] = {};
    if (salt.empty())
        salt = std::span<const std::uint8_t>(kZeroSalt, sizeof kZeroSalt);
    return hmac_sha256(salt, ikm);
}

std::optional<Bytes> hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                        std::size_t length) {
    // The block counter is one byte, so 255 blocks of 32 bytes are the limit. Beyond that i would
    // wrap to 0 and the blocks would no longer be numbered uniquely.
    if (length > 255 * 32 || prk.size() < 32)
        return std::nullopt;
    Bytes out;
    out.reserve(length);
    Bytes block;  // T(i-1) || info || i
    Digest256 t{};
    std::size_t t_len = 0;
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        // In the first round t_len is 0, so the block starts with info alone; later rounds put the
        // previous 32-byte output in front. For length 42 there are two rounds, taking 32 and then
        // 10 bytes.
        block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t_len));
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(i);
        t = hmac_sha256(prk, block);
        t_len = t.size();
        const std::size_t take = std::min(t.size(), length - out.size());
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    // Both buffers held output key material and are wiped before their memory is given up. For
    // length 0 the loop never ran, so block is empty and the result is an empty value, not
    // nullopt.
    OPENSSL_cleanse(t.data(), t.size());
    if (!block.empty())
        OPENSSL_cleanse(block.data(), block.size());
    return out;
}

std::optional<Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                 std::span<const std::uint8_t> info, std::size_t length) {
    Digest256 prk = hkdf_sha256_extract(salt, ikm);
    auto out = hkdf_sha256_expand(prk, info, length);
    // Wiped whether or not the expansion gave a result; out is a separate buffer and is
    // unaffected.
    OPENSSL_cleanse(prk.data(), prk.size());
    return out;
}

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) {
    std::uint64_t v[4];
    Sip13::init(k0, k1, v);
    v0_ = v[0];
    v1_ = v[1];
    v2_ = v[2];
    v3_ = v[3];
}

void SipHasher13::write(const void* data, std::size_t n) {
    if (n == 0)
        return;
    // The core works on an array, so the four words are copied out and must all be stored back;
    // tail_ and length_ are updated by reference.
    std::uint64_t v[4] = {v0_, v1_, v2_, v3_};
    Sip13::absorb(v, tail_, length_, static_cast<const std::uint8_t*>(data), n);
    v0_ = v[0];
    v1_ = v[1];
    v2_ = v[2];
    v3_ = v[3];
}

std::uint64_t SipHasher13::finish() const {
    const std::uint64_t v[4] = {v0_, v1_, v2_, v3_};
    return Sip13::finish(v, tail_, length_);
}

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
    return Sip13::oneshot(data, k0, k1);
}

std::uint64_t siphash24(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
    return Sip24::oneshot(data, k0, k1);
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::string_view signature,
                    std::string_view message) {
    // Every failure, from a wrong length to a key OpenSSL rejects or a failed allocation, gives
    // the same false as a bad signature.
    if (signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
        &EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument must be null, and the message has to be
    // passed whole in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL may return 0 or a negative value on failure; comparing with 1 keeps an error from
    // counting as success.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace tolm::base
