// What the conversation loop asks of the model catalogue: a provider guessed from a bare model name, a
// model's entry (context window, vision, tool calling, reasoning) and its output limit. The catalogue itself
// belongs to the model catalogue library; the loop holds it through this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::query {

struct ModelEntry {
    std::uint32_t context_window = 0;  // tokens; 0 when unknown
    bool vision = false;
    bool tool_calling = true;
    bool reasoning = false;
    bool operator==(const ModelEntry&) const = default;
};

class ModelCatalogue {
  public:
    virtual ~ModelCatalogue() = default;
    // The provider id a bare model id (no "/") belongs to, guessed from its name; nothing when unknown.
    virtual std::optional<std::string> find_provider_for_model(std::string_view model) const = 0;
    // The entry listed for exactly this provider and model.
    virtual std::optional<ModelEntry> get(std::string_view provider, std::string_view model) const = 0;
    // The entry for a model id that may carry a "provider/" prefix or a vendor path.
    virtual std::optional<ModelEntry> resolve_entry(std::string_view provider,
                                                    std::string_view model) const = 0;
    // The most output tokens a request for the model may ask for; nothing when the catalogue does not know.
    virtual std::optional<std::uint32_t> output_limit(std::string_view provider,
                                                      std::string_view model) const = 0;
};

}  // namespace ostrel::query
