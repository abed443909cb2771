/*
 * Keeps the AI provider list as one JSON setting, the active provider's id as a second one, and
 * the keys apart from both in the secret store. Reads parse the stored list anew and normalise it,
 * with no cache, so a call sees what the last write left. Saving, removing and activating hold one
 * process-wide mutex while they load the list, check the request and write back. Credentials join
 * the active record with its key and address, and exist only if the provider has a non-blank key
 * or a local address of its own.
 */
#include "src/ai_services/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/http.hpp"
#include "base/ids.hpp"
#include "base/json_record.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "src/secrets/store.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::ai_services {
namespace {

namespace utf8 = base::utf8;

constexpr std::string_view kBuiltinName = "DeepSeek";

// The read-modify-write operations (save, remove, activate) run one at a time, whichever object runs them:
// two saves at once would otherwise each rewrite the list and drop the other's record.
std::mutex& write_mutex() {
    // Built on first use, which the language makes thread-safe. It is not recursive: code holding
    // it may call save_records and set_active_id, which do not lock it, but not save, remove or
    // activate.
    static std::mutex mu;
    return mu;
}

bool is_blank(std::string_view text) {
    return utf8::trim(text).empty();
}

// Gives nullopt for text that does not parse or has no host. Callers take that as neither local
// nor official.
std::optional<std::string> url_host(std::string_view text) {
    auto url = base::parse_url(utf8::trim(text));
    if (!url || url->host.empty())
        return std::nullopt;
    return url->host;
}

ProviderRecord builtin_record(const Endpoints& endpoints) {
    return ProviderRecord{std::string(kBuiltinId), std::string(kBuiltinName),  "openai",
                          endpoints.deepseek,      std::string(kBuiltinModel), true};
}

// The pointer leads into the caller's vector, so it is valid only until that vector is resized or
// destroyed. With duplicate ids the first record wins.
const ProviderRecord* find(const std::vector<ProviderRecord>& records, std::string_view id) {
    for (const auto& r : records) {
        if (r.provider_id == id)
            return &r;
    }
    return nullptr;
}

LlmError secret_error(const secrets::SecretError& e) {
    return LlmError{e.disk_full ? "disk_full" : "SECRET_STORE", e.message()};
}

// A failed write of the records or the active id.
LlmError write_error(const store::StoreError& e) {
    return LlmError{e.disk_full() ? "disk_full" : "INTERNAL", e.display()};
}

}  // namespace

base::Result<void, LlmError> check_protocol(std::string_view protocol) {
    // Compared exactly, so a name in another case or with a stray space counts as a different
    // protocol.
    if (std::find(kProtocols.begin(), kProtocols.end(), protocol) != kProtocols.end())
        return {};
    return base::err(LlmError::of("protocol_unsupported"));
}

const Endpoints& Endpoints::official() {
    static const Endpoints endpoints;
    return endpoints;
}

const std::string& Endpoints::for_protocol(std::string_view protocol) const {
    // Everything but "anthropic" falls to the openai address, a blank or unknown protocol
    // included.
    return protocol == "anthropic" ? anthropic : openai;
}

LlmError LlmError::of(std::string_view code) {
    static const std::pair<std::string_view, std::string_view> kMessages[] = {
        {"name_required", "名称不能为空"},
        {"model_required", "模型不能为空"},
        {"protocol_unsupported", "只支持 openai / anthropic 兼容"},
        {"base_url_invalid", "Base URL 不是合法地址"},
        {"base_url_scheme", "Base URL 只允许 http / https"},
        {"base_url_credentials", "不要把 Key 拼进 URL，请填在 API Key 字段"},
        {"base_url_http_local_only", "http 只允许 localhost / 127.0.0.1；其它端点请用 https"},
        {"key_required", "请填写 API Key；只有本机端点可以免 Key"},
        {"not_found", "provider 不存在"},
        {"no_key", "这个 provider 还没有 Key；只有本机端点可以免 Key"},
        {"builtin_provider", "内置 provider 不能删除"},
    };
    for (const auto& [c, m] : kMessages) {
        if (c == code)
            return LlmError{std::string(c), std::string(m)};
    }
    // A code absent from the table is kept, with an empty message.
    return LlmError{std::string(code), {}};
}

LlmCredentials LlmCredentials::deepseek(std::string api_key, const Endpoints& endpoints) {
    return LlmCredentials{std::string(kBuiltinId), "openai", std::move(api_key), endpoints.deepseek,
                          std::string(kBuiltinModel)};
}

// Saving, reading and removing a key all build its name here, so a changed prefix would leave keys
// already stored out of reach. The id "provider-0000002a" gives "provider:provider-0000002a".
std::string secret_name(std::string_view provider_id) {
    return "provider:" + std::string(provider_id);
}

// The field names must match those json_read asks for. An absent base_url is written as null, and
// an empty list gives "[]".
std::string records_to_json(const std::vector<ProviderRecord>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (i > 0)
            out += ',';
        out += "{\"provider_id\":";
        base::append_json_string(out, r.provider_id);
        out += ",\"name\":";
        base::append_json_string(out, r.name);
        out += ",\"protocol\":";
        base::append_json_string(out, r.protocol);
        out += ",\"base_url\":";
        if (r.base_url)
            base::append_json_string(out, *r.base_url);
        else
            out += "null";
        out += ",\"model\":";
        base::append_json_string(out, r.model);
        out += r.is_builtin ? ",\"is_builtin\":true}" : ",\"is_builtin\":false}";
    }
    out += ']';
    return out;
}

base::JsonStatus json_read(const base::JsonNode& node, ProviderRecord& r) {
    return base::JsonRecord("ProviderRecord")
        .required("provider_id", r.provider_id)
        .required("name", r.name)
        .required("protocol", r.protocol)
        .optional("base_url", r.base_url)
        .required("model", r.model)
        .defaulted("is_builtin", r.is_builtin)
        .read(node);
}

// Text that is not JSON and JSON that is not a record list both give nullopt, which records()
// turns into an empty list.
std::optional<std::vector<ProviderRecord>> records_from_json(std::string_view text) {
    base::JsonParseOptions options;
    options.duplicates = base::DuplicateKeys::LastWins;
    auto node = base::parse_json_node(text, options);
    if (!node)
        return std::nullopt;
    auto list = base::json_from_node<std::vector<ProviderRecord>>(*node);
    if (!list)
        return std::nullopt;
    return std::move(*list);
}

// Judged by the host text alone: scheme and port play no part and no name is looked up. Another
// machine on the local network is therefore not local.
bool is_local_endpoint(std::string_view url) {
    auto host = url_host(url);
    if (!host)
        return false;
    const std::string& h = *host;
    // ".localhost" is 10 characters long, so the size test demands something before the dot:
    // "a.localhost" with 11 passes, ".localhost" alone does not. The IPv6 loopback is accepted
    // with and without brackets.
    return h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]" ||
           (h.size() > 10 && h.ends_with(".localhost"));
}

SecretsAccess process_secrets() {
    // Asks at each call instead of keeping the pointer, so a store installed after the services
    // object was built is still found.
    return [] { return secrets::installed(); };
}

AiServices::AiServices(std::shared_ptr<store::Store> store, Endpoints endpoints, SecretsAccess secrets)
    : store_(std::move(store)), endpoints_(std::move(endpoints)), secrets_(std::move(secrets)) {
    // An empty accessor becomes one that returns null, so the other methods can call it untested
    // and need to handle only a null store.
    if (!secrets_)
        secrets_ = [] { return static_cast<secrets::SecretsStore*>(nullptr); };
}

std::optional<std::string> AiServices::read_setting(std::string_view key) const {
    if (!store_)
        return std::nullopt;
    auto guard = store_->conn();
    auto value = store::settings::get(*guard, key);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// Repairs the built-in record in memory only; the repaired form reaches the settings when a later
// save or remove writes the list. Both the flag and the id must match, so user-made records pass
// through untouched.
std::vector<ProviderRecord> AiServices::normalise(std::vector<ProviderRecord> records) const {
    auto official_host = url_host(endpoints_.deepseek);
    for (auto& r : records) {
        if (!r.is_builtin || r.provider_id != kBuiltinId)
            continue;
        bool fill = !r.base_url || is_blank(*r.base_url);
        // The old model name is replaced only where the record uses the official host. With a
        // blank base_url "deepseek-chat" becomes kBuiltinModel, but on a record pointing at
        // another host it stays, since that server may know only this name.
        bool official = fill;
        if (!fill) {
            auto host = url_host(*r.base_url);
            official = host && official_host && utf8::equals_ignore_ascii_case(*host, *official_host);
        }
        if (official && utf8::equals_ignore_ascii_case(utf8::trim(r.model), "deepseek-chat"))
            r.model = std::string(kBuiltinModel);
        if (fill)
            r.base_url = endpoints_.deepseek;
        if (is_blank(r.protocol))
            r.protocol = "openai";
    }
    return records;
}

std::vector<ProviderRecord> AiServices::records() const {
    auto text = read_setting(store::settings::LLM_PROVIDERS);
    if (!text)
        return {};
    auto list = records_from_json(*text);
    if (!list)
        return {};
    return normalise(std::move(*list));
}

// An id whose record is no longer in the list counts as no active provider, so callers never get a
// dangling id.
std::optional<std::string> AiServices::active_id() const {
    auto id = read_setting(store::settings::LLM_ACTIVE_PROVIDER);
    if (!id)
        return std::nullopt;
    auto list = records();
    if (!find(list, *id))
        return std::nullopt;
    return id;
}

// Given nullopt, it deletes the setting. The id is not checked against the list here.
base::Result<void, LlmError> AiServices::set_active_id(const std::optional<std::string>& id) const {
    if (!store_)
        return base::err(LlmError{"INTERNAL", "store unavailable"});
    auto guard = store_->conn();
    auto r = id ? store::settings::set(*guard, store::settings::LLM_ACTIVE_PROVIDER, *id)
                : store::settings::remove(*guard, store::settings::LLM_ACTIVE_PROVIDER);
    if (!r)
        return base::err(write_error(r.error()));
    return {};
}

base::Result<void, LlmError> AiServices::save_records(const std::vector<ProviderRecord>& records) const {
    if (!store_)
        return base::err(LlmError{"INTERNAL", "store unavailable"});
    auto guard = store_->conn();
    auto r = store::settings::set(*guard, store::settings::LLM_PROVIDERS, records_to_json(records));
    if (!r)
        return base::err(write_error(r.error()));
    return {};
}

// Only the presence of the list setting counts: a stored "[]" stays empty and the built-in record
// is not added again. An active id that is already set is kept. Write failures are dropped, and a
// later call tries again while the setting is still absent.
void AiServices::ensure_migrated() const {
    if (read_setting(store::settings::LLM_PROVIDERS))
        return;
    (void)save_records({builtin_record(endpoints_)});
    if (!read_setting(store::settings::LLM_ACTIVE_PROVIDER))
        (void)set_active_id(std::string(kBuiltinId));
}

// The record's own address wins unless it is blank; otherwise the protocol picks the default.
std::string AiServices::effective_base(const ProviderRecord& record) const {
    if (record.base_url && !is_blank(*record.base_url))
        return *record.base_url;
    return endpoints_.for_protocol(record.protocol);
}

std::optional<std::string> AiServices::stored_key(std::string_view provider_id) const {
    auto* store = secrets_();
    if (!store)
        return std::nullopt;
    auto value = store->get(secret_name(provider_id));
    // The outer test catches a failed read, the inner one a key that is not there. Both look the
    // same to callers.
    if (!value || !*value)
        return std::nullopt;
    return std::move(**value);
}

bool AiServices::has_key(std::string_view provider_id) const {
    auto key = stored_key(provider_id);
    // Stored whitespace does not count as a key, although stored_key would return it.
    return key && !is_blank(*key);
}

bool AiServices::has_any_usable() const {
    for (const auto& r : records()) {
        // Looks at the record's own base_url and not at effective_base, so a record without an
        // address always needs a key here. credentials and activate apply the same rule.
        if (has_key(r.provider_id) || (r.base_url && is_local_endpoint(*r.base_url)))
            return true;
    }
    return false;
}

std::optional<LlmCredentials> AiServices::credentials() const {
    auto id = active_id();
    if (!id)
        return std::nullopt;
    auto list = records();
    const auto* record = find(list, *id);
    // active_id read its own copy of the list, and the setting may have changed since, so the
    // record can be missing here.
    if (!record)
        return std::nullopt;
    if (!has_key(*id) && !(record->base_url && is_local_endpoint(*record->base_url)))
        return std::nullopt;
    // For a local endpoint without a key, api_key is the empty string.
    return LlmCredentials{record->provider_id, record->protocol, stored_key(*id).value_or(""),
                          effective_base(*record), record->model};
}

// Also replaces an active provider that cannot be used, such as one whose key is gone. The
// built-in provider is not checked for a key, so credentials may still be empty afterwards.
void AiServices::activate_builtin_if_unconfigured() const {
    if (!credentials())
        (void)set_active_id(std::string(kBuiltinId));
}

base::Result<void, LlmError> AiServices::activate(const std::string& provider_id) const {
    std::lock_guard lock(write_mutex());
    auto list = records();
    const auto* record = find(list, provider_id);
    if (!record)
        return base::err(LlmError::of("not_found"));
    // The same condition credentials applies, so a provider that could not yield credentials is
    // refused before the active id changes.
    if (!has_key(provider_id) && !(record->base_url && is_local_endpoint(*record->base_url)))
        return base::err(LlmError::of("no_key"));
    if (auto r = set_active_id(provider_id); !r)
        return base::err(std::move(r).error());
    return {};
}

// Writes nothing and returns the first failure in a fixed order, so input lacking both name and
// model reports only the name. key_stored tells whether the id already has a key.
base::Result<void, LlmError> AiServices::validate(const ProviderInput& input, bool key_stored) const {
    if (is_blank(input.name))
        return base::err(LlmError::of("name_required"));
    if (is_blank(input.model))
        return base::err(LlmError::of("model_required"));
    if (auto known = check_protocol(input.protocol); !known)
        return base::err(std::move(known).error());
    // A default address goes through the same checks as one typed in.
    std::string url = input.base_url && !is_blank(*input.base_url) ? std::string(utf8::trim(*input.base_url))
                                                                   : endpoints_.for_protocol(input.protocol);
    auto parsed = base::parse_url(url);
    if (!parsed)
        return base::err(LlmError::of("base_url_invalid"));
    if (parsed->scheme != "https" && parsed->scheme != "http")
        return base::err(LlmError::of("base_url_scheme"));
    // The address is kept in the settings and returned by public_json in clear text, so a key
    // placed in it would be exposed. A password counts even when empty, a user name only when it
    // has text.
    if ((parsed->user && !parsed->user->empty()) || parsed->password)
        return base::err(LlmError::of("base_url_credentials"));
    bool local = is_local_endpoint(url);
    // Plain http would carry the key unencrypted over the network.
    if (parsed->scheme == "http" && !local)
        return base::err(LlmError::of("base_url_http_local_only"));
    if (!key_stored && !(input.api_key && !is_blank(*input.api_key)) && !local)
        return base::err(LlmError::of("key_required"));
    return {};
}

base::Result<nlohmann::json, LlmError> AiServices::save(const ProviderInput& input) const {
    std::lock_guard lock(write_mutex());
    // Read before anything is written. If no provider is active, the saved one becomes active at
    // the end; otherwise the current choice stays.
    bool was_active = active_id().has_value();
    auto list = records();

    std::string id;
    const ProviderRecord* existing = nullptr;
    if (input.provider_id) {
        existing = find(list, *input.provider_id);
        if (!existing)
            return base::err(LlmError::of("not_found"));
        id = *input.provider_id;
    } else {
        do {
            // Keeps the low 32 bits as eight padded hex digits, so 42 gives "provider-0000002a".
            // The loop draws again while the id is taken.
            id = fmt::format("provider-{:08x}", static_cast<std::uint32_t>(base::random_u64()));
        } while (find(list, id));
    }

    // Runs before the first write, so rejected input changes neither key nor list.
    if (auto v = validate(input, has_key(id)); !v)
        return base::err(std::move(v).error());

    // The key goes in before the record, so a refusing secret store leaves the list as it was. A
    // blank or absent key keeps the stored one, which means an edit need not send it again.
    if (input.api_key && !is_blank(*input.api_key)) {
        auto* store = secrets_();
        if (!store)
            return base::err(secret_error(secrets::SecretError::not_installed()));
        auto r = store->set(secret_name(id), utf8::trim(*input.api_key));
        if (!r)
            return base::err(secret_error(r.error()));
    }

    ProviderRecord record;
    record.provider_id = id;
    record.name = std::string(utf8::trim(input.name));
    record.protocol = input.protocol;
    // A blank address stays unset, so effective_base goes on following the configured endpoint.
    if (input.base_url && !is_blank(*input.base_url))
        record.base_url = std::string(utf8::trim(*input.base_url));
    record.model = std::string(utf8::trim(input.model));
    // The flag is carried over from the stored record and not taken from the input, so an edit
    // cannot make the built-in provider removable.
    record.is_builtin = existing ? existing->is_builtin : id == kBuiltinId;

    if (existing) {
        // The pointer leads into list itself, so its distance from the start is the index to
        // overwrite. The record keeps its place.
        auto pos = static_cast<std::size_t>(existing - list.data());
        list[pos] = record;
    } else {
        list.push_back(record);
    }
    if (auto w = save_records(list); !w)
        return base::err(std::move(w).error());
    if (!was_active) {
        if (auto a = set_active_id(id); !a)
            return base::err(std::move(a).error());
    }
    // Looks up the key and active id again, so the answer reflects the writes just made.
    return public_json(record);
}

base::Result<void, LlmError> AiServices::remove(const std::string& provider_id) const {
    std::lock_guard lock(write_mutex());
    auto list = records();
    const auto* record = find(list, provider_id);
    if (!record)
        return base::err(LlmError::of("not_found"));
    if (record->is_builtin)
        return base::err(LlmError::of("builtin_provider"));
    // Must come before the active id is cleared below. With no active provider the comparison is
    // simply false.
    bool was_active = active_id() == provider_id;

    auto* store = secrets_();
    if (!store)
        return base::err(secret_error(secrets::SecretError::not_installed()));
    // The key goes first: if that fails, the record is still listed and removal can be tried
    // again. The other order could leave a key behind with no record pointing to it.
    if (auto d = store->remove(secret_name(provider_id)); !d)
        return base::err(secret_error(d.error()));

    // From here on the record pointer is no longer valid.
    list.erase(list.begin() + (record - list.data()));
    if (auto w = save_records(list); !w)
        return base::err(std::move(w).error());
    if (was_active) {
        // Leaves no provider active; no other one is chosen in its place.
        if (auto a = set_active_id(std::nullopt); !a)
            return base::err(std::move(a).error());
    }
    return {};
}

// The key itself is left out, and has_key only says whether there is one. base_url is the address
// in effect, so it is filled even when the record has none.
nlohmann::json AiServices::public_json(const ProviderRecord& record) const {
    return nlohmann::json{{"provider_id", record.provider_id},
                          {"name", record.name},
                          {"protocol", record.protocol},
                          {"base_url", effective_base(record)},
                          {"model", record.model},
                          {"has_key", has_key(record.provider_id)},
                          {"is_active", active_id() == record.provider_id},
                          {"is_builtin", record.is_builtin}};
}

nlohmann::json AiServices::list_json() const {
    auto providers = nlohmann::json::array();
    // Each public_json call reads the active id again, and active_id parses the list when an id is
    // set. Three providers then mean five parses: one for the loop, three inside it and one after.
    for (const auto& r : records())
        providers.push_back(public_json(r));
    auto active = active_id();
    return nlohmann::json{{"providers", std::move(providers)},
                          {"active_provider_id", active ? nlohmann::json(*active) : nlohmann::json(nullptr)}};
}

}  // namespace tolm::ai_services
