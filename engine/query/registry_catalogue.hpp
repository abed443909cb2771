// The conversation loop's view of the engine's model catalogue: ModelCatalogue answered by a ModelRegistry
// that the adapter shares read-only, and the catalogue that routing builds from the configuration.
#pragma once

#include <memory>

#include "engine/api/model_registry.hpp"
#include "engine/core/config.hpp"
#include "engine/query/model_catalogue.hpp"

namespace ostrel::query {

class RegistryCatalogue final : public ModelCatalogue {
  public:
    explicit RegistryCatalogue(std::shared_ptr<const api::ModelRegistry> registry)
        : registry_(std::move(registry)) {}

    std::optional<std::string> find_provider_for_model(std::string_view model) const override;
    std::optional<ModelEntry> get(std::string_view provider, std::string_view model) const override;
    std::optional<ModelEntry> resolve_entry(std::string_view provider, std::string_view model) const override;
    std::optional<std::uint32_t> output_limit(std::string_view provider,
                                              std::string_view model) const override;

  private:
    std::shared_ptr<const api::ModelRegistry> registry_;
};

// The embedded catalogue, the cache file and the configuration's model overrides (api::load_model_registry).
std::shared_ptr<const ModelCatalogue> catalogue_from_config(const core::Config& config);

}  // namespace ostrel::query
