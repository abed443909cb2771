/*
 * Encrypts and decrypts short strings through OpenSSL's EVP interface, with seal() and
 * open_sealed() sharing one helper that prepares the cipher context. Sealing writes nonce,
 * ciphertext and tag into a single buffer; opening cuts the same layout apart and returns text
 * only after the tag has been verified. Failures in the library calls and in verification both
 * come back as an empty optional, without a reason.
 */
#include "base/seal.hpp"

#include <openssl/evp.h>

#include <memory>

#include "base/ids.hpp"

namespace tolm::base {

namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// An AES-256-GCM context under `key` with the 12-byte nonce at `nonce`; empty when the library fails.
Ctx gcm(const SealKey& key, const unsigned char* nonce, bool encrypt) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    const int enc = encrypt ? 1 : 0;
    // The cipher is chosen first without key or nonce, because the nonce length must be set before
    // the nonce is loaded by the second init call.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, enc) != 1)
        return nullptr;
    return ctx;
}

}  // namespace

std::optional<std::string> seal(const SealKey& key, std::string_view plaintext) {
    // For 5 bytes of text the blob has 12 + 5 + 16 = 33 bytes, with ciphertext from offset 12 and
    // the tag from offset 17.
    std::string blob(kNonceLen + plaintext.size() + kTagLen, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(blob.data());
    fill_random(bytes, kNonceLen);
    Ctx ctx = gcm(key, bytes, true);
    if (!ctx)
        return std::nullopt;
    int len = 0;
    int tail = 0;
    // The tag exists only after the final step, so the order of this chain matters. Empty text
    // skips the update and leaves len at 0.
    bool ok =
        (plaintext.empty() || EVP_EncryptUpdate(ctx.get(), bytes + kNonceLen, &len,
                                                reinterpret_cast<const unsigned char*>(plaintext.data()),
                                                static_cast<int>(plaintext.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceLen + len, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, bytes + kNonceLen + plaintext.size()) ==
            1;
    if (!ok)
        return std::nullopt;
    return blob;
}

std::optional<std::string> open_sealed(const SealKey& key, std::string_view sealed) {
    // This also keeps the unsigned subtraction below from wrapping; exactly 28 bytes is valid and
    // means empty text.
    if (sealed.size() < kNonceLen + kTagLen)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t n = sealed.size() - kNonceLen - kTagLen;
    std::string plain(n, '\0');
    std::array<unsigned char, kTagLen> tag{};
    std::copy(bytes + kNonceLen + n, bytes + sealed.size(), tag.begin());
    Ctx ctx = gcm(key, bytes, false);
    if (!ctx)
        return std::nullopt;
    int len = 0;
    int tail = 0;
    // The final call compares the tag, so the tag must be set before it. Until it succeeds the
    // bytes in `plain` are unverified and must not be returned.
    bool ok =
        (n == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                     bytes + kNonceLen, static_cast<int>(n)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
    if (!ok)
        return std::nullopt;
    return plain;
}

}  // namespace tolm::base
