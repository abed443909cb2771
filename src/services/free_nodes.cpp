#include "src/services/free_nodes.hpp"

#include <charconv>

#include "base/utf8.hpp"
#include "src/store/settings.hpp"

namespace tolm::services {

std::string_view seed_offline_reason_word(SeedOfflineReason reason) {
    switch (reason) {
        case SeedOfflineReason::InvalidContent:
            return "invalid_content";
        case SeedOfflineReason::LocalWrite:
            return "local_write";
        case SeedOfflineReason::Offline:
            break;
    }
    return "offline";
}

nlohmann::json seed_no_cache_status() {
    return nlohmann::json{{"added", nullptr},
                          {"applied_at", nullptr},
                          {"changed", false},
                          {"checked_at", nullptr},
                          {"content_sha256", nullptr},
                          {"new_version_available", false},
                          {"node_count", 0},
                          {"reason", nullptr},
                          {"removed", nullptr},
                          {"removed_node_name", nullptr},
                          {"replacement_node_name", nullptr},
                          {"seed_id", "tolm_seed"},
                          {"source", "cache"},
                          {"version", nullptr}};
}

namespace {

bool switch_on(store::Conn& conn, std::string_view key) {
    auto value = store::settings::get(conn, key);
    return !(value && *value && **value == "0");
}

}  // namespace

RefreshSwitches node_refresh_switches(store::Conn& conn) {
    return {switch_on(conn, store::settings::NODE_REFRESH_SERVERS_ENABLED),
            switch_on(conn, store::settings::NODE_REFRESH_SEED_ENABLED),
            switch_on(conn, store::settings::NODE_REFRESH_SUBSCRIPTIONS_ENABLED)};
}

std::optional<std::int64_t> servers_checked_at(store::Conn& conn) {
    auto value = store::settings::get(conn, store::settings::NODE_REFRESH_SERVERS_CHECKED_AT);
    if (!value || !*value)
        return std::nullopt;
    const std::string_view text = base::utf8::trim(**value);
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return ms;
}

}  // namespace tolm::services
