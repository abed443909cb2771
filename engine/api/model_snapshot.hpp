// The public model catalogue's document (one JSON object: provider id -> provider, each with its models)
// and its import into the registry's records. The document is read in one pass, straight into the records
// below, then each provider and model is converted and every experimental mode of a model becomes an entry
// of its own ("openai/gpt-5.5" with mode "fast" adds "openai/gpt-5.5-fast").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/model_records.hpp"

namespace ostrel::api {

namespace qm {

struct Modalities {
    std::vector<Modality> input;
    std::vector<Modality> output;
};

// The catalogue's price set has the fields and nesting of CostBreakdown; only its reader's texts differ
// ("struct QmCost").
using QmCost = CostBreakdown;

struct QmLimit {
    std::optional<std::uint64_t> context;
    std::optional<std::uint64_t> input;
    std::optional<std::uint64_t> output;
};

struct QmExperimentalProvider {
    std::map<std::string, nlohmann::json> body;
    std::map<std::string, std::string> headers;
};

struct QmExperimentalMode {
    std::optional<QmCost> cost;
    std::optional<QmExperimentalProvider> provider;
};

struct QmExperimental {
    std::map<std::string, QmExperimentalMode> modes;
};

struct Model {
    std::string id;
    std::string name;
    std::optional<std::string> family;
    std::optional<ModelStatus> status;
    std::optional<std::string> release_date;
    std::optional<std::string> last_updated;
    std::optional<std::string> knowledge;
    bool open_weights = false;
    bool attachment = false;
    bool temperature = true;
    bool tool_call = false;
    bool reasoning = false;
    bool structured_output = false;
    std::optional<InterleavedReasoning> interleaved;
    std::optional<Modalities> modalities;
    std::optional<QmCost> cost;
    std::optional<QmLimit> limit;
    std::optional<ProviderOverride> provider;
    std::optional<QmExperimental> experimental;
};

struct Provider {
    std::string id;
    std::string name;
    std::vector<std::string> env;
    std::optional<std::string> api;
    std::optional<std::string> npm;
    std::optional<std::string> doc;
    std::map<std::string, Model> models;
};

}  // namespace qm

struct SnapshotImport {
    ProviderEntryMap providers;
    ModelEntryMap entries;
};

// Reads a catalogue document and converts it. Any error anywhere (malformed JSON, a wrong type, a missing
// field, anything but white space after the document) fails the whole document: a warning is logged under
// "ostrel_api::model_registry" with the reader's message, and the result is empty.
std::optional<SnapshotImport> parse_snapshot_bytes(std::string_view bytes);

// The document form alone, for tests: the providers by member name, or the reader's message.
Result<std::map<std::string, qm::Provider>, tolm::base::JsonError> read_snapshot_document(
    std::string_view bytes);

// The snapshot compiled into the program.
std::string_view embedded_model_snapshot();

}  // namespace ostrel::api
