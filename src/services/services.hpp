// VpnToolServices: the one interface through which the UI commands and the assistant's tools act on the
// network. Its operations stand in a fixed order that the command dispatcher and the tool registry are
// written against. Each operation blocks its caller until it is done; callers on the task runtime run it as
// a task. Operations whose subsystem is not built yet fail with INTERNAL and the reason "not_built".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/services/error.hpp"

namespace tolm::services {

using JsonResult = ServiceResult<nlohmann::json>;

// Where the server catalog comes from (the control plane's catalog, fresh or cached).
class ServerCatalogSource {
  public:
    // Holders know a source only through this base, so deleting one through a base pointer needs
    // the virtual destructor.
    virtual ~ServerCatalogSource() = default;
    virtual JsonResult fetch() = 0;
    virtual JsonResult fetch_fresh() = 0;
};

// Must equal the number of operations declared in VpnToolServices, from runtime_status at index 0
// to job_get at index 60. A new operation needs this count, its name and its slot changed
// together: a surplus name does not compile, but a forgotten one leaves an empty name at the end
// of the array.
inline constexpr std::size_t kOperationCount = 61;

// The operation names in their slot order.
const std::array<std::string_view, kOperationCount>& operation_names();

// Every operation is pure virtual, so an implementation must define them all, built or not.
// Strings, lists and JSON arrive by value: the callee owns its arguments and may move from them.
// Failures come back in the result, which callers must test before reading the value.
class VpnToolServices {
  public:
    virtual ~VpnToolServices() = default;

    virtual JsonResult runtime_status() = 0;
    virtual JsonResult runtime_start(std::optional<std::string> profile_id) = 0;
    // The test world calls this on teardown whether or not a core was started, so it has to cope
    // with nothing running.
    virtual JsonResult runtime_stop() = 0;
    virtual JsonResult runtime_logs(std::uint32_t lines, std::optional<std::string> level) = 0;
    virtual JsonResult core_list_versions() = 0;
    virtual JsonResult core_info() = 0;
    virtual JsonResult core_check_updates() = 0;
    virtual JsonResult core_upgrade(std::string version, std::string origin,
                                    std::optional<std::string> expected_sha256) = 0;
    virtual JsonResult core_cancel_upgrade(std::string job_id) = 0;
    virtual JsonResult core_rollback() = 0;
    virtual JsonResult tun_helper_info() = 0;
    virtual JsonResult tun_helper_prepare() = 0;
    // A plain bool has no room for an error: unlike its neighbours, this one cannot report a
    // failure or "not_built".
    virtual bool tun_helper_awaiting_approval() = 0;
    virtual JsonResult tun_helper_restart() = 0;
    virtual JsonResult catalog_search(nlohmann::json query) = 0;
    // Hands out an object instead of data. Getting the source and fetching from it can fail
    // separately, and the shared pointer keeps the source alive for as long as the caller holds
    // it.
    virtual ServiceResult<std::shared_ptr<ServerCatalogSource>> server_catalog() = 0;
    virtual JsonResult my_servers() = 0;
    virtual JsonResult my_server_wallet() = 0;
    virtual JsonResult llm_providers(std::string argument) = 0;
    virtual JsonResult my_server_failure(std::string server_id) = 0;
    // An empty store is a success: active_config_id is null and configs is an empty array.
    virtual JsonResult config_list() = 0;
    // Without an id it reads the active profile and fails with PRECONDITION_FAILED, reason
    // "no_config", when none is active, even if a profile is stored.
    virtual JsonResult config_detail(std::optional<std::string> profile_id) = 0;
    virtual JsonResult config_create(nlohmann::json record) = 0;
    virtual JsonResult config_update(std::optional<std::string> profile_id, nlohmann::json record) = 0;
    // Takes no id because there is one global profile; while that is the only one, the call is
    // refused with reason "only_config".
    virtual JsonResult config_delete() = 0;
    virtual JsonResult config_activate(std::string profile_id) = 0;
    virtual JsonResult node_import_url(std::optional<std::string> profile_id, std::string url) = 0;
    virtual JsonResult node_import_text(std::optional<std::string> profile_id, std::string text) = 0;
    virtual JsonResult node_create(nlohmann::json record) = 0;
    virtual JsonResult node_update(nlohmann::json record) = 0;
    virtual JsonResult node_attach(std::optional<std::string> source,
                                   std::optional<std::vector<std::string>> node_ids,
                                   std::optional<std::string> profile_id) = 0;
    virtual JsonResult node_switch(std::optional<std::string> profile_id, std::string node_id) = 0;
    virtual JsonResult node_probe(std::string node_id) = 0;
    virtual JsonResult rebuild_runtime_after_community_refresh(std::vector<std::string> new_node_ids) = 0;
    // An absent node_ids and an empty list are different inputs, and the type keeps them apart; an
    // implementation must not treat them as one by accident.
    virtual JsonResult node_probe_all(std::optional<std::string> profile_id,
                                      std::optional<std::vector<std::string>> node_ids) = 0;
    virtual JsonResult node_probe_cancel(std::string run_id) = 0;
    virtual JsonResult node_probe_snapshot(std::optional<std::string> profile_id) = 0;
    virtual JsonResult default_profile_status() = 0;
    virtual JsonResult default_profile_refresh(bool force) = 0;
    virtual JsonResult community_nodes_refresh() = 0;
    virtual JsonResult rules_status() = 0;
    virtual JsonResult category_list(std::optional<std::string> query,
                                     std::optional<std::uint32_t> limit) = 0;
    virtual JsonResult route_get(std::optional<std::string> profile_id) = 0;
    virtual JsonResult route_set_mode(std::optional<std::string> profile_id, std::string routing_mode,
                                      bool confirm_reconnect) = 0;
    // Same parameter types as route_set_mode, so a mix-up of the two compiles. This one takes a
    // connect mode such as "system_proxy", the other a routing mode such as "proxy_all".
    virtual JsonResult config_set_mode(std::optional<std::string> profile_id, std::string connect_mode,
                                       bool flag) = 0;
    // The profile id is required here, unlike in route_get and the two mode setters, so a caller
    // has to settle on a profile first.
    virtual JsonResult route_targets_set(std::string profile_id, std::vector<std::string> categories) = 0;
    virtual JsonResult system_region() = 0;
    virtual JsonResult set_user_region(std::string region) = 0;
    virtual JsonResult net_config_get() = 0;
    // The port is 16 bits wide, so callers must check the range before converting: 70000 would
    // arrive as 4464.
    virtual JsonResult net_repair(std::string action, std::optional<std::uint16_t> port) = 0;
    virtual JsonResult network_force_reset() = 0;
    virtual JsonResult vpn_connect(std::optional<std::string> profile_id) = 0;
    virtual JsonResult vpn_disconnect() = 0;
    virtual JsonResult diag_run(bool flag) = 0;
    virtual JsonResult issue_report_preference(nlohmann::json include_domains) = 0;
    virtual JsonResult issue_report(std::string text, nlohmann::json record) = 0;
    virtual JsonResult submit_issue_to_public_wall(nlohmann::json issue, std::string text) = 0;
    virtual JsonResult read_public_issue_wall(nlohmann::json query) = 0;
    virtual JsonResult issue_wall_client_info() = 0;
    // Two answers in one: the result's own truth says whether the question could be answered, its
    // value whether someone is logged in. Testing only the result takes a successful "no" for a
    // yes.
    virtual ServiceResult<bool> issue_wall_logged_in() = 0;
    virtual JsonResult job_get(std::string job_id) = 0;
};

// The error of an operation whose subsystem is not built yet: INTERNAL, reason "not_built".
Error not_built_error(std::string_view operation);

}  // namespace tolm::services
