/*
 * Turns one request into a list of upstream attempts and runs them until one answers.
 * resolve_route reads a pinned upstream out of the model name, attempt_plan puts that pin ahead of
 * the remaining entries, and try_in_order walks the plan for both create_message and
 * create_message_stream. A failed attempt is logged and the next one tried, unless stops_fallback
 * says the request itself was refused. discover_models and health_check go over the same entries
 * in the same order but do not use the plan. The methods are const and keep nothing between calls,
 * so a failing upstream is tried again on the next request.
 */
#include "engine/api/free_router.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/model_registry.hpp"

namespace ostrel::api {

namespace {

constexpr std::string_view kFreeRouterLog = "ostrel_api::providers::free";

// These two errors are about the request, so the walk ends with them. Other kinds, such as a rate
// limit or a rejected key, concern one upstream and let the next be tried.
bool stops_fallback(const ProviderError& error) {
    return error.is<ProviderError::InvalidRequest>() || error.is<ProviderError::ContentFiltered>();
}

}  // namespace

// The ids are more than labels: resolve_route matches them as prefixes and spells out "openrouter"
// and "opencode-zen" itself, so renaming one here means changing it there too. The array size must
// follow the number of rows, since a missing row would leave an entry of empty strings at the end.
const std::array<FreeUpstream, 11> kFreeUpstreams{{
    {"groq", "Groq", "console.groq.com/keys", "llama-3.3-70b-versatile", "fast — Llama 3.3, GPT-OSS, Qwen3"},
    {"cerebras", "Cerebras", "cloud.cerebras.ai/platform", "qwen-3-235b-a22b-instruct-2507",
     "wafer-scale — Qwen3 235B"},
    {"google", "Google Gemini", "aistudio.google.com/apikey", "gemini-2.5-flash", "Gemini 2.5 Flash"},
    {"mistral", "Mistral", "console.mistral.ai/api-keys", "mistral-large-latest",
     "Large · Medium · Codestral · Devstral"},
    {"sambanova", "SambaNova", "cloud.sambanova.ai/apis", "Meta-Llama-3.3-70B-Instruct",
     "DeepSeek V3 · Llama 4 · Gemma 3"},
    {"nvidia", "NVIDIA NIM", "build.nvidia.com/settings/api-keys", "meta/llama-3.3-70b-instruct",
     "NIM endpoints (trial)"},
    {"cohere", "Cohere", "dashboard.cohere.com/api-keys", "command-r-plus", "Command R+ (trial)"},
    {"openrouter", "OpenRouter", "openrouter.ai/keys", "openrouter/free",
     "19 free-tier models — $10 top-up lifts caps"},
    {"opencode-zen", "OpenCode Zen", "opencode.ai/auth", "minimax-m2.5-free",
     "MiniMax M2.5 · Big Pickle · Ring 2.6"},
    {"zai", "Z.AI", "z.ai/manage-apikey/apikey-list", "glm-4.6", "GLM-4.6 · GLM-4.7"},
    {"zhipuai", "Zhipu", "open.bigmodel.cn/usercenter/apikeys", "glm-4.5", "GLM-4.5 (CN endpoint)"},
}};

FreeProvider::FreeProvider(std::vector<FreeEntry> entries, CatalogueSource catalogue)
    : entries_(std::move(entries)), catalogue_(std::move(catalogue)) {
    // An empty std::function throws when called, so the default source is put in place here and
    // discover_models can call it without a check.
    if (!catalogue_)
        catalogue_ = [] { return ModelRegistry::create(); };
}

// Splits "<upstream id>/<model>" at the id of a configured entry. The result's index counts within
// entries_, not within kFreeUpstreams. No route means no pin, which covers the free and auto names
// as well as an upstream that has no entry here.
std::optional<FreeProvider::Route> FreeProvider::resolve_route(std::string_view model) const {
    std::string text(tolm::base::utf8::trim(model));
    if (text.empty() || text == "free" || text == "auto" || text == "free/auto")
        return std::nullopt;
    // "zen/" is a short form: "zen/big" becomes "opencode-zen/big" and then matches like a full
    // id.
    if (text.rfind("zen/", 0) == 0)
        text = "opencode-zen/" + text.substr(4);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // The slash is part of the prefix, so a bare "groq" does not match, while "groq/x/y" gives
        // the model "x/y" with its own slash kept.
        std::string prefix = std::string(entries_[i].upstream.id) + "/";
        if (text.rfind(prefix, 0) != 0)
            continue;
        std::string rest = text.substr(prefix.size());
        // With the prefix cut off, "openrouter/free" leaves just "free", but the upstream's model
        // is called "openrouter/free" in full, so the name is put back together.
        if (entries_[i].upstream.id == "openrouter" && (rest.empty() || rest == "free" || rest == "auto"))
            rest = "openrouter/free";
        return Route{i, std::move(rest)};
    }
    return std::nullopt;
}

// With three entries and a route to entry 1 with model "m", the plan is entry 1 with "m", then
// entries 0 and 2 with their default models. The pinned model name is not passed on, because other
// upstreams need not know it. The pinned entry appears once, so its default model is not tried
// after it fails.
std::vector<FreeProvider::Route> FreeProvider::attempt_plan(const std::optional<Route>& route) const {
    std::vector<Route> plan;
    if (route)
        plan.push_back(*route);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (!route || route->entry != i)
            plan.push_back(Route{i, std::string(entries_[i].upstream.default_model)});
    return plan;
}

// Calls the given function once per planned step and returns the first success. The text in what
// only goes into the log line. When every attempt fails, the caller gets the error of the last
// one; earlier errors are found only in the log.
template <class T, class Call>
Result<T, ProviderError> FreeProvider::try_in_order(const ProviderRequest& request, std::string_view what,
                                                    Call call) const {
    if (entries_.empty())
        return tolm::base::err(ProviderError{
            id_, ProviderError::AuthenticationFailed{
                     "Free mode has no configured upstreams — add at least one API key via /connect."}});
    std::optional<ProviderError> last;
    for (const auto& step : attempt_plan(resolve_route(request.model))) {
        const auto& entry = entries_[step.entry];
        // The request is copied per attempt because the call consumes its argument, and the next
        // upstream needs it whole with another model name.
        ProviderRequest copy = request;
        copy.model = step.model;
        auto result = call(*entry.provider, std::move(copy));
        if (result)
            return result;
        if (stops_fallback(result.error()))
            return tolm::base::err(std::move(result.error()));
        tolm::base::log::warn(kFreeRouterLog, "FreeProvider: {} {}: {} — trying next upstream",
                              entry.upstream.id, what, result.error().display());
        last = std::move(result.error());
    }
    if (last)
        return tolm::base::err(std::move(*last));
    return tolm::base::err(ProviderError{
        id_, ProviderError::ServerError{std::nullopt, "all free-mode upstreams exhausted", false, {}}});
}

Result<ProviderResponse, ProviderError> FreeProvider::create_message(ProviderRequest request,
                                                                     const CancellationToken& cancel) const {
    return try_in_order<ProviderResponse>(request, "failed", [&](const LlmProvider& p, ProviderRequest r) {
        return p.create_message(std::move(r), cancel);
    });
}

// The fall-back covers only the opening of the stream. Once an upstream has handed over a stream,
// an error inside it reaches the reader as an item and no other upstream is tried.
Result<EventStreamPtr, ProviderError> FreeProvider::create_message_stream(
    ProviderRequest request, const CancellationToken& cancel) const {
    return try_in_order<EventStreamPtr>(request, "stream failed",
                                        [&](const LlmProvider& p, ProviderRequest r) {
                                            return p.create_message_stream(std::move(r), cancel);
                                        });
}

// Lists "free/auto" first and then the default model of each entry, under an id that resolve_route
// accepts as a pin. No upstream is contacted, and without entries the catalogue is not built
// either.
Result<std::vector<ModelInfo>, ProviderError> FreeProvider::discover_models(const CancellationToken&) const {
    std::vector<ModelInfo> models;
    models.push_back(ModelInfo{"free/auto", id_, "Free — Auto (round-robin across configured providers)",
                               200000, 8192, std::nullopt, std::nullopt});
    if (entries_.empty())
        return models;
    // Kept in a local for the whole loop, since known points to an entry obtained from it.
    const ModelRegistry catalogue = catalogue_();
    for (const auto& entry : entries_) {
        std::string model(entry.upstream.default_model);
        std::string id = std::string(entry.upstream.id) + "/" + model;
        // An unknown model is still listed, with 128000 and 8192 as its limits.
        const ModelEntry* known = catalogue.resolve_entry(id_.id, id);
        models.push_back(ModelInfo{id, id_, std::string(entry.upstream.display_name) + " — " + model,
                                   known != nullptr ? known->info.context_window : 128000,
                                   known != nullptr ? known->info.max_output_tokens : 8192, std::nullopt,
                                   std::nullopt});
    }
    return models;
}

// Asks the entries one after another and stops at the first healthy one. A failed check does not
// end the loop, so a later healthy upstream still wins over it.
Result<ProviderStatus, ProviderError> FreeProvider::health_check(const CancellationToken& cancel) const {
    // The last upstream's answer stands as it came, a failed check included.
    Result<ProviderStatus, ProviderError> kept = ProviderStatus::unavailable("no upstreams configured");
    for (const auto& entry : entries_) {
        kept = entry.provider->health_check(cancel);
        if (kept && kept->kind == ProviderStatus::Kind::Healthy)
            return kept;
    }
    return kept;
}

}  // namespace ostrel::api
