// The user's AI services: the list of service records and the active one in the settings table, one API key
// per record in the encrypted secret store under "provider:<id>", the built-in DeepSeek record, and the
// credentials the assistant runs with. Nothing is cached: every operation reads the settings and the secret
// store again. The official endpoints of the three vendors are part of the object, so tests point them at
// loopback servers; the program uses Endpoints::official().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::store {
class Store;
}
namespace tolm::secrets {
class SecretsStore;
}

namespace tolm::ai_services {

// The vendors' official API endpoints: https URLs with no path.
struct Endpoints {
    std::string deepseek = "https://api.deepseek.com";
    std::string openai = "https://api.openai.com";
    std::string anthropic = "https://api.anthropic.com";

    static const Endpoints& official();
    // The official endpoint of a protocol: Anthropic's for exactly "anthropic", else OpenAI's.
    const std::string& for_protocol(std::string_view protocol) const;
};

struct ProviderRecord {
    std::string provider_id;
    std::string name;
    std::string protocol;
    std::optional<std::string> base_url;
    std::string model;
    bool is_builtin = false;

    bool operator==(const ProviderRecord&) const = default;
};

// What a caller asks `save` to store, and what the connection test checks.
struct ProviderInput {
    std::string name;
    std::string protocol;
    std::string model;
    std::optional<std::string> provider_id;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
};

// The error of every record operation: a code ("key_required", "not_found", "SECRET_STORE", ...) and the
// text for the log.
struct LlmError {
    std::string code;
    std::string message;

    // The code with its fixed message ("name_required" -> "名称不能为空", ...).
    static LlmError of(std::string_view code);
    bool operator==(const LlmError&) const = default;
};

// The wire protocols an AI service record speaks.
inline constexpr std::array<std::string_view, 2> kProtocols{"openai", "anthropic"};
// Nothing for a word of kProtocols, else "protocol_unsupported".
base::Result<void, LlmError> check_protocol(std::string_view protocol);

// The active service's credentials as the assistant needs them.
struct LlmCredentials {
    std::string provider_id;
    std::string protocol;  // "anthropic", or anything else for the OpenAI-compatible protocol
    std::string api_key;   // as stored; empty for a local endpoint without a key
    std::string base_url;  // the record's, or the official endpoint of its protocol
    std::string model;

    // DeepSeek with a key given from outside (the DEEPSEEK_API_KEY start-up path): the key untouched.
    static LlmCredentials deepseek(std::string api_key, const Endpoints& endpoints = Endpoints::official());
    bool operator==(const LlmCredentials&) const = default;
};

inline constexpr std::string_view kBuiltinId = "deepseek";
inline constexpr std::string_view kBuiltinModel = "deepseek-flash";
// The secret name of a record's key: "provider:" and its id.
std::string secret_name(std::string_view provider_id);

// The list's stored form: a compact JSON array of records, each with its six keys in field order.
std::string records_to_json(const std::vector<ProviderRecord>& records);
// Nothing when the text is not a JSON array of records (each needs provider_id, name, protocol, model).
std::optional<std::vector<ProviderRecord>> records_from_json(std::string_view text);

// Whether the URL's host is localhost, 127.0.0.1, ::1 or a name ending in ".localhost".
bool is_local_endpoint(std::string_view url);

// Where the secret store is found: the process-wide one unless a test gives another (null: not installed).
using SecretsAccess = std::function<secrets::SecretsStore*()>;
SecretsAccess process_secrets();

// The record operations over one store. Cheap to build; holds no state of its own.
class AiServices {
  public:
    explicit AiServices(std::shared_ptr<store::Store> store, Endpoints endpoints = Endpoints::official(),
                        SecretsAccess secrets = process_secrets());

    const Endpoints& endpoints() const { return endpoints_; }
    const std::shared_ptr<store::Store>& store() const { return store_; }

    // Normalised; an unreadable list is the empty list.
    std::vector<ProviderRecord> records() const;
    // The stored id when a record has it, else nothing.
    std::optional<std::string> active_id() const;
    // None deletes the setting. Errors: the store's display text.
    // Errors: "disk_full" when the disk had no room for the write, else "INTERNAL".
    base::Result<void, LlmError> set_active_id(const std::optional<std::string>& id) const;
    base::Result<void, LlmError> save_records(const std::vector<ProviderRecord>& records) const;
    // Writes the built-in record the first time and makes it active when nothing is.
    void ensure_migrated() const;

    std::string effective_base(const ProviderRecord& record) const;
    bool has_key(std::string_view provider_id) const;
    bool has_any_usable() const;
    std::optional<LlmCredentials> credentials() const;
    void activate_builtin_if_unconfigured() const;
    base::Result<void, LlmError> activate(const std::string& provider_id) const;
    base::Result<void, LlmError> validate(const ProviderInput& input, bool key_stored) const;
    // The saved record's public object.
    base::Result<nlohmann::json, LlmError> save(const ProviderInput& input) const;
    base::Result<void, LlmError> remove(const std::string& provider_id) const;
    nlohmann::json public_json(const ProviderRecord& record) const;
    nlohmann::json list_json() const;

    // The stored key of a provider as it is, when the store is installed and holds one (blank included).
    std::optional<std::string> stored_key(std::string_view provider_id) const;
    secrets::SecretsStore* secrets() const { return secrets_(); }

  private:
    std::optional<std::string> read_setting(std::string_view key) const;
    std::vector<ProviderRecord> normalise(std::vector<ProviderRecord> records) const;

    std::shared_ptr<store::Store> store_;
    Endpoints endpoints_;
    SecretsAccess secrets_;
};

}  // namespace tolm::ai_services
