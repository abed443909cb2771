// The model catalogue's records: price sets with their conditional tiers, experimental modes, per-model
// provider overrides, release status, modalities and the interleaved-reasoning marker, and the two records
// the registry keeps (one model as one provider offers it, and one provider). Plain values: copying one
// copies everything it holds, the nested long-context price set included.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/provider.hpp"

namespace ostrel::api {

enum class ModelStatus : std::uint8_t { Active, Beta, Alpha, Deprecated };
// "Active", "Beta", "Alpha", "Deprecated".
std::string_view model_status_display(ModelStatus status);

enum class Modality : std::uint8_t { Text, Audio, Image, Video, Pdf };

// How a model returns reasoning interleaved with its answer: a flag, or the name of the message field that
// carries it.
struct InterleavedReasoning {
    enum class Form : std::uint8_t { Bool, Field };
    Form form = Form::Bool;
    bool flag = false;
    std::string field;
    bool operator==(const InterleavedReasoning&) const = default;
};

struct CostTierCondition {
    std::string type;  // "context" in the public catalogue
    std::optional<std::uint64_t> size;
    bool operator==(const CostTierCondition&) const = default;
};

// Prices are per million tokens, stored as the source gives them.
struct CostTier {
    std::optional<double> input;
    std::optional<double> output;
    std::optional<double> cache_read;
    std::optional<double> cache_write;
    std::optional<double> input_audio;
    std::optional<double> output_audio;
    std::optional<double> reasoning;
    CostTierCondition tier;
    bool operator==(const CostTier&) const = default;
};

struct CostBreakdown {
    std::optional<double> input;
    std::optional<double> output;
    std::optional<double> cache_read;
    std::optional<double> cache_write;
    std::optional<double> input_audio;
    std::optional<double> output_audio;
    std::optional<double> reasoning;
    std::vector<CostTier> tiers;
    // The set for contexts over 200,000 tokens; owned, and copied with the record.
    std::unique_ptr<CostBreakdown> context_over_200k;

    CostBreakdown() = default;
    CostBreakdown(const CostBreakdown& other);
    CostBreakdown& operator=(const CostBreakdown& other);
    CostBreakdown(CostBreakdown&&) noexcept = default;
    CostBreakdown& operator=(CostBreakdown&&) noexcept = default;
    bool operator==(const CostBreakdown& other) const;
};

struct ExperimentalMode {
    std::optional<CostBreakdown> cost;
    std::map<std::string, nlohmann::json> provider_body;
    std::map<std::string, std::string> provider_headers;
    bool operator==(const ExperimentalMode&) const = default;
};

struct ProviderOverride {
    std::optional<std::string> npm;
    std::optional<std::string> api;
    bool operator==(const ProviderOverride&) const = default;
};

// One model as one provider offers it, keyed "provider/model" in the registry.
struct ModelEntry {
    ModelInfo info;
    std::optional<std::string> family;
    ModelStatus status = ModelStatus::Active;
    std::optional<std::string> release_date;
    std::optional<std::string> last_updated;
    std::optional<std::string> knowledge;
    bool open_weights = false;
    bool tool_calling = false;
    bool reasoning = false;
    bool structured_output = false;
    bool temperature = true;
    bool attachment = false;
    std::optional<InterleavedReasoning> interleaved;
    std::vector<Modality> modalities_input;
    std::vector<Modality> modalities_output;
    std::optional<double> cost_input;
    std::optional<double> cost_output;
    std::optional<double> cost_cache_read;
    std::optional<double> cost_cache_write;
    CostBreakdown cost;
    std::optional<ProviderOverride> provider_override;
    std::map<std::string, ExperimentalMode> experimental_modes;
    std::map<std::string, nlohmann::json> options;  // request-body members, lower camel case keys
    std::map<std::string, std::string> headers;

    // Takes images: the input modalities hold image.
    bool vision() const;
    bool operator==(const ModelEntry&) const = default;
};

struct ProviderEntry {
    std::string id;
    std::string name;
    std::vector<std::string> env;
    std::optional<std::string> api;
    std::optional<std::string> npm;
    std::optional<std::string> doc;
    bool operator==(const ProviderEntry&) const = default;
};

// Keyed maps of the registry; key order makes scans (and so routing) stable.
using ModelEntryMap = std::map<std::string, ModelEntry, std::less<>>;
using ProviderEntryMap = std::map<std::string, ProviderEntry, std::less<>>;

// A token count kept in 32 bits: larger counts saturate instead of wrapping.
std::uint32_t saturate_u32(std::uint64_t count);

// Reads a status from free text, ASCII case ignored: "deprecated", "alpha", "beta"; anything else (the
// empty text, " beta", "preview") is Active.
ModelStatus model_status_from_str(std::string_view text);

// Each price of `overlay` where it has one, else `base`'s; the overlay's tiers when it has any, else the
// base's; long-context sets merged the same way.
CostBreakdown merge_cost(const CostBreakdown& base, const CostBreakdown& overlay);

// "service_tier" -> "serviceTier": "_" and an ASCII lower-case letter become that letter in upper case.
std::string snake_to_camel(std::string_view text);

}  // namespace ostrel::api
