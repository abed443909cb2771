// Anthropic subscription tokens, one sealed "oauth_tokens.json" per profile of provider "anthropic" in the
// account registry (with the move of the older single-account file of the engine home into a profile), and
// the account-profile query that tells the Anthropic client which account a subscription token belongs to
// and whether it may use the extended features.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/core/error.hpp"

namespace ostrel::core {

struct OAuthTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_at_ms;
    std::vector<std::string> scopes;
    std::optional<std::string> account_uuid;
    std::optional<std::string> email;
    std::optional<std::string> organization_uuid;
    std::optional<std::string> subscription_type;
    std::optional<std::string> api_key;

    bool operator==(const OAuthTokens&) const = default;

    // The single-account file: engine home / "oauth_tokens.json".
    static std::filesystem::path token_file_path();
    // The active profile's tokens; else the single-account file's, which are then registered as a profile,
    // the file deleted and the profile made active, when that succeeds. Never fails.
    static std::optional<OAuthTokens> load();
    // Nothing for a missing, unreadable or unparsable file and for an id that may not name a file.
    static std::optional<OAuthTokens> load_for_profile(std::string_view profile_id);
    tolm::base::Result<void, EngineError> save_for_profile(std::string_view profile_id) const;
    // Files the tokens under the profile of the same account (by e-mail address or account id) or a new one,
    // makes it active, and returns its id.
    tolm::base::Result<std::string, EngineError> save_and_register(
        std::optional<std::string_view> label = std::nullopt) const;

    // The JSON text of the file (pretty, "scopes" always written, no final newline) and its reader.
    std::string to_text() const;
    static tolm::base::Result<OAuthTokens, tolm::base::JsonError> parse(std::string_view text);
};

// Which account a subscription token belongs to, and whether it may use the extended features (the higher
// plan, or extra usage enabled for its organisation).
struct AccountMeta {
    std::string account_id;
    bool extended_usage = false;
    bool operator==(const AccountMeta&) const = default;
};

inline constexpr std::string_view kAnthropicOAuthApiBase = "https://api.anthropic.com";

// The vendor's OAuth profile endpoint behind {api_base}/api/oauth/profile. The base is fixed in the
// program; tests give their own server's.
class AnthropicAccountQuery {
  public:
    explicit AnthropicAccountQuery(std::string api_base = std::string(kAnthropicOAuthApiBase))
        : api_base_(std::move(api_base)) {}

    // Loads the stored tokens (moving a single-account file first) and asks the endpoint, within 10
    // seconds. Any failure of the request falls back to the stored account id with the flag off, or nothing
    // when the tokens have none. Nothing without tokens, and then no request is made. Never logs.
    std::optional<AccountMeta> current_anthropic_account_meta() const;

  private:
    std::string api_base_;
};

// The query against the vendor's endpoint.
std::optional<AccountMeta> current_anthropic_account_meta();

}  // namespace ostrel::core
