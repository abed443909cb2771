/*
 * Decides which provider serves a model and under which name, and prepares the effort level and
 * request options that go with it. Routing reads the configured provider, the model's prefix and
 * the catalogue, then finds a provider object unless the direct Anthropic client can serve. The
 * effort for a turn can be raised by a keyword in the latest user message or lowered to fit the
 * output limit, and the option builder translates a level into each provider's own wording. The
 * functions keep no state between calls; they share the constant tables here.
 */
#include "engine/query/route.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/effort_support.hpp"
#include "engine/api/registry.hpp"
#include "engine/query/model_catalogue.hpp"
#include "engine/query/registry_catalogue.hpp"

namespace ostrel::query {

namespace {

// Decides whether the text before a slash in a model name is a provider. Keep the size equal to
// the number of entries: a larger size would leave empty ones at the end, and the empty prefix of
// "/model" would then count as known.
constexpr std::array<std::string_view, 49> kKnownProviderIds = {
    "anthropic",   "openai",       "google",     "azure",        "amazon-bedrock", "github-copilot",
    "codex",       "openai-codex", "cohere",     "minimax",      "ollama",         "lmstudio",
    "lm-studio",   "llamacpp",     "llama-cpp",  "llama-server", "groq",           "mistral",
    "deepseek",    "xai",          "perplexity", "cerebras",     "openrouter",     "togetherai",
    "together-ai", "deepinfra",    "venice",     "huggingface",  "nvidia",         "fireworks",
    "sambanova",   "qwen",         "alibaba",    "siliconflow",  "moonshot",       "moonshotai",
    "zhipu",       "zhipuai",      "zai",        "nebius",       "novita",         "ovhcloud",
    "scaleway",    "vultr",        "vultr-ai",   "baseten",      "friendli",       "upstage",
    "stepfun"};

// progress_word picks by position, so adding, removing or reordering words changes which word a
// given provider and model get. The size must match the list, or some picks would be empty.
constexpr std::array<std::string_view, 205> kProgressWords = {
    "Accomplishing", "Actioning",      "Actualizing",  "Baking",          "Beaming",       "Bootstrapping",
    "Brewing",       "Bubbling",       "Building",     "Calculating",     "Calibrating",   "Charting",
    "Chiseling",     "Churning",       "Clarifying",   "Coalescing",      "Cogitating",    "Combobulating",
    "Composing",     "Computing",      "Concocting",   "Conjuring",       "Considering",   "Constructing",
    "Contemplating", "Cooking",        "Crafting",     "Crunching",       "Cultivating",   "Deciphering",
    "Deliberating",  "Designing",      "Determining",  "Developing",      "Digesting",     "Distilling",
    "Doodling",      "Drafting",       "Dreaming",     "Drifting",        "Elaborating",   "Embroidering",
    "Enchanting",    "Engineering",    "Envisioning",  "Evaluating",      "Evolving",      "Examining",
    "Excavating",    "Exploring",      "Fabricating",  "Fashioning",      "Fermenting",    "Figuring",
    "Finessing",     "Flowing",        "Forging",      "Formulating",     "Fostering",     "Gathering",
    "Generating",    "Germinating",    "Gleaning",     "Grafting",        "Grinding",      "Harmonizing",
    "Hatching",      "Herding",        "Honing",       "Hustling",        "Ideating",      "Illuminating",
    "Imagining",     "Improvising",    "Incubating",   "Inferring",       "Infusing",      "Innovating",
    "Inspecting",    "Integrating",    "Interpreting", "Inventing",       "Investigating", "Iterating",
    "Jamming",       "Juggling",       "Kindling",     "Knitting",        "Laboring",      "Layering",
    "Learning",      "Leavening",      "Lifting",      "Linking",         "Manifesting",   "Mapping",
    "Marinating",    "Meandering",     "Measuring",    "Melding",         "Mending",       "Metamorphosing",
    "Milling",       "Mining",         "Mixing",       "Modeling",        "Molding",       "Mulling",
    "Musing",        "Navigating",     "Noodling",     "Nurturing",       "Observing",     "Orchestrating",
    "Organizing",    "Outlining",      "Painting",     "Parsing",         "Patching",      "Percolating",
    "Perusing",      "Philosophising", "Pivoting",     "Planning",        "Planting",      "Plotting",
    "Pondering",     "Pottering",      "Preparing",    "Probing",         "Processing",    "Proofing",
    "Puzzling",      "Quantifying",    "Questing",     "Ranking",         "Reasoning",     "Reckoning",
    "Refining",      "Reflecting",     "Rendering",    "Researching",     "Resolving",     "Reticulating",
    "Ruminating",    "Sailing",        "Scaffolding",  "Scheming",        "Sculpting",     "Searching",
    "Seeding",       "Shaping",        "Shimmying",    "Sifting",         "Simmering",     "Sketching",
    "Smithing",      "Solving",        "Sorting",      "Spinning",        "Sprouting",     "Stewing",
    "Stitching",     "Strategizing",   "Streamlining", "Structuring",     "Studying",      "Summoning",
    "Surveying",     "Synthesizing",   "Tallying",     "Tempering",       "Thinking",      "Threading",
    "Tinkering",     "Tracing",        "Transmuting",  "Tuning",          "Tweaking",      "Unfolding",
    "Unravelling",   "Untangling",     "Vibing",       "Visualizing",     "Wandering",     "Weaving",
    "Whirring",      "Whittling",      "Wondering",    "Working",         "Wrangling",     "Yodeling",
    "Zigzagging",    "Zooming",        "Anchoring",    "Beachcombing",    "Bobbing",       "Paddling",
    "Snorkeling",    "Surfing",        "Swimming",     "Drifting-ashore", "Barnacling",    "Reef-crawling",
    "Tide-pooling"};

}  // namespace

bool is_known_provider_id(std::string_view id) {
    for (auto known : kKnownProviderIds)
        if (known == id)
            return true;
    return false;
}

ProviderRoute resolve_provider_route(const api::ProviderRegistry& registry, const QueryConfig& config,
                                     const core::Config& engine_config, const std::string& model,
                                     const api::AnthropicClient& client) {
    ProviderRoute route;
    const auto& configured = engine_config.provider;
    // "anthropic" is treated like no setting at all, so a prefix in the model name can still lead
    // to another provider.
    if (!configured || *configured == "anthropic") {
        // Cuts at the first slash only: "openrouter/meta/llama" goes to openrouter as
        // "meta/llama". An unknown prefix is taken as part of the name, so "acme/x" goes to
        // anthropic whole.
        if (const auto slash = model.find('/'); slash != std::string::npos) {
            const std::string prefix = model.substr(0, slash);
            if (is_known_provider_id(prefix)) {
                route.provider_id = prefix;
                route.model = model.substr(slash + 1);
            } else {
                route.provider_id = "anthropic";
                route.model = model;
            }
        } else {
            // Without a catalogue of the session's own, a fresh one (snapshot, cache file, overrides).
            const std::shared_ptr<const ModelCatalogue> catalogue =
                config.model_registry ? config.model_registry : catalogue_from_config(engine_config);
            std::optional<std::string> guess = catalogue->find_provider_for_model(model);
            // A model the catalogue cannot place falls back to anthropic.
            route.provider_id = guess.value_or("anthropic");
            route.model = model;
        }
    } else {
        route.provider_id = *configured;
        const std::string prefix = *configured + "/";
        // An explicit provider is final. With "groq" configured, "groq/x" becomes "x", while
        // "openai/x" still goes to groq with its name unchanged.
        route.model = model.starts_with(prefix) ? model.substr(prefix.size()) : model;
    }

    // The direct client can serve only with a key. In that case route.provider stays unset and the
    // caller uses the client; without a key anthropic is looked up like any other provider.
    if (route.provider_id == "anthropic" && !client.config().api_key.empty()) {
        route.use_provider = false;
        return route;
    }
    // A runtime provider comes before the registry's entry of the same id.
    route.provider = api::runtime_provider_for(route.provider_id);
    if (!route.provider)
        route.provider = registry.get(route.provider_id);
    // A configured API base takes precedence over both lookups, because the provider has to be
    // built for that address. If building gives nothing, the one found above is kept.
    if (api::resolve_provider_api_base(engine_config, route.provider_id))
        if (auto built = api::provider_from_config(engine_config, route.provider_id))
            route.provider = std::move(built);
    // Set even when no lookup found a provider, so a caller has to check route.provider before
    // using it.
    route.use_provider = true;
    return route;
}

namespace {

// The OpenAI-compatible family.
constexpr std::array<std::string_view, 40> kOpenAiFamily = {
    "xai",        "zai",         "groq",        "qwen",        "azure",       "zhipu",      "vultr",
    "codex",      "openai",      "venice",      "nvidia",      "nebius",      "novita",     "ollama",
    "mistral",    "alibaba",     "baseten",     "upstage",     "stepfun",     "deepseek",   "cerebras",
    "moonshot",   "ovhcloud",    "scaleway",    "vultr-ai",    "friendli",    "lmstudio",   "llamacpp",
    "deepinfra",  "sambanova",   "fireworks",   "lm-studio",   "llama-cpp",   "openrouter", "togetherai",
    "perplexity", "together-ai", "huggingface", "siliconflow", "openai-codex"};

// Effort words by level; index 0 is "unset", then none .. ultracode.
std::size_t effort_index(std::optional<core::EffortLevel> effort) {
    // Shifts the level by one so that 0 is free for "unset". The tables below are indexed with
    // this without a range check, so a new effort level needs a new entry in each of them.
    return effort ? static_cast<std::size_t>(*effort) + 1 : 0;
}
// Unset reads as "medium", and the levels above high all become "high".
constexpr std::array<std::string_view, 9> kOpenAiWord = {"medium", "none", "minimal", "low", "medium",
                                                         "high",   "high", "high",    "high"};
// Unset reads as "high" here, unlike the table above, and none becomes "low".
constexpr std::array<std::string_view, 9> kGeminiLevel = {"high", "low",  "minimal", "low", "medium",
                                                          "high", "high", "high",    "high"};
// The first entry is a filler: the word is looked up only when an effort is set.
constexpr std::array<std::string_view, 9> kMiniMaxWord = {"",     "low",   "low", "low", "medium",
                                                          "high", "xhigh", "max", "max"};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool is_high_effort(std::optional<core::EffortLevel> effort) {
    return effort == core::EffortLevel::XHigh || effort == core::EffortLevel::Max ||
           effort == core::EffortLevel::Ultracode;
}

// GPT-5 point releases other than the codex and chat variants.
bool is_gpt5_point_release(std::string_view model) {
    // The dot makes the difference: "gpt-5.1" matches, but "gpt-5", "gpt-5-mini" and
    // "gpt-5.1-codex" do not.
    return model.starts_with("gpt-5") && contains(model, "gpt-5.") && !contains(model, "codex") &&
           !contains(model, "-chat");
}

const nlohmann::json kEncryptedReasoning = nlohmann::json::array({"reasoning.encrypted_content"});

}  // namespace

std::optional<core::EffortLevel> effort_within_output_limit(std::optional<core::EffortLevel> effort,
                                                            std::uint32_t max_tokens) {
    using Level = core::EffortLevel;
    // Unset stays unset, so that later steps can still apply their own default.
    if (!effort)
        return effort;
    Level level = *effort;
    // Steps down one level at a time until the thinking budget fits in half of the output limit,
    // which leaves the other half for the answer. With max_tokens 32000 a budget may be at most
    // 16000. Low is the floor and is accepted without a check; none and minimal pass through
    // unchanged.
    while (level > Level::Low) {
        const auto wanted = api::effort_support::thinking_switch(level);
        // A level whose switch is off is stepped over as well, even if its budget would fit.
        if (wanted.on && wanted.budget <= max_tokens / 2)
            break;
        // Relies on the enum's values being consecutive and in rising order.
        level = static_cast<Level>(static_cast<int>(level) - 1);
    }
    return level;
}

nlohmann::json build_provider_options(std::string_view provider_id, std::string_view model_id,
                                      std::optional<core::EffortLevel> effort, bool thinking,
                                      std::uint32_t budget) {
    // The owning string has to stay alive for the whole function, since `model` is only a view of
    // it. All name tests below therefore use lower case.
    const std::string lowered = tolm::base::utf8::to_ascii_lower(model_id);
    const std::string_view model = lowered;
    const std::size_t level = effort_index(effort);
    nlohmann::json options = nlohmann::json::object();

    if (provider_id == "google" && contains(model, "gemini")) {
        // Tested before the 3 series because the two take different settings: 2.5 gets a token
        // budget, and only while thinking is on, whereas 3 gets a level word whether or not
        // thinking is on.
        if (contains(model, "2.5")) {
            if (thinking)
                options["thinkingConfig"] = {{"includeThoughts", true}, {"thinkingBudget", budget}};
        } else if (contains(model, "3.") || contains(model, "gemini-3")) {
            options["thinkingConfig"] = {{"includeThoughts", true}, {"thinkingLevel", kGeminiLevel[level]}};
        }
    } else if (provider_id == "minimax") {
        // Compares the full name, so other models of this provider get no effort option.
        if (model == "minimax-m3.1-flash" && effort)
            options["effort"] = kMiniMaxWord[level];
    } else if (provider_id == "anthropic") {
        // Only the effort part of the answer is used here; without one the options stay empty.
        if (auto r = api::effort_support::anthropic_reasoning(model, effort, thinking, budget); r.effort)
            options["effort"] = *r.effort;
    } else if (provider_id == "github-copilot") {
        if (contains(model, "claude")) {
            // A budget is sent even with thinking off, and is then 4000.
            options["thinking_budget"] = thinking ? budget : 4000u;
        } else if (model.starts_with("gpt-5") && !contains(model, "gpt-5-pro")) {
            options["reasoningEffort"] = kOpenAiWord[level];
            options["reasoningSummary"] = "auto";
            options["include"] = kEncryptedReasoning;
            if (contains(model, "gpt-5.") && !contains(model, "codex") && !contains(model, "-chat"))
                options["textVerbosity"] = "low";
        }
    } else if (provider_id == "amazon-bedrock") {
        if (contains(model, "anthropic") || contains(model, "claude")) {
            // An explicit budget wins over an effort word and is capped: 40000 is sent as 31999.
            // With neither thinking nor an effort nothing is sent.
            if (thinking)
                options["reasoningConfig"] = {{"type", "enabled"},
                                              {"budgetTokens", std::min<std::uint32_t>(budget, 31999)}};
            else if (effort)
                options["reasoningConfig"] = {{"type", "enabled"},
                                              {"maxReasoningEffort", kOpenAiWord[level]}};
        }
    } else if (std::find(kOpenAiFamily.begin(), kOpenAiFamily.end(), provider_id) != kOpenAiFamily.end()) {
        const bool codex = provider_id == "codex" || provider_id == "openai-codex";
        // The name must begin with one of these, so "o3-mini" counts and "openai/o3" does not.
        const bool reasoning_model = model.starts_with("o1") || model.starts_with("o3") ||
                                     model.starts_with("o4") || model.starts_with("gpt-5");
        if (reasoning_model) {
            // The codex providers accept "xhigh", so the three levels above high become that word
            // there; elsewhere the table lowers them to "high".
            options["reasoningEffort"] = codex && is_high_effort(effort) ? "xhigh" : kOpenAiWord[level];
            if (codex) {
                options["reasoningSummary"] = "auto";
                options["include"] = kEncryptedReasoning;
            }
            if (is_gpt5_point_release(model) && provider_id != "azure") {
                options["textVerbosity"] = "low";
                if (provider_id == "deepseek") {
                    const bool off = effort == core::EffortLevel::None || effort == core::EffortLevel::Low;
                    options["thinking"] = {{"type", off ? "disabled" : "enabled"}};
                    if (!off)
                        options["reasoningEffort"] = is_high_effort(effort) ? "max" : "high";
                    else
                        options.erase("reasoningEffort");
                }
            }
        }
        // This and the checks after it look at the provider and not at reasoning_model, so they
        // apply to models of any name.
        if ((provider_id == "zai" || provider_id == "zhipu") && thinking)
            options["thinking"] = {{"type", "enabled"}, {"clear_thinking", false}};
        if (provider_id == "qwen" && thinking && !contains(model, "kimi-k2-thinking"))
            options["enable_thinking"] = true;
        if (provider_id == "openrouter") {
            // Sent for each openrouter request, so the result for this provider is never null.
            options["usage"] = {{"include", true}};
            if (contains(model, "gemini-3"))
                options["reasoning"] = {{"effort", "high"}};
        }
    }
    // Null and not an empty object, so the caller can tell that there is nothing to send.
    if (options.empty())
        return nullptr;
    return options;
}

std::string_view progress_word(std::string_view provider_id, std::string_view model) {
    // Depends on the two lengths alone, so the same pair gets the same word each time. For
    // "anthropic" (9) and "claude-sonnet-4-5" (17), 9 xor 17 is 24, which is "Contemplating".
    return kProgressWords[(provider_id.size() ^ model.size()) % kProgressWords.size()];
}

std::vector<std::pair<std::size_t, std::size_t>> keyword_match_ranges(std::string_view text,
                                                                      std::string_view keyword) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // An empty keyword would match without moving forward, and the loop below would not end.
    if (keyword.empty())
        return out;
    // Lowering ASCII letters keeps the byte length, so positions found in the lowered copy are
    // valid in the original text.
    const std::string lowered_text = tolm::base::utf8::to_ascii_lower(text);
    const std::string lowered_keyword = tolm::base::utf8::to_ascii_lower(keyword);
    const auto word_byte = [](char c) {
        // Only ASCII letters and digits belong to a word. An underscore, punctuation or a byte of
        // a non-ASCII character counts as a boundary.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    std::size_t j = 0;
    // Written as a sum because subtracting the keyword's size from a shorter text would wrap
    // around.
    while (j + lowered_keyword.size() <= lowered_text.size()) {
        const std::size_t e = j + lowered_keyword.size();
        // Needs a boundary on both sides. "Run ULTRACODE now" gives the byte range 4 to 13, end
        // excluded, while "ultracodes" gives none.
        if (lowered_text.compare(j, lowered_keyword.size(), lowered_keyword) == 0 &&
            (j == 0 || !word_byte(text[j - 1])) && (e == text.size() || !word_byte(text[e]))) {
            out.emplace_back(j, e);
            // Continues after the match, so ranges come in rising order and do not overlap.
            j = e;
        } else {
            ++j;
        }
    }
    return out;
}

bool text_triggers_ultracode(std::string_view text) {
    return !keyword_match_ranges(text, "ultracode").empty();
}

std::optional<core::EffortLevel> effective_effort_for_turn(std::optional<core::EffortLevel> configured,
                                                           const std::vector<core::Message>& history) {
    // Searches from the end and decides on the latest user message, so the keyword raises the
    // effort only until the user's next message without it. It applies even when no effort is
    // configured. A history without user messages keeps the configured level.
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->role == core::Role::User)
            return text_triggers_ultracode(it->get_all_text()) ? std::optional(core::EffortLevel::Ultracode)
                                                               : configured;
    return configured;
}

}  // namespace ostrel::query
