// NotBuiltServices: a service object on which every operation answers INTERNAL with the reason "not_built"
// (and "tun_helper_awaiting_approval" false). Fakes derive from it and override the operations they play.
#pragma once

#include "src/services/services.hpp"

namespace tolm::services {

// Gives a complete object whose operations all fail at once, so code that takes a VpnToolServices
// can be built and called with nothing behind it. The class holds no state and the methods share
// none: a call does not affect later ones, no order is needed, and arguments are dropped unread.
// Control goes from the virtual call straight to an error naming the operation, carried in
// whatever result type that method returns. A derived fake replaces single methods, and the rest
// keep failing by name, which shows which operation was called without being played.
class NotBuiltServices : public VpnToolServices {
  public:
    // The name in the string is written by hand. The override keyword makes the compiler check the
    // signature against the base class, but not this text, so a renamed method needs both changed.
    JsonResult runtime_status() override { return base::err(not_built_error("runtime_status")); }
    // The parameter is unnamed because it is not read: an absent value and a given one end in the
    // same error.
    JsonResult runtime_start(std::optional<std::string>) override {
        return base::err(not_built_error("runtime_start"));
    }
    JsonResult runtime_stop() override { return base::err(not_built_error("runtime_stop")); }
    // Neither argument is range-checked, so a count of 0 and the largest 32-bit value get the same
    // answer.
    JsonResult runtime_logs(std::uint32_t, std::optional<std::string>) override {
        return base::err(not_built_error("runtime_logs"));
    }
    JsonResult core_list_versions() override { return base::err(not_built_error("core_list_versions")); }
    JsonResult core_info() override { return base::err(not_built_error("core_info")); }
    JsonResult core_check_updates() override { return base::err(not_built_error("core_check_updates")); }
    // Nothing is started before the error returns, so no upgrade is left behind.
    // core_cancel_upgrade below fails in the same way whatever string it gets.
    JsonResult core_upgrade(std::string, std::string, std::optional<std::string>) override {
        return base::err(not_built_error("core_upgrade"));
    }
    JsonResult core_cancel_upgrade(std::string) override {
        return base::err(not_built_error("core_cancel_upgrade"));
    }
    JsonResult core_rollback() override { return base::err(not_built_error("core_rollback")); }
    JsonResult tun_helper_info() override { return base::err(not_built_error("tun_helper_info")); }
    JsonResult tun_helper_prepare() override { return base::err(not_built_error("tun_helper_prepare")); }
    // A plain bool has no room for an error, so this is the one method here that seems to succeed.
    // A caller cannot tell this false from a real one; tun_helper_info is the call that reports
    // the missing service.
    bool tun_helper_awaiting_approval() override { return false; }
    JsonResult tun_helper_restart() override { return base::err(not_built_error("tun_helper_restart")); }
    // The JSON is not looked at: null, an array or a well-formed query all get INTERNAL, not an
    // argument error.
    JsonResult catalog_search(nlohmann::json) override {
        return base::err(not_built_error("catalog_search"));
    }
    // The failure travels in the result, so no null pointer is handed out as a success. Callers
    // must test the result before they take the shared_ptr from it.
    ServiceResult<std::shared_ptr<ServerCatalogSource>> server_catalog() override {
        return base::err(not_built_error("server_catalog"));
    }
    JsonResult my_servers() override { return base::err(not_built_error("my_servers")); }
    JsonResult my_server_wallet() override { return base::err(not_built_error("my_server_wallet")); }
    JsonResult llm_providers(std::string) override { return base::err(not_built_error("llm_providers")); }
    JsonResult my_server_failure(std::string) override {
        return base::err(not_built_error("my_server_failure"));
    }
    JsonResult config_list() override { return base::err(not_built_error("config_list")); }
    JsonResult config_detail(std::optional<std::string>) override {
        return base::err(not_built_error("config_detail"));
    }
    // No field checks run here. A record such as {"name": 5}, which WiredServices refuses with
    // INVALID_ARGUMENT, gets INTERNAL instead, so tests of the checks need the wired class.
    JsonResult config_create(nlohmann::json) override { return base::err(not_built_error("config_create")); }
    // An edit that changes nothing fails too, whereas the wired version answers it with the
    // current profile.
    JsonResult config_update(std::optional<std::string>, nlohmann::json) override {
        return base::err(not_built_error("config_update"));
    }
    JsonResult config_delete() override { return base::err(not_built_error("config_delete")); }
    JsonResult config_activate(std::string) override { return base::err(not_built_error("config_activate")); }
    JsonResult node_import_url(std::optional<std::string>, std::string) override {
        return base::err(not_built_error("node_import_url"));
    }
    JsonResult node_import_text(std::optional<std::string>, std::string) override {
        return base::err(not_built_error("node_import_text"));
    }
    JsonResult node_create(nlohmann::json) override { return base::err(not_built_error("node_create")); }
    JsonResult node_update(nlohmann::json) override { return base::err(not_built_error("node_update")); }
    // An absent list and an empty one are not told apart here; a fake that gives them different
    // meanings has to override this.
    JsonResult node_attach(std::optional<std::string>, std::optional<std::vector<std::string>>,
                           std::optional<std::string>) override {
        return base::err(not_built_error("node_attach"));
    }
    JsonResult node_switch(std::optional<std::string>, std::string) override {
        return base::err(not_built_error("node_switch"));
    }
    JsonResult node_probe(std::string) override { return base::err(not_built_error("node_probe")); }
    JsonResult rebuild_runtime_after_community_refresh(std::vector<std::string>) override {
        return base::err(not_built_error("rebuild_runtime_after_community_refresh"));
    }
    JsonResult node_probe_all(std::optional<std::string>, std::optional<std::vector<std::string>>) override {
        return base::err(not_built_error("node_probe_all"));
    }
    JsonResult node_probe_cancel(std::string) override {
        return base::err(not_built_error("node_probe_cancel"));
    }
    JsonResult node_probe_snapshot(std::optional<std::string>) override {
        return base::err(not_built_error("node_probe_snapshot"));
    }
    JsonResult default_profile_status() override {
        return base::err(not_built_error("default_profile_status"));
    }
    JsonResult default_profile_refresh(bool) override {
        return base::err(not_built_error("default_profile_refresh"));
    }
    JsonResult community_nodes_refresh() override {
        return base::err(not_built_error("community_nodes_refresh"));
    }
    JsonResult rules_status() override { return base::err(not_built_error("rules_status")); }
    JsonResult category_list(std::optional<std::string>, std::optional<std::uint32_t>) override {
        return base::err(not_built_error("category_list"));
    }
    JsonResult route_get(std::optional<std::string>) override {
        return base::err(not_built_error("route_get"));
    }
    // This and config_set_mode take the same parameter types, so the operation name in the error
    // is what tells a test which of the two was reached.
    JsonResult route_set_mode(std::optional<std::string>, std::string, bool) override {
        return base::err(not_built_error("route_set_mode"));
    }
    JsonResult config_set_mode(std::optional<std::string>, std::string, bool) override {
        return base::err(not_built_error("config_set_mode"));
    }
    JsonResult route_targets_set(std::string, std::vector<std::string>) override {
        return base::err(not_built_error("route_targets_set"));
    }
    JsonResult system_region() override { return base::err(not_built_error("system_region")); }
    JsonResult set_user_region(std::string) override { return base::err(not_built_error("set_user_region")); }
    JsonResult net_config_get() override { return base::err(not_built_error("net_config_get")); }
    JsonResult net_repair(std::string, std::optional<std::uint16_t>) override {
        return base::err(not_built_error("net_repair"));
    }
    JsonResult network_force_reset() override { return base::err(not_built_error("network_force_reset")); }
    JsonResult vpn_connect(std::optional<std::string>) override {
        return base::err(not_built_error("vpn_connect"));
    }
    // No connection is tracked, so this fails whether or not vpn_connect was called before it, and
    // a repeated call fails again.
    JsonResult vpn_disconnect() override { return base::err(not_built_error("vpn_disconnect")); }
    JsonResult diag_run(bool) override { return base::err(not_built_error("diag_run")); }
    JsonResult issue_report_preference(nlohmann::json) override {
        return base::err(not_built_error("issue_report_preference"));
    }
    JsonResult issue_report(std::string, nlohmann::json) override {
        return base::err(not_built_error("issue_report"));
    }
    JsonResult submit_issue_to_public_wall(nlohmann::json, std::string) override {
        return base::err(not_built_error("submit_issue_to_public_wall"));
    }
    JsonResult read_public_issue_wall(nlohmann::json) override {
        return base::err(not_built_error("read_public_issue_wall"));
    }
    JsonResult issue_wall_client_info() override {
        return base::err(not_built_error("issue_wall_client_info"));
    }
    // Unlike tun_helper_awaiting_approval, this can fail apart from its value: the result holds an
    // error, not false. Test the result first, then read the bool.
    ServiceResult<bool> issue_wall_logged_in() override {
        return base::err(not_built_error("issue_wall_logged_in"));
    }
    // Each id gets the same error, so a caller that polls must take it as a failed call and not as
    // a job still running.
    JsonResult job_get(std::string) override { return base::err(not_built_error("job_get")); }
};

}  // namespace tolm::services
