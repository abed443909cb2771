/*
 * Works out which provider, model, API key, base URL and timeout a configuration leads to. Each
 * resolver tries its sources from the most specific to the most general and stops at the first
 * usable one, with empty strings counted as unset in the settings and environment. Keys and bases
 * then pass through substitute_env_vars, so a setting can refer to an environment variable. The
 * credential store and vendor endpoints are process-wide, and one mutex guards both.
 */
#include "engine/core/resolve.hpp"

#include <cstdlib>
#include <mutex>

#include "base/utf8.hpp"
#include "engine/core/config.hpp"
#include "engine/core/json_doc.hpp"

namespace ostrel::core {

namespace utf8 = tolm::base::utf8;

namespace {

std::mutex g_mu;
std::shared_ptr<const CredentialStore> g_store;
VendorEndpoints g_endpoints;

// Returns its own reference, so the store stays alive while it is being queried even if another
// thread replaces it, and the query runs without the lock.
std::shared_ptr<const CredentialStore> credential_store() {
    std::lock_guard lock(g_mu);
    return g_store;
}

// An initializer_list does not own its elements. The table below has static storage, so its lists
// last as long as the program.
struct KeyVars {
    std::initializer_list<std::string_view> ids;
    std::initializer_list<std::string_view> vars;
};

// Several ids in one entry are aliases. Several variables are tried in order, so GOOGLE_API_KEY
// wins over GOOGLE_GENERATIVE_AI_API_KEY when both are set.
const KeyVars kKeyVars[] = {
    {{"anthropic"}, {"ANTHROPIC_API_KEY"}},
    {{"openai"}, {"OPENAI_API_KEY"}},
    {{"google", "google-vertex"}, {"GOOGLE_API_KEY", "GOOGLE_GENERATIVE_AI_API_KEY"}},
    {{"github-copilot"}, {"GITHUB_TOKEN"}},
    {{"groq"}, {"GROQ_API_KEY"}},
    {{"cerebras"}, {"CEREBRAS_API_KEY"}},
    {{"sambanova"}, {"SAMBANOVA_API_KEY"}},
    {{"deepseek"}, {"DEEPSEEK_API_KEY"}},
    {{"mistral"}, {"MISTRAL_API_KEY"}},
    {{"openrouter"}, {"OPENROUTER_API_KEY"}},
    {{"togetherai", "together-ai"}, {"TOGETHER_API_KEY"}},
    {{"perplexity"}, {"PERPLEXITY_API_KEY"}},
    {{"cohere"}, {"COHERE_API_KEY"}},
    {{"xai"}, {"XAI_API_KEY"}},
    {{"deepinfra"}, {"DEEPINFRA_API_KEY"}},
    {{"azure"}, {"AZURE_API_KEY"}},
    {{"gitlab"}, {"GITLAB_TOKEN"}},
    {{"huggingface"}, {"HF_TOKEN"}},
    {{"nvidia"}, {"NVIDIA_API_KEY"}},
    {{"qwen", "alibaba"}, {"DASHSCOPE_API_KEY"}},
    {{"venice"}, {"VENICE_API_KEY"}},
    {{"moonshot", "moonshotai"}, {"MOONSHOT_API_KEY"}},
    {{"zhipu", "zhipuai"}, {"ZHIPU_API_KEY"}},
    {{"zai"}, {"ZAI_API_KEY"}},
    {{"siliconflow"}, {"SILICONFLOW_API_KEY"}},
    {{"nebius"}, {"NEBIUS_API_KEY"}},
    {{"novita"}, {"NOVITA_API_KEY"}},
    {{"minimax"}, {"MINIMAX_API_KEY"}},
    {{"ovhcloud"}, {"OVHCLOUD_API_KEY"}},
    {{"scaleway"}, {"SCALEWAY_API_KEY"}},
    {{"vultr", "vultr-ai"}, {"VULTR_API_KEY"}},
    {{"baseten"}, {"BASETEN_API_KEY"}},
    {{"friendli"}, {"FRIENDLI_TOKEN"}},
    {{"upstage"}, {"UPSTAGE_API_KEY"}},
    {{"stepfun"}, {"STEPFUN_API_KEY"}},
    {{"fireworks"}, {"FIREWORKS_API_KEY"}},
    {{"cloudflare", "cloudflare-ai-gateway", "cloudflare-workers-ai"}, {"CLOUDFLARE_API_TOKEN"}},
    {{"vercel"}, {"AI_GATEWAY_API_KEY"}},
    {{"helicone"}, {"HELICONE_API_KEY"}},
    {{"sap", "sap-ai-core"}, {"AICORE_SERVICE_KEY"}},
};

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
    for (auto x : list)
        if (x == s)
            return true;
    return false;
}

// Makes an empty setting count as missing, so that the next source gets its turn.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
    if (v && !v->empty())
        return v;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> env_utf8(std::string_view name) {
    // An environment variable's name can be neither empty nor contain "=", so such names are
    // turned away before the lookup.
    if (name.empty() || name.find('=') != std::string_view::npos)
        return std::nullopt;
    const char* v = std::getenv(std::string(name).c_str());
    // A value that is not valid UTF-8 is treated as if the variable were unset.
    if (!v || !utf8::is_valid(v))
        return std::nullopt;
    return std::string(v);
}

// Replaces each "{env:NAME}" with the variable's value, or with nothing if it is unset. Every
// round searches from the start, so a value that itself contains a reference is expanded too. A
// variable that refers to itself would never finish without the limit on rounds.
std::string substitute_env_vars(std::string_view text) {
    std::string out(text);
    for (std::size_t replacements = 0; replacements < kMaxEnvReplacements; ++replacements) {
        auto start = out.find("{env:");
        if (start == std::string::npos)
            break;
        // Skips the five characters of "{env:". In "k-{env:A}" start is 2 and end is 8, so the
        // name is the one character at 7. A reference without a closing brace is left as it
        // stands.
        auto end = out.find('}', start + 5);
        if (end == std::string::npos)
            break;
        std::string value = env_utf8(std::string_view(out).substr(start + 5, end - start - 5)).value_or("");
        // Works out the new length before changing anything: with A set to "x" it is 9 - 7 + 1 =
        // 3. When the result would be too long, the text keeps this reference and all that follow.
        if (out.size() - (end + 1 - start) + value.size() > kMaxEnvExpansion)
            break;
        out.replace(start, end + 1 - start, value);
    }
    return out;
}

std::vector<std::string_view> api_key_env_vars_for_provider(std::string_view provider) {
    // Ids are compared exactly, case included, and an unknown provider gives an empty list. The
    // returned views point at string literals, so they stay valid.
    for (const auto& k : kKeyVars)
        if (one_of(provider, k.ids))
            return std::vector<std::string_view>(k.vars);
    return {};
}

std::optional<std::string_view> api_base_env_var_for_provider(std::string_view p) {
    if (p == "openai")
        return "OPENAI_BASE_URL";
    if (p == "anthropic")
        return "ANTHROPIC_BASE_URL";
    if (p == "minimax")
        return "MINIMAX_BASE_URL";
    if (p == "ollama")
        return "OLLAMA_HOST";
    if (one_of(p, {"lmstudio", "lm-studio"}))
        return "LM_STUDIO_HOST";
    if (one_of(p, {"llamacpp", "llama-cpp", "llama-server"}))
        return "LLAMA_CPP_HOST";
    return std::nullopt;
}

std::optional<std::string> default_api_base_for_provider(std::string_view p) {
    // Works on a copy, so the answer comes from one consistent set of endpoints even if they are
    // replaced meanwhile.
    auto e = vendor_endpoints();
    if (p == "openai")
        return e.openai;
    if (p == "anthropic")
        return e.anthropic;
    if (p == "minimax")
        return e.minimax;
    if (p == "ollama")
        return "http://localhost:11434";
    if (one_of(p, {"lmstudio", "lm-studio"}))
        return "http://localhost:1234";
    if (one_of(p, {"llamacpp", "llama-cpp", "llama-server"}))
        return "http://localhost:8080";
    return std::nullopt;
}

std::string default_model_for_provider(std::string_view p) {
    if (one_of(p, {"openai", "azure", "github-copilot"}))
        return "gpt-4o";
    if (p == "google")
        return "gemini-2.5-flash";
    if (p == "amazon-bedrock")
        return "anthropic.claude-sonnet-4-6-v1";
    if (p == "deepseek")
        return "deepseek-v4-pro";
    if (p == "groq")
        return "llama-3.3-70b-versatile";
    if (one_of(p, {"cerebras", "venice"}))
        return "llama-3.3-70b";
    if (p == "mistral")
        return "mistral-large-latest";
    if (p == "xai")
        return "grok-2";
    if (one_of(p, {"qwen", "alibaba"}))
        return "qwen3-max";
    if (p == "cohere")
        return "command-r-plus";
    if (p == "perplexity")
        return "sonar-pro";
    if (p == "deepinfra")
        return "meta-llama/Llama-3.3-70B-Instruct";
    if (one_of(p, {"togetherai", "together-ai"}))
        return "meta-llama/Llama-3.3-70B-Instruct-Turbo";
    if (p == "openrouter")
        return "anthropic/claude-sonnet-4";
    if (p == "ollama")
        return "llama3.2";
    if (one_of(p, {"lmstudio", "llamacpp", "custom-openai"}))
        return "default";
    // Also the answer for "anthropic", for an empty id and for any provider not named above.
    return "claude-opus-4-6";
}

void set_vendor_endpoints(VendorEndpoints endpoints) {
    std::lock_guard lock(g_mu);
    g_endpoints = std::move(endpoints);
}
VendorEndpoints vendor_endpoints() {
    std::lock_guard lock(g_mu);
    return g_endpoints;
}

// Swaps in the new store and returns the previous one, so a caller can put it back later. A null
// pointer leaves no store, and key lookup then skips that step.
std::shared_ptr<const CredentialStore> set_credential_store(std::shared_ptr<const CredentialStore> store) {
    std::lock_guard lock(g_mu);
    std::swap(g_store, store);
    return store;
}

// ---- Config resolution ----

std::string Config::selected_provider_id() const {
    // An explicit provider wins over a prefix in the model name.
    if (provider)
        return *provider;
    // Only the text before the first slash counts: "openrouter/anthropic/x" gives "openrouter". A
    // model without a slash falls back to "anthropic".
    if (model) {
        if (auto slash = model->find('/'); slash != std::string::npos)
            return model->substr(0, slash);
    }
    return "anthropic";
}

std::string Config::effective_model() const {
    // A configured model is returned whole, including any provider prefix.
    if (model)
        return *model;
    return default_model_for_provider(provider.value_or(""));
}

// Tries the configuration's general key, the provider's own entry, its environment variables and
// last the credential store.
std::optional<std::string> Config::resolve_provider_api_key(std::string_view p) const {
    auto entry = provider_configs.find(std::string(p));
    const ProviderConfig* pc = entry != provider_configs.end() ? &entry->second : nullptr;
    // A disabled provider gets no key from any source, not even the general one.
    if (pc && !pc->enabled)
        return std::nullopt;
    std::optional<std::string> key;
    // The general key belongs to the selected provider, so asking about another provider must not
    // hand it over.
    if (p == selected_provider_id())
        key = non_empty(api_key);
    if (!key && pc)
        key = non_empty(pc->api_key);
    if (!key)
        for (auto var : api_key_env_vars_for_provider(p))
            if ((key = non_empty(env_utf8(var))))
                break;
    if (!key)
        if (auto store = credential_store())
            key = store->api_key_for(p);
    if (!key)
        return std::nullopt;
    // Substitution comes after the choice of source, so a key of "{env:X}" with X unset comes back
    // as an empty string rather than as nothing.
    return substitute_env_vars(*key);
}

std::optional<std::string> Config::resolve_api_key() const {
    return resolve_provider_api_key(selected_provider_id());
}

// Unlike resolve_provider_api_key, this uses the general key whichever provider is selected, and
// consults neither the enabled flag nor the credential store.
std::optional<std::string> Config::resolve_anthropic_api_key() const {
    std::optional<std::string> key = non_empty(api_key);
    if (!key)
        if (auto it = provider_configs.find("anthropic"); it != provider_configs.end())
            key = non_empty(it->second.api_key);
    if (!key)
        key = non_empty(env_utf8("ANTHROPIC_API_KEY"));
    if (!key)
        return std::nullopt;
    return substitute_env_vars(*key);
}

// Follows the same pattern as the key lookup: the provider's entry, then its environment variable,
// then the built-in default. Providers with none of these give nothing.
std::optional<std::string> Config::resolve_provider_api_base(std::string_view p) const {
    auto entry = provider_configs.find(std::string(p));
    const ProviderConfig* pc = entry != provider_configs.end() ? &entry->second : nullptr;
    if (pc && !pc->enabled)
        return std::nullopt;
    std::optional<std::string> base;
    if (pc)
        base = non_empty(pc->api_base);
    if (!base)
        if (auto var = api_base_env_var_for_provider(p))
            base = non_empty(env_utf8(*var));
    if (!base)
        base = default_api_base_for_provider(p);
    if (!base)
        return std::nullopt;
    return substitute_env_vars(*base);
}

// A selected provider that is disabled or has no known base gets the Anthropic base.
std::string Config::resolve_api_base() const {
    if (auto b = resolve_provider_api_base(selected_provider_id()))
        return *b;
    return resolve_anthropic_api_base();
}

std::string Config::resolve_anthropic_api_base() const {
    if (auto b = resolve_provider_api_base("anthropic"))
        return *b;
    // Reached only when the "anthropic" entry is disabled, since otherwise the built-in default
    // always supplies a base.
    return vendor_endpoints().anthropic;
}

std::uint64_t Config::resolve_request_timeout_secs(std::string_view p) const {
    // Zero counts as unset at both levels: with 0 for the provider and 30 for the whole
    // configuration the result is 30, and with neither set it is 600 seconds.
    if (auto it = provider_configs.find(std::string(p));
        it != provider_configs.end() && it->second.request_timeout_secs.value_or(0) != 0)
        return *it->second.request_timeout_secs;
    if (request_timeout_secs.value_or(0) != 0)
        return *request_timeout_secs;
    return 600;
}

}  // namespace ostrel::core
