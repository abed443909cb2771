// The free-node profile: the status of the cached free-node list with the public nodes, the own-server
// refresh and the refresh switches beside it, and the refresh that answers the same object marked with what
// it did.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_optional.hpp"
#include "src/community_nodes/community_nodes.hpp"
#include "src/control_plane/env.hpp"
#include "src/node_refresh/settings.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"

namespace tolm::services {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kSeedCheckInterval{21'600};

json key_or_null(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

Error offline_error(const seed::Offline& offline) {
    const std::string_view word = seed::offline_reason_word(offline.reason);
    const char* code = offline.reason == seed::OfflineReason::InvalidContent ? "INVALID_ARGUMENT"
                       : offline.reason == seed::OfflineReason::LocalWrite   ? "INTERNAL"
                                                                             : "UPSTREAM_ERROR";
    return svc_error_with_details(code, fmt::format("现在拿不到 Tolm 免费节点：{}", offline.error),
                                  {{"reason", word}, {"detail", {{"reason", word}}}});
}

}  // namespace

json WiredServices::seed_status_json(store::Store& store, const SeedMarks& marks) {
    json out = deps_.free_nodes->status(store);
    out["source"] = marks.source;
    out["changed"] = marks.changed;
    out["reason"] = base::or_null(marks.reason);
    out["added"] = base::or_null(marks.added);
    out["removed"] = base::or_null(marks.removed);
    out["removed_node_name"] = base::or_null(marks.removed_node_name);
    out["replacement_node_name"] = base::or_null(marks.replacement_node_name);
    return out;
}

void WiredServices::merge_after_refresh(store::Store& store) {
    deps_.free_nodes->merge_after_refresh(store);
}

JsonResult WiredServices::default_profile_status() {
    if (!deps_.free_nodes)
        return base::err(not_built_error("default_profile_status"));
    json out = seed_status_json(*deps_.store, SeedMarks{});

    const json community = community_nodes::status(*deps_.store);
    out["public_free"] = {{"consented", key_or_null(community, "consented")},
                          {"node_count", key_or_null(community, "node_count")},
                          {"last_checked_at", key_or_null(community, "checked_at")}};

    node_refresh::Switches switches;
    std::optional<std::int64_t> servers_at;
    {
        auto conn = deps_.store->conn();
        switches = node_refresh::switches(*conn);
        servers_at = node_refresh::servers_checked_at(*conn);
    }
    const bool logged_in = deps_.account_logged_in && deps_.account_logged_in();
    out["servers"] = {{"checked_at", servers_at ? json(store::iso_from_ms(*servers_at)) : json(nullptr)},
                      {"enabled", switches.servers},
                      {"logged_in", logged_in}};
    out["seed_enabled"] = switches.seed;
    // Why the list could not be fetched last time ("offline", "invalid_content", "local_write"): a refresh
    // at start-up runs before the window listens for its report.
    const auto failure = deps_.free_nodes->last_failure();
    out["last_failure"] = failure ? json{{"reason", seed::offline_reason_word(*failure)}} : json(nullptr);
    return out;
}

JsonResult WiredServices::default_profile_refresh(bool force) {
    if (!deps_.free_nodes)
        return base::err(not_built_error("default_profile_refresh"));
    const ConnectionState state = connection_state();
    SeedRefreshRequest request;
    request.sources = {fmt::format("{}/v1/seed", control_plane::env::production_origin())};
    request.min_interval = kSeedCheckInterval;
    request.connection_active = state.running || deps_.tun.session->is_launching();
    request.force = force;
    request.give_up_when_busy = false;
    const seed::RefreshOutcome outcome = deps_.free_nodes->refresh_with_cadence(request, *deps_.store);

    if (const auto* updated = std::get_if<seed::Updated>(&outcome)) {
        merge_after_refresh(*deps_.store);
        return seed_status_json(*deps_.store,
                                {"network", true, std::nullopt, updated->added, updated->removed,
                                 updated->removed_node_name, updated->replacement_node_name});
    }
    if (std::holds_alternative<seed::Unchanged>(outcome)) {
        merge_after_refresh(*deps_.store);
        return seed_status_json(*deps_.store,
                                {"network", false, std::nullopt, 0, 0, std::nullopt, std::nullopt});
    }
    if (const auto* offline = std::get_if<seed::Offline>(&outcome)) {
        if (!offline->cached)
            return base::err(offline_error(*offline));
        return seed_status_json(*deps_.store,
                                {"cache", false, std::string(seed::offline_reason_word(offline->reason)),
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    }
    // Busy: this refresh waits for the lock, so another refresh never turns it away; the cached list stands.
    return seed_status_json(*deps_.store, SeedMarks{});
}

}  // namespace tolm::services
