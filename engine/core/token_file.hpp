// The on-disk form of the engine's token files ("codex_tokens.json", "oauth_tokens.json"): their JSON text
// sealed with the token key (token_key.hpp) behind a short text header. Files written before sealing hold
// the plain JSON and are still read; every write seals, and fails when there is no key.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/error.hpp"

namespace ostrel::core {

struct TokenFileText {
    std::string json;
    bool sealed = false;
};

// The JSON text; nothing when the file is missing or unreadable, and, with a warning that names only the
// path, when it is sealed but does not open (no key, another key, damaged).
std::optional<TokenFileText> read_token_file(const std::filesystem::path& path, std::string_view log_target);

// Creates the parent directory (mode 0700), seals `json` and replaces the file (mode 0600), holding the
// accounts lock while it writes.
tolm::base::Result<void, EngineError> write_token_file(const std::filesystem::path& path,
                                                       std::string_view json);

// Files a signed-in account's tokens as a profile of `provider`, holding the accounts lock: the first
// profile (in id order) that `matches` accepts, else a new unique id made from the label or the first hint
// present ("account" when there is none). `save` writes the tokens under that id; then `profile`, its id
// filled in, replaces the stored one and becomes active. Returns the id.
tolm::base::Result<std::string, EngineError> register_tokens(
    std::string_view provider, const std::function<bool(const AccountProfile&)>& matches,
    std::optional<std::string_view> label, const std::vector<std::optional<std::string>>& hints,
    const std::function<tolm::base::Result<void, EngineError>(const std::string& id)>& save,
    AccountProfile profile);

// Both present and equal byte for byte (how stored profiles are matched to tokens).
inline bool both_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a == *b;
}

// The e-mail address before its "@" (the whole text without one), as a hint for a profile id.
std::optional<std::string> email_local_part(const std::optional<std::string>& email);

// The tokens of the provider's active profile; else those of the single-account file of the older layout,
// which `move` files into a profile (the file is deleted when that succeeds, and kept for the next try when
// it fails). Looks again under the accounts lock before moving, in case another engine moved it meanwhile.
// Never fails.
template <class Tokens>
std::optional<Tokens> load_active_or_move(
    std::string_view provider,
    const std::function<std::optional<Tokens>(std::string_view profile)>& load_profile,
    const std::filesystem::path& single, const std::function<std::optional<Tokens>()>& read_single,
    const std::function<bool(const Tokens&)>& move) {
    auto from_active = [&]() -> std::optional<Tokens> {
        AccountRegistry registry = AccountRegistry::load();
        if (const std::string* active = registry.active(provider))
            return load_profile(*active);
        return std::nullopt;
    };
    if (auto tokens = from_active())
        return tokens;
    std::error_code ec;
    if (!std::filesystem::exists(single, ec))
        return std::nullopt;
    auto lock = AccountsLock::acquire();
    if (lock) {
        if (auto tokens = from_active())
            return tokens;
    }
    auto tokens = read_single();
    if (tokens && lock && move(*tokens))
        std::filesystem::remove(single, ec);
    return tokens;
}

}  // namespace ostrel::core
