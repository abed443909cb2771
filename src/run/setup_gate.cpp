#include "src/run/setup_gate.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace tolm::run {

namespace {

constexpr const char* kGateTarget = "tolm_lib";

// By what they change.
constexpr std::string_view kHeldUntilSetup[] = {
    // The connection, the proxy core and the helper.
    "runtime_start",
    "runtime_stop",
    "core_upgrade",
    "core_rollback",
    "tun_helper_prepare",
    "tun_helper_restart",
    "install_tun_service",
    "tun_helper_uninstall",
    // The system proxy and the network settings.
    "net_repair",
    "network_force_reset",
    // Profiles and routing, which a running connection is rebuilt for.
    "config_create",
    "config_update",
    "config_delete",
    "config_activate",
    "config_set_mode",
    "route_set_mode",
    "route_targets_set",
    // The node pool, and the speed tests that run a core of their own.
    "node_create",
    "node_update",
    "node_remove",
    "node_forget",
    "node_attach",
    "node_switch",
    "node_import_url",
    "node_import_text",
    "node_import_file",
    "node_rotate_credentials",
    "node_probe",
    "node_probe_all",
    "default_profile_refresh",
    "community_nodes_consent_set",
    "community_nodes_refresh",
    "community_nodes_revoke",
    "node_refresh_all",
    "subscription_create",
    "subscription_update",
    "subscription_set_enabled",
    "subscription_refresh",
    "subscription_delete",
    "my_server_sync",
    "my_server_destroy",
    "my_servers_forget_owned",
    // Assistant turns, whose tools reach all of the above.
    "ai_session_kickoff",
    "ai_send_message",
};

}  // namespace

void SetupGate::hold() {
    std::lock_guard lock(mu_);
    ++pending_;
}

void SetupGate::open() {
    {
        std::lock_guard lock(mu_);
        if (pending_ > 0)
            --pending_;
    }
    cv_.notify_all();
}

bool SetupGate::is_open() const {
    std::lock_guard lock(mu_);
    return pending_ == 0;
}

void SetupGate::wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return pending_ == 0; });
}

std::span<const std::string_view> commands_held_until_setup() {
    return kHeldUntilSetup;
}

bool waits_for_setup(std::string_view command) {
    return std::find(std::begin(kHeldUntilSetup), std::end(kHeldUntilSetup), command) !=
           std::end(kHeldUntilSetup);
}

shell::InvokeHandler hold_until_setup(shell::InvokeHandler commands, std::shared_ptr<const SetupGate> gate) {
    return [commands = std::move(commands), gate = std::move(gate)](shell::Invocation call) {
        if (waits_for_setup(call.command) && !gate->is_open()) {
            base::log::info(kGateTarget, "命令 {} 等启动收尾完成后再执行", call.command);
            gate->wait();
        }
        return commands(std::move(call));
    };
}

}  // namespace tolm::run
