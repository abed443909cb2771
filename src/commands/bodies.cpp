#include "src/commands/bodies.hpp"

#include <atomic>

#include "base/log.hpp"
#include "src/app_commands/commands.hpp"
#include "src/commands/dispatch.hpp"
#include "src/lifecycle/quit.hpp"
#include "src/services/services.hpp"

namespace tolm::commands {

namespace {

namespace agentcmd = app_commands::commands;
using nlohmann::json;

// True exactly while a forced network reset started by the page runs.
std::atomic<bool> FORCE_RESET_IN_FLIGHT{false};

void bind_shell(Registry& r) {
    r.bind("os_platform", [](const json&, const Context&) { return agentcmd::os_platform(); });
    r.bind("app_language_get", [](const json&, const Context&) { return agentcmd::app_language_get(); });
    r.bind("app_language_set", [](const json& args, const Context&) {
        json body = json::object();
        if (const auto it = args.find("language"); it != args.end())
            body["language"] = *it;
        return agentcmd::app_language_set(body);
    });
    r.bind("open_log_dir", [](const json&, const Context&) { return agentcmd::open_log_dir(); });
    r.bind("open_external",
           [](const json& args, const Context&) { return agentcmd::open_external(*opt_text(args, "url")); });
    r.bind("quit_decision", [](const json& args, const Context&) {
        return lifecycle::quit_decision(*opt_text(args, "action"));
    });
    r.bind("quit_prompt_shown", [](const json&, const Context&) { return lifecycle::quit_prompt_shown(); });
    r.bind("ui_log", [](const json& args, const Context&) -> CommandResult {
        ui_log(*opt_text(args, "level"), *opt_text(args, "target"), *opt_text(args, "message"));
        return json();
    });
}

void bind_connection(Registry& r) {
    using S = services::VpnToolServices;
    r.bind("runtime_status", [](const json&, const Context& context) -> CommandResult {
        if (!context.services)
            return base::err(not_built());  // start-up gave no service object
        auto result = context.services->runtime_status();
        if (result)
            return *result;
        // The status answers its failure as the plain display text.
        return base::err(json(result.error().display()));
    });
    r.bind("runtime_start",
           forwarding([](S& s, const json& a) { return s.runtime_start(opt_text(a, "configId")); }));
    r.bind("runtime_stop", forwarding([](S& s, const json&) { return s.runtime_stop(); }));
    r.bind("core_info", forwarding([](S& s, const json&) { return s.core_info(); }));
    r.bind("core_check_updates", forwarding([](S& s, const json&) { return s.core_check_updates(); }));
    r.bind("core_upgrade", forwarding([](S& s, const json& a) {
               return s.core_upgrade(*opt_text(a, "version"), "ui", std::nullopt);
           }));
    r.bind("core_cancel_upgrade",
           forwarding([](S& s, const json& a) { return s.core_cancel_upgrade(*opt_text(a, "jobId")); }));
    r.bind("core_rollback", forwarding([](S& s, const json&) { return s.core_rollback(); }));
    r.bind("tun_helper_info", forwarding([](S& s, const json&) { return s.tun_helper_info(); }));
    r.bind("tun_helper_prepare", forwarding([](S& s, const json&) { return s.tun_helper_prepare(); }));
    r.bind("tun_helper_restart", forwarding([](S& s, const json&) { return s.tun_helper_restart(); }));
    r.bind("net_repair", forwarding([](S& s, const json& a) {
               std::optional<std::uint16_t> port;
               if (const auto it = a.find("port"); it != a.end())
                   port = it->get<std::uint16_t>();
               return s.net_repair(*opt_text(a, "action"), port);
           }));
    r.bind("network_force_reset", [](const json&, const Context& context) -> CommandResult {
        if (!context.services)
            return base::err(not_built());  // start-up gave no service object
        if (FORCE_RESET_IN_FLIGHT.exchange(true))
            return base::err(app_commands::errors::value("PRECONDITION_FAILED",
                                                         app_commands::errors::reason("reset_in_flight"),
                                                         /*retryable=*/true));
        struct Clear {
            ~Clear() { FORCE_RESET_IN_FLIGHT.store(false); }
        } clear;
        auto result = context.services->network_force_reset();
        if (result)
            return *result;
        return base::err(error_value(result.error()));
    });
}

}  // namespace

CommandResult forward(const services::JsonResult& result) {
    if (result)
        return *result;
    return base::err(error_value(result.error()));
}

void bind_built(Registry& registry) {
    bind_shell(registry);
    bind_connection(registry);
    bind_pool(registry);
    bind_node_imports(registry);
    bind_ai(registry);
    bind_settings(registry);
    bind_profiles(registry);
    bind_nodes(registry);
    bind_node_removal(registry);
    bind_platform(registry);
    bind_update(registry);
    bind_agent(registry);
    bind_account(registry);
    bind_refresh(registry);
    bind_own_servers(registry);
    bind_reports(registry);
}

std::shared_ptr<const Registry> built_registry() {
    static const std::shared_ptr<const Registry> kRegistry = [] {
        auto r = std::make_shared<Registry>();
        bind_built(*r);
        return r;
    }();
    return kRegistry;
}

}  // namespace tolm::commands
