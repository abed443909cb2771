// The engine's model catalogue: for each model a provider offers, its token limits, modalities, abilities,
// status, prices, experimental modes and request options. A registry fills itself from the catalogue
// snapshot compiled into the program; its creator may then merge the catalogue cache file once (and the
// configuration's per-model overrides with it). After that it is read-only and may be shared between
// threads behind a shared_ptr<const ModelRegistry>. There is no process-wide instance.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/model_records.hpp"
#include "engine/core/config.hpp"

namespace ostrel::api {

using core::ModelOverride;
using ModelOverrideMap = std::map<std::string, ModelOverride, std::less<>>;

class ModelRegistry {
  public:
    // From the embedded snapshot; an unreadable snapshot gives an empty registry and a warning.
    static ModelRegistry create();
    // From the catalogue document `snapshot` in place of the embedded one (tests, benchmarks).
    static ModelRegistry from_snapshot(std::string_view snapshot);

    // The entry keyed exactly "provider/model".
    const ModelEntry* get(std::string_view provider_id, std::string_view model_id) const;
    // The entry for a model as users and routes spell it ("anthropic/claude-...", "openrouter/vendor/model",
    // provider aliases), passing over entries whose context window is under 8192.
    const ModelEntry* resolve_entry(std::string_view provider_id, std::string_view model_id) const;
    // The provider of a bare model id: a fixed prefix table first, then the entries in key order.
    std::optional<std::string> find_provider_for_model(std::string_view model_id) const;

    // Overrides applied by load_cache, keyed "provider/model" (the configuration's "modelOverrides").
    void set_overrides(ModelOverrideMap overrides) { overrides_ = std::move(overrides); }

    // Merges the cache file (a catalogue document, else a map of entries) and then applies the overrides.
    // An unreadable file changes nothing and logs nothing; a file in neither form changes nothing (the
    // document form's warning is the only trace).
    void load_cache(const std::filesystem::path& path);
    // Each incoming entry replaces the one under its key, keeping the old optional texts it lacks and an old
    // non-active status over a new active one.
    void merge_entries(ModelEntryMap incoming);

    const ModelEntryMap& entries() const { return entries_; }
    const ProviderEntryMap& providers() const { return providers_; }
    const ModelOverrideMap& overrides() const { return overrides_; }

  private:
    ModelEntryMap entries_;
    ProviderEntryMap providers_;
    ModelOverrideMap overrides_;
};

// Changes or adds the entries the overrides name; a key that is not "provider/model" is skipped with a
// warning.
void apply_overrides_to_entries(ModelEntryMap& entries, const ModelOverrideMap& overrides);

// Reads the cache file's second form: entry key -> ModelEntry record.
Result<ModelEntryMap, tolm::base::JsonError> read_model_entry_map(std::string_view text);

// The catalogue cache file: $XDG_CACHE_HOME when it is absolute, else ~/.cache, then
// "ostrel/quellmark.json"; none when neither can be determined.
std::optional<std::filesystem::path> model_cache_path();

// The catalogue as provider routing and the sub-agent tool build it: the embedded snapshot, then the cache
// file at model_cache_path() (when there is one) with the configuration's model overrides applied.
ModelRegistry load_model_registry(const core::Config& config);

}  // namespace ostrel::api
