/*
 * Sends requests to the Codex responses endpoint with OAuth tokens it renews by itself, and keeps
 * a process-wide list of the models the service offers. A request gets a token from access_token,
 * passes ensure_catalog, builds its body and leaves through send_responses, which answers a first
 * 401 by replacing the token and trying once more. Copies of a provider share one TokenRecord, so
 * a token renewed through one copy is seen by the others. The refresh lock is taken before the
 * record's mutex and is held for a whole renewal, while the mutex covers short reads and writes
 * and is released before any network call.
 */
#include "engine/api/codex_provider.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "engine/api/error_handling.hpp"
#include "engine/api/http_provider.hpp"
#include "engine/api/model_records.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/codex_oauth.hpp"
#include "engine/core/resolve.hpp"

#ifndef OSTREL_CODEX_CLIENT_ID
// A definition given on the compiler's command line wins over this one.
#define OSTREL_CODEX_CLIENT_ID ""
#endif

namespace ostrel::api {

namespace {

constexpr std::string_view kCodexProviderLog = "ostrel_api::providers::codex";
constexpr std::string_view kUserAgent = "ostrel/0.2.1";
constexpr std::string_view kResponsesPath = "/backend-api/codex/responses";
constexpr std::string_view kTokenUrl = "https://auth.openai.com/oauth/token";
// The OAuth client of the ChatGPT sign-in: a build setting, like the sign-in itself.
constexpr std::string_view kClientId = OSTREL_CODEX_CLIENT_ID;
constexpr std::string_view kClientVersion = "0.2.1";

// These defaults stand in where neither a catalog entry nor a limit override gives a number.
constexpr std::uint32_t kDefaultContextWindow = 400000;
constexpr std::uint32_t kDefaultMaxOutput = 128000;

// A clock set before the epoch gives 0, because a negative count would turn into a huge unsigned
// time and make tokens look long expired.
std::uint64_t now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

bool is_2xx(int status) {
    return status >= 200 && status <= 299;
}

// Every refresh and every adoption of stored tokens of the process, by any Codex provider, runs under it.
tolm::base::FifoMutex& refresh_lock() {
    static tolm::base::FifoMutex lock;
    return lock;
}

// ---- the live model list ----

struct LiveCatalog {
    // Guards models: lookups share it, replacing the list takes it exclusively.
    std::shared_mutex mu;
    // Empty until a list has been set, which a lookup treats the same as an unknown model.
    std::optional<std::vector<CodexCatalogModel>> models;
    std::mutex hydration;  // held by the one fetch before the first request
    // Read and written under hydration, not under mu.
    bool hydrated = false;
};

LiveCatalog& live_catalog() {
    // A function-local static is built on first use, and the language makes that initialisation
    // thread-safe.
    static LiveCatalog catalog;
    return catalog;
}

// Null and a wrong type both return nothing, so ok tells them apart: it is cleared for a wrong
// type and otherwise left alone. One flag can therefore serve several reads in a row. A negative
// or fractional number counts as a wrong type.
std::optional<std::uint64_t> u64_or_null(const nlohmann::json& v, bool& ok) {
    if (v.is_null())
        return std::nullopt;
    if (!v.is_number_unsigned()) {
        ok = false;
        return std::nullopt;
    }
    return v.get<std::uint64_t>();
}

std::optional<std::string> text_or_null(const nlohmann::json& v, bool& ok) {
    if (v.is_null())
        return std::nullopt;
    if (!v.is_string()) {
        ok = false;
        return std::nullopt;
    }
    return v.get<std::string>();
}

// Accepts {"effort":"high"} or the positional form ["high"]. An empty object or array gives a
// default level, while a null or non-string effort, or an array with more than one element, gives
// nothing, which makes the caller drop the whole entry.
std::optional<CodexReasoningLevel> read_level(const nlohmann::json& v) {
    const nlohmann::json* effort = nullptr;
    if (v.is_object()) {
        if (auto it = v.find("effort"); it != v.end())
            effort = &*it;
    } else if (v.is_array()) {
        if (v.size() > 1)
            return std::nullopt;
        if (!v.empty())
            effort = &v[0];
    } else {
        return std::nullopt;
    }
    if (effort == nullptr)
        return CodexReasoningLevel{};
    if (!effort->is_string())
        return std::nullopt;
    return CodexReasoningLevel{effort->get<std::string>()};
}

// One entry, object or array form; nothing when a value has the wrong type.
std::optional<CodexCatalogModel> read_catalog_model(const nlohmann::json& v) {
    // The order matters: a key's place in this table is also its position in the array form, and
    // the code below addresses fields by the same numbers. In an array, element 2 is the context
    // window, just as "context_window" is in an object.
    static constexpr const char* kKeys[] = {"slug",
                                            "display_name",
                                            "context_window",
                                            "priority",
                                            "supported_in_api",
                                            "visibility",
                                            "use_responses_lite",
                                            "supported_reasoning_levels"};
    // Pointers into v, not copies; a null pointer means the entry did not give that field, which
    // differs from a field given as JSON null.
    const nlohmann::json* fields[8] = {};
    if (v.is_object()) {
        for (std::size_t i = 0; i < 8; ++i)
            if (auto it = v.find(kKeys[i]); it != v.end())
                fields[i] = &*it;
    } else if (v.is_array()) {
        if (v.size() > 8)
            return std::nullopt;
        // A short array leaves the remaining fields absent, so they keep their defaults.
        for (std::size_t i = 0; i < v.size(); ++i)
            fields[i] = &v[i];
    } else {
        return std::nullopt;
    }
    CodexCatalogModel m;
    bool ok = true;
    // Unlike the display name, the slug may not be null: a null here rejects the entry.
    if (fields[0]) {
        if (!fields[0]->is_string())
            return std::nullopt;
        m.slug = fields[0]->get<std::string>();
    }
    if (fields[1])
        m.display_name = text_or_null(*fields[1], ok);
    if (fields[2])
        m.context_window = u64_or_null(*fields[2], ok);
    if (fields[3])
        m.priority = u64_or_null(*fields[3], ok);
    // Numbers 4 and 6 are the places of the two boolean fields in kKeys. Null is not a boolean and
    // rejects the entry.
    for (auto [index, flag] : {std::pair{4, &m.supported_in_api}, std::pair{6, &m.use_responses_lite}}) {
        if (!fields[index])
            continue;
        if (!fields[index]->is_boolean())
            return std::nullopt;
        *flag = fields[index]->get<bool>();
    }
    if (fields[5])
        m.visibility = text_or_null(*fields[5], ok);
    if (fields[7]) {
        if (!fields[7]->is_array())
            return std::nullopt;
        for (const auto& level : *fields[7]) {
            auto read = read_level(level);
            if (!read)
                return std::nullopt;
            m.supported_reasoning_levels.push_back(std::move(*read));
        }
    }
    // Checked after all the nullable fields have been read, since they share the flag.
    if (!ok)
        return std::nullopt;
    return m;
}

// The context window comes from the catalog entry, but the output limit comes from the override
// for that slug, as the entry has no such field. An entry without a display name shows its slug.
ModelInfo info_of(const CodexCatalogModel& entry, const ProviderId& provider) {
    auto limits = core::codex_limit_override(entry.slug);
    return ModelInfo{entry.slug,
                     provider,
                     entry.display_name.value_or(entry.slug),
                     entry.context_window ? saturate_u32(*entry.context_window) : kDefaultContextWindow,
                     limits ? limits->output_limit : kDefaultMaxOutput,
                     std::nullopt,
                     std::nullopt};
}

// ---- refresh answers ----

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The message names the kind of value and not the value itself, so an account id or cache key does
// not end up in error text.
std::string header_refusal(std::string_view what) {
    return fmt::format("{} contains characters not allowed in an HTTP header", what);
}

}  // namespace

// ---- free functions ----

bool is_permanent_refresh_failure(std::uint16_t status, std::string_view body) {
    // Decides whether signing in again is the remedy. A 401 is permanent whatever the body says;
    // for other statuses a known error code must be found, so a 500 with an HTML page is not
    // permanent.
    auto parsed = tolm::base::parse_json(body);
    if (!parsed)
        return status == 401;
    if (status == 401)
        return true;
    const nlohmann::json& json = *parsed;
    const nlohmann::json* code = nullptr;
    if (json.is_object()) {
        // The code may be at error.code, in error itself as a string, or at the top level. The top
        // level is consulted when there is no "error" member: {"error":"invalid_grant"} and
        // {"code":"invalid_grant"} both count, in any letter case.
        if (auto error = json.find("error"); error != json.end()) {
            if (error->is_object() && error->contains("code"))
                code = &(*error)["code"];
            else
                code = &*error;
        }
        if (code == nullptr)
            if (auto c = json.find("code"); c != json.end())
                code = &*c;
    }
    if (code == nullptr || !code->is_string())
        return false;
    const std::string lower = tolm::base::utf8::to_ascii_lower(code->get_ref<const std::string&>());
    return lower == "invalid_grant" || lower == "refresh_token_expired" || lower == "refresh_token_reused" ||
           lower == "refresh_token_invalidated";
}

bool CodexCatalogModel::is_listed() const {
    // visibility is optional, and an absent one does not equal "list", so such an entry is not
    // listed.
    return supported_in_api && visibility == "list" && !use_responses_lite;
}

// Malformed or unlisted entries are dropped one by one and the rest keep their order; a value that
// is not an array gives an empty list.
std::vector<CodexCatalogModel> parse_codex_catalog(const nlohmann::json& models) {
    std::vector<CodexCatalogModel> out;
    if (!models.is_array())
        return out;
    for (const auto& element : models)
        if (auto entry = read_catalog_model(element); entry && entry->is_listed())
            out.push_back(std::move(*entry));
    return out;
}

void set_live_catalog(std::vector<CodexCatalogModel> models) {
    auto& catalog = live_catalog();
    std::unique_lock lock(catalog.mu);
    catalog.models = std::move(models);
}

std::optional<CodexCatalogModel> codex_catalog_lookup(std::string_view model) {
    // The part after the last slash is the key, so "x/gpt-5.4" and "gpt-5.4" find the same entry.
    const auto slash = model.rfind('/');
    const std::string_view key = slash == std::string_view::npos ? model : model.substr(slash + 1);
    auto& catalog = live_catalog();
    std::shared_lock lock(catalog.mu);
    if (!catalog.models)
        return std::nullopt;
    // The entry is returned as a copy, because the list may be replaced as soon as the lock is
    // released.
    for (const auto& entry : *catalog.models)
        if (entry.slug == key)
            return entry;
    return std::nullopt;
}

void reset_codex_catalog_for_tests() {
    auto& catalog = live_catalog();
    // Takes both mutexes in one step. ensure_catalog holds hydration while it takes mu, and
    // scoped_lock's deadlock avoidance makes the order here irrelevant.
    std::scoped_lock lock(catalog.mu, catalog.hydration);
    catalog.models.reset();
    catalog.hydrated = false;
}

// The list to fall back on when the live catalog can't be had. Its ids are fixed here, while the
// limits come from the overrides where there are any.
std::vector<ModelInfo> codex_builtin_models(const ProviderId& provider) {
    static constexpr std::pair<const char*, const char*> kRows[] = {
        {"gpt-5.5", "GPT-5.5 (default)"},
        {"gpt-5.4", "GPT-5.4"},
        {"gpt-5.4-mini", "GPT-5.4 mini"},
        {"gpt-5.3-codex-spark", "GPT-5.3 Codex Spark"},
    };
    std::vector<ModelInfo> out;
    for (const auto& [id, name] : kRows) {
        auto limits = core::codex_limit_override(id);
        out.push_back(ModelInfo{id, provider, name, limits ? limits->context_window : kDefaultContextWindow,
                                limits ? limits->output_limit : kDefaultMaxOutput, std::nullopt,
                                std::nullopt});
    }
    return out;
}

// ---- the provider ----

struct CodexProvider::TokenRecord {
    // Guards tokens. The record is held through a shared pointer, which lets copies of a provider
    // share it and const methods replace the tokens.
    mutable std::mutex mu;
    core::CodexTokens tokens;
};

// Tokens without an account id get the one named in the access token, since codex_headers sends
// the account header only when an id is known.
CodexProvider::CodexProvider(core::CodexTokens tokens)
    : client_(provider_http_client()),
      responses_url_(core::vendor_endpoints().chatgpt + std::string(kResponsesPath)),
      token_url_(kTokenUrl),
      tokens_(std::make_shared<TokenRecord>()) {
    if (!tokens.account_id)
        tokens.account_id = core::jwt_identity(tokens.access_token).account_id;
    tokens_->tokens = std::move(tokens);
}

std::optional<CodexProvider> CodexProvider::from_stored() {
    auto stored = core::get_codex_tokens();
    if (!stored || stored->access_token.empty())
        return std::nullopt;
    return CodexProvider(std::move(*stored));
}

// The copy shares its TokenRecord with this provider, so a refresh through either one serves both.
CodexProvider CodexProvider::with_endpoints(std::string responses_url, std::string token_url) const {
    CodexProvider copy = *this;
    copy.responses_url_ = std::move(responses_url);
    copy.token_url_ = std::move(token_url);
    return copy;
}

CodexProvider CodexProvider::with_client_options(tolm::base::HttpClientOptions options) const {
    CodexProvider copy = *this;
    copy.client_ = provider_http_client(std::move(options), client_);
    return copy;
}

TokenState CodexProvider::token_state() const {
    // Token, due state and refresh token are read under one lock, so they belong to the same set
    // of tokens.
    std::lock_guard lock(tokens_->mu);
    const auto& t = tokens_->tokens;
    return TokenState{t.access_token, core::codex_tokens_due(t, now_secs()), t.refresh_token};
}

std::optional<std::string> CodexProvider::account_id() const {
    std::lock_guard lock(tokens_->mu);
    return tokens_->tokens.account_id;
}

// Takes over tokens that were stored since the caller got its own. reference is the token the
// caller can no longer use: finding the same one in the store means there is nothing newer. Stored
// tokens that are themselves due are refused as well. Both callers hold the refresh lock.
std::optional<std::string> CodexProvider::adopt_stored(const std::string& reference) const {
    auto stored = core::get_codex_tokens();
    if (!stored || stored->access_token.empty() || stored->access_token == reference ||
        core::codex_tokens_due(*stored, now_secs()))
        return std::nullopt;
    if (!stored->account_id)
        stored->account_id = core::jwt_identity(stored->access_token).account_id;
    // Copied out before the move below empties stored.
    std::string token = stored->access_token;
    std::lock_guard lock(tokens_->mu);
    tokens_->tokens = std::move(*stored);
    return token;
}

namespace {

Result<tolm::base::FifoMutex::Guard, ProviderError> wait_for_refresh_lock(const ProviderId& id,
                                                                          const CancellationToken& cancel) {
    // The wait is bounded by the request timeout and can be cancelled, so a renewal that hangs
    // elsewhere in the process does not block this caller for good.
    auto guard = refresh_lock().lock_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(request_timeout_limit()), cancel);
    if (!guard)
        return tolm::base::err(
            ProviderError::other(id, fmt::format("Waiting for the Codex token refresh failed: {}",
                                                 tolm::base::to_string(guard.error()))));
    return std::move(*guard);
}

}  // namespace

// Returns at once while the token is not due. Otherwise it looks again after getting the lock: if
// two calls find the same token due, the first renews it, and the second, once let in, takes the
// new one from the store or the record and does not spend the refresh token again.
Result<std::string, ProviderError> CodexProvider::access_token(const CancellationToken& cancel) const {
    TokenState s = token_state();
    if (!s.needs_refresh)
        return s.access_token;
    auto guard = wait_for_refresh_lock(id_, cancel);
    if (!guard)
        return tolm::base::err(std::move(guard).error());
    if (auto adopted = adopt_stored(s.access_token))
        return std::move(*adopted);
    // The record is read again because another holder of the lock may have replaced the tokens
    // while this call waited.
    TokenState t = token_state();
    if (!t.needs_refresh)
        return t.access_token;
    if (!t.refresh_token) {
        tolm::base::log::warn(kCodexProviderLog,
                              "Codex access token is expired and no refresh token is available");
        // The expired token is still handed out, so the server's own answer decides what the
        // caller sees.
        return t.access_token;
    }
    tolm::base::log::debug(kCodexProviderLog, "Codex access token expired — refreshing");
    return refresh_token(*t.refresh_token, cancel);
}

// Used when the server has refused a token, so the expiry time is not consulted: a token can be
// refused before it is due. A stored token that differs from the refused one is tried before a
// refresh is spent.
Result<std::string, ProviderError> CodexProvider::refresh_after_auth_failure(
    const std::string& rejected, const CancellationToken& cancel) const {
    auto guard = wait_for_refresh_lock(id_, cancel);
    if (!guard)
        return tolm::base::err(std::move(guard).error());
    if (auto adopted = adopt_stored(rejected))
        return std::move(*adopted);
    std::optional<std::string> refresh;
    {
        // The lock ends with this block; refresh_token takes the same mutex again, and std::mutex
        // may not be locked twice by one thread.
        std::lock_guard lock(tokens_->mu);
        refresh = tokens_->tokens.refresh_token;
    }
    if (!refresh)
        return tolm::base::err(ProviderError{
            id_,
            ProviderError::AuthenticationFailed{"Codex access token was rejected and no refresh token is "
                                                "available — run /connect to sign in again"}});
    return refresh_token(*refresh, cancel);
}

// The engine's credential code holds "accounts.lock" across the re-read of the token file, this exchange and
// the save, so engines of one user refresh once: tokens another engine stored meanwhile are taken instead.
Result<std::string, ProviderError> CodexProvider::refresh_token(const std::string& refresh,
                                                                const CancellationToken& cancel) const {
    // Works on a copy, so the mutex is free during the exchange and other threads can still read
    // the current tokens.
    core::CodexTokens held;
    {
        std::lock_guard lock(tokens_->mu);
        held = tokens_->tokens;
    }
    held.refresh_token = refresh;
    // Carries the detailed error out of the exchange, whose own error type belongs to the
    // credential code and gets a general message.
    std::optional<ProviderError> failure;
    // Run by refresh_codex_tokens. It sends the refresh token it is given, not the outer refresh,
    // as the credential code may have read a different one from the token file.
    auto exchange =
        [&](const std::string& refresh_token) -> Result<core::CodexRefreshReply, core::EngineError> {
        auto fail = [&](ProviderError error) {
            failure = std::move(error);
            return tolm::base::err(core::EngineError::authentication("token refresh failed"));
        };
        tolm::base::HttpRequest http;
        http.method = "POST";
        http.url = token_url_;
        http.headers.emplace_back("Content-Type", "application/json");
        http.body =
            nlohmann::json{
                {"client_id", kClientId}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}
                .dump();
        auto opened = client_.open_stream(http, cancel);
        if (!opened)
            return fail(
                ProviderError::other(id_, "Token refresh request failed: " + opened.error().message()));
        const auto status = static_cast<std::uint16_t>(opened->status());
        // The body is read before the status is judged, because a refusal's body holds the code
        // that tells a permanent failure from a passing one.
        auto body = read_whole_body(*opened);
        if (!body)
            return fail(ProviderError{
                id_, ProviderError::Other{status, "Failed to read token refresh response: " + body.error(),
                                          std::nullopt}});
        // The body of a token endpoint may hold tokens: errors keep the status only.
        if (!is_2xx(status)) {
            if (is_permanent_refresh_failure(status, *body))
                return fail(ProviderError{id_, ProviderError::AuthenticationFailed{
                                                   "Codex refresh token was rejected (expired, revoked, or "
                                                   "already used); run /connect to sign in again"}});
            return fail(ProviderError{
                id_, ProviderError::Other{status, fmt::format("Token refresh failed (HTTP {})", status),
                                          std::nullopt}});
        }
        auto parsed = tolm::base::parse_json(*body);
        if (!parsed)
            return fail(ProviderError{
                id_, ProviderError::Other{status, "Failed to parse token refresh response", std::nullopt}});
        auto access = text_member(*parsed, "access_token");
        if (!access || access->empty())
            return fail(ProviderError{
                id_,
                ProviderError::Other{status, "Token refresh response missing access_token", std::nullopt}});
        core::CodexRefreshReply reply;
        reply.access_token = std::move(*access);
        // An empty refresh token would lose the sign-in: the current one stays.
        if (auto next = text_member(*parsed, "refresh_token"); next && !next->empty())
            reply.refresh_token = std::move(next);
        reply.id_token = text_member(*parsed, "id_token");
        // parsed is known to be an object here: text_member found access_token in it. An
        // expires_in that is negative, fractional or a string is ignored.
        if (auto it = parsed->find("expires_in"); it != parsed->end() && it->is_number_unsigned())
            reply.expires_in = it->get<std::uint64_t>();
        return reply;
    };
    auto refreshed = core::refresh_codex_tokens(held, exchange, now_secs());
    if (!refreshed) {
        // An error set by the exchange is returned as it was; without one, the failure came from
        // the credential code itself and its message is passed on.
        if (failure)
            return tolm::base::err(std::move(*failure));
        return tolm::base::err(
            ProviderError::other(id_, "Token refresh failed: " + refreshed.error().display()));
    }
    // The token is copied first because the next statements move the whole set into the shared
    // record.
    std::string token = refreshed->access_token;
    std::lock_guard lock(tokens_->mu);
    tokens_->tokens = std::move(*refreshed);
    return token;
}

std::optional<ProviderError> CodexProvider::codex_headers(tolm::base::HttpRequest& http,
                                                          const std::string& token,
                                                          const std::optional<std::string>& account,
                                                          const nlohmann::json& body) {
    // Named here because the function uses no provider state, so id_ is out of reach.
    const ProviderId id{"codex"};
    if (auto refused = unusable_key_error(id, token))
        return refused;
    http.headers.emplace_back("Authorization", "Bearer " + token);
    http.headers.emplace_back("User-Agent", std::string(kUserAgent));
    if (account) {
        if (!header_can_carry(*account))
            return ProviderError::invalid_request(id, header_refusal("ChatGPT account id"));
        http.headers.emplace_back("ChatGPT-Account-Id", *account);
    }
    // The cache key of the body doubles as the session header. A body without one, such as the
    // empty object the catalog request passes, adds no header.
    if (auto key = text_member(body, "prompt_cache_key")) {
        if (!header_can_carry(*key))
            return ProviderError::invalid_request(id, header_refusal("prompt_cache_key"));
        http.headers.emplace_back("session-id", std::move(*key));
    }
    return std::nullopt;
}

Result<tolm::base::HttpStream, ProviderError> CodexProvider::send_responses(
    const nlohmann::json& body, bool stream, std::string token, const CancellationToken& cancel) const {
    std::optional<std::string> account = account_id();
    // Serialized once, so the retry sends the same bytes.
    const std::string text = body.dump();
    // Runs at most twice. A first answer other than 401 is returned at once; after a 401 and a
    // successful renewal the second answer is returned whatever its status, so a token that keeps
    // being refused can't loop.
    for (bool retried = false;; retried = true) {
        tolm::base::HttpRequest http;
        http.method = "POST";
        http.url = responses_url_;
        http.headers.emplace_back("Content-Type", "application/json");
        http.headers.emplace_back("Accept", stream ? "text/event-stream" : "application/json");
        // The request is built anew in each round, because the token and the account id may both
        // have changed.
        if (auto refused = codex_headers(http, token, account, body))
            return tolm::base::err(std::move(*refused));
        http.body = text;
        auto opened = client_.open_stream(http, cancel);
        if (!opened)
            return tolm::base::err(
                ProviderError::other(id_, "HTTP request failed: " + opened.error().message()));
        if (opened->status() != 401 || retried)
            return std::move(*opened);
        auto replaced = refresh_after_auth_failure(token, cancel);
        if (!replaced)
            return std::move(*opened);  // the 401 answer is the caller's error, not the refresh's
        tolm::base::log::debug(kCodexProviderLog, "Codex {} hit a 401 — token refreshed, retrying once",
                               stream ? "stream" : "request");
        token = std::move(*replaced);
        // Adopted tokens can carry another account id, and the header has to match the token.
        account = account_id();
    }
}

Result<ProviderResponse, ProviderError> CodexProvider::create_message(ProviderRequest request,
                                                                      const CancellationToken& cancel) const {
    auto token = access_token(cancel);
    if (!token)
        return tolm::base::err(std::move(token).error());
    // Runs after the token is known, since the fetch needs it, and before the body is built, so
    // that a catalog lookup made from then on can find the live entries. Its failure does not stop
    // the request.
    ensure_catalog(*token, account_id(), cancel);
    const nlohmann::json body = build_responses_body(request);
    auto answer = send_responses(body, false, std::move(*token), cancel);
    if (!answer)
        return tolm::base::err(std::move(answer).error());
    // Rate limits travel in the headers, so they are taken here and attached to the response once
    // its body has been parsed.
    auto limits = parse_codex_rate_limits(answer->headers());
    const auto status = static_cast<std::uint16_t>(answer->status());
    auto text = read_whole_body(*answer);
    if (!text)
        return tolm::base::err(ProviderError{
            id_,
            ProviderError::Other{status, "Failed to read response body: " + text.error(), std::nullopt}});
    if (!is_2xx(status))
        return tolm::base::err(parse_error_response(status, *text, id_));
    auto parsed = tolm::base::parse_json(*text);
    // The raw text goes into the error, so that an unreadable answer can still be looked at.
    if (!parsed)
        return tolm::base::err(ProviderError{
            id_, ProviderError::Other{status, "Failed to parse response JSON: " + parsed.error().to_string(),
                                      std::move(*text)}});
    auto response = parse_codex_response(*parsed, id_);
    if (response)
        response->rate_limits = limits;
    return response;
}

Result<EventStreamPtr, ProviderError> CodexProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    auto token = access_token(cancel);
    if (!token)
        return tolm::base::err(std::move(token).error());
    ensure_catalog(*token, account_id(), cancel);
    nlohmann::json body = build_responses_body(request);
    // Set after the body is built; send_responses gets the matching flag separately, for the
    // Accept header.
    body["stream"] = true;
    auto answer = send_responses(body, true, std::move(*token), cancel);
    if (!answer)
        return tolm::base::err(std::move(answer).error());
    if (!is_2xx(answer->status()))
        return tolm::base::err(stream_open_error(*answer, id_));
    // Limits found in the headers are handed to the event stream as its first event, as there is
    // no finished response to attach them to.
    std::optional<StreamEvent> first;
    if (auto limits = parse_codex_rate_limits(answer->headers()))
        first = StreamEvent(*limits);
    return codex_sse_events(std::move(*answer), id_, std::move(first));
}

Result<std::vector<CodexCatalogModel>, ProviderError> CodexProvider::fetch_catalog_raw(
    const std::string& token, const std::optional<std::string>& account,
    const CancellationToken& cancel) const {
    // The catalog sits beside the responses endpoint, so its address is derived from that one: a
    // path ending in "/codex/responses" is cut to "/codex/", then to "/codex", and gets "/models"
    // appended. An endpoint replaced through with_endpoints therefore moves the catalog too.
    std::string base = responses_url_;
    while (base.ends_with("responses"))
        base.resize(base.size() - std::string_view("responses").size());
    while (base.ends_with('/'))
        base.pop_back();
    tolm::base::HttpRequest http;
    http.url = fmt::format("{}/models?client_version={}", base, kClientVersion);
    http.headers.emplace_back("Accept", "application/json");
    if (auto refused = codex_headers(http, token, account, nlohmann::json::object()))
        return tolm::base::err(std::move(*refused));
    auto opened = client_.open_stream(http, cancel);
    if (!opened)
        return tolm::base::err(
            ProviderError::other(id_, "Codex model catalog request failed: " + opened.error().message()));
    const auto status = static_cast<std::uint16_t>(opened->status());
    auto text = read_whole_body(*opened);
    if (!text)
        return tolm::base::err(ProviderError{
            id_, ProviderError::Other{status, "Failed to read Codex model catalog response: " + text.error(),
                                      std::nullopt}});
    // Keeps the status and the whole body in the error, unlike the token exchange, which leaves
    // the body out.
    auto failed = [&](std::string message) {
        return tolm::base::err(ProviderError{id_, ProviderError::Other{status, std::move(message), *text}});
    };
    if (!is_2xx(status))
        return failed(fmt::format("Codex model catalog request failed (HTTP {})", status));
    auto parsed = tolm::base::parse_json(*text);
    if (!parsed)
        return failed("Failed to parse Codex model catalog JSON: " + parsed.error().to_string());
    std::vector<CodexCatalogModel> models;
    if (parsed->is_object())
        if (auto list = parsed->find("models"); list != parsed->end())
            models = parse_codex_catalog(*list);
    // A list without usable entries is an error, so it can't replace a good list, and
    // discover_models falls back to the builtin one.
    if (models.empty())
        return failed("Codex model catalog listed no usable models");
    return models;
}

Result<std::vector<CodexCatalogModel>, ProviderError> CodexProvider::fetch_catalog(
    const CancellationToken& cancel) const {
    auto token = access_token(cancel);
    if (!token)
        return tolm::base::err(std::move(token).error());
    // A failed fetch leaves the list set earlier in place.
    auto models = fetch_catalog_raw(*token, account_id(), cancel);
    if (models)
        set_live_catalog(*models);
    return models;
}

void CodexProvider::ensure_catalog(const std::string& token, const std::optional<std::string>& account,
                                   const CancellationToken& cancel) const {
    auto& catalog = live_catalog();
    // Held during the fetch, so that requests arriving together wait for the one attempt and do
    // not each start their own.
    std::lock_guard lock(catalog.hydration);
    if (catalog.hydrated)
        return;
    if (auto models = fetch_catalog_raw(token, account, cancel))
        set_live_catalog(std::move(*models));
    // Set whether or not the fetch worked: a catalog that can't be reached delays one request, not
    // all that follow. fetch_catalog can still fill the list later.
    catalog.hydrated = true;
}

Result<std::vector<ModelInfo>, ProviderError> CodexProvider::discover_models(
    const CancellationToken& cancel) const {
    auto models = fetch_catalog(cancel);
    // A failure is logged and answered with the builtin models, so the caller still gets a list to
    // choose from.
    if (!models) {
        tolm::base::log::debug(kCodexProviderLog,
                               "Codex live model catalog unavailable — using the builtin list error={}",
                               models.error().display());
        return codex_builtin_models(id_);
    }
    std::vector<ModelInfo> out;
    for (const auto& entry : *models)
        out.push_back(info_of(entry, id_));
    return out;
}

// Judges by the tokens held in memory and sends nothing, so the cancellation token goes unused. A
// due token still counts as healthy when a refresh token is there to renew it.
Result<ProviderStatus, ProviderError> CodexProvider::health_check(const CancellationToken&) const {
    std::lock_guard lock(tokens_->mu);
    const auto& t = tokens_->tokens;
    if (t.access_token.empty())
        return ProviderStatus::unavailable("no Codex access token — run /connect to authenticate");
    if (core::codex_tokens_due(t, now_secs()) && !t.refresh_token)
        return ProviderStatus::unavailable(
            "Codex access token expired and no refresh token — re-run /connect");
    return ProviderStatus::healthy();
}

}  // namespace ostrel::api
