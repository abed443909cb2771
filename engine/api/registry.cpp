#include "engine/api/registry.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/utf8.hpp"
#include "engine/api/anthropic_provider.hpp"
#include "engine/api/azure_provider.hpp"
#include "engine/api/bedrock_provider.hpp"
#include "engine/api/codex_provider.hpp"
#include "engine/api/cohere_provider.hpp"
#include "engine/api/copilot_provider.hpp"
#include "engine/api/google_provider.hpp"
#include "engine/api/minimax_provider.hpp"
#include "engine/api/openai_provider.hpp"
#include "engine/api/vendors_table.hpp"
#include "engine/core/resolve.hpp"

namespace ostrel::api {

namespace {

std::mutex g_factories_mutex;
ProviderFactories& factories_slot() {
    static auto* f = new ProviderFactories(builtin_provider_factories());
    return *f;
}

std::string_view canonical(std::string_view id) {
    if (id == "lmstudio")
        return "lm-studio";
    if (id == "llamacpp" || id == "llama-server")
        return "llama-cpp";
    return id;
}

SharedProvider share(OpenAiCompatProvider p) {
    return std::make_shared<const OpenAiCompatProvider>(std::move(p));
}

bool env_non_empty(const char* name) {
    auto v = core::env_utf8(name);
    return v && !v->empty();
}

std::optional<std::string> option_string(const core::Config& config, std::string_view id, const char* key) {
    auto entry = config.provider_configs.find(std::string(id));
    if (entry == config.provider_configs.end())
        return std::nullopt;
    auto it = entry->second.options.find(key);
    if (it == entry->second.options.end() || !it->second.is_string() ||
        it->second.get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->second.get<std::string>();
}

SharedProvider codex() {
    auto f = provider_factories();
    return f.codex_from_stored ? f.codex_from_stored() : nullptr;
}

std::optional<std::string> auth_key(const ProviderFactories& f, std::string_view id) {
    return f.auth_api_key_for ? f.auth_api_key_for(id) : std::nullopt;
}

}  // namespace

ProviderFactories builtin_provider_factories() {
    ProviderFactories f;
    f.openai = [](std::string key, std::optional<std::string> base) -> SharedProvider {
        OpenAiProvider provider(std::move(key));
        if (base)
            provider = provider.with_base_url(std::move(*base));
        return std::make_shared<const OpenAiProvider>(std::move(provider));
    };
    f.azure = [](std::string resource_name, std::string key) -> SharedProvider {
        return std::make_shared<const AzureProvider>(std::move(resource_name), std::move(key));
    };
    f.azure_from_env = []() -> SharedProvider {
        auto provider = AzureProvider::from_env();
        return provider ? std::make_shared<const AzureProvider>(std::move(*provider)) : nullptr;
    };
    f.anthropic = [](const ClientConfig& config) -> SharedProvider {
        return std::make_shared<const AnthropicProvider>(AnthropicProvider::from_config(config));
    };
    f.minimax = [](std::string key, std::optional<std::string> base,
                   std::optional<std::string> service_tier) -> SharedProvider {
        MinimaxProvider provider(std::move(key));
        if (base)
            provider = provider.with_base_url(std::move(*base));
        if (service_tier)
            provider = provider.with_service_tier(std::move(*service_tier));
        return std::make_shared<const MinimaxProvider>(std::move(provider));
    };
    f.cohere = [](std::string key) -> SharedProvider {
        return std::make_shared<const CohereProvider>(std::move(key));
    };
    f.cohere_from_env = []() -> SharedProvider {
        auto provider = CohereProvider::from_env();
        return provider ? std::make_shared<const CohereProvider>(std::move(*provider)) : nullptr;
    };
    f.google = [](std::string key) -> SharedProvider {
        return std::make_shared<const GoogleProvider>(std::move(key));
    };
    f.bedrock_from_env = []() -> SharedProvider {
        auto provider = BedrockProvider::from_env();
        return provider ? std::make_shared<const BedrockProvider>(std::move(*provider)) : nullptr;
    };
    f.copilot = [](std::string token) -> SharedProvider {
        return std::make_shared<const CopilotProvider>(std::move(token));
    };
    f.codex_from_stored = []() -> SharedProvider {
        auto provider = CodexProvider::from_stored();
        return provider ? std::make_shared<const CodexProvider>(std::move(*provider)) : nullptr;
    };
    f.free = [](std::vector<FreeEntry> entries) -> SharedProvider {
        return std::make_shared<const FreeProvider>(std::move(entries));
    };
    return f;
}

ProviderFactories set_provider_factories(ProviderFactories factories) {
    std::lock_guard lock(g_factories_mutex);
    std::swap(factories_slot(), factories);
    return factories;
}

ProviderFactories provider_factories() {
    std::lock_guard lock(g_factories_mutex);
    return factories_slot();
}

// ---- the registry ----

void ProviderRegistry::register_provider(SharedProvider provider) {
    if (!provider)
        return;
    providers_.insert_or_assign(provider->id().id, std::move(provider));
}

SharedProvider ProviderRegistry::get(std::string_view id) const {
    if (auto it = providers_.find(id); it != providers_.end())
        return it->second;
    const auto canon = canonical(id);
    if (canon != id)
        if (auto it = providers_.find(canon); it != providers_.end())
            return it->second;
    return nullptr;
}

void ProviderRegistry::set_default(std::string id) {
    const std::string canon(canonical(id));
    if (!providers_.count(canon))
        throw UnregisteredProvider(fmt::format("set_default: provider '{}' is not registered", id));
    default_id_ = canon;
}

std::vector<std::string> ProviderRegistry::ids() const {
    std::vector<std::string> out;
    for (const auto& [id, _] : providers_)
        out.push_back(id);
    return out;
}

ProviderRegistry ProviderRegistry::with_anthropic(const ClientConfig& config) {
    ProviderRegistry r;
    auto f = provider_factories();
    if (f.anthropic)
        r.register_provider(f.anthropic(config));
    return r;
}

ProviderRegistry ProviderRegistry::with_openai_if_key_set() && {
    auto f = provider_factories();
    if (auto key = core::env_utf8("OPENAI_API_KEY"); key && f.openai)
        register_provider(f.openai(*key, std::nullopt));
    return std::move(*this);
}

ProviderRegistry ProviderRegistry::with_google_if_key_set() && {
    auto f = provider_factories();
    auto key = core::env_utf8("GOOGLE_API_KEY");
    if (!key)
        key = core::env_utf8("GOOGLE_GENERATIVE_AI_API_KEY");
    if (key && f.google)
        register_provider(f.google(*key));
    return std::move(*this);
}

ProviderRegistry ProviderRegistry::with_azure_if_configured() && {
    auto f = provider_factories();
    if (f.azure_from_env)
        register_provider(f.azure_from_env());
    return std::move(*this);
}

ProviderRegistry ProviderRegistry::with_bedrock_if_configured() && {
    auto f = provider_factories();
    if (f.bedrock_from_env)
        register_provider(f.bedrock_from_env());
    return std::move(*this);
}

ProviderRegistry ProviderRegistry::with_copilot_if_configured() && {
    auto f = provider_factories();
    if (auto token = core::env_utf8("GITHUB_TOKEN"); token && f.copilot)
        register_provider(f.copilot(*token));
    return std::move(*this);
}

ProviderRegistry ProviderRegistry::with_codex_if_configured() && {
    register_provider(codex());
    return std::move(*this);
}

ProviderRegistry ProviderRegistry::with_cohere_if_key_set() && {
    auto f = provider_factories();
    if (f.cohere_from_env)
        register_provider(f.cohere_from_env());
    return std::move(*this);
}

ProviderRegistry ProviderRegistry::with_available_providers() && {
    register_provider(share(vendors::ollama()));
    register_provider(share(vendors::lm_studio()));
    register_provider(share(vendors::llama_cpp()));
    struct Row {
        const char* variable;
        OpenAiCompatProvider (*make)();
    };
    static constexpr Row kBefore[] = {
        {"DEEPSEEK_API_KEY", vendors::deepseek},
        {"GROQ_API_KEY", vendors::groq},
        {"XAI_API_KEY", vendors::xai},
        {"OPENROUTER_API_KEY", vendors::openrouter},
        {"TOGETHER_API_KEY", vendors::together_ai},
        {"PERPLEXITY_API_KEY", vendors::perplexity},
        {"CEREBRAS_API_KEY", vendors::cerebras},
        {"DEEPINFRA_API_KEY", vendors::deepinfra},
        {"VENICE_API_KEY", vendors::venice},
        {"DASHSCOPE_API_KEY", vendors::qwen},
        {"MISTRAL_API_KEY", vendors::mistral},
        {"SAMBANOVA_API_KEY", vendors::sambanova},
        {"HF_TOKEN", vendors::huggingface},
    };
    static constexpr Row kAfter[] = {
        {"NVIDIA_API_KEY", vendors::nvidia},
        {"SILICONFLOW_API_KEY", vendors::siliconflow},
        {"MOONSHOT_API_KEY", vendors::moonshot},
        {"ZHIPU_API_KEY", vendors::zhipu},
        {"ZAI_API_KEY", vendors::zai},
        {"NEBIUS_API_KEY", vendors::nebius},
        {"NOVITA_API_KEY", vendors::novita},
        {"OVHCLOUD_API_KEY", vendors::ovhcloud},
        {"SCALEWAY_API_KEY", vendors::scaleway},
        {"VULTR_API_KEY", vendors::vultr_ai},
        {"BASETEN_API_KEY", vendors::baseten},
        {"FRIENDLI_TOKEN", vendors::friendli},
        {"UPSTAGE_API_KEY", vendors::upstage},
        {"STEPFUN_API_KEY", vendors::stepfun},
        {"FIREWORKS_API_KEY", vendors::fireworks},
        {"OPENCODE_API_KEY", vendors::opencode_go},
    };
    for (const auto& row : kBefore)
        if (env_non_empty(row.variable))
            register_provider(share(row.make()));
    if (auto key = core::env_utf8("MINIMAX_API_KEY"); key && !key->empty()) {
        auto f = provider_factories();
        if (f.minimax)
            register_provider(f.minimax(*key, std::nullopt, std::nullopt));
    }
    for (const auto& row : kAfter)
        if (env_non_empty(row.variable))
            register_provider(share(row.make()));
    return std::move(*this);
}

ProviderRegistry ProviderRegistry::from_environment(const ClientConfig& config) {
    return with_anthropic(config)
        .with_openai_if_key_set()
        .with_google_if_key_set()
        .with_azure_if_configured()
        .with_bedrock_if_configured()
        .with_copilot_if_configured()
        .with_codex_if_configured()
        .with_cohere_if_key_set()
        .with_available_providers();
}

ProviderRegistry ProviderRegistry::from_environment_with_auth_store(const ClientConfig& config) {
    auto registry = from_environment(config);
    auto f = provider_factories();
    if (!f.auth_provider_ids)
        return registry;
    for (const auto& id : f.auth_provider_ids()) {
        if (registry.get(id))
            continue;
        auto key = auth_key(f, id);
        if (key && !key->empty())
            registry.register_provider(provider_from_key(id, *key));
    }
    return registry;
}

ProviderRegistry ProviderRegistry::from_config(const core::Config& config, const ClientConfig& client) {
    const std::string selected = config.selected_provider_id();
    const auto timeout = config.resolve_request_timeout_secs(selected);
    REQUEST_TIMEOUT_SECS.store(timeout == 0 ? kDefaultRequestTimeoutSecs : timeout);
    auto registry = from_environment_with_auth_store(client);
    std::vector<std::string> ids;
    for (const auto& [id, _] : config.provider_configs)
        ids.push_back(id);
    if (std::find(ids.begin(), ids.end(), selected) == ids.end())
        ids.push_back(selected);
    for (const auto& id : ids)
        registry.register_provider(provider_from_config(config, id));
    if (registry.get(selected))
        registry.set_default(selected);
    return registry;
}

// ---- construction by id ----

SharedProvider provider_from_config(const core::Config& config, std::string_view id) {
    if (auto entry = config.provider_configs.find(std::string(id));
        entry != config.provider_configs.end() && !entry->second.enabled)
        return nullptr;
    auto key = config.resolve_provider_api_key(id);
    auto base = resolve_provider_api_base(config, id);
    if (base && base->empty())
        base.reset();
    auto f = provider_factories();

    if (id == "anthropic")
        return nullptr;
    if (id == "free")
        return build_free_provider();
    if (id == "codex" || id == "openai-codex")
        return codex();
    if (id == "openai")
        return f.openai ? f.openai(key.value_or(""), base) : nullptr;
    if (id == "azure") {
        auto resource = option_string(config, id, "resource_name");
        if (!resource)
            if (auto env = core::env_utf8("AZURE_RESOURCE_NAME"); env && !env->empty())
                resource = env;
        if (resource && key && f.azure)
            return f.azure(*resource, *key);
        return nullptr;
    }
    if (id == "google")
        return key && f.google ? f.google(*key) : nullptr;
    if (id == "cohere")
        return key && f.cohere ? f.cohere(*key) : nullptr;
    if (id == "github-copilot")
        return key && f.copilot ? f.copilot(*key) : nullptr;
    if (id == "minimax")
        return key && f.minimax ? f.minimax(*key, base, option_string(config, id, "service_tier")) : nullptr;
    if (id == "xai" || id == "groq" || id == "deepseek" || id == "openrouter") {
        auto p = vendors::provider_for_id(id);
        if (!p)
            return nullptr;
        if (key)
            p = p->with_api_key(*key);
        if (base)
            p = p->with_base_url(*base);
        return share(std::move(*p));
    }
    const auto canon = canonical(id);
    if (canon == "ollama" || canon == "lm-studio" || canon == "llama-cpp") {
        auto p = canon == "ollama"      ? vendors::ollama()
                 : canon == "lm-studio" ? vendors::lm_studio()
                                        : vendors::llama_cpp();
        if (base)
            p = p.with_base_url(*base);
        return share(std::move(p));
    }
    return key ? provider_from_key(id, *key) : nullptr;
}

SharedProvider provider_from_key(std::string_view id, std::string key) {
    if (auto p = vendors::provider_for_id(id))
        return share(p->with_api_key(std::move(key)));
    auto f = provider_factories();
    if (id == "free")
        return build_free_provider();
    if (id == "codex" || id == "openai-codex")
        return codex();
    if (id == "openai")
        return f.openai ? f.openai(std::move(key), std::nullopt) : nullptr;
    if (id == "google")
        return f.google ? f.google(std::move(key)) : nullptr;
    if (id == "cohere")
        return f.cohere ? f.cohere(std::move(key)) : nullptr;
    if (id == "minimax")
        return f.minimax ? f.minimax(std::move(key), std::nullopt, std::nullopt) : nullptr;
    if (id == "anthropic") {
        if (!f.anthropic)
            return nullptr;
        auto config = ClientConfig::defaults();
        config.api_key = std::move(key);
        return f.anthropic(config);
    }
    if (id == "custom-openai")
        return share(vendors::custom_openai().with_api_key(std::move(key)));
    if (id == "github-copilot")
        return f.copilot ? f.copilot(std::move(key)) : nullptr;
    return nullptr;
}

SharedProvider build_free_provider() {
    auto f = provider_factories();
    std::vector<FreeEntry> entries;
    for (const FreeUpstream& upstream : kFreeUpstreams) {
        const std::string_view row = upstream.id;
        auto key = auth_key(f, row);
        if (!key && row == "opencode-zen")
            key = auth_key(f, "opencode-go");
        if (!key || tolm::base::utf8::trim(*key).empty())
            continue;
        SharedProvider provider;
        if (row == "google")
            provider = f.google ? f.google(*key) : nullptr;
        else if (row == "cohere")
            provider = f.cohere ? f.cohere(*key) : nullptr;
        else if (auto p = vendors::provider_for_id(row))
            provider = share(p->with_api_key(*key));
        if (provider)
            entries.push_back({upstream, std::move(provider)});
    }
    if (entries.empty() || !f.free)
        return nullptr;
    return f.free(std::move(entries));
}

SharedProvider runtime_provider_for(std::string_view id) {
    if (id == "free")
        return build_free_provider();
    if (id == "codex" || id == "openai-codex")
        return codex();
    if (id == "ollama")
        return share(vendors::ollama());
    if (id == "lm-studio" || id == "lmstudio")
        return share(vendors::lm_studio());
    if (id == "llama-cpp" || id == "llamacpp" || id == "llama-server")
        return share(vendors::llama_cpp());
    auto key = auth_key(provider_factories(), id);
    if (key && !key->empty())
        return provider_from_key(id, *key);
    return nullptr;
}

bool is_known_provider_id(std::string_view id) {
    static constexpr std::string_view kOthers[] = {
        "free",    "codex",     "azure",        "openai",        "google",         "cohere",
        "minimax", "anthropic", "openai-codex", "custom-openai", "github-copilot", "amazon-bedrock"};
    if (vendors::provider_for_id(id))
        return true;
    return std::find(std::begin(kOthers), std::end(kOthers), id) != std::end(kOthers);
}

std::optional<std::string> resolve_provider_api_base(const core::Config& config, std::string_view id) {
    auto base = config.resolve_provider_api_base(id);
    if (!base)
        return std::nullopt;
    std::string_view rest = *base;
    auto trim_slashes = [&] {
        while (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
    };
    if (id == "openai") {
        trim_slashes();
        while (rest.ends_with("/v1"))
            rest.remove_suffix(3);
        return std::string(rest);
    }
    if (!vendors::provider_for_id(id))
        return base;
    trim_slashes();
    if (rest.ends_with("/v1"))
        return std::string(rest);
    return std::string(rest) + "/v1";
}

}  // namespace ostrel::api
