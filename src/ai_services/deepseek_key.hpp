// The built-in DeepSeek service's key on its own: stored trimmed under "provider:deepseek" (the built-in
// record's secret name, so the general service commands see the same key), checked against the vendor's
// official endpoint, and shown masked. The key is stored before it is checked and stays stored whatever the
// check says.
#pragma once

#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "src/ai_services/records.hpp"
#include "src/secrets/store.hpp"

namespace tolm::ai_services {

// What the vendor said of a key.
enum class KeyCheck { Ok, Invalid, Unverified };
// "ok", "invalid", "unverified".
std::string_view key_check_text(KeyCheck check);

// Saving an AI key failed: the secret store's kinds, with their texts.
struct KeySaveError {
    secrets::SecretError::Kind kind = secrets::SecretError::Kind::Unavailable;
    std::string message;
    bool disk_full = false;  // the secret store's file found no room

    static KeySaveError from(const secrets::SecretError& e) { return {e.kind, e.message(), e.disk_full}; }
    // "INVALID_KEY" for the empty kind, "SECRET_STORE" for every other.
    std::string_view code() const;
};

struct SavedKey {
    std::string masked;
    KeyCheck check = KeyCheck::Unverified;
};

// Trims and stores the key, then checks it. Errors: empty (nothing stored), store not installed or refusing.
base::Result<SavedKey, KeySaveError> save_deepseek_key(
    const AiServices& services, std::string_view key,
    const base::CancellationToken& cancel = base::CancellationToken::none());

// GET {deepseek endpoint}/models with the key as bearer, 5 seconds for the whole request: 2xx and 402 are
// "ok", 401 and 403 "invalid", anything else (no answer included) "unverified".
KeyCheck validate_deepseek_key(const Endpoints& endpoints, std::string_view trimmed_key,
                               const base::CancellationToken& cancel = base::CancellationToken::none());

}  // namespace tolm::ai_services
