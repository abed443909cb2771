// ChatGPT (Codex) subscription tokens, one sealed "codex_tokens.json" per profile of provider "codex" in the
// account registry, with the move of the older single-account file of the engine home into a profile; the
// expiry arithmetic of those tokens; the refresh guard that lets several engines of one user share a
// refresh; and the beta flags of Anthropic subscription requests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/core/error.hpp"

namespace ostrel::core {

struct CodexTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> account_id;
    std::optional<std::uint64_t> expires_at;  // seconds since the Unix epoch

    // The access token's own "exp" claim, else expires_at.
    std::optional<std::uint64_t> access_token_expiry() const;
    bool operator==(const CodexTokens&) const = default;
};

// The JSON text of the file (pretty, absent fields left out, no final newline) and its reader.
std::string codex_tokens_to_text(const CodexTokens& tokens);
tolm::base::Result<CodexTokens, tolm::base::JsonError> parse_codex_tokens(std::string_view text);

// The active profile's tokens; else the single-account file's, which are then registered as a profile
// (and the file deleted) when that succeeds. Never fails.
std::optional<CodexTokens> get_codex_tokens();
// Into the active profile (its id as stored), else registered as a new or matching profile.
tolm::base::Result<void, EngineError> save_codex_tokens(const CodexTokens& tokens);
// Nothing for a missing, unreadable or unparsable file and for an id that may not name a file.
std::optional<CodexTokens> load_codex_tokens_for_profile(std::string_view profile_id);
tolm::base::Result<void, EngineError> save_codex_tokens_for_profile(const CodexTokens& tokens,
                                                                    std::string_view profile_id);
// Files the tokens under the profile of the same account (by e-mail address or account id) or a new one,
// makes it active, and returns its id.
tolm::base::Result<std::string, EngineError> save_codex_tokens_and_register(
    const CodexTokens& tokens, std::optional<std::string_view> label = std::nullopt);

// now + expires_in (saturating) when given, else the access token's "exp".
std::optional<std::uint64_t> codex_expires_at(std::optional<std::uint64_t> expires_in,
                                              std::string_view access_token, std::uint64_t now);

// Whether tokens are due for a refresh at `now` (seconds): 300 seconds before their expiry; never when the
// expiry is unknown.
inline constexpr std::uint64_t kCodexRefreshMarginSecs = 300;
bool codex_tokens_due(const CodexTokens& tokens, std::uint64_t now);

// What a token endpoint answered to a refresh.
struct CodexRefreshReply {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    std::optional<std::uint64_t> expires_in;
};
using CodexRefresher =
    std::function<tolm::base::Result<CodexRefreshReply, EngineError>(const std::string& refresh_token)>;

// The Codex provider's refresh of tokens that are due, holding the accounts lock across the re-read, the
// refresh and the save, so that engines of one user refresh once between them: stored tokens that another
// engine refreshed meanwhile (a different access token that is not due) are taken over without a request;
// otherwise `refresh` runs with the freshest refresh token (the stored one, else the held one) and the result
// is saved. A failed save is logged and the new tokens are used all the same.
tolm::base::Result<CodexTokens, EngineError> refresh_codex_tokens(const CodexTokens& held,
                                                                  const CodexRefresher& refresh,
                                                                  std::uint64_t now);

// The "anthropic-beta" flags of subscription requests, with the two extended-usage flags when asked.
std::vector<std::string> oauth_beta_flags(bool extended_usage);

}  // namespace ostrel::core
