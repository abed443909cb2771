#include "engine/core/auth_store.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.hpp"
#include "base/json_record.hpp"
#include "base/json_redact.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/settings.hpp"

namespace ostrel::core {

namespace {

constexpr std::string_view kAuthStoreLog = "ostrel_core::auth_store";

constexpr std::string_view kTypes[] = {"api", "oauth"};

struct KeyVariable {
    std::string_view provider;
    std::string_view variable;  // empty: local servers need no key
};

constexpr KeyVariable kKeyVariables[] = {
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"google", "GOOGLE_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"together-ai", "TOGETHER_API_KEY"},
    {"togetherai", "TOGETHER_API_KEY"},
    {"perplexity", "PERPLEXITY_API_KEY"},
    {"cohere", "COHERE_API_KEY"},
    {"deepinfra", "DEEPINFRA_API_KEY"},
    {"venice", "VENICE_API_KEY"},
    {"azure", "AZURE_API_KEY"},
    {"huggingface", "HF_TOKEN"},
    {"nvidia", "NVIDIA_API_KEY"},
    {"github-copilot", "GITHUB_TOKEN"},
    {"zai", "ZAI_API_KEY"},
    {"zhipu", "ZHIPU_API_KEY"},
    {"zhipuai", "ZHIPU_API_KEY"},
    {"qwen", "DASHSCOPE_API_KEY"},
    {"alibaba", "DASHSCOPE_API_KEY"},
    {"moonshot", "MOONSHOT_API_KEY"},
    {"moonshotai", "MOONSHOT_API_KEY"},
    {"opencode-zen", "OPENCODE_API_KEY"},
    {"opencode-go", "OPENCODE_API_KEY"},
    {"sambanova", "SAMBANOVA_API_KEY"},
    {"siliconflow", "SILICONFLOW_API_KEY"},
    {"nebius", "NEBIUS_API_KEY"},
    {"novita", "NOVITA_API_KEY"},
    {"vultr", "VULTR_API_KEY"},
    {"vultr-ai", "VULTR_API_KEY"},
    {"baseten", "BASETEN_API_KEY"},
    {"upstage", "UPSTAGE_API_KEY"},
    {"fireworks", "FIREWORKS_API_KEY"},
    {"stepfun", "STEPFUN_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},
    {"synthetic", "SYNTHETIC_API_KEY"},
    {"routing", "ROUTING_API_KEY"},
    {"neuralwatt", "NEURALWATT_API_KEY"},
    {"custom-openai", "CUSTOM_OPENAI_API_KEY"},
    {"cerebras", "CEREBRAS_API_KEY"},
    {"ovhcloud", "OVHCLOUD_API_KEY"},
    {"scaleway", "SCALEWAY_API_KEY"},
    {"friendli", "FRIENDLI_TOKEN"},
    {"crof", "CROF_API_KEY"},
    {"ollama", ""},
    {"lm-studio", ""},
    {"llama-cpp", ""},
};

}  // namespace

static JsonStatus json_read(const JsonNode& node, StoredCredential& out) {
    auto tag = tolm::base::json_find_tag(node, "type", "internally tagged enum StoredCredential");
    if (!tag)
        return err(std::move(tag).error());
    auto variant = tolm::base::json_read_tag(**tag, kTypes);
    if (!variant)
        return err(tolm::base::json_error_at_end(std::move(variant).error(), node));
    JsonStatus r;
    if (*variant == 0) {
        ApiKey key;
        r = JsonRecord("ApiKey")
                .expecting("struct variant StoredCredential::ApiKey")
                .ignore("type")
                .required("key", key.key)
                .read(node);
        out = std::move(key);
    } else {
        OAuthToken token;
        r = JsonRecord("OAuthToken")
                .expecting("struct variant StoredCredential::OAuthToken")
                .ignore("type")
                .required("access", token.access)
                .required("refresh", token.refresh)
                .required("expires", token.expires)
                .read(node);
        out = std::move(token);
    }
    if (!r)
        return err(tolm::base::json_error_at_end(std::move(r).error(), node));
    return {};
}

static JsonStatus json_read(const JsonNode& node, AuthStore& store) {
    return JsonRecord("AuthStore").required("credentials", store.credentials).read(node);
}

std::optional<AuthStore> AuthStore::parse(std::string_view text, std::string* error) {
    auto store = tolm::base::json_from_text<AuthStore>(text);
    if (!store) {
        if (error != nullptr)
            *error = tolm::base::json_error_without_input(store.error());
        return std::nullopt;
    }
    return std::move(*store);
}

AuthStore AuthStore::load() {
    const fs::path path = Settings::config_dir() / "auth.json";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    auto text = tolm::base::read_file(path);
    if (!text) {
        tolm::base::log::warn(kAuthStoreLog, "failed to read auth store at {}: {}", path.string(),
                              text.error().message());
        return {};
    }
    if (!tolm::base::utf8::is_valid(*text)) {
        tolm::base::log::warn(kAuthStoreLog, "failed to read auth store at {}: {}", path.string(),
                              "stream did not contain valid UTF-8");
        return {};
    }
    std::string error;
    auto store = parse(*text, &error);
    if (!store) {
        tolm::base::log::warn(
            kAuthStoreLog,
            "auth store at {} is corrupt ({}); starting with an empty store. The corrupt file "
            "is left in place until the next save.",
            path.string(), error);
        return {};
    }
    return std::move(*store);
}

std::optional<std::string_view> provider_key_variable(std::string_view provider_id) {
    for (const auto& row : kKeyVariables)
        if (row.provider == provider_id)
            return row.variable.empty() ? std::nullopt : std::optional(row.variable);
    return std::nullopt;
}

std::optional<std::string> AuthStore::api_key_for(std::string_view provider_id) const {
    if (auto it = credentials.find(std::string(provider_id)); it != credentials.end()) {
        if (const auto* key = std::get_if<ApiKey>(&it->second)) {
            if (!key->key.empty())
                return key->key;
        } else if (provider_id == "github-copilot") {
            const auto& token = std::get<OAuthToken>(it->second);
            if (!token.refresh.empty())
                return token.refresh;
            if (!token.access.empty())
                return token.access;
        }
    }
    auto variable = provider_key_variable(provider_id);
    if (!variable)
        return std::nullopt;
    const char* value = std::getenv(std::string(*variable).c_str());
    if (value == nullptr || *value == '\0' || !tolm::base::utf8::is_valid(value))
        return std::nullopt;
    return std::string(value);
}

}  // namespace ostrel::core
