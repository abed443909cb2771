/*
 * Stores a DeepSeek key in the secret store and probes the vendor with it. Saving trims the key
 * once, and that one text is stored, masked and sent, so the three cannot differ. A refused or
 * unreachable probe shows up in the result's check, while errors come only from an empty key or
 * from the store.
 */
#include "src/ai_services/deepseek_key.hpp"

#include <chrono>

#include "base/http.hpp"
#include "base/utf8.hpp"

namespace tolm::ai_services {

std::string_view key_check_text(KeyCheck check) {
    switch (check) {
        case KeyCheck::Ok:
            return "ok";
        case KeyCheck::Invalid:
            return "invalid";
        case KeyCheck::Unverified:
            // Leaves the switch for the last return, which also answers for a value outside the
            // enumeration.
            break;
    }
    return "unverified";
}

std::string_view KeySaveError::code() const {
    return kind == secrets::SecretError::Kind::Empty ? "INVALID_KEY" : "SECRET_STORE";
}

base::Result<SavedKey, KeySaveError> save_deepseek_key(const AiServices& services, std::string_view key,
                                                       const base::CancellationToken& cancel) {
    auto trimmed = base::utf8::trim(key);
    // Tested before the store is fetched, so a key of only whitespace gives INVALID_KEY even where
    // no store is installed.
    if (trimmed.empty())
        return base::err(KeySaveError::from(secrets::SecretError{secrets::SecretError::Kind::Empty, {}}));
    auto* store = services.secrets();
    if (!store)
        return base::err(KeySaveError::from(secrets::SecretError::not_installed()));
    if (auto r = store->set(secret_name(kBuiltinId), trimmed); !r)
        return base::err(KeySaveError::from(r.error()));
    return SavedKey{secrets::mask(trimmed), validate_deepseek_key(services.endpoints(), trimmed, cancel)};
}

KeyCheck validate_deepseek_key(const Endpoints& endpoints, std::string_view trimmed_key,
                               const base::CancellationToken& cancel) {
    base::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.total_timeout = std::chrono::seconds(5);
    auto client = base::HttpClient::create(std::move(options));
    if (!client)
        return KeyCheck::Unverified;
    base::HttpRequest request;
    request.method = "GET";
    request.url = endpoints.deepseek + "/models";
    request.headers.emplace_back("Authorization", "Bearer " + std::string(trimmed_key));
    // Only the status counts: the stream is dropped with its body unread.
    auto response = client->open_stream(request, cancel);
    if (!response)
        return KeyCheck::Unverified;
    int status = response->status();
    // 402 means payment is required: the account lacks funds, but the key itself was not refused.
    if ((status >= 200 && status <= 299) || status == 402)
        return KeyCheck::Ok;
    if (status == 401 || status == 403)
        return KeyCheck::Invalid;
    // A 429 or 500, for instance, says nothing about the key, so it must not count as Invalid.
    return KeyCheck::Unverified;
}

}  // namespace tolm::ai_services
