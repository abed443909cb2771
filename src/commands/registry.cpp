/*
 * Builds the fixed table of page commands and looks commands up by name, both to attach a handler
 * and to answer a caller. The constructor turns the literal rows into entries and works out each
 * entry's error codes from the command's name and owner. A name index kept beside the entries
 * holds positions, so a lookup and a later binding reach the same entry. Entries start without a
 * handler; binding fills one in by name and refuses names outside the table. A new command
 * therefore needs a row here first, then a check that its error codes come out right, and only
 * then a handler.
 */
#include "src/commands/registry.hpp"

#include <algorithm>

#include "src/commands/words.hpp"

namespace tolm::commands {

namespace {

// One line of the literal table, filled by position, so the order of these fields is the order of
// the values in every row. It is a staging type: the constructor copies or moves its fields into
// an Entry and then drops the table. The views in it point at string literals, which live as long
// as the program, so nothing dangles once the rows are gone. Adding a field before the last one
// means touching all rows.
struct Row {
    // The key callers use for lookup and the first thing the error codes are chosen by. Matching
    // is exact, including case and underscores. It has to be unique, since the index maps a name
    // to a single position, and its length has to fit the limits that find checks.
    std::string_view name;
    // More than a label: when no rule matches the command's name, this word alone selects the
    // error codes. Moving a row to another owner can change its declared errors. For example
    // chat_history belongs to "store" and gets the three codes of kLocal, while chat_delete
    // belongs to "ai_session" and gets the eight of kAiSession.
    std::string_view owner;
    // The outer braces in a row build this vector and each inner pair builds one argument: name,
    // type, a flag and, for some, the address of a word list from words.hpp. Empty braces mean no
    // argument is declared, which covers commands without arguments and also config_update, told
    // apart by a separate flag in its entry.
    std::vector<ArgSpec> args;
    // Copied to the entry unchanged; nothing here acts on it. It has no default initializer, so a
    // row that stopped after the arguments would still compile and would get the enum's zero value
    // here and in mode. Spell both out in each row.
    Injected injected;
    // Chosen separately from injected, so any pairing can be written: app_update_status is Sync
    // with App, while open_external is Async with App. Rows without arguments or injection are not
    // Sync by default either, as open_log_dir shows, so the value can't be inferred from the rest
    // of the row.
    Mode mode;
    // A view of one literal even where a macro is used, because the compiler joins adjacent string
    // literals. The joined text must balance by itself. TOLM_SUBSCRIPTION ends after "url_host:
    // string", so subscription_update appends " }" and subscription_get appends "; nodes: ... }",
    // starting with the separator. TOLM_REFRESH_CLASS has no opening brace either, so its users
    // supply both ends. The empty default lets a row without a reply compile, so a forgotten one
    // is not caught here.
    std::string_view reply = {};
};

// The route state route_get, route_set_mode and route_targets_set answer (WiredServices::route_state_json),
// without its closing brace: each adds its own keys.
#define TOLM_ROUTE_STATE                                                                                   \
    "{ applied_mode: string | null; applied_region: string | null; applied_revision: number | null; "      \
    "config_id: string; custom_rules: unknown[]; detected_region: string | null; effective: "              \
    "'current_connection' | 'next_connection'; local_direct_basis: 'none' | 'domain_and_ip' | 'ip_only'; " \
    "reconnect_required: boolean; route_revision: number; routing_mode: RoutingMode; targets: string[]"

// A subscription's summary (subscriptions::summary_json), without its closing brace.
#define TOLM_SUBSCRIPTION                                                                               \
    "{ created_at: string; enabled: boolean; id: string; last_checked_at: string | null; last_reason: " \
    "string | null; last_result: 'never' | 'updated' | 'unchanged' | 'offline' | 'invalid'; "           \
    "last_success_at: string | null; name: string; node_count: number; updated_at: string; url_host: "  \
    "string"

// The free-node list's status (WiredServices::seed_status_json), without its closing brace.
#define TOLM_SEED_STATUS                                                                               \
    "{ added: number | null; applied_at: number | null; changed: boolean; checked_at: number | null; " \
    "content_sha256: string | null; new_version_available: boolean; node_count: number; reason: "      \
    "SeedOfflineReason | null; removed: number | null; removed_node_name: string | null; "             \
    "replacement_node_name: string | null; seed_id: string; source: 'cache' | 'network'; version: "    \
    "string | null"

// The keys of one class of a node-refresh run's report (node_refresh::ClassResult::to_json).
#define TOLM_REFRESH_CLASS \
    "added: number; node_count: number; reason: string | null; removed: number; state: string"

// The names in the order the page's areas list them; the owner is the area that writes the body. The last
// field is the shape of the reply value (shape.hpp; names from events.cpp); every row declares one.
std::vector<Row> rows() {
    // A row's position becomes its entry's position, so reordering rows reorders the entries but
    // does not affect lookup by name. When adding a row, check three things: the name is 6 to 27
    // bytes long or the limits in find are changed with it; the name is not already used; and the
    // owner is one that documented_errors knows, or the command falls to the local codes. The
    // vector is built from an initializer list, which copies each row once, a cost paid on each
    // call of this function.
    return {
        {"os_platform", "shell", {}, Injected::None, Mode::Sync, "string"},
        {"ui_log",
         "dispatch",
         {{"level", ArgType::Text, true}, {"target", ArgType::Text, true}, {"message", ArgType::Text, true}},
         Injected::None,
         Mode::Sync,
         "null"},
        {"open_log_dir", "shell", {}, Injected::None, Mode::Async, "{ path: string }"},
        {"open_external",
         "shell",
         {{"url", ArgType::Text, true}},
         Injected::App,
         Mode::Async,
         "{ opened: boolean }"},
        {"quit_decision",
         "shell",
         {{"action", ArgType::Text, true, &words::kQuitAction}},
         Injected::None,
         Mode::Async,
         "{ accepted: boolean }"},
        {"quit_prompt_shown", "shell", {}, Injected::None, Mode::Async, "{ accepted: boolean }"},
        {"app_language_get",
         "shell",
         {},
         Injected::None,
         Mode::Async,
         "{ resolved: 'zh' | 'en'; selected: LanguageChoice }"},
        {"app_language_set",
         "shell",
         {{"language", ArgType::Any, false, &words::kLanguage}},
         Injected::None,
         Mode::Async,
         "{ resolved: 'zh' | 'en'; selected: LanguageChoice }"},
        {"app_update_status", "platform", {}, Injected::App, Mode::Sync, "AppUpdate"},
        {"app_update_check",
         "platform",
         {{"manual", ArgType::Bool, true}},
         Injected::App,
         Mode::Async,
         "AppUpdate"},
        {"app_update_install", "platform", {}, Injected::App, Mode::Async, "null"},
        {"proxy_port_get",
         "dispatch",
         {},
         Injected::None,
         Mode::Async,
         "{ default_port: number; port: number }"},
        {"proxy_port_set",
         "dispatch",
         {{"port", ArgType::Any, true}},
         Injected::None,
         Mode::Async,
         "{ availability: 'free' | 'occupied' | 'unavailable'; port: number }"},
        {"server_sync_interval_get", "dispatch", {}, Injected::None, Mode::Async, "{ minutes: number }"},
        {"server_sync_interval_set",
         "dispatch",
         {{"minutes", ArgType::Any, true}},
         Injected::None,
         Mode::Async,
         "{ minutes: number }"},
        {"proxy_recovery_report",
         "dispatch",
         {},
         Injected::State,
         Mode::Async,
         "{ recovery: { at: number; current: string | null; endpoint: string; error: string | null; "
         "source: string; status: string } | null }"},
        {"runtime_status", "dispatch", {}, Injected::State, Mode::Async, "RuntimeStatus"},
        {"runtime_start",
         "dispatch",
         {{"configId", ArgType::Text, false}},
         Injected::State,
         Mode::Async,
         "RuntimeStatus | TunStart"},
        {"runtime_stop", "dispatch", {}, Injected::State, Mode::Async, "RuntimeStatus"},
        {"core_info",
         "dispatch",
         {},
         Injected::State,
         Mode::Async,
         "{ active_source: string | null; active_version: string | null; bundled_version: string; "
         "restart_required: boolean }"},
        {"core_check_updates",
         "dispatch",
         {},
         Injected::State,
         Mode::Async,
         "{ cached: boolean; candidates: { sha256: string; size: number; version: string }[]; "
         "known_versions: string[]; network: 'ok' | 'unreachable' | 'source_error'; message?: string }"},
        {"core_upgrade",
         "dispatch",
         {{"version", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "{ current_version: string | null; job_id: string; target_version: string }"},
        {"core_cancel_upgrade",
         "dispatch",
         {{"jobId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "{ cancelled: boolean }"},
        {"core_rollback", "dispatch", {}, Injected::State, Mode::Async, "{ ok: boolean }"},
        {"tun_helper_info",
         "dispatch",
         {},
         Injected::State,
         Mode::Async,
         "{ expected_build: string; needs_admin_restart: boolean; proxy_guard_registration: string; "
         "readiness: 'unsupported' | 'reinstall' | 'restart' | 'none' | 'unregistered' | 'approval'; "
         "registration: string; running_build: string | null; stale: boolean; state: string }"},
        {"tun_helper_prepare", "dispatch", {}, Injected::State, Mode::Async, "{ registration: string }"},
        {"tun_helper_restart",
         "dispatch",
         {},
         Injected::State,
         Mode::Async,
         "{ needs_admin_restart: boolean; ok: boolean; restarted: boolean }"},
        {"tun_service_status",
         "platform",
         {},
         Injected::None,
         Mode::Sync,
         "{ installed: boolean; running: boolean; stale: boolean }"},
        // Installs a background service only on Windows: here it always refuses.
        {"install_tun_service", "platform", {}, Injected::App, Mode::Async, "null"},
        {"tun_helper_uninstall", "platform", {}, Injected::None, Mode::Async, "{ ok: boolean }"},
        {"tun_helper_open_settings", "platform", {}, Injected::None, Mode::Async, "{ opened: boolean }"},
        {"helper_guide_cancel",
         "network_tools",
         {{"requestId", ArgType::Text, true}},
         Injected::None,
         Mode::Sync,
         "{ ok: boolean }"},
        {"net_repair",
         "dispatch",
         {{"action", ArgType::Text, true, &words::kRepairAction}, {"port", ArgType::U16, false}},
         Injected::State,
         Mode::Async,
         "{ action: RepairAction; detail: string; exit_ip: string | null; ok: boolean; verified: "
         "boolean }"},
        {"network_force_reset",
         "dispatch",
         {},
         Injected::State,
         Mode::Async,
         "{ exit_ip: string | null; ok: boolean; steps: { detail: string; id: string; ok: boolean }[]; "
         "verified: boolean }"},
        {"config_list",
         "dispatch",
         {},
         Injected::State,
         Mode::Async,
         "{ active_config_id: string | null; configs: ConfigSummary[] }"},
        {"config_detail",
         "dispatch",
         {{"configId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "ConfigDetail"},
        {"config_create",
         "dispatch",
         {{"name", ArgType::Text, true},
          {"connectMode", ArgType::Text, true, &words::kConnectMode},
          {"routingMode", ArgType::Text, true, &words::kRoutingMode},
          {"source", ArgType::Text, false},
          {"nodeIds", ArgType::Texts, false},
          {"targets", ArgType::Texts, false},
          {"dns", ArgType::Any, false},
          {"tunExcludes", ArgType::Texts, false}},
         Injected::State,
         Mode::Async,
         "ConfigDetail"},
        {"config_update", "dispatch", {}, Injected::State, Mode::Async, "ConfigDetail"},
        // The one global profile cannot be deleted: always refused.
        {"config_delete",
         "dispatch",
         {{"configId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "null"},
        {"config_activate",
         "dispatch",
         {{"configId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "{ active_config_id: string; changed: boolean; runtime: RuntimeStatus }"},
        {"config_set_mode",
         "dispatch",
         {{"configId", ArgType::Text, true}, {"mode", ArgType::Text, true, &words::kConnectMode}},
         Injected::State,
         Mode::Async,
         "{ changed: boolean; config_id: string; confirmation: 'not_needed' | 'accepted'; connected: "
         "boolean; mode: ConnectMode; previous_mode: string; restored: boolean }"},
        {"route_get",
         "dispatch",
         {{"configId", ArgType::Text, false}},
         Injected::State,
         Mode::Async,
         TOLM_ROUTE_STATE "; connected: boolean }"},
        {"route_set_mode",
         "dispatch",
         {{"configId", ArgType::Text, false},
          {"mode", ArgType::Text, true, &words::kRoutingMode},
          {"confirmReconnect", ArgType::Bool, false}},
         Injected::State,
         Mode::Async,
         TOLM_ROUTE_STATE
         "; changed: boolean; connect_changed?: string; hot_switched: boolean; reconnect: "
         "'not_running' | 'reconnect_failed' | 'reconnected' | null; runtime_state?: string }"},
        {"route_targets_set",
         "dispatch",
         {{"configId", ArgType::Text, true}, {"categories", ArgType::Texts, true}},
         Injected::State,
         Mode::Async,
         TOLM_ROUTE_STATE "}"},
        {"rules_status",
         "dispatch",
         {},
         Injected::State,
         Mode::Async,
         "{ active_version: string; bundled_version: string; checked_at: number | null; geoip_age_days: "
         "number | null; geoip_tag: string | null; geosite_age_days: number | null; geosite_tag: string | "
         "null; item_count: number; manifest_sha256: string; pending_update: boolean; stale: boolean; "
         "total_bytes: number }"},
        {"category_list",
         "dispatch",
         {{"query", ArgType::Text, false}, {"limit", ArgType::U32, false}},
         Injected::State,
         Mode::Async,
         "{ categories: { description: string; dns_classifiable: boolean; id: string; item_count: "
         "number; name_en: string; name_zh: string; rule_sets: string[] }[]; total: number }"},
        {"system_region",
         "dispatch",
         {},
         Injected::State,
         Mode::Async,
         "{ region: string | null; source: 'ai' | 'system' }"},
        {"node_create",
         "dispatch",
         {{"name", ArgType::Text, true},
          {"server", ArgType::Text, true},
          {"port", ArgType::U16, true},
          {"password", ArgType::Text, true},
          {"method", ArgType::Text, true},
          {"configId", ArgType::Text, false}},
         Injected::State,
         Mode::Async,
         "{ created_at: number; method: string; name: string; node_id: string; port: number; protocol: "
         "string; runtime_rebuild: RuntimeRebuild; server: string; source: NodeSource; unavailable_reason: "
         "string | null }"},
        {"node_update",
         "dispatch",
         {{"nodeId", ArgType::Text, true},
          {"name", ArgType::Text, true},
          {"server", ArgType::Text, false},
          {"port", ArgType::U16, false},
          {"method", ArgType::Text, false},
          {"password", ArgType::Text, false}},
         Injected::State,
         Mode::Async,
         "{ disconnected: boolean; message: string | null; params_changed: boolean; rebuild_status: "
         "string | null; rebuilt: boolean; updated: boolean; was_current: boolean }"},
        {"node_remove",
         "dispatch",
         {{"nodeId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "{ removed: boolean; was_current: boolean }"},
        {"node_forget",
         "dispatch",
         {{"nodeId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "{ removed: boolean }"},
        {"node_attach",
         "dispatch",
         {{"source", ArgType::Text, false},
          {"nodeIds", ArgType::Texts, false},
          {"configId", ArgType::Text, false}},
         Injected::State,
         Mode::Async,
         "{ attached_node_ids: string[]; config_id: string; created_config: boolean; current_node_id: string "
         "| null; node_count: number; runtime_rebuild: RuntimeRebuild; skipped_node_ids: string[] }"},
        {"node_switch",
         "dispatch",
         {{"configId", ArgType::Text, true}, {"nodeId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "{ config_id: string; connected: boolean; node_id: string; node_name: string; previous_node_id: "
         "string | null; runtime: unknown }"},
        {"node_import_url",
         "dispatch",
         {{"url", ArgType::Text, true}, {"configId", ArgType::Text, false}},
         Injected::State,
         Mode::Async,
         "NodeImport"},
        {"node_import_text",
         "dispatch",
         {{"text", ArgType::Text, true}, {"configId", ArgType::Text, false}},
         Injected::State,
         Mode::Async,
         "NodeImport"},
        {"node_import_file",
         "dispatch",
         {{"path", ArgType::Text, true}, {"configId", ArgType::Text, false}},
         Injected::State,
         Mode::Async,
         "NodeImport"},
        {"node_probe",
         "dispatch",
         {{"nodeId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "ProbeResult"},
        {"node_probe_all",
         "dispatch",
         {{"configId", ArgType::Text, false}, {"nodeIds", ArgType::Texts, false}},
         Injected::State,
         Mode::Async,
         "{ concurrency: number; config_id: string; ignored_node_ids: string[]; run_id: string; total: "
         "number }"},
        {"node_probe_cancel",
         "dispatch",
         {{"runId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "{ cancelled: boolean }"},
        {"node_probe_snapshot",
         "dispatch",
         {{"configId", ArgType::Text, false}},
         Injected::State,
         Mode::Async,
         "{ config_id: string; results: ProbeResult[]; run: { done: number; method: string; phase: string; "
         "run_id: string; started_at: number; total: number } | null }"},
        {"node_probe_reachability",
         "platform",
         {{"serverIp", ArgType::Text, true}, {"controlPort", ArgType::U16, true}},
         Injected::None,
         Mode::Async,
         "{ icmp: { error: 'spawn_failed' | 'timeout' | 'io_error' | null; loss: number; ok: boolean; "
         "rtt_ms: number | null }; tcp: { error: 'timeout' | 'refused' | 'unreachable' | null; ms: number | "
         "null; ok: boolean } }"},
        {"node_upgrade_singbox",
         "own_servers",
         {{"serverId", ArgType::Any, false}},
         Injected::None,
         Mode::Async,
         "{ installed: string; target: string; upgraded: boolean }"},
        {"node_rotate_credentials",
         "own_servers",
         {{"serverId", ArgType::Any, false}},
         Injected::None,
         Mode::Async,
         "{ ok: boolean; port: number; refreshed: boolean }"},
        {"default_profile_status",
         "dispatch",
         {},
         Injected::State,
         Mode::Async,
         TOLM_SEED_STATUS
         "; last_failure: { reason: SeedOfflineReason } | null; public_free: { "
         "consented: boolean; last_checked_at: string | null; node_count: number }; seed_enabled: "
         "boolean; servers: { checked_at: string | null; enabled: boolean; logged_in: boolean } }"},
        {"default_profile_refresh", "dispatch", {}, Injected::State, Mode::Async, TOLM_SEED_STATUS " }"},
        {"community_nodes_status", "community_nodes", {}, Injected::None, Mode::Async, "CommunityStatus"},
        {"community_nodes_consent_set",
         "community_nodes",
         {{"consent", ArgType::Any, true}},
         Injected::None,
         Mode::Async,
         "CommunityStatus"},
        {"community_nodes_refresh",
         "community_nodes",
         {},
         Injected::State,
         Mode::Async,
         "{ state: 'updated'; added: number; node_count: number; removed: number; removed_node_name: "
         "string | null; replacement_node_name: string | null; runtime_rebuild: RuntimeRebuild | "
         "ErrorValue | null } | { state: 'unchanged'; node_count: number; runtime_rebuild: null } | { "
         "state: 'offline'; cached: boolean; message: string; reason: SeedOfflineReason } | { state: "
         "'not_consented' }"},
        {"community_nodes_revoke",
         "community_nodes",
         {},
         Injected::State,
         Mode::Async,
         "{ removed: number; removed_node_name: string | null; replacement_node_name: string | null }"},
        {"node_refresh_settings_get", "refresh", {}, Injected::None, Mode::Async, "RefreshSettings"},
        {"node_refresh_settings_set",
         "refresh",
         {{"serversEnabled", ArgType::Any, false},
          {"seedEnabled", ArgType::Any, false},
          {"subscriptionsEnabled", ArgType::Any, false}},
         Injected::None,
         Mode::Async,
         "RefreshSettings"},
        {"node_refresh_all",
         "refresh",
         {},
         Injected::State,
         Mode::Async,
         "{ community: { " TOLM_REFRESH_CLASS
         " }; finished_at: string; run_id: string; seed: { " TOLM_REFRESH_CLASS
         " }; servers: { " TOLM_REFRESH_CLASS "; data: unknown }; started_at: string; "
         "subscriptions: { " TOLM_REFRESH_CLASS "; items: { " TOLM_REFRESH_CLASS "; subscription_id: "
         "string }[] }; trigger: 'scheduled' | 'manual' }"},
        {"subscription_list",
         "subscriptions",
         {},
         Injected::None,
         Mode::Async,
         "{ subscriptions: (" TOLM_SUBSCRIPTION " })[] }"},
        {"subscription_get",
         "subscriptions",
         {{"subscriptionId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         TOLM_SUBSCRIPTION "; nodes: { current: boolean; method: string; name: string; node_id: "
                           "string; port: number; server: string }[] }"},
        {"subscription_create",
         "subscriptions",
         {{"url", ArgType::Text, true}, {"name", ArgType::Text, false}},
         Injected::None,
         Mode::Async,
         TOLM_SUBSCRIPTION "; nodes: { current: boolean; method: string; name: string; node_id: "
                           "string; port: number; server: string }[] }"},
        {"subscription_update",
         "subscriptions",
         {{"subscriptionId", ArgType::Text, true}, {"name", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         TOLM_SUBSCRIPTION " }"},
        {"subscription_set_enabled",
         "subscriptions",
         {{"subscriptionId", ArgType::Text, true}, {"enabled", ArgType::Bool, true}},
         Injected::None,
         Mode::Async,
         TOLM_SUBSCRIPTION " }"},
        {"subscription_refresh",
         "subscriptions",
         {{"subscriptionId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ added: number; current_node_changed: boolean; node_count: number; reason: string | null; "
         "removed: number; renamed: number; replacement_node_name: string | null; skip_reason: "
         "ImportSkipReason | null; state: 'updated' | 'unchanged' | 'offline' | 'invalid' }"},
        {"subscription_delete",
         "subscriptions",
         {{"subscriptionId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ current_node_changed: boolean; kept_nodes: number; removed_nodes: number; "
         "replacement_node_name: string | null }"},
        {"my_server_identity",
         "account",
         {},
         Injected::None,
         Mode::Async,
         "{ account_id: string | null; has_identity: boolean }"},
        {"my_server_register_device",
         "account",
         {},
         Injected::None,
         Mode::Async,
         "{ account_id: string; device_id: string }"},
        {"my_server_account", "account", {}, Injected::None, Mode::Async, "Account"},
        {"my_server_login_start",
         "account",
         {{"email", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ cooldown_seconds: number; sent: boolean }"},
        {"my_server_login_verify",
         "account",
         {{"email", ArgType::Text, true}, {"code", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "Account"},
        {"my_server_logout", "account", {}, Injected::State, Mode::Async, "Account"},
        {"mobile_export_get", "account", {}, Injected::None, Mode::Async, "MobileExport"},
        {"mobile_export_rotate",
         "account",
         {{"confirm", ArgType::Bool, false}},
         Injected::None,
         Mode::Async,
         "MobileExport"},
        {"mobile_export_save_file",
         "account",
         {{"path", ArgType::Any, false}},
         Injected::None,
         Mode::Async,
         "{ node_count: number; path: string; state: 'saved' } | { state: 'login_required' | "
         "'no_ready_server' }"},
        {"mobile_clients_qr",
         "account",
         {{"client", ArgType::Any, false, &words::kClientApp}},
         Injected::None,
         Mode::Async,
         "{ platforms: { platform: string; qr_data_url: string; url: string }[] }"},
        {"my_server_list",
         "own_servers",
         {},
         Injected::State,
         Mode::Async,
         "{ servers: OwnServer[]; traffic_pool?: { limit_bytes: number; used_bytes: number } }"},
        {"my_server_get",
         "own_servers",
         {{"serverId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "OwnServer"},
        {"my_server_sync",
         "own_servers",
         {},
         Injected::None,
         Mode::Async,
         "{ changed: { name: string; node_id: string; password_changed: boolean; port_changed: boolean; "
         "server_id: string }[]; failed: { code: string; server_id: string }[]; servers: OwnServer[] }"},
        {"my_server_catalog",
         "own_servers",
         {{"fresh", ArgType::Bool, false}},
         Injected::State,
         Mode::Async,
         "{ currency: string; plans: { daily_price_cents: number; hourly_usd: number; id: string; label: "
         "string; monthly_usd: number; regions: string[]; transfer_gib: number }[]; regions: { continent: "
         "string; id: string; name: string }[]; updated_at: string }"},
        {"my_server_create",
         "own_servers",
         {{"region", ArgType::Text, true},
          {"plan", ArgType::Text, true},
          {"idempotencyKey", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "ServerOrder"},
        {"my_server_checkout",
         "own_servers",
         {{"orderId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "ServerOrder"},
        {"my_server_cancel_order",
         "own_servers",
         {{"orderId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "ServerOrder"},
        {"my_server_order_get",
         "own_servers",
         {{"orderId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "ServerOrder"},
        {"my_server_events",
         "own_servers",
         {{"serverId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ events: { at: number; code: string; count?: number; version?: string; amount_cents?: number; "
         "reason?: string }[]; has_more: boolean }"},
        {"my_server_credentials",
         "own_servers",
         {{"serverId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ host: string; method: string; name: string; node_id: string; port: number; server_id: string }"},
        {"my_server_rename",
         "own_servers",
         {{"serverId", ArgType::Text, true}, {"name", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "OwnServer"},
        {"my_server_rebuild",
         "own_servers",
         {{"serverId", ArgType::Text, true}, {"confirm", ArgType::Bool, true}},
         Injected::None,
         Mode::Async,
         "{ newServerId: string; state: string }"},
        {"my_server_destroy",
         "own_servers",
         {{"serverId", ArgType::Text, true}, {"confirm", ArgType::Bool, true}},
         Injected::State,
         Mode::Async,
         "OwnServer"},
        {"my_servers_forget_owned", "own_servers", {}, Injected::State, Mode::Async, "{ ok: boolean }"},
        {"my_server_wallet",
         "own_servers",
         {},
         Injected::None,
         Mode::Async,
         "{ balance_cents: number; currency: string; daily_cents?: number; denominations_cents: number[]; "
         "max_topup_cents?: number; min_topup_cents?: number; referral_code?: string; referral_used?: "
         "boolean; remaining_days?: number; updated_at: string }"},
        {"my_server_topup",
         "own_servers",
         {{"denomination", ArgType::I64, true}, {"referralCode", ArgType::Text, false}},
         Injected::App,
         Mode::Async,
         "{ checkout_url: string | null; denomination_cents: number; topup_id: string }"},
        {"my_server_billing_ledger",
         "own_servers",
         {{"days", ArgType::I64, false}},
         Injected::None,
         Mode::Async,
         "{ balance_cents: number; currency: string; entries: { amount_cents: number; at: number; id: "
         "string; kind: string; note: string | null; role?: string; server: { id: string; name: string; "
         "plan: string; region: string } | null }[]; totals: { bonus_cents?: number; charge_cents: number; "
         "topup_cents: number }; truncated: boolean; window_days: number }"},
        {"llm_provider_list",
         "ai_records",
         {},
         Injected::None,
         Mode::Async,
         "{ active_provider_id: string | null; providers: LlmProvider[] }"},
        {"llm_provider_save",
         "ai_records",
         {{"providerId", ArgType::Text, false},
          {"name", ArgType::Text, true},
          {"protocol", ArgType::Text, true, &words::kProtocol},
          {"baseUrl", ArgType::Text, false},
          {"model", ArgType::Text, true},
          {"apiKey", ArgType::Text, false}},
         Injected::None,
         Mode::Async,
         "LlmProvider"},
        {"llm_provider_delete",
         "ai_records",
         {{"providerId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ ok: boolean }"},
        {"llm_provider_activate",
         "ai_records",
         {{"providerId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ active_provider_id: string }"},
        {"llm_provider_test",
         "ai_records",
         {{"providerId", ArgType::Text, false},
          {"name", ArgType::Text, false},
          {"protocol", ArgType::Text, false},
          {"baseUrl", ArgType::Text, false},
          {"model", ArgType::Text, false},
          {"apiKey", ArgType::Text, false}},
         Injected::None,
         Mode::Async,
         "{ error: string | null; failure: AiTestFailure | null; latency_ms: number; ok: boolean; status: "
         "number | null; supported_models: string[] }"},
        {"deepseek_key_status",
         "ai_records",
         {},
         Injected::State,
         Mode::Async,
         "{ configured: boolean; masked: string | null }"},
        {"deepseek_save_key",
         "ai_records",
         {{"key", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "{ masked: string; verified: boolean }"},
        {"deepseek_clear_key", "ai_records", {}, Injected::State, Mode::Async, "{ ok: boolean }"},
        {"ai_session_kickoff",
         "ai_session",
         {{"lang", ArgType::Text, false}},
         Injected::None,
         Mode::Sync,
         "{ text: string }"},
        {"ai_send_message",
         "ai_session",
         {{"sessionId", ArgType::Text, true},
          {"text", ArgType::Text, false},
          {"hidden", ArgType::Bool, false},
          {"context", ArgType::Any, false}},
         Injected::State,
         Mode::Async,
         "{ request_id: string }"},
        {"ai_cancel",
         "ai_session",
         {{"requestId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "{ cancelled: boolean }"},
        {"chat_history",
         "store",
         {{"sessionId", ArgType::Text, false}},
         Injected::None,
         Mode::Async,
         "{ active_session_id: string | null; messages: { content: string; created_at: string; id: "
         "string; role: 'user' | 'assistant'; cut?: boolean }[]; running: RunningRequest[]; sessions: "
         "ChatSession[] }"},
        {"chat_delete",
         "ai_session",
         {{"sessionId", ArgType::Text, true}},
         Injected::State,
         Mode::Async,
         "{ ok: boolean }"},
        {"rename_session",
         "store",
         {{"sessionId", ArgType::Text, true}, {"title", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "ChatSession"},
        {"list_pending_questions",
         "ai_session",
         {{"sessionId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ questions: { created_at: number; default_index: number | null; details: unknown; expires_at: "
         "number; kind: QuestionKind | null; options: string[]; question: string; "
         "question_id: string; request_id: string; session_id: string }[] }"},
        {"reply_user_question",
         "ai_session",
         {{"sessionId", ArgType::Text, true},
          {"questionId", ArgType::Text, true},
          {"answer", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ ok: boolean }"},
        {"issue_report_preference",
         "issue_reports",
         {{"includeDomains", ArgType::Bool, false}},
         Injected::State,
         Mode::Async,
         "{ includeDomains: boolean }"},
        {"issue_report_mail",
         "issue_reports",
         {{"reportId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ body: string | null; body_chars: number; method: string; opened: boolean; report_dir: string }"},
        {"issue_report_reveal",
         "issue_reports",
         {{"reportId", ArgType::Text, true}},
         Injected::None,
         Mode::Async,
         "{ body_chars: number; method: string; opened: boolean; report_dir: string }"},
    };
}

// The codes of the error values each command may answer with, by where its failures come from. Every
// command may answer INTERNAL (its body not built, the store not open, a write that failed).
using Codes = std::vector<std::string_view>;

// Joins two code lists as an ordered union: everything in a stays in place, and codes of b follow
// in their own order unless already present. For example {"BUSY", "INTERNAL"} + {"INTERNAL",
// "CANCELLED"} gives BUSY, INTERNAL, CANCELLED. Taking a by value leaves the left operand
// untouched, so kService can be extended several times, and adding a list to itself is fine
// because the loop reads b while only the copy grows. Both operands are standard types, so the
// operator is found only from code that sees this namespace.
Codes operator+(Codes a, const Codes& b) {
    for (auto code : b)
        if (std::find(a.begin(), a.end(), code) == a.end())
            a.push_back(code);
    // Duplicates already inside a are kept, since only the codes of b are checked; the lists
    // passed as a must be free of them. The search is linear for each code, which is cheap for
    // lists of a few dozen codes. Returning the parameter moves it, so the grown vector is not
    // copied again.
    return a;
}

// The codes of the service object's operations (services::Error).
const Codes kService = {
    "INVALID_ARGUMENT", "NOT_FOUND", "PRECONDITION_FAILED", "CONFLICT", "TIMEOUT", "UNSUPPORTED", "BUSY",
    "INTERNAL"};
// A connection's start, stop and switches: the runtime's errors (runtime_error::RuntimeError::code), the
// local proxy port and the TUN helper's launch codes (services' tun_launch_code).
const Codes kConnection = kService + Codes{"UPSTREAM_ERROR",
                                           "CANCELLED",
                                           "PERMISSION_DENIED",
                                           "RUNTIME_NOT_INSTALLED",
                                           "RUNTIME_BINARY_NOT_EXECUTABLE",
                                           "RUNTIME_EXITED",
                                           "RUNTIME_START_TIMEOUT",
                                           "RUNTIME_BUSY",
                                           "RUNTIME_CLASH_UPSTREAM_ERROR",
                                           "RUNTIME_CONFIG_INVALID",
                                           "RUNTIME_PORT_UNAVAILABLE",
                                           "RUNTIME_VERSION_UNSUPPORTED",
                                           "tun_denied",
                                           "helper_missing",
                                           "tun_start_failed"};
// The proxy core's updates (runtime::update_code).
const Codes kCoreUpdates = kService + Codes{"SOURCE_UNAVAILABLE", "NETWORK_UNREACHABLE", "CANCELLED",
                                            "HASH_MISMATCH",      "SIGNATURE_INVALID",   "DISK_FULL"};
// The control plane's errors as its client maps them (control_plane::CpError), and the node agent's.
const Codes kControlPlane = {"INVALID_ARGUMENT",  "NOT_FOUND",    "PRECONDITION_FAILED",
                             "UPSTREAM_ERROR",    "TIMEOUT",      "UNAUTHENTICATED",
                             "PERMISSION_DENIED", "RATE_LIMITED", "BUSY",
                             "CANCELLED",         "UNSUPPORTED",  "INTERNAL"};
// Fetched node lists: the service's codes and a fetch that failed.
const Codes kFetched = kService + Codes{"UPSTREAM_ERROR"};
// Chosen by owner for the ai_records rows. It is written out in full instead of extending
// kService, so a code added to kService does not appear here. There is no code for a failed
// network call: the reply of llm_provider_test carries error, failure and status fields of its
// own. INTERNAL is listed as in every other list, because any command may answer it.
const Codes kAiRecords = {"INVALID_ARGUMENT", "NOT_FOUND", "PRECONDITION_FAILED", "INTERNAL"};
// Chosen by owner for the ai_session rows. It holds the four codes of kAiRecords plus CONFLICT,
// AI_NOT_CONFIGURED, BUSY and TIMEOUT. It applies to the whole owner, so ai_session_kickoff, which
// has one optional-looking text argument and replies with a text, declares the same codes as
// ai_send_message.
const Codes kAiSession = {"INVALID_ARGUMENT", "NOT_FOUND",         "PRECONDITION_FAILED",
                          "CONFLICT",         "AI_NOT_CONFIGURED", "BUSY",
                          "TIMEOUT",          "INTERNAL"};
// The shortest shared list, and the fallback for owners that no rule names. Keep it to codes that
// any such command could answer, since a new owner word lands here with no warning.
const Codes kLocal = {"INVALID_ARGUMENT", "NOT_FOUND", "INTERNAL"};

// Picks the codes to declare for a command; it describes possible errors and does not filter what
// a handler answers. The rules run from narrow to broad and the first match wins: exact name, then
// the app_update_ prefix, then owner, then kLocal. The order matters because the rules overlap.
// tun_service_status is owned by "platform", which alone would give the eight codes of kService,
// but its name gives the 23 of kConnection. Each branch returns a list that contains INTERNAL, and
// a new list has to do the same.
Codes documented_errors(std::string_view name, std::string_view owner) {
    // Exceptions to the owner rule, built once on the first call and reused for later rows. The
    // values are pointers to the namespace-scope lists, so many names share one list without
    // copies. A key must equal a row's name exactly: if a command is renamed in the table but not
    // here, the lookup misses and the row quietly takes its owner's codes. Keys with no row do no
    // harm but have no effect.
    static const std::unordered_map<std::string_view, const Codes*> kByName = {
        {"runtime_status", &kConnection},       {"runtime_start", &kConnection},
        {"runtime_stop", &kConnection},         {"config_set_mode", &kConnection},
        {"route_set_mode", &kConnection},       {"node_switch", &kConnection},
        {"node_create", &kConnection},          {"node_update", &kConnection},
        {"node_remove", &kConnection},          {"node_attach", &kConnection},
        {"config_update", &kConnection},        {"net_repair", &kConnection},
        {"network_force_reset", &kConnection},  {"tun_helper_info", &kConnection},
        {"tun_helper_prepare", &kConnection},   {"tun_helper_restart", &kConnection},
        {"install_tun_service", &kConnection},  {"tun_service_status", &kConnection},
        {"tun_helper_uninstall", &kConnection}, {"tun_helper_open_settings", &kConnection},
        {"core_info", &kCoreUpdates},           {"core_check_updates", &kCoreUpdates},
        {"core_upgrade", &kCoreUpdates},        {"core_cancel_upgrade", &kCoreUpdates},
        {"core_rollback", &kCoreUpdates},       {"default_profile_refresh", &kFetched},
        {"node_import_url", &kFetched},         {"node_probe", &kFetched},
        {"node_probe_all", &kFetched},          {"node_probe_reachability", &kFetched},
    };
    // Name beats owner. node_import_url is found here and gets kFetched, which includes
    // UPSTREAM_ERROR, while node_import_text is not listed and goes on to its owner "dispatch",
    // which gives kService without that code. The return copies the list, so each entry owns its
    // codes and the shared list cannot be changed through it.
    if (const auto it = kByName.find(name); it != kByName.end())
        return *it->second;
    // The self-update answers its failures in its snapshot and events, never as an error value.
    if (name.starts_with("app_update_"))
        return {"INTERNAL"};
    // First of the owner rules, reached only by names that matched nothing above. These two owners
    // are the ones whose codes include UNAUTHENTICATED and RATE_LIMITED. The list is not an
    // extension of kService: it has no CONFLICT, so an own_servers command that should declare it
    // needs a list of its own and a line in the name map.
    if (owner == "own_servers" || owner == "account")
        return kControlPlane;
    // Gives kService plus UPSTREAM_ERROR, nine codes in all. The rule covers the owner as a whole,
    // so subscription_list and node_refresh_settings_get declare the fetch code alongside
    // subscription_refresh. The declared list is an upper bound for the group, not a statement
    // that each command fetches.
    if (owner == "community_nodes" || owner == "refresh" || owner == "subscriptions")
        return kFetched;
    // Compared as a whole word, not as a prefix. "ai_records" and "ai_session" share their start
    // but need different lists, so a third owner beginning with "ai_" would match neither test and
    // would end at kLocal.
    if (owner == "ai_records")
        return kAiRecords;
    // Covers the session commands as well as the question commands, list_pending_questions and
    // reply_user_question, because the owner and not the name decides here. rename_session does
    // not come this way: its owner is "store".
    if (owner == "ai_session")
        return kAiSession;
    // The general list for these three owners, used by rows such as proxy_port_get, config_list
    // and helper_guide_cancel. A command of theirs that can also fail through the connection, the
    // core's updates or a fetch has to be listed in kByName, otherwise it ends here and those
    // extra codes stay undeclared.
    if (owner == "dispatch" || owner == "network_tools" || owner == "platform")
        return kService;
    // Reached by the rows owned by "shell", "store" and "issue_reports". A mistyped owner also
    // ends here rather than failing, so a row such as {"x_command", "dispach", ...} would declare
    // three codes instead of eight.
    return kLocal;
}

}  // namespace

// Combines the INTERNAL code with the reason "not_built", so the reason is what tells this case
// from other internal failures. INTERNAL is in every list that documented_errors can return, which
// means this value fits the declared errors of any command, whichever it is given for.
nlohmann::json not_built() {
    return app_commands::errors::value("INTERNAL", app_commands::errors::reason("not_built"));
}

// Fills entries_ and index_ together, which the other methods rely on: each indexed position
// refers to an existing entry. The code lists it reads are namespace-scope objects filled at
// program start, in order of definition, so a Registry has to be constructed after that has
// happened.
Registry::Registry() {
    // A local, modifiable copy of the table, so the argument vectors can be moved out of it below.
    // It is destroyed at the end of the constructor; names, owners and reply shapes remain valid
    // because they refer to literals, not to this vector.
    auto table = rows();
    // The final size is known, so one allocation is enough and the entries are not relocated while
    // the loop adds them. This affects speed only: the index stores positions, not addresses, and
    // would remain correct if the storage moved.
    entries_.reserve(table.size());
    // A non-const reference is needed here. With a const one the move of row.args would turn into
    // a copy, and with a plain value each row would be copied first.
    for (auto& row : table) {
        // Must run before the entry is added, while the current size is still the position the new
        // entry will take. The first row, os_platform, is stored as 0 and ui_log as 1; after the
        // push the same expression would give 1 and 2, and each name would lead to its neighbour,
        // the last one past the end.
        index_.emplace(row.name, entries_.size());
        // "config_update" reads its argument object itself.
        const bool whole = row.name == "config_update";
        // Values go in by position, so a change to the field order of Entry has to be repeated
        // here. No handler is given; bind supplies it later. The whole flag is true for
        // config_update alone: its row declares no arguments, so without the flag it would look
        // the same as a command that takes none. Only row.args is moved from, and the name and
        // owner passed to documented_errors at the end are still intact.
        entries_.push_back(Entry{row.name,
                                 row.owner,
                                 std::move(row.args),
                                 row.injected,
                                 row.mode,
                                 {},
                                 whole,
                                 row.reply,
                                 documented_errors(row.name, row.owner)});
    }
}

// Returns the entry for an exact name, or null when there is none. The length test rejects an
// empty or oversized name before the index is consulted: ui_log has 6 bytes and
// community_nodes_consent_set has 27, so both ends are in use. bind has no such test, so a row
// with a longer name would accept a handler and still not be found here; widen the limits together
// with the table. A result that is not null says the command exists, not that it has a handler.
const Entry* Registry::find(std::string_view name) const {
    // Table names are 6 to 27 bytes long.
    if (name.size() < 6 || name.size() > 27)
        return nullptr;
    // The length test has let through any name of 6 to 27 bytes, so a miss is still normal here,
    // for example for "runtime_stops" with 13 bytes. No normalizing is done: a different case or a
    // trailing space is a miss.
    const auto it = index_.find(name);
    // The pointer refers to the registry's own storage, so it must not outlive the registry.
    // Neither find nor bind adds or removes entries, so calling them leaves the pointer valid, and
    // a handler bound afterwards is visible through it.
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// Attaches the body of a command that the table already declares; it cannot add a command. The
// result is the only sign of a mistyped or removed name, so callers should look at it. No lock is
// taken here or in find, so binding has to be finished before other threads use the registry, or
// be synchronized by the caller.
bool Registry::bind(std::string_view name, Handler handler) {
    // Searches the index directly because find returns a const entry, whose handler could not be
    // assigned. For an unknown name the method returns before touching any entry, and the handler
    // passed in is discarded with the parameter.
    const auto it = index_.find(name);
    if (it == index_.end())
        return false;
    // Changes the entry in place and leaves its arguments, mode and codes as the table set them. A
    // second call for the same name replaces the earlier handler without notice, so the last
    // binding wins. The parameter is held by value, so moving it avoids another copy of whatever
    // the handler captured.
    entries_[it->second].handler = std::move(handler);
    // True means the name was found and the assignment was made. It does not tell a first binding
    // from a replacement, nor whether the handler passed in was itself empty.
    return true;
}

}  // namespace tolm::commands
