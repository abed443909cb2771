// The command bodies of this module and the binding of every body that exists: the shell's own commands,
// "ui_log", and the connection, proxy-core and helper commands, each of which forwards to one operation of
// the service object and answers its value unchanged or its error as the command error value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/app_commands/files.hpp"
#include "src/commands/registry.hpp"
#include "src/services/services.hpp"

namespace tolm::store {
class Conn;
}

namespace tolm::commands {

// The command error value of a service failure (src/app_commands/errors.hpp).
using app_commands::errors::error_value;

// A service operation's answer as a command's: the value unchanged, the error through error_value.
CommandResult forward(const services::JsonResult& result);

// A body that calls one operation of the service object with the decoded arguments and answers as forward
// does; not_built when start-up gave no service object.
template <class Call>
Handler forwarding(Call call) {
    return [call](const nlohmann::json& args, const Context& context) -> CommandResult {
        if (!context.services)
            return base::err(not_built());
        return forward(call(*context.services, args));
    };
}

// A chat session's new title: trimmed; INVALID_ARGUMENT "empty_title" when nothing is left, "title_too_long"
// with {"max": 80, "actual"} past 80 characters.
base::Result<std::string, nlohmann::json> normalise_title(std::string_view title);

// The bodies over the store and the secret store: subscriptions, the public-node status, chat history and
// rename.
void bind_pool(Registry& registry);

// The node file reader (src/app_commands/files.hpp).
using app_commands::commands::read_node_file;
// "node_import_url", "node_import_text" and "node_import_file".
void bind_node_imports(Registry& registry);

// "issue_report_mail", "issue_report_reveal" and "issue_report_preference".
void bind_reports(Registry& registry);

// The AI-service commands and the two question commands.
void bind_ai(Registry& registry);

// Whether a profile about to be created names its nodes: the source "seed" (trimmed, any ASCII case) or at
// least one node id; else INVALID_ARGUMENT "source_required".
services::ServiceResult<void> require_node_source(const std::optional<std::string>& source,
                                                  const std::optional<std::vector<std::string>>& node_ids);

// "proxy_port_get/set", "server_sync_interval_get/set", "proxy_recovery_report" and the free-profile
// commands.
void bind_settings(Registry& registry);
// The profile and routing commands.
void bind_profiles(Registry& registry);
// The node commands that forward to the service object.
void bind_nodes(Registry& registry);

// The platform commands that need no service object ("node_probe_reachability").
void bind_platform(Registry& registry);

// "app_update_check", "app_update_status" and "app_update_install" over the shared state's manager.
void bind_update(Registry& registry);

// "chat_delete", "my_servers_forget_owned" and "node_upgrade_singbox", over the agent's bodies.
void bind_agent(Registry& registry);

// "node_forget" and "node_remove".
void bind_node_removal(Registry& registry);

// The account and export commands over the control plane.
void bind_account(Registry& registry);
// The own-server and billing commands (src/app_commands/own_servers.hpp).
void bind_own_servers(Registry& registry);

// "node_refresh_settings_get", "node_refresh_settings_set" and "node_refresh_all".
void bind_refresh(Registry& registry);

// Binds every body that exists to its name.
void bind_built(Registry& registry);

// The registry with every existing body bound, built once.
std::shared_ptr<const Registry> built_registry();

}  // namespace tolm::commands
