// The settings commands (proxy port, refresh interval, the start-up recovery report), the free-profile
// commands and the profile and routing commands, which forward to the service object.

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/app_commands/commands.hpp"
#include "src/app_commands/config_update.hpp"
#include "src/app_commands/state.hpp"
#include "src/commands/bodies.hpp"
#include "src/config/ports.hpp"
#include "src/node_refresh/settings.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;
namespace errors = app_commands::errors;
using services::VpnToolServices;

// A JSON integer (signed or unsigned, never a float) as an unsigned number, when it is not negative.
std::optional<std::uint64_t> whole_number(const json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::string availability_word(config::ports::PortAvailability a) {
    switch (a) {
        case config::ports::PortAvailability::Free:
            return "free";
        case config::ports::PortAvailability::Occupied:
            return "occupied";
        case config::ports::PortAvailability::Unavailable:
            break;
    }
    return "unavailable";
}

json interval_error(std::string_view code, std::string_view reason, json details) {
    base::log::warn(app_commands::commands::kTarget, "[server_sync_interval] code={} reason={}", code,
                    reason);
    return errors::value(code, std::move(details));
}

json store_absent() {
    return errors::command_error("INTERNAL", "本地数据库不可用", nullptr);
}

void bind_port_and_interval(Registry& r) {
    r.bind("proxy_port_get", [](const json&, const Context&) -> CommandResult {
        auto store = store::GLOBAL.get();
        if (!store)
            return base::err(store_absent());
        std::uint16_t port = 0;
        {
            auto conn = store->conn();
            port = store::settings::proxy_port(*conn);
        }
        return json{{"port", port}, {"default_port", store::settings::DEFAULT_PROXY_PORT}};
    });
    r.bind("proxy_port_set", [](const json& a, const Context&) -> CommandResult {
        const auto number = whole_number(opt_any(a, "port"));
        if (!number || *number < 1 || *number > 65535)
            return base::err(errors::command_error("INVALID_ARGUMENT", "请填一个 1–65535 之间的数字",
                                                   errors::reason("invalid_port")));
        const auto port = static_cast<std::uint16_t>(*number);
        auto store = store::GLOBAL.get();
        if (!store)
            return base::err(store_absent());
        {
            auto conn = store->conn();
            if (auto written = store::settings::set_proxy_port(*conn, port); !written) {
                base::log::warn(app_commands::commands::kTarget, "[proxy_port_set] {}",
                                written.error().display());
                return base::err(errors::store_error_value(written.error()));
            }
        }
        // Saved first, probed after: an occupied port is stored all the same and the answer says so.
        return json{{"port", port},
                    {"availability", availability_word(config::ports::port_availability(port))}};
    });
    r.bind("server_sync_interval_get", [](const json&, const Context&) -> CommandResult {
        auto store = store::GLOBAL.get();
        if (!store)
            return base::err(interval_error("INTERNAL", "store_unavailable", nullptr));
        auto conn = store->conn();
        return json{{"minutes", node_refresh::sync_interval_minutes(*conn)}};
    });
    r.bind("server_sync_interval_set", [](const json& a, const Context&) -> CommandResult {
        const auto minutes = whole_number(opt_any(a, "minutes"));
        if (!minutes || !node_refresh::allowed_interval(*minutes))
            return base::err(
                interval_error("INVALID_ARGUMENT", "invalid_interval", errors::reason("invalid_interval")));
        auto store = store::GLOBAL.get();
        if (!store)
            return base::err(interval_error("INTERNAL", "store_unavailable", nullptr));
        {
            auto conn = store->conn();
            if (auto written = store::settings::set(*conn, store::settings::SERVER_SYNC_INTERVAL_MINUTES,
                                                    std::to_string(*minutes));
                !written) {
                base::log::warn(app_commands::commands::kTarget, "[server_sync_interval] {}",
                                written.error().display());
                return base::err(errors::store_error_value(written.error()));
            }
        }
        return json{{"minutes", *minutes}};
    });
    r.bind("proxy_recovery_report", [](const json&, const Context& context) -> CommandResult {
        const auto report = context.state ? context.state->proxy_recovery() : std::nullopt;
        return json{{"recovery", report ? report->to_json() : json()}};
    });
}

}  // namespace

void bind_settings(Registry& r) {
    bind_port_and_interval(r);
    r.bind("default_profile_status",
           forwarding([](VpnToolServices& s, const json&) { return s.default_profile_status(); }));
    r.bind("default_profile_refresh",
           forwarding([](VpnToolServices& s, const json&) { return s.default_profile_refresh(false); }));
}

services::ServiceResult<void> require_node_source(const std::optional<std::string>& source,
                                                  const std::optional<std::vector<std::string>>& node_ids) {
    if (source && base::utf8::to_ascii_lower(base::utf8::trim(*source)) == "seed")
        return {};
    if (node_ids && !node_ids->empty())
        return {};
    return base::err(services::svc_error_with_details(
        "INVALID_ARGUMENT",
        "新建配置必须指定节点来源：用 Tolm 免费节点（source=seed）或绑定已有节点（node_ids）",
        {{"reason", "source_required"}}));
}

void bind_profiles(Registry& r) {
    using S = VpnToolServices;
    r.bind("config_list", forwarding([](S& s, const json&) { return s.config_list(); }));
    r.bind("config_detail",
           forwarding([](S& s, const json& a) { return s.config_detail(opt_text(a, "configId")); }));
    r.bind("config_create", [](const json& a, const Context& context) -> CommandResult {
        if (auto checked = require_node_source(opt_text(a, "source"), opt_texts(a, "nodeIds")); !checked)
            return base::err(error_value(checked.error()));
        if (!context.services)
            return base::err(not_built());
        json record = json::object();
        record["name"] = a["name"];
        record["connect_mode"] = a["connectMode"];
        record["routing_mode"] = a["routingMode"];
        for (const auto& [key, field] : {std::pair{"source", "source"}, std::pair{"nodeIds", "node_ids"},
                                         std::pair{"targets", "targets"}, std::pair{"dns", "dns"},
                                         std::pair{"tunExcludes", "tun_excludes"}})
            if (const auto it = a.find(key); it != a.end() && !it->is_null())  // null DNS settings: absent
                record[field] = *it;
        return forward(context.services->config_create(std::move(record)));
    });
    r.bind("config_update", [](const json& payload, const Context& context) -> CommandResult {
        auto request = app_commands::commands::config_update_request(payload);
        if (!request)
            return base::err(std::move(request.error()));
        if (!context.services)
            return base::err(not_built());
        return forward(
            context.services->config_update(std::move(request->config_id), std::move(request->input)));
    });
    r.bind("config_delete", forwarding([](S& s, const json&) { return s.config_delete(); }));
    r.bind("config_activate",
           forwarding([](S& s, const json& a) { return s.config_activate(*opt_text(a, "configId")); }));
    r.bind("config_set_mode", forwarding([](S& s, const json& a) {
               // The page always passes the user's confirmation.
               return s.config_set_mode(opt_text(a, "configId"), *opt_text(a, "mode"), true);
           }));
    r.bind("route_get", forwarding([](S& s, const json& a) { return s.route_get(opt_text(a, "configId")); }));
    r.bind("route_set_mode", forwarding([](S& s, const json& a) {
               return s.route_set_mode(opt_text(a, "configId"), *opt_text(a, "mode"),
                                       opt_bool(a, "confirmReconnect").value_or(false));
           }));
    r.bind("route_targets_set", forwarding([](S& s, const json& a) {
               return s.route_targets_set(*opt_text(a, "configId"), *opt_texts(a, "categories"));
           }));
    r.bind("rules_status", forwarding([](S& s, const json&) { return s.rules_status(); }));
    r.bind("category_list", forwarding([](S& s, const json& a) {
               std::optional<std::uint32_t> limit;
               if (const auto it = a.find("limit"); it != a.end())
                   limit = it->get<std::uint32_t>();
               return s.category_list(opt_text(a, "query"), limit);
           }));
    r.bind("system_region", forwarding([](S& s, const json&) { return s.system_region(); }));
}

}  // namespace tolm::commands
