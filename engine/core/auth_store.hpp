// The engine key file "auth.json" in the engine home, kept by hand outside the engine: provider ids mapped to
// an API key or a pair of OAuth tokens. The engine only reads it, anew for every use, and answers which API
// key a provider should use: the stored one, else that provider's key environment variable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace ostrel::core {

struct ApiKey {
    std::string key;
    bool operator==(const ApiKey&) const = default;
};

struct OAuthToken {
    std::string access;
    std::string refresh;
    std::uint64_t expires = 0;  // carried, never interpreted
    bool operator==(const OAuthToken&) const = default;
};

using StoredCredential = std::variant<ApiKey, OAuthToken>;

struct AuthStore {
    std::unordered_map<std::string, StoredCredential> credentials;

    // Never fails: a missing file gives an empty store silently; an unreadable or corrupt one gives an empty
    // store and a warning (whose reader error never quotes the file).
    static AuthStore load();
    // The reader of the file's text; the error is the reader's, with its position.
    static std::optional<AuthStore> parse(std::string_view text, std::string* error = nullptr);

    // The stored key (for "github-copilot" also its OAuth refresh or access token), else the provider's key
    // environment variable when it is set, valid and not empty. Never an empty text.
    std::optional<std::string> api_key_for(std::string_view provider_id) const;
};

// The key environment variable of a provider id; nothing for ids without one.
std::optional<std::string_view> provider_key_variable(std::string_view provider_id);

}  // namespace ostrel::core
