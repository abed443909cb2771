/*
 * Fetches the 32-byte sealing key through the secret store and, when the caller allows it, makes
 * one on first use. The stored value is decoded from base64 into a SealKey; an absent one is drawn
 * at random, saved, and returned only after the save succeeded.
 */
#include "src/secrets/engine_token_key.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "base/base64.hpp"
#include "base/ids.hpp"

namespace tolm::secrets {

namespace {

constexpr std::string_view kEntry = "engine_token_key";

}  // namespace

base::Result<base::SealKey, std::string> EngineTokenKey::key(bool create) {
    // Held across the read and the write, so a second thread asking this provider waits and then
    // reads the key the first one saved.
    std::lock_guard lock(mu_);
    SecretsStore* store = store_ != nullptr ? store_ : installed();
    if (store == nullptr)
        return base::err(SecretError::not_installed().message());
    auto stored = store->get(kEntry);
    if (!stored)
        return base::err(stored.error().message());
    if (*stored) {
        auto bytes = base::base64::decode(**stored);
        OPENSSL_cleanse((*stored)->data(), (*stored)->size());
        // A value that decodes to any other length is an error even with `create`: replacing it
        // would leave files sealed under the old key unopenable.
        if (!bytes || bytes->size() != base::kSealKeyBytes)
            return base::err(std::string("the engine token key in the secret store is damaged"));
        base::SealKey key{};
        std::memcpy(key.data(), bytes->data(), key.size());
        OPENSSL_cleanse(bytes->data(), bytes->size());
        return key;
    }
    if (!create)
        return base::err(std::string("no engine token key in the secret store"));
    base::SealKey key{};
    base::fill_random(key.data(), key.size());
    std::string text =
        base::base64::encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    auto saved = store->set(kEntry, text);
    OPENSSL_cleanse(text.data(), text.size());
    // An unsaved key must not be handed out, since whatever it sealed could not be opened after a
    // restart.
    if (!saved) {
        OPENSSL_cleanse(key.data(), key.size());
        return base::err(saved.error().message());
    }
    return key;
}

std::shared_ptr<base::SealKeyProvider> engine_token_key_provider() {
    return std::make_shared<EngineTokenKey>();
}

}  // namespace tolm::secrets
