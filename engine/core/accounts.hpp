// The account registry "accounts.json" in the engine home: which subscription accounts (profiles) the engine
// has signed in to per provider and which one is active; the paths of profile directories; the owner-only
// mode helpers; profile-id making and the unverified reading of a JSON Web Token's identity. Writers of the
// registry and of token files hold the process-wide accounts lock (a flock of "accounts.lock" in the engine
// home) while they write, and replace files whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/core/error.hpp"

namespace ostrel::core {

struct AccountProfile {
    std::string id;
    std::optional<std::string> label;
    std::optional<std::string> email;
    std::optional<std::string> account_id;
    std::optional<std::string> organization_uuid;
    std::optional<std::string> subscription_tier;
    std::optional<std::string> added_at;
    std::optional<std::string> last_selected_at;
    bool operator==(const AccountProfile&) const = default;
};

struct ProviderAccounts {
    std::optional<std::string> active;
    std::map<std::string, AccountProfile> profiles;  // byte order of the keys
    bool operator==(const ProviderAccounts&) const = default;
};

// A plain value: load it, change it, and every change writes the whole file before it returns.
class AccountRegistry {
  public:
    // 0 for a registry that did not come from a file; 1 for a file without the key.
    std::uint32_t version = 0;
    std::map<std::string, ProviderAccounts> providers;

    // Never fails: a missing, unreadable or unparsable file gives a new registry (version 0, no providers).
    static AccountRegistry load();
    // Creates the engine home (mode 0700), sets aside an unparsable file as "accounts.json.bad-{ms}" and
    // replaces the file (mode 0600). Errors carry the system's message.
    tolm::base::Result<void, EngineError> save() const;

    std::vector<AccountProfile> list(std::string_view provider) const;
    // The stored active id as it stands (not checked against the profiles); null when there is none. Valid
    // while the registry is unchanged.
    const std::string* active(std::string_view provider) const;
    // Files a copy of `profile` under its id, replacing a stored one whole; stamps added_at when missing and,
    // with make_active, makes it active and stamps last_selected_at. Then saves. The change stays in memory
    // when the save fails.
    tolm::base::Result<void, EngineError> upsert(std::string_view provider, AccountProfile profile,
                                                 bool make_active);
    // "No accounts stored for {provider}" / "Account '{id}' not found for {provider}", or the save's result.
    tolm::base::Result<void, EngineError> switch_to(std::string_view provider, std::string_view profile_id);

    // The file's text (pretty JSON, no final newline) and its reader.
    std::string to_text() const;
    static tolm::base::Result<AccountRegistry, tolm::base::JsonError> parse(std::string_view text);

    bool operator==(const AccountRegistry&) const = default;
};

std::filesystem::path accounts_file_path();
// engine home / "accounts" / provider / profile (pure path arithmetic).
std::filesystem::path account_dir(std::string_view provider, std::string_view profile_id);
std::filesystem::path anthropic_token_path(std::string_view profile_id);

// Mode 0600 / 0700 on an existing path (following links); failures are never reported.
void set_user_only_perms(const std::filesystem::path& path);
void set_user_only_dir_perms(const std::filesystem::path& path);

// Whether a profile or session id may name a file: not empty, not "." or "..", and free of "/", "\" and NUL.
bool is_valid_file_id(std::string_view id);
// "invalid profile id \"a/b\"": the refusal of an id that may not name a file.
EngineError invalid_profile_id(std::string_view id);

// Holds "accounts.lock" in the engine home for this process. Taking it again on the same thread while it is
// held only counts (so a store that locks can call another that locks); other threads wait, and so do other
// processes. Release it on the thread that took it.
class AccountsLock {
  public:
    // Creates the engine home when missing; waits without a time limit.
    static tolm::base::Result<AccountsLock, EngineError> acquire();
    AccountsLock(AccountsLock&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}
    AccountsLock& operator=(AccountsLock&&) = delete;
    AccountsLock(const AccountsLock&) = delete;
    AccountsLock& operator=(const AccountsLock&) = delete;
    ~AccountsLock();

  private:
    AccountsLock() : owns_(true) {}
    bool owns_ = false;
};

// ---- profile ids and token identity ----

// A path-safe id from a free hint: trimmed, lower-cased, every character outside [a-z0-9_-] turned into
// one "-", "-" and "_" trimmed from both ends; "account" when nothing is left.
std::string slugify_profile_id(std::string_view hint);
// The slug of `hint`, or "{slug}-{n}" for the smallest n >= 2 that the provider's profiles do not use.
std::string ensure_unique_profile_id(const AccountRegistry& registry, std::string_view provider,
                                     std::string_view hint);

struct JwtIdentity {
    std::optional<std::uint64_t> exp;
    std::optional<std::string> email;       // may be empty
    std::optional<std::string> account_id;  // never empty
    bool operator==(const JwtIdentity&) const = default;
};

// The ChatGPT sign-in's namespaced claims.
inline constexpr std::string_view kOpenAiProfileClaim = "https://api.openai.com/profile";
inline constexpr std::string_view kOpenAiAuthClaim = "https://api.openai.com/auth";

// Reads the payload of a JSON Web Token without verifying anything; all fields absent when it does not
// decode.
JwtIdentity jwt_identity(std::string_view token);

}  // namespace ostrel::core
