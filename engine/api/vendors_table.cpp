#include "engine/api/vendors_table.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/utf8.hpp"
#include "engine/core/settings.hpp"

namespace ostrel::api::vendors {

namespace {

namespace utf8 = tolm::base::utf8;

std::mutex g_hosts_mutex;

std::map<std::string, std::string, std::less<>>& hosts() {
    static std::map<std::string, std::string, std::less<>> table{
        {"neuralwatt", "api.neuralwatt.com"},
        {"openrouter", "openrouter.ai"},
        {"perplexity", "api.perplexity.ai"},
        {"huggingface", "router.huggingface.co"},
        {"opencode-go", "opencode.ai"},
        {"siliconflow", "api.siliconflow.cn"},
        {"together-ai", "api.together.xyz"},
        {"opencode-zen", "opencode.ai"},
        {"xai", "api.x.ai"},
        {"zai", "api.z.ai"},
        {"crof", "crof.ai"},
        {"groq", "api.groq.com"},
        {"qwen", "dashscope.aliyuncs.com"},
        {"zhipuai", "open.bigmodel.cn"},
        {"nebius", "api.studio.nebius.com"},
        {"novita", "api.novita.ai"},
        {"nvidia", "integrate.api.nvidia.com"},
        {"venice", "api.venice.ai"},
        {"baseten", "inference.baseten.co"},
        {"mistral", "api.mistral.ai"},
        {"routing", "api.routing.run"},
        {"stepfun", "api.stepfun.com"},
        {"upstage", "api.upstage.ai"},
        {"cerebras", "api.cerebras.ai"},
        {"deepseek", "api.deepseek.com"},
        {"friendli", "api.friendli.ai"},
        {"moonshotai", "api.moonshot.ai"},
        {"ovhcloud", "oai.endpoints.kepler.ai.cloud.ovh.net"},
        {"scaleway", "api.scaleway.ai"},
        {"vultr", "api.vultrinference.com"},
        {"deepinfra", "api.deepinfra.com"},
        {"fireworks", "api.fireworks.ai"},
        {"sambanova", "api.sambanova.ai"},
        {"synthetic", "api.synthetic.new"},
    };
    return table;
}

std::string& project_page_value() {
    static std::string page = "https://ostrel.dev";
    return page;
}

// Set, valid UTF-8 and not empty; taken exactly as read.
std::optional<std::string> env_key(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !utf8::is_valid(value))
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_unicode(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !utf8::is_valid(value))
        return std::nullopt;
    return std::string(value);
}

OpenAiCompatProvider cloud(std::string id, std::string name, const char* key_var, std::string_view base_path,
                           ProviderQuirks quirks = {}) {
    std::string base = "https://" + api_host(id) + std::string(base_path);
    OpenAiCompatProvider provider(std::move(id), std::move(name), std::move(base));
    if (auto key = env_key(key_var))
        provider = provider.with_api_key(std::move(*key));
    return provider.with_quirks(std::move(quirks));
}

ProviderQuirks with_stream_usage() {
    ProviderQuirks q;
    q.stream_usage = true;
    return q;
}

// A settings entry's api_base when it is present and not blank.
std::optional<std::string> settings_api_base(std::string_view entry) {
    auto loaded = core::Settings::load_sync();
    core::Settings settings = loaded ? std::move(*loaded) : core::Settings{};
    auto it = settings.providers.find(std::string(entry));
    if (it == settings.providers.end() || !it->second.api_base || utf8::trim(*it->second.api_base).empty())
        return std::nullopt;
    return *it->second.api_base;
}

}  // namespace

std::string api_host(std::string_view id) {
    std::lock_guard lock(g_hosts_mutex);
    auto it = hosts().find(id);
    return it == hosts().end() ? std::string() : it->second;
}

void set_api_host(std::string_view id, std::string host) {
    std::lock_guard lock(g_hosts_mutex);
    hosts()[std::string(id)] = std::move(host);
}

std::string project_page() {
    std::lock_guard lock(g_hosts_mutex);
    return project_page_value();
}

void set_project_page(std::string url) {
    std::lock_guard lock(g_hosts_mutex);
    project_page_value() = std::move(url);
}

OpenAiCompatProvider neuralwatt() {
    return cloud("neuralwatt", "NeuralWatt", "NEURALWATT_API_KEY", "/v1", with_stream_usage());
}
OpenAiCompatProvider openrouter() {
    return cloud("openrouter", "OpenRouter", "OPENROUTER_API_KEY", "/api/v1", with_stream_usage())
        .with_header("HTTP-Referer", project_page())
        .with_header("X-Title", "Ostrel");
}
OpenAiCompatProvider perplexity() {
    return cloud("perplexity", "Perplexity", "PERPLEXITY_API_KEY", "", with_stream_usage());
}
OpenAiCompatProvider huggingface() {
    return cloud("huggingface", "Hugging Face", "HF_TOKEN", "/v1");
}
OpenAiCompatProvider opencode_go() {
    return cloud("opencode-go", "OpenCode Go", "OPENCODE_API_KEY", "/zen/go/v1", with_stream_usage());
}
OpenAiCompatProvider siliconflow() {
    return cloud("siliconflow", "SiliconFlow", "SILICONFLOW_API_KEY", "/v1");
}
OpenAiCompatProvider together_ai() {
    return cloud("together-ai", "Together AI", "TOGETHER_API_KEY", "/v1", with_stream_usage());
}
OpenAiCompatProvider opencode_zen() {
    return cloud("opencode-zen", "OpenCode Zen", "OPENCODE_API_KEY", "/zen/v1", with_stream_usage());
}
OpenAiCompatProvider xai() {
    return cloud("xai", "xAI (Grok)", "XAI_API_KEY", "/v1");
}
OpenAiCompatProvider zai() {
    return cloud("zai", "Z.AI", "ZAI_API_KEY", "/api/coding/paas/v4");
}
OpenAiCompatProvider crof() {
    return cloud("crof", "CrofAI", "CROF_API_KEY", "/v1", with_stream_usage());
}
OpenAiCompatProvider groq() {
    return cloud("groq", "Groq", "GROQ_API_KEY", "/openai/v1", with_stream_usage());
}
OpenAiCompatProvider qwen() {
    ProviderQuirks q;
    q.default_temperature = 0.55;
    return cloud("qwen", "Qwen (Alibaba)", "DASHSCOPE_API_KEY", "/compatible-mode/v1", q);
}
OpenAiCompatProvider zhipu() {
    return cloud("zhipuai", "Zhipu AI", "ZHIPU_API_KEY", "/api/paas/v4");
}
OpenAiCompatProvider nebius() {
    return cloud("nebius", "Nebius", "NEBIUS_API_KEY", "/v1");
}
OpenAiCompatProvider novita() {
    return cloud("novita", "Novita", "NOVITA_API_KEY", "/v3/openai");
}
OpenAiCompatProvider nvidia() {
    return cloud("nvidia", "Nvidia", "NVIDIA_API_KEY", "/v1");
}
OpenAiCompatProvider venice() {
    return cloud("venice", "Venice AI", "VENICE_API_KEY", "/api/v1");
}
OpenAiCompatProvider baseten() {
    return cloud("baseten", "Baseten", "BASETEN_API_KEY", "/v1");
}
OpenAiCompatProvider mistral() {
    ProviderQuirks q;
    q.tool_id_length = 9;
    q.alphanumeric_tool_ids = true;
    q.stream_usage = true;
    q.assistant_between_tool_and_user = true;
    return cloud("mistral", "Mistral AI", "MISTRAL_API_KEY", "/v1", q);
}
OpenAiCompatProvider routing() {
    return cloud("routing", "Routing", "ROUTING_API_KEY", "/v1", with_stream_usage());
}
OpenAiCompatProvider stepfun() {
    return cloud("stepfun", "StepFun", "STEPFUN_API_KEY", "/v1");
}
OpenAiCompatProvider upstage() {
    return cloud("upstage", "Upstage", "UPSTAGE_API_KEY", "/v1/solar");
}
OpenAiCompatProvider cerebras() {
    return cloud("cerebras", "Cerebras", "CEREBRAS_API_KEY", "/v1", with_stream_usage());
}
OpenAiCompatProvider deepseek() {
    ProviderQuirks q;
    q.reasoning_field = "reasoning_content";
    q.stream_usage = true;
    q.reasoning_on_tool_turns = true;
    q.always_dsml = true;
    return cloud("deepseek", "DeepSeek", "DEEPSEEK_API_KEY", "/v1", q);
}
OpenAiCompatProvider friendli() {
    return cloud("friendli", "Friendli", "FRIENDLI_TOKEN", "/serverless/v1");
}
OpenAiCompatProvider moonshot() {
    ProviderQuirks q;
    q.usage_in_choice = true;
    return cloud("moonshotai", "Moonshot AI", "MOONSHOT_API_KEY", "/v1", std::move(q));
}
OpenAiCompatProvider ovhcloud() {
    return cloud("ovhcloud", "OVHcloud", "OVHCLOUD_API_KEY", "/v1");
}
OpenAiCompatProvider scaleway() {
    return cloud("scaleway", "Scaleway", "SCALEWAY_API_KEY", "/v1");
}
OpenAiCompatProvider vultr_ai() {
    return cloud("vultr", "Vultr", "VULTR_API_KEY", "/v1");
}
OpenAiCompatProvider deepinfra() {
    return cloud("deepinfra", "DeepInfra", "DEEPINFRA_API_KEY", "/v1/openai");
}
OpenAiCompatProvider fireworks() {
    return cloud("fireworks", "Fireworks AI", "FIREWORKS_API_KEY", "/inference/v1");
}
OpenAiCompatProvider sambanova() {
    return cloud("sambanova", "SambaNova", "SAMBANOVA_API_KEY", "/v1");
}
OpenAiCompatProvider synthetic() {
    return cloud("synthetic", "Synthetic", "SYNTHETIC_API_KEY", "/openai/v1", with_stream_usage());
}

OpenAiCompatProvider ollama() {
    std::string host;
    if (auto from_settings = settings_api_base("ollama")) {
        host = std::string(utf8::trim(*from_settings));
    } else if (auto env = env_unicode("OLLAMA_HOST"); env && !utf8::trim(*env).empty()) {
        host = *env;
    } else {
        host = "http://localhost:11434";
    }
    std::string root = native_root_of(host);
    ProviderQuirks q;
    q.local_server = true;
    q.ollama_native_base = root;
    return OpenAiCompatProvider("ollama", "Ollama", root + "/v1").with_quirks(q);
}

OpenAiCompatProvider lm_studio() {
    std::string host = env_unicode("LM_STUDIO_HOST").value_or("http://localhost:1234");
    std::string root = native_root_of(host);
    ProviderQuirks q;
    q.local_server = true;
    q.stream_usage = true;
    q.lm_studio_native_base = root;
    return OpenAiCompatProvider("lm-studio", "LM Studio", root + "/v1").with_quirks(q);
}

OpenAiCompatProvider llama_cpp() {
    std::string host = env_unicode("LLAMA_CPP_HOST").value_or("http://localhost:8080");
    ProviderQuirks q;
    q.local_server = true;
    return OpenAiCompatProvider("llama-cpp", "llama.cpp", std::string(trim_trailing_slashes(host)) + "/v1")
        .with_quirks(q);
}

OpenAiCompatProvider custom_openai() {
    std::string base = settings_api_base("custom-openai").value_or("http://localhost:11434/v1");
    OpenAiCompatProvider provider("custom-openai", "Custom OpenAI-Compatible", std::move(base));
    if (auto key = env_key("CUSTOM_OPENAI_API_KEY"))
        provider = provider.with_api_key(std::move(*key));
    return provider;
}

std::optional<OpenAiCompatProvider> provider_for_id(std::string_view id) {
    using Maker = OpenAiCompatProvider (*)();
    static const std::map<std::string_view, Maker> kTable{
        {"xai", xai},
        {"zai", zai},
        {"groq", groq},
        {"qwen", qwen},
        {"alibaba", qwen},
        {"crof", crof},
        {"zhipu", zhipu},
        {"zhipuai", zhipu},
        {"vultr", vultr_ai},
        {"vultr-ai", vultr_ai},
        {"ollama", ollama},
        {"venice", venice},
        {"nvidia", nvidia},
        {"nebius", nebius},
        {"novita", novita},
        {"mistral", mistral},
        {"baseten", baseten},
        {"upstage", upstage},
        {"stepfun", stepfun},
        {"routing", routing},
        {"lm-studio", lm_studio},
        {"lmstudio", lm_studio},
        {"llama-cpp", llama_cpp},
        {"llamacpp", llama_cpp},
        {"llama-server", llama_cpp},
        {"deepseek", deepseek},
        {"cerebras", cerebras},
        {"moonshotai", moonshot},
        {"moonshot", moonshot},
        {"ovhcloud", ovhcloud},
        {"scaleway", scaleway},
        {"friendli", friendli},
        {"deepinfra", deepinfra},
        {"sambanova", sambanova},
        {"fireworks", fireworks},
        {"synthetic", synthetic},
        {"together-ai", together_ai},
        {"togetherai", together_ai},
        {"perplexity", perplexity},
        {"openrouter", openrouter},
        {"neuralwatt", neuralwatt},
        {"huggingface", huggingface},
        {"siliconflow", siliconflow},
        {"opencode-go", opencode_go},
        {"opencode-zen", opencode_zen},
    };
    auto it = kTable.find(id);
    if (it == kTable.end())
        return std::nullopt;
    return it->second();
}

}  // namespace ostrel::api::vendors
