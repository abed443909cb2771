// The operations of VpnToolServices that belong to subsystems not built yet: each answers INTERNAL with the
// reason "not_built", so that callers written against the whole interface already get a clear answer.
#include <fmt/format.h>

#include "src/services/wired.hpp"

namespace tolm::services {

// Supplies the table of operation names and the two errors built here, and answers the issue
// report and issue wall calls with one of them. Those six methods ignore their arguments and pass
// their own name to not_built_error, so nothing is stored or sent. Callers can tell the two errors
// apart by code and by the "reason" in the details.
const std::array<std::string_view, kOperationCount>& operation_names() {
    // The array has kOperationCount slots. More names than that do not compile, but fewer do and
    // leave empty names at the end, so a new operation needs both the count and its name here.
    static const std::array<std::string_view, kOperationCount> kNames = {
        "runtime_status",
        "runtime_start",
        "runtime_stop",
        "runtime_logs",
        "core_list_versions",
        "core_info",
        "core_check_updates",
        "core_upgrade",
        "core_cancel_upgrade",
        "core_rollback",
        "tun_helper_info",
        "tun_helper_prepare",
        "tun_helper_awaiting_approval",
        "tun_helper_restart",
        "catalog_search",
        "server_catalog",
        "my_servers",
        "my_server_wallet",
        "llm_providers",
        "my_server_failure",
        "config_list",
        "config_detail",
        "config_create",
        "config_update",
        "config_delete",
        "config_activate",
        "node_import_url",
        "node_import_text",
        "node_create",
        "node_update",
        "node_attach",
        "node_switch",
        "node_probe",
        "rebuild_runtime_after_community_refresh",
        "node_probe_all",
        "node_probe_cancel",
        "node_probe_snapshot",
        "default_profile_status",
        "default_profile_refresh",
        "community_nodes_refresh",
        "rules_status",
        "category_list",
        "route_get",
        "route_set_mode",
        "config_set_mode",
        "route_targets_set",
        "system_region",
        "set_user_region",
        "net_config_get",
        "net_repair",
        "network_force_reset",
        "vpn_connect",
        "vpn_disconnect",
        "diag_run",
        "issue_report_preference",
        "issue_report",
        "submit_issue_to_public_wall",
        "read_public_issue_wall",
        "issue_wall_client_info",
        "issue_wall_logged_in",
        "job_get",
    };
    return kNames;
}

// The operation name goes only into the message; the reason is the same for every operation, so
// callers can match on it without parsing text.
Error not_built_error(std::string_view operation) {
    return svc_error_with_details("INTERNAL", fmt::format("{} 还没有实现", operation),
                                  {{"reason", "not_built"}});
}

// Unlike the error above, this one reports a state the user can change: the hint says to refresh
// the free nodes or add one by hand.
Error seed_unavailable_error() {
    return svc_error_with_details(
        "PRECONDITION_FAILED", "现在拿不到 Tolm 免费节点，先刷新 Tolm 免费节点或手动添加一个",
        {{"reason", "seed_unavailable"}, {"hint", "先刷新 Tolm 免费节点或手动添加节点"}});
}

JsonResult WiredServices::issue_report_preference(nlohmann::json) {
    return base::err(not_built_error("issue_report_preference"));
}

JsonResult WiredServices::issue_report(std::string, nlohmann::json) {
    return base::err(not_built_error("issue_report"));
}

JsonResult WiredServices::submit_issue_to_public_wall(nlohmann::json, std::string) {
    return base::err(not_built_error("submit_issue_to_public_wall"));
}

JsonResult WiredServices::read_public_issue_wall(nlohmann::json) {
    return base::err(not_built_error("read_public_issue_wall"));
}

JsonResult WiredServices::issue_wall_client_info() {
    return base::err(not_built_error("issue_wall_client_info"));
}

// Returns an error and not false, because false would claim that the user is logged out.
ServiceResult<bool> WiredServices::issue_wall_logged_in() {
    return base::err(not_built_error("issue_wall_logged_in"));
}

}  // namespace tolm::services
