#include "engine/core/oauth_config.hpp"

#include <filesystem>
#include <limits>

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/json_out.hpp"
#include "engine/core/settings.hpp"
#include "engine/core/token_file.hpp"

namespace ostrel::core {

namespace {

constexpr std::string_view kOauthConfigLog = "ostrel_core::oauth_config";
constexpr std::string_view kCodexProvider = "codex";
constexpr std::string_view kFileName = "codex_tokens.json";

fs::path profile_token_path(std::string_view profile_id) {
    return account_dir(kCodexProvider, profile_id) / kFileName;
}

fs::path single_account_path() {
    return Settings::config_dir() / kFileName;
}

std::optional<CodexTokens> read_codex_tokens_file(const fs::path& path) {
    auto text = read_token_file(path, kOauthConfigLog);
    if (!text || !tolm::base::utf8::is_valid(text->json))
        return std::nullopt;
    auto tokens = parse_codex_tokens(text->json);
    if (!tokens)
        return std::nullopt;
    return std::move(*tokens);
}

}  // namespace

static JsonStatus json_read(const JsonNode& node, CodexTokens& t) {
    return JsonRecord("CodexTokens")
        .required("access_token", t.access_token)
        .optional("refresh_token", t.refresh_token)
        .optional("account_id", t.account_id)
        .optional("expires_at", t.expires_at)
        .read(node);
}

std::optional<std::uint64_t> CodexTokens::access_token_expiry() const {
    if (auto exp = jwt_identity(access_token).exp)
        return exp;
    return expires_at;
}

std::string codex_tokens_to_text(const CodexTokens& t) {
    PrettyWriter w;
    w.begin_object();
    w.key("access_token");
    w.string(t.access_token);
    w.member_if("refresh_token", t.refresh_token);
    w.member_if("account_id", t.account_id);
    if (t.expires_at) {
        w.key("expires_at");
        w.u64(*t.expires_at);
    }
    w.end_object();
    return w.take();
}

Result<CodexTokens, tolm::base::JsonError> parse_codex_tokens(std::string_view text) {
    return tolm::base::json_from_text<CodexTokens>(text);
}

std::optional<CodexTokens> load_codex_tokens_for_profile(std::string_view profile_id) {
    if (!is_valid_file_id(profile_id))
        return std::nullopt;
    return read_codex_tokens_file(profile_token_path(profile_id));
}

Result<void, EngineError> save_codex_tokens_for_profile(const CodexTokens& tokens,
                                                        std::string_view profile_id) {
    if (!is_valid_file_id(profile_id))
        return err(invalid_profile_id(profile_id));
    return write_token_file(profile_token_path(profile_id), codex_tokens_to_text(tokens));
}

Result<std::string, EngineError> save_codex_tokens_and_register(const CodexTokens& tokens,
                                                                std::optional<std::string_view> label) {
    const JwtIdentity identity = jwt_identity(tokens.access_token);
    AccountProfile profile;
    profile.email = identity.email;
    profile.account_id = tokens.account_id ? tokens.account_id : identity.account_id;
    return register_tokens(
        kCodexProvider,
        [&](const AccountProfile& p) {
            return both_equal(identity.email, p.email) || both_equal(tokens.account_id, p.account_id) ||
                   both_equal(identity.account_id, p.account_id);
        },
        label, {email_local_part(identity.email), tokens.account_id, identity.account_id},
        [&](const std::string& id) { return save_codex_tokens_for_profile(tokens, id); }, std::move(profile));
}

std::optional<CodexTokens> get_codex_tokens() {
    return load_active_or_move<CodexTokens>(
        kCodexProvider, load_codex_tokens_for_profile, single_account_path(),
        [] { return read_codex_tokens_file(single_account_path()); },
        [](const CodexTokens& tokens) { return save_codex_tokens_and_register(tokens).ok(); });
}

Result<void, EngineError> save_codex_tokens(const CodexTokens& tokens) {
    auto lock = AccountsLock::acquire();
    if (!lock)
        return err(std::move(lock).error());
    AccountRegistry registry = AccountRegistry::load();
    if (const std::string* active = registry.active(kCodexProvider))
        return save_codex_tokens_for_profile(tokens, *active);
    auto id = save_codex_tokens_and_register(tokens);
    if (!id)
        return err(std::move(id).error());
    return {};
}

std::optional<std::uint64_t> codex_expires_at(std::optional<std::uint64_t> expires_in,
                                              std::string_view access_token, std::uint64_t now) {
    if (expires_in) {
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        return *expires_in > kMax - now ? kMax : now + *expires_in;
    }
    return jwt_identity(access_token).exp;
}

bool codex_tokens_due(const CodexTokens& tokens, std::uint64_t now) {
    auto expiry = tokens.access_token_expiry();
    if (!expiry)
        return false;
    return now >= (*expiry > kCodexRefreshMarginSecs ? *expiry - kCodexRefreshMarginSecs : 0);
}

Result<CodexTokens, EngineError> refresh_codex_tokens(const CodexTokens& held, const CodexRefresher& refresh,
                                                      std::uint64_t now) {
    auto lock = AccountsLock::acquire();
    if (!lock)
        return err(std::move(lock).error());
    const std::optional<CodexTokens> stored = get_codex_tokens();
    if (stored && !stored->access_token.empty() && stored->access_token != held.access_token &&
        !codex_tokens_due(*stored, now))
        return *stored;

    const std::optional<std::string>& refresh_token =
        stored && stored->refresh_token ? stored->refresh_token : held.refresh_token;
    if (!refresh_token)
        return err(EngineError::authentication("no refresh token for the ChatGPT sign-in"));
    auto reply = refresh(*refresh_token);
    if (!reply)
        return err(std::move(reply).error());

    CodexTokens next;
    next.access_token = std::move(reply->access_token);
    next.refresh_token = reply->refresh_token ? std::move(reply->refresh_token) : refresh_token;
    next.expires_at = codex_expires_at(reply->expires_in, next.access_token, now);
    std::optional<std::string> account;
    if (reply->id_token)
        account = jwt_identity(*reply->id_token).account_id;
    if (!account)
        account = jwt_identity(next.access_token).account_id;
    next.account_id = account ? account : held.account_id;
    if (auto saved = save_codex_tokens(next); !saved)
        tolm::base::log::warn(kOauthConfigLog, "cannot store the refreshed ChatGPT tokens: {}",
                              saved.error().display());
    return next;
}

std::vector<std::string> oauth_beta_flags(bool extended_usage) {
    static constexpr std::string_view kFlags[] = {
        "oauth-2025-04-20",
        "interleaved-thinking-2025-05-14",
        "thinking-token-count-2026-05-13",
        "context-management-2025-06-27",
        "prompt-caching-scope-2026-01-05",
        "advisor-tool-2026-03-01",
        "advanced-tool-use-2025-11-20",
        "effort-2025-11-24",
        "afk-mode-2026-01-31",
        "extended-cache-ttl-2025-04-11",
        "cache-diagnosis-2026-04-07",
    };
    std::vector<std::string> out;
    for (std::string_view flag : kFlags) {
        out.emplace_back(flag);
        if (extended_usage && flag == "prompt-caching-scope-2026-01-05") {
            out.emplace_back("context-1m-2025-08-07");
            out.emplace_back("mid-conversation-system-2026-04-07");
        }
    }
    return out;
}

}  // namespace ostrel::core
