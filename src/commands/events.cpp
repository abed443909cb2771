/*
 * Holds the shapes of what the backend sends to the page, written as TypeScript type text, and
 * checks event payloads against them. A payload's text may use names; shape_names resolves each to
 * another shape text or to a list of words, looking through the named shapes, the argument word
 * sets, the reply word sets and the fact keys. event_payload_faults finds an event's row and
 * passes its text, the payload and that lookup to shape_faults. The tables are compile-time
 * constants, and the build stops when the event rows and the list of base::UiEvents differ.
 */
#include "src/commands/events.hpp"

#include <array>

#include "src/ai_services/connection_check.hpp"
#include "src/ai_session/layout.hpp"
#include "src/app_tools/display.hpp"
#include "src/commands/words.hpp"
#include "src/store/configs.hpp"

namespace tolm::commands {

namespace {

using base::UiEvents;

// The envelope every payload carries (base::ui_event_payload).
#define TOLM_ENVELOPE "contract_version: string; emitted_at: string; "
// The ids a turn's events carry: the request, its reply and its conversation, and the event's place in the
// request (a page that loads during a reply replays what came before and drops what it has seen).
#define TOLM_TURN "assistant_message_id: string; request_id: string; seq?: number; session_id?: string; "

// Each row gives a name to a shape text that other rows, event payloads and replies can use. In a
// text, "key?: T" means the key may be left out, while "key: T | null" means it must be there and
// may be null; RuntimeStatus has both, with exit_ip as "exit_ip?: string | null". Row order is
// free, since names are looked up when needed: ConfigDetail uses LayoutDocument, which comes
// further down. Adjacent string pieces are joined as they stand, so a piece that ends in the
// middle of a type must keep its trailing space. A misspelt name inside a text still compiles.
constexpr std::array kNamedShapes{
    NamedShape{"RuntimeState",
               "'idle' | 'starting' | 'running' | 'degraded' | 'restarting' | 'stopping' | 'failed'"},
    NamedShape{"RuntimeEventKind",
               "'start_req' | 'process_ready' | 'health_ok' | 'health_fail' | 'crash' | 'stop_req' | "
               "'restart_req' | 'stopped' | 'give_up'"},
    // A command's error value, as the page's bridge reads it.
    NamedShape{
        "ErrorValue",
        "{ code: string; contract_version: string; details: unknown; message: string; request_id: string; "
        "retryable: boolean }"},
    NamedShape{"Health",
               "{ contract_version: string; process: boolean; clash_api: boolean; data_plane: boolean; "
               "exit_ip: string | null; consecutive_failures: number; checked_at: string }"},
    // What the core carried so far and carries now (bytes, bytes a second), sampled while it runs.
    NamedShape{
        "Traffic",
        "{ down_bytes: number; down_rate: number; sampled_at: string; up_bytes: number; up_rate: number }"},
    // The connection's state; runtime_status's reply also says where the core came from, runtime_start's
    // whether it ran already and the exit address.
    NamedShape{
        "RuntimeStatus",
        "{ contract_version: string; state: RuntimeState; mode: ConnectMode | null; pid: number | null; "
        "upstream_version: string | null; uptime_seconds: number | null; config_id: string | null; "
        "mixed_port: number | null; port_fallback: { requested: number; actual: number; reason: "
        "'occupied' | 'unavailable' } | null; config_name: string | null; node_id: string | null; "
        "node_name: string | null; applied_route_revision: number | null; route_region: string | null; "
        "connected_since: string | null; latency_ms: number | null; node_latency_ms: number | null; "
        "direct_ip: string | null; config_hash: string | null; system_proxy_enabled: boolean; "
        "system_dns: 'tunnel' | 'unchanged' | null; health: Health; traffic: Traffic | null; connections: "
        "number | null; "
        "restart_count: number; last_error: ErrorValue | null; last_transition_at: string; "
        "runtime_source?: string; already_running?: boolean; exit_ip?: string | null }"},
    // What a TUN connect answers once the helper's tunnel has taken the routes over (runtime_status then
    // gives the full status).
    NamedShape{
        "TunStart",
        "{ contract_version: string; state: 'running'; mode: 'tun'; pid: number; mixed_port: null; "
        "port_fallback: null; config_id: string; config_name: string; routing_mode: RoutingMode; node_id: "
        "string; node_name: string; applied_route_revision: number; route_region: string | null; "
        "connected_since: string; system_proxy_enabled: boolean; system_dns: 'tunnel' | 'unchanged'; "
        "tun_device_up?: boolean; tun_default_route?: boolean; exit_ip: null; already_running?: boolean }"},
    NamedShape{
        "ConfigSummary",
        "{ config_id: string; connect_mode: ConnectMode; created_at: number; current_node_id: string | null; "
        "is_active: boolean; last_used_at: number | null; listen_port: number | null; name: string; "
        "node_count: number; routing_mode: RoutingMode; updated_at: number }"},
    NamedShape{"NodeRecord",
               "{ created_at: number; method: string; name: string; node_id: string; port: number; protocol: "
               "string; server: string; source: NodeSource; unavailable_reason: string | null }"},
    NamedShape{
        "ConfigDetail",
        "{ config_id: string; connect_mode: ConnectMode; created_at: number; current_node_id: string | "
        "null; dns: { local: string[]; mode: string; remote: string[] }; is_active: boolean; last_used_at: "
        "number | null; layout: LayoutDocument | null; layout_revision: number | null; listen_port: number | "
        "null; name: "
        "string; node_count: number; nodes: NodeRecord[]; routing_mode: RoutingMode; tun_excludes: "
        "string[]; updated_at: number }"},
    NamedShape{"RuntimeRebuild", "{ reason: string; status: string }"},
    // One node's test: measured, unreachable, or not tested (with the reason why not, and reachable null).
    NamedShape{"ProbeResult",
               "{ checked_at: number; error: { code: string; message: string; reason?: string } | null; "
               "latency_ms: number | null; node_id: string; probe_method: 'clash_delay' | 'none'; reachable: "
               "boolean | null; status: 'ok' | 'unreachable' | 'untested' }"},
    NamedShape{"Account",
               "{ account_id: string | null; account_kind: string | null; device_id: string | null; email: "
               "string | null; logged_in: boolean; session_expires_at: string | null }"},
    NamedShape{"ServerOrder",
               "{ amount_usd: number; charge_mode: string; created_at: string; expires_at: string | null; "
               "failure: { "
               "code: string; message: string; retryable: boolean } | null; order_id: string; plan: string; "
               "region: string; server_id: string | null; state: string }"},
    NamedShape{
        "OwnServer",
        "{ billing_state: string; charge_mode: string; charged_cents: number; created_at: string; "
        "daily_price_cents: number; failure: { stage: string; code: string; message: string; retryable: "
        "boolean } | null; grace_ends_at: string | null; hourly_usd: number; installing_at: string | null; "
        "ip: string | null; local_node_id: string | null; monthly_usd: number; name: string; node_id: "
        "string | null; paid_until: string | null; plan: string; port: number | null; provider_gone: "
        "boolean; ready_at: string | null; refunded_cents: number; region: string; server_id: string; "
        "singbox_version: string | null; state: string; traffic_limit_bytes: number; traffic_reset_at: "
        "string | null; traffic_state: string; traffic_used_bytes: number; transfer_gib: number; "
        "verifying_at: string | null }"},
    // The profile for phones: its pages once an own server is ready, else why not.
    NamedShape{
        "MobileExport",
        "{ state: 'ok'; created_at: number; formats: { format: string; qr_data_url: string; url: string }[]; "
        "node_count: number } | { state: 'login_required' | 'no_ready_server' }"},
    // What a node import stored and what it passed over.
    NamedShape{"NodeImport",
               "{ imported: number; nodes: { created_at: number; method: string; name: string; node_id: "
               "string; port: number; protocol: string; server: string; source: NodeSource }[]; skipped: { "
               "name: string | null; reason: string }[] }"},
    // The one reason every entry of a text with no usable node was passed over for (nodes::skip_word).
    NamedShape{"ImportSkipReason",
               "'plugin' | 'flow_style' | 'yaml_anchor' | 'yaml_merge' | 'yaml_tag' | 'multiline_value' | "
               "'unsupported_scheme' | 'unsupported_method' | 'malformed'"},
    // The self-update's state (update::UpdateManager::snapshot).
    NamedShape{"AppUpdate",
               "{ status: 'idle' | 'checking' | 'downloading' | 'ready' | 'installing' | 'error'; "
               "currentVersion: string; version: string | null; notes: string | null; size: number | null; "
               "percent: number | null; error: string | null; errorReason: AppUpdateFailure | null }"},
    // Why the self-update failed (update::UpdateManager::fail): the feed did not answer, or a step's code.
    NamedShape{
        "AppUpdateFailure",
        "'unreachable' | 'check_failed' | 'download_failed' | 'signature_invalid' | 'install_failed' | "
        "'update_not_ready'"},
    // Why the free-node or public-node list could not be fetched (seed::offline_reason_word).
    NamedShape{"SeedOfflineReason", "'offline' | 'invalid_content' | 'local_write'"},
    // The public nodes' consent and list (community_nodes::status).
    NamedShape{"CommunityStatus",
               "{ checked_at: string | null; consented: boolean; node_count: number; source: string }"},
    // The three node-refresh switches with the interval.
    NamedShape{"RefreshSettings",
               "{ interval_minutes: number; seed_enabled: boolean; servers_enabled: boolean; "
               "subscriptions_enabled: boolean }"},
    // An AI service record as the page sees it (ai_services::AiServices::public_json): its key never.
    NamedShape{
        "LlmProvider",
        "{ base_url: string; has_key: boolean; is_active: boolean; is_builtin: boolean; model: string; "
        "name: string; protocol: string; provider_id: string }"},
    NamedShape{"ChatSession", "{ created_at: string; id: string; title: string }"},
    // A reply still coming when the history was read: its events so far (the turn events above and the
    // "user-answer" of each question the user answered, in "seq" order) and the ids of the messages stored
    // during it, which the events show already.
    NamedShape{"RunningRequest",
               "{ assistant_message_id: string; events: { event: string; payload: unknown }[]; request_id: "
               "string; session_id: string; stored_message_ids: string[] }"},
    // What a confirmation card a tool shows asks the user to confirm; a plain question has none.
    NamedShape{"QuestionKind",
               "'config_set_mode_confirm' | 'core_upgrade_confirm' | 'issue_submit_confirm' | "
               "'node_rotate_confirm'"},
    // The layout the assistant wrote for a profile's console, as the layout check normalises it: blocks the
    // window fills itself, and at most one card of the assistant's with one to three buttons.
    NamedShape{"LayoutDocument", "{ blocks: LayoutBlock[]; version: number }"},
    NamedShape{"LayoutBlock", "{ type: LayoutPlainBlock } | { props: ActionCardProps; type: 'action_card' }"},
    NamedShape{"ActionCardProps",
               "{ actions: { id: string; kind: ActionKind; label: string }[]; detail?: string; id: string; "
               "title: string }"},
    NamedShape{"ToolDisplay",
               "{ changed: 'none' | 'restored' | 'unknown'; facts?: { key: FactKey; params?: unknown }[]; "
               "actions?: ({ kind: 'reveal_report_dir'; report_id: string } | { kind: 'compose_report_mail'; "
               "report_id: string } | { kind: 'open_helper_guide' })[] }"},
};

// One row per event with the text of its payload. The macros are string pieces joined into the
// text, so the kQuitRequested row reads "{ contract_version: string; emitted_at: string; }". A
// field they bring must not be written again in the row. The kAskUserQuestion row leaves out
// TOLM_TURN and spells out request_id and session_id itself, which makes session_id required
// there, while the macro lets it be absent. The position of a row counts: a new event needs its
// row at the same index as in UiEvents::kAll.
constexpr std::array kEvents{
    EventRow{UiEvents::kMessageChunk, "{ " TOLM_ENVELOPE TOLM_TURN "chunk: string }"},
    EventRow{UiEvents::kThinkingChunk, "{ " TOLM_ENVELOPE TOLM_TURN "chunk: string }"},
    EventRow{
        UiEvents::kToolCallStart,
        "{ " TOLM_ENVELOPE TOLM_TURN
        "action: string; args_preview?: unknown; permission_level: string; source: 'agent'; tool: string; "
        "tool_call_id: string }"},
    EventRow{
        UiEvents::kToolCallEnd,
        "{ " TOLM_ENVELOPE TOLM_TURN
        "display: ToolDisplay | null; duration_ms: number; error_code: string | null; next_actions: { args: "
        "unknown; label: string; tool: string }[]; result: string; result_truncated: boolean; stopped?: "
        "boolean; success: boolean; tool: string; tool_call_id: string }"},
    EventRow{
        UiEvents::kAiStatus,
        "{ " TOLM_ENVELOPE TOLM_TURN
        "phase: 'thinking' | 'waiting_permission' | 'preparing_tool' | 'running_tool' | 'streaming_answer' "
        "| 'compacting' | 'retrying' | 'completed'; text_key: string; params?: unknown; discarded?: { text: "
        "string; thinking: string } }"},
    EventRow{
        UiEvents::kAiCompact,
        "{ " TOLM_ENVELOPE TOLM_TURN
        "phase: 'completed'; text_key: string; tokens_before: number | null; tokens_after: number | null }"},
    EventRow{
        UiEvents::kAiRequestEnd,
        "{ " TOLM_ENVELOPE TOLM_TURN
        "duration_ms: number; error: ErrorValue | null; final_text: string | null; result: 'success' | "
        "'error' | 'cancelled'; unsaved: { reason: 'disk_full' | 'store_error' } | null; usage: unknown }"},
    EventRow{UiEvents::kRuntimeStateChanged,
             "{ " TOLM_ENVELOPE "from: RuntimeState; to: RuntimeState; event: RuntimeEventKind; pid: number "
             "| null; upstream_version: "
             "string | null; reason: string | null; error: ErrorValue | null; snapshot: RuntimeStatus }"},
    EventRow{UiEvents::kRuntimeHealthChanged,
             "{ " TOLM_ENVELOPE
             "health: Health; traffic: Traffic | null; connections: number | null; latency_ms: number | "
             "null; "
             "node_latency_ms: number | null }"},
    EventRow{UiEvents::kJobProgress,
             "{ " TOLM_ENVELOPE
             "error: unknown; job_id: string; kind: 'core_upgrade'; message: string | null; origin: string; "
             "progress: number; stage: string; state: 'queued' | 'running' | 'succeeded' | 'cancelled' | "
             "'failed' }"},
    EventRow{UiEvents::kQuitRequested, "{ " TOLM_ENVELOPE "}"},
    EventRow{UiEvents::kQuitDismissed, "{ " TOLM_ENVELOPE "}"},
    EventRow{
        UiEvents::kDefaultProfileUpdated,
        "{ " TOLM_ENVELOPE
        "applied_at: number; content_sha256: string; new_version_available: boolean; node_count: number; "
        "seed_id: string; version: string | null }"},
    EventRow{UiEvents::kAskUserQuestion,
             "{ " TOLM_ENVELOPE "created_at: number; expires_at: number; options: "
             "string[]; question: string; "
             "question_id: string; request_id: string; session_id: string; kind?: QuestionKind; details?: "
             "unknown; "
             "default_index?: number }"},
    EventRow{UiEvents::kConfigChanged,
             "{ " TOLM_ENVELOPE
             "active_config_id: string | null; change: string; config: ConfigSummary; config_id: string }"},
    EventRow{
        UiEvents::kNodeListChanged,
        "{ " TOLM_ENVELOPE
        "changed_node_ids: string[]; config_id: string | null; node_count_total: number; reason: string }"},
    EventRow{
        UiEvents::kNodeSwitched,
        "{ " TOLM_ENVELOPE
        "config_id: string; connected: boolean; from_node_id: string | null; runtime: unknown; to_node_id: "
        "string }"},
    EventRow{UiEvents::kLayoutUpdated,
             "{ " TOLM_ENVELOPE "config_id: string; layout: LayoutDocument; revision: number }"},
    EventRow{UiEvents::kRoutingChanged,
             "{ " TOLM_ENVELOPE
             "applied_mode: string | null; applied_revision: number | null; change: 'mode' | 'targets'; "
             "config_id: string; hot_switched: boolean; reconnect_required: boolean; route_revision: number; "
             "routing_mode: RoutingMode; targets: unknown }"},
    EventRow{UiEvents::kRegionChanged, "{ " TOLM_ENVELOPE "region: string; source: 'ai' }"},
    EventRow{UiEvents::kCoreUpgradeProgress,
             "{ " TOLM_ENVELOPE
             "job_id: string; origin: string; phase: string; received: number; total: number | null }"},
    EventRow{
        UiEvents::kCoreUpgradeFinished,
        "{ " TOLM_ENVELOPE
        "job_id: string; ok: boolean; origin: string; version?: string; code?: string; message?: string }"},
    EventRow{
        UiEvents::kNodeProbeProgress,
        "{ " TOLM_ENVELOPE
        "config_id: string | null; done: number; method: string; phase: 'preparing' | 'probing'; result: "
        "ProbeResult | null; run_id: string; total: number }"},
    EventRow{UiEvents::kNodeProbeFinished,
             "{ " TOLM_ENVELOPE
             "cancelled: boolean; config_id: string | null; failed: number; method: string; network: 'ok' | "
             "'offline'; ok: "
             "number; reason: string | null; run_id: string; total: number; untested: number }"},
    EventRow{UiEvents::kMyServerChanged,
             "{ " TOLM_ENVELOPE
             "server_id: string; state: string; failure: { stage: string; code: string; message: string; "
             "retryable: boolean } | null; node_id: string | null; at: string }"},
    EventRow{
        UiEvents::kMyServerOrderChanged,
        "{ " TOLM_ENVELOPE
        "order_id: string; state: string; failure: { code: string; message: string; retryable: boolean } | "
        "null; server_id: string | null; at: string }"},
    EventRow{UiEvents::kMyServerAccountCleared, "{ " TOLM_ENVELOPE "reason: string }"},
    EventRow{UiEvents::kMyServerRenamed,
             "{ " TOLM_ENVELOPE "server_id: string; name: string; local_node_id: string | null }"},
    EventRow{UiEvents::kSettingsPoint, "{ " TOLM_ENVELOPE "section: string; row: string | null }"},
    EventRow{UiEvents::kStageSelect,
             "{ " TOLM_ENVELOPE "screen: 'new_node'; region: string | null; plan: string | null }"},
    EventRow{UiEvents::kAppUpdateProgress,
             "{ " TOLM_ENVELOPE "downloaded: number; percent: number | null; total: number | null }"},
    EventRow{UiEvents::kAppUpdateReady,
             "{ " TOLM_ENVELOPE "version: string; notes: string | null; size: number }"},
    EventRow{UiEvents::kAppUpdateFailed,
             "{ " TOLM_ENVELOPE "code: string; message: string; manual: boolean; reason: AppUpdateFailure }"},
    EventRow{UiEvents::kSubscriptionChanged,
             "{ " TOLM_ENVELOPE "change: string; id: string; node_count: number }"},
    EventRow{
        UiEvents::kNodeRefreshProgress,
        "{ " TOLM_ENVELOPE
        "run_id: string; trigger: 'scheduled' | 'manual'; source: 'servers' | 'seed' | 'community' | "
        "'subscriptions'; phase: string; state: string | null; reason: string | null; node_count: number; "
        "added: number; removed: number; changed?: unknown[]; failed?: unknown[] }"},
    EventRow{UiEvents::kHelperGuideRequested, "{ " TOLM_ENVELOPE "request_id: string; source: string }"},
    EventRow{UiEvents::kHelperGuideSettled, "{ " TOLM_ENVELOPE "outcome: string; request_id: string }"},
};

#undef TOLM_ENVELOPE
#undef TOLM_TURN

// The table holds exactly the events a sender can name, in their order.
constexpr bool covers_every_event() {
    // Comparing the sizes first keeps the loop inside both arrays and catches a row too many or
    // too few, which a walk over the shorter list would not see.
    if (kEvents.size() != UiEvents::kAll.size())
        return false;
    // The comparison goes index by index, so two swapped rows fail although both events are
    // present. An event listed twice also fails, because it takes the place of the one that kAll
    // has at that index.
    for (std::size_t i = 0; i < kEvents.size(); ++i)
        if (!(kEvents[i].event == UiEvents::kAll[i]))
            return false;
    return true;
}
// Evaluated while compiling, so an event added to or moved in UiEvents::kAll stops the build until
// kEvents follows. It compares the events only; the payload texts are not read here, and a mistake
// in one shows up when the text is parsed.
static_assert(covers_every_event(), "every base::UiEvents event has its row here, in the same order");

}  // namespace

// The span views a constant with static storage, so callers may keep it for the life of the
// program. Its order is that of UiEvents::kAll, as the assertion above ensures.
std::span<const EventRow> event_table() {
    return kEvents;
}

// Also a view of static storage. It holds the shapes written as text only; names that stand for
// word lists, such as NodeSource or FactKey, are not in it and are found through shape_names or
// reply_word_sets.
std::span<const NamedShape> named_shapes() {
    return kNamedShapes;
}

// Word sets that replies and events use by name. The words come from the lists of the modules that
// own them, so a word added there is accepted here without an edit, while a new set needs a row.
// NodeRecord and NodeImport use NodeSource, LayoutBlock uses LayoutPlainBlock, and ActionCardProps
// uses ActionKind.
const std::vector<WordList>& reply_word_sets() {
    namespace layout = ai_session::layout;
    // Filled on the first call and kept, so the returned reference stays valid, and concurrent
    // first calls are safe under the language's rule for local statics. Each pair of iterators
    // copies the elements of the owner's list into the row.
    static const std::vector<WordList> sets{
        {"NodeSource", {store::configs::kNodeSources.begin(), store::configs::kNodeSources.end()}},
        {"LayoutPlainBlock", {layout::kPlainBlocks.begin(), layout::kPlainBlocks.end()}},
        {"ActionKind", {layout::kActionKinds.begin(), layout::kActionKinds.end()}},
        {"AiTestFailure", {ai_services::kTestFailureWords.begin(), ai_services::kTestFailureWords.end()}},
    };
    return sets;
}

// The lookup that shape_faults gets for the names it meets in a text. It is built once and
// returned by reference, and the lambda captures nothing: it reads constants and function results,
// so there is no state to prepare before the first call.
const ShapeNames& shape_names() {
    // The sources are tried in a fixed order and the first match wins, so a word set given the
    // name of a row in kNamedShapes would be hidden by that row. A result has either a shape text
    // or, with the text left empty, a list of words. For example, "Health" gives the text of its
    // row, and "ActionKind" passes the first two loops and gives the words from reply_word_sets.
    static const ShapeNames names = [](std::string_view name) -> std::optional<ShapeName> {
        // The text is returned as written. Names inside it are not resolved here: looking up
        // RuntimeStatus gives a text that still says RuntimeState, Health and ErrorValue, and each
        // of these takes a lookup of its own.
        for (const auto& named : kNamedShapes)
            if (named.name == name)
                return ShapeName{named.shape};
        // These sets belong to command arguments, but shapes use some of them as well: RoutingMode
        // and ConnectMode stand in ConfigSummary and have no row among the named shapes. The match
        // is on the name stored in the set, not on the constant's identifier. An argument set
        // missing from this list cannot be used by name in a shape, even if a command takes it.
        for (const Words* set :
             {&words::kConnectMode, &words::kRoutingMode, &words::kRepairAction, &words::kQuitAction,
              &words::kProtocol, &words::kClientApp, &words::kLanguage})
            if (set->name == name)
                return ShapeName{{}, {set->values.begin(), set->values.end()}};
        // Here the stored list is passed on as it is, since reply_word_sets has already gathered
        // the words.
        for (const auto& set : reply_word_sets())
            if (set.name == name)
                return ShapeName{{}, set.words};
        // Used by the facts of ToolDisplay. The keys come from a function rather than a constant
        // list, so they have a branch of their own in place of a row in reply_word_sets.
        if (name == "FactKey") {
            // Kept in a local so that begin and end below belong to the same object; two separate
            // calls could return two containers, and their iterators would not form a range.
            const auto keys = app_tools::display::fact_key_names();
            return ShapeName{{}, {keys.begin(), keys.end()}};
        }
        // No value means that the name is unknown, which is different from a known name with an
        // empty list of words. This is how a misspelt name in a shape text comes to light, since
        // the compiler sees only a string.
        return std::nullopt;
    };
    return names;
}

// Checks one payload against the row of its event; an empty list means that it fits. The payload
// has to be the complete one, envelope included: for kQuitRequested a bare {} lacks
// contract_version and emitted_at, which its row declares without a question mark.
std::vector<std::string> event_payload_faults(base::UiEvent event, const nlohmann::json& payload) {
    // A plain search is enough for a table this small, and an event has a single row as long as
    // UiEvents::kAll lists it once. The names in the row's text are resolved through shape_names
    // during the check.
    for (const auto& row : kEvents)
        if (row.event == event)
            return shape_faults(row.payload, payload, shape_names());
    // Reached for an event that is not in UiEvents::kAll, since the assertion above gives each
    // listed one a row. It returns one fault instead of an empty list, because callers read an
    // empty list as a payload that fits. The name is turned into a std::string so that the two
    // parts can be joined with +.
    return {std::string("not an event of the table: ") + std::string(event.name())};
}

}  // namespace tolm::commands
