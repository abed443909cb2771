#include "engine/query/route.hpp"

#include <array>
#include <filesystem>

#include "base/log.hpp"
#include "engine/api/registry.hpp"
#include "engine/query/model_catalogue.hpp"

namespace ostrel::query {

namespace {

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
    if (!configured || *configured == "anthropic") {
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
            std::optional<std::string> guess;
            if (config.model_registry)
                guess = config.model_registry->find_provider_for_model(model);
            route.provider_id = guess.value_or("anthropic");
            route.model = model;
        }
    } else {
        route.provider_id = *configured;
        const std::string prefix = *configured + "/";
        route.model = model.starts_with(prefix) ? model.substr(prefix.size()) : model;
    }

    if (route.provider_id == "anthropic" && !client.config().api_key.empty()) {
        route.use_provider = false;
        return route;
    }
    route.provider = api::runtime_provider_for(route.provider_id);
    if (!route.provider)
        route.provider = registry.get(route.provider_id);
    if (api::resolve_provider_api_base(engine_config, route.provider_id))
        if (auto built = api::provider_from_config(engine_config, route.provider_id))
            route.provider = std::move(built);
    route.use_provider = true;
    return route;
}

nlohmann::json build_provider_options(std::string_view, std::string_view, std::optional<core::EffortLevel>,
                                      bool, std::uint32_t) {
    return nullptr;
}

std::string_view progress_word(std::string_view provider_id, std::string_view model) {
    return kProgressWords[(provider_id.size() ^ model.size()) % kProgressWords.size()];
}

}  // namespace ostrel::query
