/*
 * Adapts the seed module's free functions to the FreeNodes interface. The object keeps no node
 * list: it holds a fetcher and a borrowed secret-store pointer, and bundles them with the caller's
 * store into a seed::Env for the calls that need one. Loading takes the caller's connection
 * instead, and the last failure is read without an environment.
 */
#include "src/services/nodes/free_nodes.hpp"

#include "src/community_nodes/real_seams.hpp"

namespace tolm::services {

namespace {

class SeedFreeNodes final : public FreeNodes {
  public:
    SeedFreeNodes(community_nodes::Secrets* secrets, community_nodes::Fetch fetch)
        : secrets_(secrets), fetch_(std::move(fetch)) {}

    std::optional<std::vector<seed::SeedNode>> load_nodes_with(store::Conn& conn) override {
        return seed::load_nodes_with(conn, secrets());
    }
    nlohmann::json status(store::Store& store) override { return seed::status(env(store)); }
    seed::RefreshOutcome refresh_with_cadence(const SeedRefreshRequest& request,
                                              store::Store& store) override {
        return seed::refresh_with_cadence(env(store), request.sources, request.min_interval,
                                          request.connection_active, request.force,
                                          request.give_up_when_busy);
    }
    std::optional<seed::OfflineReason> last_failure() override { return seed::last_failure(); }
    void merge_after_refresh(store::Store& store) override { seed::merge_after_refresh(env(store)); }

  private:
    // Resolved at each use, not in the constructor, so a secret store installed after this object
    // was built is still found.
    community_nodes::Secrets* secrets() const {
        return secrets_ != nullptr ? secrets_ : community_nodes::installed_secrets();
    }
    seed::Env env(store::Store& store) const { return seed::Env{&store, secrets(), fetch_, {}}; }

    // Not owned; a non-null store must outlive this object.
    community_nodes::Secrets* secrets_;
    community_nodes::Fetch fetch_;
};

}  // namespace

std::shared_ptr<FreeNodes> seed_free_nodes(community_nodes::Secrets* secrets, community_nodes::Fetch fetch) {
    return std::make_shared<SeedFreeNodes>(secrets, std::move(fetch));
}

}  // namespace tolm::services
