// Free mode: one provider id ("free") that routes each request across the free tiers of the vendors the
// user holds keys for, trying them in a fixed order until one answers. A request may pin one upstream by
// naming "<upstream id>/<model>". The router only holds what the registry built; it reads no keys itself.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/api/provider.hpp"

namespace ostrel::api {
class ModelRegistry;
}

namespace ostrel::api {

struct FreeUpstream {
    std::string_view id;
    std::string_view display_name;
    std::string_view key_page;
    std::string_view default_model;
    std::string_view description;
};

// The fallback order.
extern const std::array<FreeUpstream, 11> kFreeUpstreams;

struct FreeEntry {
    FreeUpstream upstream;
    SharedProvider provider;
};

class FreeProvider final : public LlmProvider {
  public:
    // Where the model list takes each upstream model's limits: a fresh catalogue per call, from the
    // embedded snapshot alone unless a test hands another source.
    using CatalogueSource = std::function<ModelRegistry()>;

    // Entries in table order, only those with a key.
    explicit FreeProvider(std::vector<FreeEntry> entries, CatalogueSource catalogue = {});

    struct Route {
        std::size_t entry = 0;
        std::string model;
    };
    std::optional<Route> resolve_route(std::string_view model) const;
    std::vector<Route> attempt_plan(const std::optional<Route>& route) const;

    const ProviderId& id() const override { return id_; }
    std::string_view name() const override { return "Free (multi-provider)"; }
    Result<ProviderResponse, ProviderError> create_message(ProviderRequest request,
                                                           const CancellationToken& cancel) const override;
    Result<EventStreamPtr, ProviderError> create_message_stream(
        ProviderRequest request, const CancellationToken& cancel) const override;
    Result<std::vector<ModelInfo>, ProviderError> discover_models(
        const CancellationToken& cancel) const override;
    Result<ProviderStatus, ProviderError> health_check(const CancellationToken& cancel) const override;
    ProviderCapabilities capabilities() const override { return capability_rows::kBasic; }

  private:
    template <class T, class Call>
    Result<T, ProviderError> try_in_order(const ProviderRequest& request, std::string_view what,
                                          Call call) const;

    ProviderId id_{"free"};
    std::vector<FreeEntry> entries_;
    CatalogueSource catalogue_;
};

}  // namespace ostrel::api
