// The envelope every UI event payload follows, built in one place for every sender: "contract_version" (the
// interface contract the front end was written against, shared with the command error values) and
// "emitted_at" (when the payload was built: UTC, RFC 3339, whole seconds, suffix "Z"; the few events whose
// readers want the finer stamp ask for milliseconds). Payloads are generic JSON objects, so their keys are
// written in ascending byte order whatever order a builder set them in. Also the one process-wide emitter
// through which modules below the shell send their events: start-up points it at the application handle,
// tests at a recorder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::base {

inline constexpr std::string_view kUiContractVersion = "2.32.0";

// One event the backend sends the page. Only UiEvents makes one, so every sender names an event of its list,
// and the page's contract (src/commands/events.cpp) describes each with its payload's shape.
class UiEvent {
  public:
    constexpr std::string_view name() const { return name_; }
    // Receivers (the shell's channel, recorders in tests) take the name as text.
    operator std::string() const { return std::string(name_); }
    friend constexpr bool operator==(UiEvent a, UiEvent b) { return a.name_ == b.name_; }

  private:
    friend struct UiEvents;
    constexpr explicit UiEvent(std::string_view name) : name_(name) {}
    std::string_view name_;
};

// Every event the page gets.
struct UiEvents {
    static constexpr UiEvent kMessageChunk{"message-chunk"};
    static constexpr UiEvent kThinkingChunk{"thinking-chunk"};
    static constexpr UiEvent kToolCallStart{"tool-call-start"};
    static constexpr UiEvent kToolCallEnd{"tool-call-end"};
    static constexpr UiEvent kAiStatus{"ai-status"};
    static constexpr UiEvent kAiCompact{"ai-compact"};
    static constexpr UiEvent kAiRequestEnd{"ai-request-end"};
    static constexpr UiEvent kRuntimeStateChanged{"runtime-state-changed"};
    static constexpr UiEvent kRuntimeHealthChanged{"runtime-health-changed"};
    static constexpr UiEvent kJobProgress{"job-progress"};
    static constexpr UiEvent kQuitRequested{"quit-requested"};
    static constexpr UiEvent kQuitDismissed{"quit-dismissed"};
    static constexpr UiEvent kDefaultProfileUpdated{"default-profile-updated"};
    static constexpr UiEvent kAskUserQuestion{"ask-user-question"};
    static constexpr UiEvent kConfigChanged{"config-changed"};
    static constexpr UiEvent kNodeListChanged{"node-list-changed"};
    static constexpr UiEvent kNodeSwitched{"node-switched"};
    static constexpr UiEvent kLayoutUpdated{"layout-updated"};
    static constexpr UiEvent kRoutingChanged{"routing-changed"};
    static constexpr UiEvent kRegionChanged{"region-changed"};
    static constexpr UiEvent kCoreUpgradeProgress{"core-upgrade-progress"};
    static constexpr UiEvent kCoreUpgradeFinished{"core-upgrade-finished"};
    static constexpr UiEvent kNodeProbeProgress{"node-probe-progress"};
    static constexpr UiEvent kNodeProbeFinished{"node-probe-finished"};
    static constexpr UiEvent kMyServerChanged{"my-server-changed"};
    static constexpr UiEvent kMyServerOrderChanged{"my-server-order-changed"};
    static constexpr UiEvent kMyServerAccountCleared{"my-server-account-cleared"};
    static constexpr UiEvent kMyServerRenamed{"my-server-renamed"};
    static constexpr UiEvent kSettingsPoint{"settings-point"};
    static constexpr UiEvent kStageSelect{"stage-select"};
    static constexpr UiEvent kAppUpdateProgress{"app-update-progress"};
    static constexpr UiEvent kAppUpdateReady{"app-update-ready"};
    static constexpr UiEvent kAppUpdateFailed{"app-update-failed"};
    static constexpr UiEvent kSubscriptionChanged{"subscription-changed"};
    static constexpr UiEvent kNodeRefreshProgress{"node-refresh-progress"};
    static constexpr UiEvent kHelperGuideRequested{"helper-guide-requested"};
    static constexpr UiEvent kHelperGuideSettled{"helper-guide-settled"};

    static constexpr std::array<UiEvent, 37> kAll{kMessageChunk,
                                                  kThinkingChunk,
                                                  kToolCallStart,
                                                  kToolCallEnd,
                                                  kAiStatus,
                                                  kAiCompact,
                                                  kAiRequestEnd,
                                                  kRuntimeStateChanged,
                                                  kRuntimeHealthChanged,
                                                  kJobProgress,
                                                  kQuitRequested,
                                                  kQuitDismissed,
                                                  kDefaultProfileUpdated,
                                                  kAskUserQuestion,
                                                  kConfigChanged,
                                                  kNodeListChanged,
                                                  kNodeSwitched,
                                                  kLayoutUpdated,
                                                  kRoutingChanged,
                                                  kRegionChanged,
                                                  kCoreUpgradeProgress,
                                                  kCoreUpgradeFinished,
                                                  kNodeProbeProgress,
                                                  kNodeProbeFinished,
                                                  kMyServerChanged,
                                                  kMyServerOrderChanged,
                                                  kMyServerAccountCleared,
                                                  kMyServerRenamed,
                                                  kSettingsPoint,
                                                  kStageSelect,
                                                  kAppUpdateProgress,
                                                  kAppUpdateReady,
                                                  kAppUpdateFailed,
                                                  kSubscriptionChanged,
                                                  kNodeRefreshProgress,
                                                  kHelperGuideRequested,
                                                  kHelperGuideSettled};
};

// The event of this name, or nothing.
std::optional<UiEvent> find_ui_event(std::string_view name);

enum class StampPrecision { Seconds, Milliseconds };

// `fields` (an object; anything else becomes an empty object) with the two envelope keys set, stamped now.
nlohmann::json ui_event_payload(nlohmann::json fields);
// The same, stamped at `now_ms` (milliseconds since the Unix epoch; in whole seconds the fraction is
// dropped).
nlohmann::json ui_event_payload(nlohmann::json fields, std::int64_t now_ms,
                                StampPrecision precision = StampPrecision::Seconds);

// Sends a named event with its payload (unchanged) to the page.
using UiEmitter = std::function<void(UiEvent event, nlohmann::json payload)>;

// Installs the process's emitter and answers the one it replaces (empty: none was installed).
UiEmitter install_ui_emitter(UiEmitter emitter);
// Sends through the installed emitter. Without one the event is dropped with the warning
// "[agent] emit {} before AppHandle was set" (target "tolm_lib::agent::app_handle"): nothing reaches the page
// before the shell is up.
void emit_ui_event(UiEvent event, nlohmann::json payload);

}  // namespace tolm::base
