// WiredServices: the one implementation of VpnToolServices, made once at start-up and shared. It connects and
// disconnects in proxy mode (the proxy-core supervisor plus the system proxy) or TUN mode (the TUN session),
// reports status and the core's log, rebuilds a running configuration, and manages proxy-core versions,
// upgrade jobs and the privileged helper. Connection changes are serialised by the runtime-operations lock
// (a FIFO lock with a 20-second wait); the runtime epoch, raised by every connect decision, stop and rebuild,
// lets a connect that runs outside the lock notice that a newer operation took over.
//
// Every operation blocks its caller; it may run on any thread, at the same time as the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "src/nodes/parser.hpp"
#include "src/public_http/fetch.hpp"
#include "src/runtime/install.hpp"
#include "src/runtime/updates_check.hpp"
#include "src/services/connection/clash.hpp"
#include "src/services/connection/connects.hpp"
#include "src/services/connection/tun_client.hpp"
#include "src/services/error.hpp"
#include "src/services/listings/listings.hpp"
#include "src/services/nodes/free_nodes.hpp"
#include "src/services/nodes/probe_state.hpp"
#include "src/services/services.hpp"
#include "src/store/configs.hpp"
#include "src/supervisor/status.hpp"

namespace tolm::base {
class Runtime;
}
namespace tolm::proxy {
class ProxyController;
}
namespace tolm::runtime {
class RuntimeManager;
class UiEmitter;
struct StartPlan;
}  // namespace tolm::runtime
namespace tolm::secrets {
class SecretsStore;
}
namespace tolm::store {
class Store;
}

namespace tolm::services {

inline constexpr const char* kLogTarget = "tolm_lib::tools::services";

// Set once the application begins to quit; a connect is refused from then on.
extern std::atomic<bool> QUITTING;

class ModeSwitches;

// Holds one profile id in its ModeSwitches until dropped.
class ModeSwitchGuard {
  public:
    ModeSwitchGuard(std::string id, ModeSwitches& set) : id_(std::move(id)), set_(&set) {}
    ModeSwitchGuard(ModeSwitchGuard&& o) noexcept
        : id_(std::move(o.id_)), set_(std::exchange(o.set_, nullptr)) {}
    ModeSwitchGuard& operator=(ModeSwitchGuard&&) = delete;
    ModeSwitchGuard(const ModeSwitchGuard&) = delete;
    ModeSwitchGuard& operator=(const ModeSwitchGuard&) = delete;
    ~ModeSwitchGuard();
    const std::string& id() const { return id_; }

  private:
    std::string id_;
    ModeSwitches* set_;
};

// The profiles whose connect-mode switch or node change is in progress.
class ModeSwitches {
  public:
    // A guard when the id was not in the set; nothing (and no change) when another switch holds it.
    std::optional<ModeSwitchGuard> try_begin(const std::string& id);
    bool contains(const std::string& id) const;

  private:
    friend class ModeSwitchGuard;
    void end(const std::string& id);
    mutable std::mutex mu_;
    std::unordered_set<std::string> ids_;
};

// The credentials the running core was started with, per node.
struct RunningNodeCredentials {
    std::optional<std::string> password;
    std::uint16_t port = 0;
    bool operator==(const RunningNodeCredentials&) const = default;
};

struct RunningConfigSnapshot {
    std::optional<std::string> config_id;
    std::unordered_map<std::string, RunningNodeCredentials> nodes;
    bool operator==(const RunningConfigSnapshot&) const = default;
};

// A node's current secret under its password reference; nothing when the store is not ready, fails or has
// none.
using SecretReader = std::function<std::optional<std::string>(const std::string& password_ref)>;

// Whether the running core holds other credentials for `node` than those stored now.
bool running_credentials_stale_in(const std::optional<RunningConfigSnapshot>& snapshot,
                                  const store::configs::Node& node, const SecretReader& current_secret);

// What runs now, in either capture mode.
struct ConnectionState {
    bool running = false;
    bool launching = false;
    bool tun = false;
    std::optional<std::string> config_id;
    std::optional<std::string> launching_config_id;
    std::optional<std::int64_t> applied_route_revision;
    std::optional<std::string> route_region;
};

// The answer of the after-start checks.
enum class AfterStartState { Connected, Replaced, Disconnected, Unknown };

// Why a running configuration is rebuilt.
struct RebuildReason {
    enum class Kind { NodesAdded, SettingsChanged, CommunityRefresh };
    Kind kind = Kind::SettingsChanged;
    std::vector<std::string> node_ids;

    static RebuildReason nodes_added(std::vector<std::string> ids) {
        return {Kind::NodesAdded, std::move(ids)};
    }
    static RebuildReason settings_changed() { return {Kind::SettingsChanged, {}}; }
    static RebuildReason community_refresh(std::vector<std::string> ids) {
        return {Kind::CommunityRefresh, std::move(ids)};
    }
};

// The proxy core a connection would use now: its version (when known) and "installed" or "bundled".
struct AvailableRuntime {
    std::optional<std::string> version;
    std::string source = "bundled";
};

// The waits of the connection services. The product uses the defaults; tests shorten them.
struct ServiceTimings {
    std::chrono::milliseconds runtime_ops_wait{20'000};
    std::chrono::milliseconds exit_ip_wait{3'000};
    std::chrono::milliseconds lookup_per_host{2'000};
    std::chrono::milliseconds lookup_total{2'500};
    std::chrono::milliseconds device_wait{5'000};
    std::chrono::milliseconds takeover_wait{5'000};
    std::chrono::milliseconds routes_gone_wait{2'000};
    std::chrono::milliseconds poll{150};
    // How many times the product's every bound of the forced network reset is (its steps', their checks'
    // and its budget): tests whose stand-in tools start a process per call lengthen them on a busy machine,
    // except where a bound is what they test.
    std::uint32_t reset_stretch = 1;
};

// The waits of node probes. The product uses the defaults; tests shorten them.
struct ProbeSettings {
    // How long a single probe keeps its temporary instance after its last use.
    std::chrono::milliseconds idle_keep{60'000};
    // How long a temporary instance may take to answer its Clash API.
    std::chrono::milliseconds ready_wait{8'000};
    // The page the local-network check fetches without a proxy after a batch where every node failed;
    // nothing: the supervisor's connectivity-check page.
    std::optional<std::string> network_check_url;
};

// Where the network repairs, the forced reset and the diagnosis probe, always without a proxy. Empty texts
// take the product's: the supervisor's IP echo, the control plane's origin, the TUN client's probe host.
struct NetworkProbeSettings {
    // HTTPS with the path "/ip", answering the caller's public address as plain text.
    std::string ip_echo_url;
    // Two HTTPS pages, tried in turn after a forced reset.
    std::vector<std::string> probe_sites = {"https://www.apple.com/", "https://www.microsoft.com/"};
    // The maker's service origin; its free-node list is "{origin}/v1/seed".
    std::string seed_origin;
    // The code-hosting site's root page.
    std::string code_hosting_url = "https://github.com/";
    // The host name the DNS checks resolve (with port 443).
    std::string dns_probe_host;
};

// What WiredServices is built over.
struct WiredDeps {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<runtime::RuntimeManager> runtime;
    std::shared_ptr<proxy::ProxyController> proxy;
    std::filesystem::path data_dir;
    // The TUN-mode client; empty members take TunClient::unavailable()'s.
    tun::TunClient tun;
    // Where the shipped proxy core is and who may sign proxy-core executables.
    runtime::install::InstallerSettings installer;
    // The proxy-core update service; its data directory is data_dir.
    runtime::UpdateManagerOptions updates;
    // "config-changed" and the upgrade events; null drops them.
    std::shared_ptr<runtime::UiEmitter> ui;
    // The secret store; null uses the process-wide one.
    secrets::SecretsStore* secrets = nullptr;
    // The control plane's domain suffixes, which the routing plan sends direct.
    std::vector<std::string> control_domains;
    // The forced refresh of the free-node list after a failed connect through a free node; it runs detached
    // and is told nothing back. Empty: no refresh.
    std::function<void(const std::shared_ptr<store::Store>&)> free_node_refetch;
    // The node catalog's base URL (plain http only on loopback).
    std::string catalog_base_url = "http://127.0.0.1:18090/v1";
    // The own-server client and the AI-service records the assistant's listings read; null: not built.
    std::shared_ptr<OwnServers> own_servers;
    std::shared_ptr<AiServiceRecords> ai_services;
    // The task runtime for detached and blocking work; null uses the application's shared runtime.
    base::Runtime* tasks = nullptr;
    // How addresses from users and remote lists (import links, the community list) are fetched; empty
    // members take the public fetcher's own (public addresses, the system resolver and CAs). Tests serving
    // from loopback fill them in.
    public_http::FetchOptions import_fetch;
    // The maker's free-node list (its cache, status, refresh and merge); null: not built, nothing cached.
    std::shared_ptr<FreeNodes> free_nodes;
    // Whether the device is signed in to an account; empty: nobody is.
    std::function<bool()> account_logged_in;
    ServiceTimings timings;
    ProbeSettings probes;
    NetworkProbeSettings network_probes;
};

// PRECONDITION_FAILED, reason "seed_unavailable" with its hint: no free-node list is cached.
Error seed_unavailable_error();

// A node as the page sees it: no secret, "protocol" always "shadowsocks".
nlohmann::json node_json(const store::configs::Node& node);

class WiredServices final : public VpnToolServices, public std::enable_shared_from_this<WiredServices> {
    struct Key {
        explicit Key() = default;
    };

  public:
    // Starts nothing and waits for nothing.
    static std::shared_ptr<WiredServices> create(WiredDeps deps);
    WiredServices(Key, WiredDeps deps);
    ~WiredServices() override;
    WiredServices(const WiredServices&) = delete;
    WiredServices& operator=(const WiredServices&) = delete;

    // ---- VpnToolServices ----
    JsonResult runtime_status() override;
    JsonResult runtime_start(std::optional<std::string> profile_id) override;
    JsonResult runtime_stop() override;
    JsonResult runtime_logs(std::uint32_t lines, std::optional<std::string> level) override;
    JsonResult core_list_versions() override;
    JsonResult core_info() override;
    JsonResult core_check_updates() override;
    JsonResult core_upgrade(std::string version, std::string origin,
                            std::optional<std::string> expected_sha256) override;
    JsonResult core_cancel_upgrade(std::string job_id) override;
    JsonResult core_rollback() override;
    JsonResult tun_helper_info() override;
    JsonResult tun_helper_prepare() override;
    bool tun_helper_awaiting_approval() override;
    JsonResult tun_helper_restart() override;
    JsonResult catalog_search(nlohmann::json query) override;
    ServiceResult<std::shared_ptr<ServerCatalogSource>> server_catalog() override;
    JsonResult my_servers() override;
    JsonResult my_server_wallet() override;
    JsonResult llm_providers(std::string argument) override;
    JsonResult my_server_failure(std::string server_id) override;
    JsonResult config_list() override;
    JsonResult config_detail(std::optional<std::string> profile_id) override;
    JsonResult config_create(nlohmann::json record) override;
    JsonResult config_update(std::optional<std::string> profile_id, nlohmann::json record) override;
    JsonResult config_delete() override;
    JsonResult config_activate(std::string profile_id) override;
    JsonResult node_import_url(std::optional<std::string> profile_id, std::string url) override;
    JsonResult node_import_text(std::optional<std::string> profile_id, std::string text) override;
    JsonResult node_create(nlohmann::json record) override;
    JsonResult node_update(nlohmann::json record) override;
    JsonResult node_attach(std::optional<std::string> source,
                           std::optional<std::vector<std::string>> node_ids,
                           std::optional<std::string> profile_id) override;
    JsonResult node_switch(std::optional<std::string> profile_id, std::string node_id) override;
    JsonResult node_probe(std::string node_id) override;
    JsonResult rebuild_runtime_after_community_refresh(std::vector<std::string> new_node_ids) override;
    JsonResult node_probe_all(std::optional<std::string> profile_id,
                              std::optional<std::vector<std::string>> node_ids) override;
    JsonResult node_probe_cancel(std::string run_id) override;
    JsonResult node_probe_snapshot(std::optional<std::string> profile_id) override;
    JsonResult default_profile_status() override;
    JsonResult default_profile_refresh(bool force) override;
    JsonResult community_nodes_refresh() override;
    JsonResult rules_status() override;
    JsonResult category_list(std::optional<std::string> query, std::optional<std::uint32_t> limit) override;
    JsonResult route_get(std::optional<std::string> profile_id) override;
    JsonResult route_set_mode(std::optional<std::string> profile_id, std::string routing_mode,
                              bool confirm_reconnect) override;
    JsonResult config_set_mode(std::optional<std::string> profile_id, std::string connect_mode,
                               bool flag) override;
    JsonResult route_targets_set(std::string profile_id, std::vector<std::string> categories) override;
    JsonResult system_region() override;
    JsonResult set_user_region(std::string region) override;
    JsonResult net_config_get() override;
    JsonResult net_repair(std::string action, std::optional<std::uint16_t> port) override;
    JsonResult network_force_reset() override;
    JsonResult vpn_connect(std::optional<std::string> profile_id) override;
    JsonResult vpn_disconnect() override;
    JsonResult diag_run(bool flag) override;
    JsonResult issue_report_preference(nlohmann::json include_domains) override;
    JsonResult issue_report(std::string text, nlohmann::json record) override;
    JsonResult submit_issue_to_public_wall(nlohmann::json issue, std::string text) override;
    JsonResult read_public_issue_wall(nlohmann::json query) override;
    JsonResult issue_wall_client_info() override;
    ServiceResult<bool> issue_wall_logged_in() override;
    JsonResult job_get(std::string job_id) override;

    // ---- the runtime-operations lock, the epoch and the mode switches ----
    using OpsGuard = base::FifoMutex::Guard;
    // The lock within the 20-second wait, else the runtime-busy error.
    ServiceResult<OpsGuard> lock_runtime_ops();
    // The same wait, given up early when the token fires (the runtime-busy error then too).
    ServiceResult<OpsGuard> lock_runtime_ops(const base::CancellationToken& token);
    // The lock, or (after a warning naming `label`) the outcome {"status": "skipped", "reason":
    // "runtime_busy"}.
    base::Result<OpsGuard, nlohmann::json> lock_runtime_ops_skipped(const std::string& label);
    // Adds one to the runtime epoch (the caller holds the lock) and returns the new value.
    std::uint64_t raise_epoch();
    std::uint64_t runtime_epoch() const { return epoch_.load(); }
    ModeSwitches& mode_switches() { return mode_switches_; }
    ConnectsInFlight& connects_in_flight() { return connects_; }
    ProbeBatchState& probe_batch() { return *probe_batch_; }

    // ---- connection status ----
    runtime::RuntimeStatus connection_status();
    ConnectionState connection_state();
    // Without asking the helper: safe while holding the runtime-operations lock.
    ConnectionState connection_state_cached();
    std::optional<std::string> connected_config_id();
    ServiceResult<store::configs::Config> update_connection_mode(const std::string& profile_id,
                                                                 const std::string& mode);

    // ---- profiles (shared with the profile services) ----
    // The stored profile, else NOT_FOUND "配置不存在".
    ServiceResult<store::configs::Config> require_config(const std::string& profile_id);
    // The given profile, else the active one (PRECONDITION_FAILED "no_config" when none is marked active).
    ServiceResult<store::configs::Config> resolve_config(const std::optional<std::string>& profile_id);
    std::optional<std::string> active_config_id();
    // The summary (eleven keys, the node count read now) and the detail (the summary with the nodes, DNS,
    // TUN exclusions and the saved layout) of a profile.
    JsonResult config_summary_json(const store::configs::Config& config);
    JsonResult config_detail_json(const store::configs::Config& config);
    // "config-changed" with the change word, the profile's summary and the active profile's id.
    void emit_config_changed(const std::string& change, const store::configs::Config& config);
    // "node-list-changed" with the reason word, the profile (null when none), the pool's node count and the
    // changed node ids (an empty list when there are more than 200).
    void emit_node_list_changed(const std::string& reason, const std::optional<std::string>& config_id,
                                const std::vector<std::string>& changed_node_ids);
    // Adds the cached free nodes to the pool and attaches them to the profile, on the caller's connection;
    // the number attached, or seed_unavailable_error() when no free-node list is cached.
    ServiceResult<std::size_t> materialize_seed_nodes_on(store::Conn& conn, const std::string& profile_id);

    // ---- profile checks and routing ----
    // Every target names a category of the active rule set that DNS rules can classify.
    ServiceResult<void> validate_targets(const std::vector<std::string>& targets);
    // Stores the routing mode alone and answers the profile as stored.
    ServiceResult<store::configs::Config> update_routing_mode(const std::string& profile_id,
                                                              const std::string& mode);
    // The route state of a profile with what the running connection applied (absent: nothing applied).
    nlohmann::json route_state_json(const store::configs::Config& config,
                                    const std::optional<std::string>& applied_mode,
                                    std::optional<std::int64_t> applied_revision, bool applied_region_known,
                                    const std::optional<std::string>& applied_region);
    // "routing-changed" for the profile after a change ("mode" or "targets").
    void emit_routing_changed(const store::configs::Config& config, const std::string& change,
                              const std::optional<std::string>& applied_mode,
                              std::optional<std::int64_t> applied_revision, bool hot_switched);

    // ---- the running core's Clash API ----
    // The Clash API of the running connection (the TUN session's in TUN mode, else the proxy core's current
    // launch); nothing when none runs. Never fails.
    std::optional<ClashEndpoint> clash_endpoint(bool tun);

    // ---- connect and disconnect ----
    // The node to connect with (the current node when it is a member, else the first) and its password.
    ServiceResult<std::pair<store::configs::Node, std::string>> active_node(
        const store::configs::Config& profile);
    // The error of the node the profile starts on when the bundled core cannot dial its method; nothing
    // otherwise (also when the nodes cannot be read: the connect body reports that).
    std::optional<Error> refuse_starting_node(const store::configs::Config& profile);
    // The two starters of the connect body, one per capture mode (their inputs are internal).
    struct ProxyStart;
    struct TunStart;
    JsonResult start_connection(const ProxyStart& in);
    JsonResult start_tun_connection_inner(const TunStart& in);
    JsonResult connect_body(std::optional<std::uint64_t> epoch, bool lock_held,
                            const store::configs::Config& profile,
                            const std::vector<std::string>& excluded_node_ids);
    AfterStartState after_start_state(const std::string& profile_id);
    AfterStartState still_connected_after_start(const std::string& profile_id, const JsonResult& start);
    // The stop sequence; the caller holds the runtime-operations lock.
    JsonResult runtime_stop_inner();
    // Before a switch that starts TUN: the helper's registration prepared, then the refusal when the helper
    // is not ready, its reason, readiness and "changed": false written over `details`.
    std::optional<Error> helper_refusal_before_switch(nlohmann::json details);
    // Whether a connection (and the core's state) is the one a switch reconnects.
    using SwitchedConnection = std::function<bool(const ConnectionState&, runtime::RuntimeState core)>;
    // A switch's stop before its restart, decided under one hold of the runtime-operations lock: while the
    // connection is still the one `switched` names, runtime_stop, true, and `epoch` the epoch it left, for
    // runtime_start_unless_overtaken; once it is not (a Disconnect came first), false and nothing stopped.
    ServiceResult<bool> stop_for_switch(const SwitchedConnection& switched, std::uint64_t& epoch);
    ServiceResult<void> stop_superseded_instance(const nlohmann::json& started);
    // Withdraws the system proxy after a failed proxy-mode start; says so in the error when that failed.
    Error abort_connection(Error e);
    // Withdraws the system proxy the application set and checks that no service still uses it.
    ServiceResult<void> restore_system_proxy();
    // ProxyController::disable, recorded in the supervisor (system_proxy_enabled false) when it succeeds:
    // every withdrawal goes through here, so that a next start is not announced before its proxy is set.
    // Nothing on success, else the controller's error text.
    [[nodiscard]] std::optional<std::string> withdraw_system_proxy();

    // ---- the restart of a crashed core ----
    // Installed as the supervisor's relaunch hook: the running configuration set on the node and routing mode
    // stored now, and the plan naming that node; the reason for the user when that cannot be done.
    base::Result<void, std::string> relaunch_as_stored(std::uint64_t generation,
                                                       const runtime::StartPlan& plan);

    // ---- running configuration rebuild ----
    nlohmann::json rebuild_running_config(const RebuildReason& reason, const store::configs::Config& profile);
    std::vector<std::string> nodes_in_running_config(const store::configs::Config& profile,
                                                     const std::vector<std::string>& node_ids);

    // ---- runtime logs ----
    // The error with the last lines of runtime-{name}.log in its message and details (masked).
    Error attach_runtime_log_tail(const Error& e, const std::string& name);

    // ---- TUN state publishing ----
    void publish_tun_state(runtime::RuntimeState from, runtime::RuntimeState to,
                           runtime::RuntimeEventKind event, std::optional<std::string> reason,
                           const runtime::RuntimeStatus& status);
    runtime::RuntimeState last_tun_state();
    // Installs the TUN session's state observer (once, right after creation).
    void install_tun_observer();
    std::optional<tun::TunLaunchMeta> tun_meta_with_fallback(std::optional<tun::TunLaunchMeta> meta);

    // ---- node catalog ----
    // The device token in the catalog client: the stored one, else a new registration (one at a time).
    ServiceResult<void> ensure_device_token();
    ServiceResult<void> register_device();

    // ---- helper ----
    std::string helper_readiness_now();

    // ---- running credentials ----
    void remember_running_credentials(std::optional<std::string> config_id, const nlohmann::json& config);
    std::optional<RunningConfigSnapshot> running_credentials_for(const std::optional<std::string>& config_id);
    bool running_credentials_stale(const store::configs::Node& node,
                                   const std::optional<std::string>& config_id);
    void drop_previous_rendered_config(const std::string& profile_id);

    // ---- nodes ----
    // The profile new nodes go to: the global one (made when there is none), or the given id when it is
    // the global one.
    ServiceResult<store::configs::Config> import_target(const std::optional<std::string>& profile_id);
    struct AddedNodes {
        std::vector<store::configs::Node> stored;
        std::vector<nodes::SkippedNode> duplicates;
    };
    // Stores parsed nodes (passwords to the secret store) and links them to the profile when one is given;
    // the caller holds the store lock.
    ServiceResult<AddedNodes> add_parsed_nodes_on(store::Conn& conn,
                                                  const std::optional<std::string>& config_id,
                                                  const std::vector<nodes::ParsedNode>& parsed,
                                                  const std::string& source, bool skip_duplicates);
    // The cached free nodes the user has not removed; nothing when none are cached.
    ServiceResult<std::optional<std::vector<nodes::ParsedNode>>> seed_parsed_nodes_with(store::Conn& conn);

    // ---- the free-node profile ----
    // The free-node status object with the seven values a caller sets; takes the store lock.
    struct SeedMarks {
        std::string source = "cache";
        bool changed = false;
        std::optional<std::string> reason;
        std::optional<std::int64_t> added;
        std::optional<std::int64_t> removed;
        std::optional<std::string> removed_node_name;
        std::optional<std::string> replacement_node_name;
    };
    nlohmann::json seed_status_json(store::Store& store, const SeedMarks& marks);
    // Merges the cached free nodes into the global profile; never fails (failures are logged).
    void merge_after_refresh(store::Store& store);

    // ---- probes ----
    // Measures one node through a Clash API; never fails (the result object says what happened).
    nlohmann::json probe_through_clash(const store::configs::Node& node, const ClashEndpoint& endpoint);
    // Stops the probe instance when it is the one this endpoint's secret belongs to.
    void stop_probe_if_ours(const ClashEndpoint& endpoint);
    // The profile a disconnected probe of a node uses: the active one when it holds the node, else the first.
    ServiceResult<std::optional<store::configs::Config>> probe_config_for_node(
        const std::vector<std::string>& config_ids);
    void spawn_idle_probe_expiry(std::uint64_t generation);
    // One batch run: sixteen workers over the selected nodes, reported by events (internal route type).
    struct BatchRoute;
    void run_batch(const std::shared_ptr<BatchMeta>& meta, const BatchRoute& route,
                   const std::vector<store::configs::Node>& selected, const store::configs::Config& profile);

    // ---- runtime choice ----
    ServiceResult<runtime::InstalledRuntime> ensure_runtime();
    AvailableRuntime available_runtime();

    const std::filesystem::path& data_dir() const { return deps_.data_dir; }
    const ServiceTimings& timings() const { return deps_.timings; }
    const std::shared_ptr<store::Store>& store() const { return deps_.store; }
    const std::shared_ptr<runtime::RuntimeManager>& runtime_manager() const { return deps_.runtime; }
    const tun::TunClient& tun() const { return deps_.tun; }
    const runtime::UpdateManager& updates() const;
    const std::shared_ptr<proxy::ProxyController>& proxy_controller() const { return deps_.proxy; }
    const NetworkProbeSettings& network_probes() const { return deps_.network_probes; }
    base::Runtime& task_runtime();

    struct Impl;

  private:
    // After a failed enable: withdraws the proxy and stops the core this launch started; false when the
    // proxy could not be withdrawn.
    bool rollback_proxy_after_enable_failure(std::optional<std::uint32_t> pid, bool lock_held);
    // Stops the core this launch started (`pid`), if it is still the current one, under the
    // runtime-operations lock (taken unless `lock_held`).
    void stop_launched_instance(std::optional<std::uint32_t> pid, bool lock_held);
    // After a start time-out: stops the core of `plan` if it is still the current launch.
    void stop_timed_out_launch(const runtime::StartPlan& plan, bool lock_held);
    // runtime_start for a caller that left the runtime at `epoch` (read under the runtime-operations lock):
    // when an operation began since (a Disconnect, another connect), the cancelled error and nothing changed,
    // rather than a connect over it. On return `epoch` is the epoch this connect took, when it took one.
    JsonResult runtime_start_unless_overtaken(const std::string& profile_id, std::uint64_t& epoch);
    // The connect entry of both; `fence` is the epoch the caller expects, none for runtime_start.
    JsonResult connect_entry(std::optional<std::string> profile_id, std::uint64_t* fence);
    // What the connect body prepared for the starters (internal).
    struct Prepared;
    ServiceResult<Prepared> prepare_connect(const store::configs::Config& profile,
                                            const std::vector<std::string>& excluded_node_ids);
    JsonResult connect_proxy_mode(const Prepared& p);
    JsonResult connect_tun_mode(const Prepared& p);
    JsonResult finish_connect(const Prepared& p, JsonResult started);

    WiredDeps deps_;
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<ProbeBatchState> probe_batch_;
    // Serialises the temporary-instance path of single probes.
    std::mutex probe_mu_;
    std::shared_ptr<std::shared_mutex> running_config_mu_ = std::make_shared<std::shared_mutex>();
    std::optional<RunningConfigSnapshot> running_config_;
    ModeSwitches mode_switches_;
    ConnectsInFlight connects_;
    std::mutex tun_state_mu_;
    runtime::RuntimeState last_tun_state_ = runtime::RuntimeState::Idle;
    std::optional<std::string> last_tun_core_version_;
    base::FifoMutex runtime_ops_;
    std::mutex proxy_start_mu_;
    // A switch made on the running core (its node, its routing mode) from the core's change to the store's,
    // and the restart of a crashed core that reads them back from the store: one at a time, so that a restart
    // never starts from a store a switch is about to change.
    std::mutex live_change_mu_;
    std::atomic<std::uint64_t> epoch_{0};
};

}  // namespace tolm::services
