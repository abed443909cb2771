// The OpenAI-compatible vendors: one constructor per vendor, each reading its key from the environment at
// every call (local servers and the custom endpoint also read the engine settings). Nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/api/compat_provider.hpp"

namespace ostrel::api::vendors {

// Public API hosts are settings: the defaults below are the vendors' own hosts; a deployment may point an
// id elsewhere (a mirror, a gateway) before providers are built.
std::string api_host(std::string_view id);
void set_api_host(std::string_view id, std::string host);
// The engine's web page sent to OpenRouter as "HTTP-Referer".
std::string project_page();
void set_project_page(std::string url);

OpenAiCompatProvider neuralwatt();
OpenAiCompatProvider openrouter();
OpenAiCompatProvider perplexity();
OpenAiCompatProvider huggingface();
OpenAiCompatProvider opencode_go();
OpenAiCompatProvider siliconflow();
OpenAiCompatProvider together_ai();
OpenAiCompatProvider opencode_zen();
OpenAiCompatProvider xai();
OpenAiCompatProvider zai();
OpenAiCompatProvider crof();
OpenAiCompatProvider groq();
OpenAiCompatProvider qwen();
OpenAiCompatProvider zhipu();
OpenAiCompatProvider nebius();
OpenAiCompatProvider novita();
OpenAiCompatProvider nvidia();
OpenAiCompatProvider venice();
OpenAiCompatProvider baseten();
OpenAiCompatProvider mistral();
OpenAiCompatProvider routing();
OpenAiCompatProvider stepfun();
OpenAiCompatProvider upstage();
OpenAiCompatProvider cerebras();
OpenAiCompatProvider deepseek();
OpenAiCompatProvider friendli();
OpenAiCompatProvider moonshot();
OpenAiCompatProvider ovhcloud();
OpenAiCompatProvider scaleway();
OpenAiCompatProvider vultr_ai();
OpenAiCompatProvider deepinfra();
OpenAiCompatProvider fireworks();
OpenAiCompatProvider sambanova();
OpenAiCompatProvider synthetic();

OpenAiCompatProvider ollama();
OpenAiCompatProvider lm_studio();
OpenAiCompatProvider llama_cpp();
OpenAiCompatProvider custom_openai();

// Exact, case-sensitive match of the id or one of its aliases; "custom-openai" is not in the table.
std::optional<OpenAiCompatProvider> provider_for_id(std::string_view id);

}  // namespace ostrel::api::vendors
