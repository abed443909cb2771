/*
 * Answers the loop's catalogue questions by passing them to a shared, read-only model registry and
 * reducing what it finds to the few facts the loop uses. A model the registry does not know comes
 * back as an empty optional.
 */
#include "engine/query/registry_catalogue.hpp"

#include "engine/api/output_limit.hpp"

namespace ostrel::query {

namespace {

std::optional<ModelEntry> view_of(const api::ModelEntry* entry) {
    if (entry == nullptr)
        return std::nullopt;
    // Copies the values out, so callers hold no pointer into the registry. The order must match
    // the fields of the loop's own ModelEntry: context window, vision, tool calling, reasoning.
    return ModelEntry{entry->info.context_window, entry->vision(), entry->tool_calling, entry->reasoning};
}

}  // namespace

std::optional<std::string> RegistryCatalogue::find_provider_for_model(std::string_view model) const {
    return registry_->find_provider_for_model(model);
}

std::optional<ModelEntry> RegistryCatalogue::get(std::string_view provider, std::string_view model) const {
    return view_of(registry_->get(provider, model));
}

std::optional<ModelEntry> RegistryCatalogue::resolve_entry(std::string_view provider,
                                                           std::string_view model) const {
    return view_of(registry_->resolve_entry(provider, model));
}

std::optional<std::uint32_t> RegistryCatalogue::output_limit(std::string_view provider,
                                                             std::string_view model) const {
    return api::catalogue_output_limit(*registry_, provider, model);
}

std::shared_ptr<const ModelCatalogue> catalogue_from_config(const core::Config& config) {
    // Loads the registry anew on each call and hands its ownership to the adapter.
    return std::make_shared<const RegistryCatalogue>(
        std::make_shared<const api::ModelRegistry>(api::load_model_registry(config)));
}

}  // namespace ostrel::query
