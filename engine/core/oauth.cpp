#include "engine/core/oauth.hpp"

#include <chrono>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/json_out.hpp"
#include "engine/core/settings.hpp"
#include "engine/core/token_file.hpp"

namespace ostrel::core {

namespace {

constexpr std::string_view kOauthLog = "ostrel_core::oauth";
constexpr std::string_view kProvider = "anthropic";

std::optional<OAuthTokens> read_tokens_file(const fs::path& path) {
    auto text = read_token_file(path, kOauthLog);
    if (!text || !tolm::base::utf8::is_valid(text->json))
        return std::nullopt;
    auto tokens = OAuthTokens::parse(text->json);
    if (!tokens)
        return std::nullopt;
    return std::move(*tokens);
}

}  // namespace

static JsonStatus json_read(const JsonNode& node, OAuthTokens& t) {
    return JsonRecord("OAuthTokens")
        .required("access_token", t.access_token)
        .optional("refresh_token", t.refresh_token)
        .optional("expires_at_ms", t.expires_at_ms)
        .required("scopes", t.scopes)
        .optional("account_uuid", t.account_uuid)
        .optional("email", t.email)
        .optional("organization_uuid", t.organization_uuid)
        .optional("subscription_type", t.subscription_type)
        .optional("api_key", t.api_key)
        .read(node);
}

Result<OAuthTokens, tolm::base::JsonError> OAuthTokens::parse(std::string_view text) {
    return tolm::base::json_from_text<OAuthTokens>(text);
}

std::string OAuthTokens::to_text() const {
    PrettyWriter w;
    w.begin_object();
    w.key("access_token");
    w.string(access_token);
    w.member_if("refresh_token", refresh_token);
    if (expires_at_ms) {
        w.key("expires_at_ms");
        w.value(nlohmann::json(*expires_at_ms));
    }
    w.key("scopes");
    w.string_list(scopes);
    w.member_if("account_uuid", account_uuid);
    w.member_if("email", email);
    w.member_if("organization_uuid", organization_uuid);
    w.member_if("subscription_type", subscription_type);
    w.member_if("api_key", api_key);
    w.end_object();
    return w.take();
}

fs::path OAuthTokens::token_file_path() {
    return Settings::config_dir() / "oauth_tokens.json";
}

std::optional<OAuthTokens> OAuthTokens::load_for_profile(std::string_view profile_id) {
    if (!is_valid_file_id(profile_id))
        return std::nullopt;
    return read_tokens_file(anthropic_token_path(profile_id));
}

Result<void, EngineError> OAuthTokens::save_for_profile(std::string_view profile_id) const {
    if (!is_valid_file_id(profile_id))
        return err(invalid_profile_id(profile_id));
    return write_token_file(anthropic_token_path(profile_id), to_text());
}

Result<std::string, EngineError> OAuthTokens::save_and_register(std::optional<std::string_view> label) const {
    AccountProfile profile;
    profile.email = email;
    profile.account_id = account_uuid;
    profile.organization_uuid = organization_uuid;
    profile.subscription_tier = subscription_type;
    return register_tokens(
        kProvider,
        [&](const AccountProfile& p) {
            return both_equal(email, p.email) || both_equal(account_uuid, p.account_id);
        },
        label, {email_local_part(email), account_uuid},
        [&](const std::string& id) { return save_for_profile(id); }, std::move(profile));
}

std::optional<OAuthTokens> OAuthTokens::load() {
    return load_active_or_move<OAuthTokens>(
        kProvider, load_for_profile, token_file_path(), [] { return read_tokens_file(token_file_path()); },
        [](const OAuthTokens& tokens) {
            auto id = tokens.save_and_register();
            if (!id)
                return false;
            // Active already through the registration; the switch stamps it once more.
            AccountRegistry registry = AccountRegistry::load();
            (void)registry.switch_to(kProvider, *id);
            return true;
        });
}

// ---- the account-profile query ----

namespace {

bool is_true(const nlohmann::json* value) {
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<AccountMeta> ask_profile(const std::string& api_base, const std::string& access_token) {
    tolm::base::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.total_timeout = std::chrono::seconds(10);
    auto client = tolm::base::HttpClient::create(options);
    if (!client)
        return std::nullopt;
    tolm::base::HttpRequest request;
    request.method = "GET";
    request.url = api_base + "/api/oauth/profile";
    request.headers = {{"Authorization", "Bearer " + access_token},
                       {"anthropic-beta", "oauth-2025-04-20"},
                       {"content-type", "application/json"}};
    request.max_body_bytes = 1024 * 1024;
    auto response = client->send(request);
    if (!response || response->status < 200 || response->status > 299)
        return std::nullopt;
    tolm::base::JsonParseOptions options_json;
    options_json.duplicates = tolm::base::DuplicateKeys::LastWins;
    auto body = tolm::base::parse_json(response->body, options_json);
    if (!body)
        return std::nullopt;
    const nlohmann::json* account = tolm::base::json_member(*body, "account");
    const nlohmann::json* uuid = account ? tolm::base::json_member(*account, "uuid") : nullptr;
    if (uuid == nullptr || !uuid->is_string())
        return std::nullopt;
    const nlohmann::json* organization = tolm::base::json_member(*body, "organization");
    const bool extended =
        is_true(tolm::base::json_member(*account, "has_claude_max")) ||
        (organization && is_true(tolm::base::json_member(*organization, "has_extra_usage_enabled")));
    return AccountMeta{uuid->get<std::string>(), extended};
}

}  // namespace

std::optional<AccountMeta> AnthropicAccountQuery::current_anthropic_account_meta() const {
    auto tokens = OAuthTokens::load();
    if (!tokens)
        return std::nullopt;
    if (auto meta = ask_profile(api_base_, tokens->access_token))
        return meta;
    if (tokens->account_uuid)
        return AccountMeta{*tokens->account_uuid, false};
    return std::nullopt;
}

std::optional<AccountMeta> current_anthropic_account_meta() {
    return AnthropicAccountQuery().current_anthropic_account_meta();
}

}  // namespace ostrel::core
