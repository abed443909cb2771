/*
 * Generates an Ed25519 key pair with OpenSSL and signs with it, all in memory. The constructor
 * makes the pair and keeps the public half as hex; sign() uses the private half in the same
 * EVP_PKEY. A failed step throws.
 */
#include "testing/ed25519_key.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/ids.hpp"

namespace tolm::testing {

struct Ed25519Key::Key {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
};

Ed25519Key::Ed25519Key() : key_(std::make_unique<Key>()) {
    key_->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key_->pkey)
        throw std::runtime_error("Ed25519 key generation failed");
    std::vector<std::uint8_t> pub(32);
    std::size_t len = pub.size();
    // len goes in as the buffer's size and comes back as the bytes written.
    if (EVP_PKEY_get_raw_public_key(key_->pkey.get(), pub.data(), &len) != 1 || len != pub.size())
        throw std::runtime_error("no raw Ed25519 public key");
    public_hex_ = base::hex_encode(pub);
}

// Defaulted here because unique_ptr can delete Key only where the type is complete.
Ed25519Key::~Ed25519Key() = default;

std::string Ed25519Key::sign(std::string_view bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t sig_len = sig.size();
    // Ed25519 does its own hashing, so no digest is named.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    sig.resize(sig_len);
    return sig;
}

}  // namespace tolm::testing
