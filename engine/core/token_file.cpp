/*
 * Stores account tokens on disk in sealed form and enters accounts in the registry.
 * write_token_file seals the JSON with the key from the token key provider and writes it as a
 * header plus base64; read_token_file reverses this and also accepts plain text. register_tokens
 * picks the account id, lets the caller's save function store the tokens under it, and updates the
 * registry last. Both writing paths take the accounts lock before they touch shared state.
 */
#include "engine/core/token_file.hpp"

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/seal.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/token_key.hpp"

namespace ostrel::core {

namespace {

// Tells a sealed file from a plain one. Reader and writer share it, so changing it would make
// existing sealed files read as plain text.
constexpr std::string_view kSealedHeader = "ostrel-sealed:1:";

}  // namespace

std::optional<TokenFileText> read_token_file(const fs::path& path, std::string_view log_target) {
    auto bytes = tolm::base::read_file(path);
    // A file that cannot be read gives no result and no warning, unlike a sealed one that cannot
    // be opened.
    if (!bytes)
        return std::nullopt;
    std::string_view text = *bytes;
    // The flag in the result tells the caller whether the text was sealed on disk.
    if (!text.starts_with(kSealedHeader))
        return TokenFileText{std::move(*bytes), false};

    std::optional<std::string> plain;
    auto blob = tolm::base::base64::decode_trimmed(text.substr(kSealedHeader.size()));
    if (blob) {
        if (auto key = token_key_provider()->key(false); key)
            plain = tolm::base::open_sealed(*key, *blob);
    }
    // Bad base64, a missing key and a failed unsealing all end here; the log names the path but
    // none of the content.
    if (!plain) {
        tolm::base::log::warn(log_target, "cannot open the sealed token file {}", path.string());
        return std::nullopt;
    }
    return TokenFileText{std::move(*plain), true};
}

tolm::base::Result<void, EngineError> write_token_file(const fs::path& path, std::string_view json) {
    const fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return err(EngineError::io(ec));
    set_user_only_dir_perms(dir);

    // Held until the function returns, so fetching the key and writing the file form one step for
    // others that take this lock.
    auto lock = AccountsLock::acquire();
    if (!lock)
        return err(std::move(lock).error());
    auto key = token_key_provider()->key(true);
    if (!key)
        return err(EngineError::other("cannot seal the token file " + path.string() + ": " + key.error()));
    auto sealed = tolm::base::seal(*key, json);
    if (!sealed)
        return err(EngineError::other("cannot seal the token file " + path.string()));
    std::string text(kSealedHeader);
    text += tolm::base::base64::encode(*sealed);
    if (auto w = tolm::base::write_file_atomic(path, text); !w)
        return err(EngineError::io(w.error().code));
    set_user_only_perms(path);
    return {};
}

tolm::base::Result<std::string, EngineError> register_tokens(
    std::string_view provider, const std::function<bool(const AccountProfile&)>& matches,
    std::optional<std::string_view> label, const std::vector<std::optional<std::string>>& hints,
    const std::function<tolm::base::Result<void, EngineError>(const std::string& id)>& save,
    AccountProfile profile) {
    auto lock = AccountsLock::acquire();
    if (!lock)
        return err(std::move(lock).error());
    // Loaded under the lock, so the search, the choice of a unique id and the upsert work on the
    // same state. The lock is still held while save runs.
    AccountRegistry registry = AccountRegistry::load();
    std::optional<std::string> id;
    for (const auto& p : registry.list(provider)) {
        // The first matching profile lends its id, so signing in again updates that account
        // instead of adding another.
        if (matches(p)) {
            id = p.id;
            break;
        }
    }
    if (!id) {
        // The label wins, then the first hint that is set, then this word.
        std::string hint = "account";
        if (label) {
            hint = std::string(*label);
        } else {
            for (const auto& h : hints) {
                if (h) {
                    hint = *h;
                    break;
                }
            }
        }
        id = ensure_unique_profile_id(registry, provider, hint);
    }
    // Tokens are saved before the registry is changed, so a failed save leaves no entry pointing
    // to missing tokens.
    if (auto saved = save(*id); !saved)
        return err(std::move(saved).error());
    profile.id = *id;
    if (label)
        profile.label = slugify_profile_id(*label);
    if (auto r = registry.upsert(provider, std::move(profile), true); !r)
        return err(std::move(r).error());
    return *id;
}

std::optional<std::string> email_local_part(const std::optional<std::string>& email) {
    if (!email)
        return std::nullopt;
    // Without an @ sign find gives npos and the whole text is returned: "ann@host" gives "ann",
    // and so does "ann".
    return email->substr(0, email->find('@'));
}

}  // namespace ostrel::core
