/*
 * Builds the JSON payloads that tell the user interface about changed node lists and configs, and
 * emits them. Database values are collected in an inner block that holds the connection, and the
 * event goes out after that block has ended. A count that cannot be read becomes 0 and does not
 * stop the event. page_events offers the same emitters behind the community_nodes interface,
 * working on the global store.
 */
#include "src/seed/events.hpp"

#include "base/ui_event.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/pool_count.hpp"

namespace tolm::seed {

namespace {

using nlohmann::json;

// Keeps the key in the payload with a null value, so a receiver finds the same set of keys each
// time.
template <class T>
json value_or_null(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// Takes values already read and needs no connection, so both callers can use it after giving
// theirs back.
json config_changed_of(const std::string& change, const store::configs::Config& config,
                       std::int64_t node_count, const std::optional<std::string>& active_id) {
    return base::ui_event_payload(json{{"active_config_id", value_or_null(active_id)},
                                       {"change", change},
                                       {"config", config_summary_json(config, node_count)},
                                       {"config_id", config.id}});
}

std::optional<std::string> active_config_id(store::Conn& conn) {
    auto found = store::configs::active(conn);
    // Two checks: the outer one is for a query that worked, the inner one for an active config
    // that exists. Failing either gives no id, which the payload shows as null.
    if (found && *found)
        return (*found)->id;
    return std::nullopt;
}

class PageEvents final : public community_nodes::Events {
  public:
    void emit(base::UiEvent name, const json& payload) override { base::emit_ui_event(name, payload); }
    void config_updated(const std::string& config_id) override {
        // Without an installed global store there is nothing to read from, so the event is dropped
        // silently.
        if (auto store = store::GLOBAL.get())
            emit_config_updated(*store, config_id);
    }
    void node_list_changed(const std::string& reason, const std::vector<std::string>& node_ids) override {
        // These changes are not tied to one config, so the payload's config_id is null.
        if (auto store = store::GLOBAL.get())
            emit_node_list_changed(*store, reason, std::nullopt, node_ids);
    }
};

}  // namespace

json node_list_changed_payload(store::Store& store, const std::string& reason,
                               const std::optional<std::string>& config_id,
                               const std::vector<std::string>& changed_node_ids) {
    std::int64_t total = 0;
    {
        // The connection is held to the end of this block; building the payload needs just the
        // total.
        auto conn = store.conn();
        if (auto counted = store::configs::pool_node_count(*conn))
            total = *counted;
    }
    return base::ui_event_payload(
        json{{"changed_node_ids",
              changed_node_ids.size() <= kMaxChangedNodeIds ? json(changed_node_ids) : json::array()},
             {"config_id", value_or_null(config_id)},
             {"node_count_total", total},
             {"reason", reason}});
}

// The count is passed in because the config record does not supply it, which keeps this function
// free of database access.
json config_summary_json(const store::configs::Config& c, std::int64_t node_count) {
    return json{{"config_id", c.id},
                {"connect_mode", c.connection_mode},
                {"created_at", c.created_at},
                {"current_node_id", value_or_null(c.current_node_id)},
                {"is_active", c.is_active},
                {"last_used_at", value_or_null(c.last_used_at)},
                {"listen_port", value_or_null(c.listen_port)},
                {"name", c.name},
                {"node_count", node_count},
                {"routing_mode", c.routing_mode},
                {"updated_at", c.updated_at}};
}

// Describes the config exactly as the caller passes it, without reading it again, while the node
// count and the active id are read from the database now. A caller should therefore pass the state
// after its change.
json config_changed_payload(store::Store& store, const std::string& change,
                            const store::configs::Config& config) {
    std::int64_t count = 0;
    std::optional<std::string> active;
    {
        auto conn = store.conn();
        if (auto counted = store::configs::node_count(*conn, config.id))
            count = *counted;
        active = active_config_id(*conn);
    }
    return config_changed_of(change, config, count, active);
}

void emit_node_list_changed(store::Store& store, const std::string& reason,
                            const std::optional<std::string>& config_id,
                            const std::vector<std::string>& changed_node_ids) {
    base::emit_ui_event(base::UiEvents::kNodeListChanged,
                        node_list_changed_payload(store, reason, config_id, changed_node_ids));
}

void emit_config_updated(store::Store& store, const std::string& config_id) {
    std::optional<store::configs::Config> config;
    std::int64_t count = 0;
    std::optional<std::string> active;
    {
        auto conn = store.conn();
        // Read by id at the time of the event, so the payload shows what is stored. The value is
        // moved out because it is needed after the connection is gone.
        if (auto found = store::configs::get(*conn, config_id); found && *found)
            config = std::move(**found);
        // A config that is missing or cannot be read gives no event at all, unlike a failed count,
        // which is sent as 0.
        if (!config)
            return;
        if (auto counted = store::configs::node_count(*conn, config_id))
            count = *counted;
        active = active_config_id(*conn);
    }
    base::emit_ui_event(base::UiEvents::kConfigChanged, config_changed_of("updated", *config, count, active));
}

community_nodes::Events& page_events() {
    // Built on the first call, which the language makes thread-safe, and kept until the program
    // ends, so callers may hold on to the reference.
    static PageEvents events;
    return events;
}

}  // namespace tolm::seed
