// The helper-approval guide: when a TUN-dependent operation of an assistant tool fails because the privileged
// helper still waits for the user's approval, the tool opens a guide (the page shows its approval prompt on
// "helper-guide-requested"), polls the helper's readiness until it is approved, the guide or its chat request
// is cancelled, or the time limit passes, and settles it with "helper-guide-settled". The registry of open
// guides and the short-lived set of cancelled request scopes are process-wide (GuideRegistry::global()); the
// page cancels a guide by its id ("helper_guide_cancel"), "ai_cancel" cancels every guide of a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/ui_event.hpp"
#include "src/services/error.hpp"

namespace tolm::services {
class VpnToolServices;
}

namespace tolm::net_tools::helper_guide {

inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr std::chrono::seconds kWaitLimit{300};
// Registry entries this old are dropped by the next start; cancelled scopes count this long.
inline constexpr std::chrono::seconds kStaleGuide{360};
inline constexpr std::chrono::seconds kScopeMemory{60};

enum class GuideOutcome : std::uint8_t { Approved = 0, Cancelled = 1, Timeout = 2 };
// "approved", "cancelled", "timeout".
std::string_view outcome_text(GuideOutcome outcome);

// Whether the helper still waits for the user's approval.
class Readiness {
  public:
    virtual ~Readiness() = default;
    virtual bool awaiting_approval() = 0;
};

// The service object's answer (tun_helper_awaiting_approval), unchanged.
class ServicesReadiness final : public Readiness {
  public:
    explicit ServicesReadiness(std::shared_ptr<services::VpnToolServices> services)
        : services_(std::move(services)) {}
    bool awaiting_approval() override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

// The open guides and the cancelled scopes (chat request ids), each map behind its own lock; no operation
// holds both, and events are sent with neither held.
class GuideRegistry {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Emit = std::function<void(base::UiEvent event, nlohmann::json payload)>;

    // The steady clock and the application's event channel unless given.
    explicit GuideRegistry(Clock now = {}, Emit emit = {});
    GuideRegistry(const GuideRegistry&) = delete;
    GuideRegistry& operator=(const GuideRegistry&) = delete;

    static GuideRegistry& global();

    // Drops entries of kStaleGuide or more, then registers the guide (not cancelled).
    void add(const std::string& id, std::optional<std::string> scope);
    bool contains(const std::string& id) const;
    // Sets the guide's cancelled flag; an unknown id changes nothing.
    void cancel(const std::string& id);
    // Records the scope as cancelled now (for kScopeMemory), then cancels every guide opened under it.
    void cancel_scope(const std::string& scope);
    // False for an unknown id.
    bool is_cancelled(const std::string& id) const;
    bool scope_is_cancelled(const std::string& scope);
    // Removes the guide (if registered) and always sends "helper-guide-settled".
    void finish(const std::string& id, GuideOutcome outcome);
    void send(base::UiEvent event, nlohmann::json payload) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// How a tool waits on its guide; tests shorten the waits or give a registry of their own.
struct GuideWaits {
    std::chrono::milliseconds interval = kPollInterval;
    std::chrono::milliseconds limit = kWaitLimit;
    GuideRegistry* registry = nullptr;  // the process-wide one

    GuideRegistry& registry_or_global() const { return registry ? *registry : GuideRegistry::global(); }
};

// "hg_", the nanoseconds since the Unix epoch in lower-case hexadecimal, "_" and a process-wide counter.
std::string next_guide_id();

// The handle of an open guide. Dropping it while still active settles the guide as cancelled.
class Guide {
  public:
    Guide(std::string id, bool active, GuideRegistry& registry)
        : id_(std::move(id)), active_(active), registry_(&registry) {}
    Guide(Guide&& other) noexcept;
    Guide& operator=(Guide&&) = delete;
    Guide(const Guide&) = delete;
    ~Guide();

    const std::string& id() const { return id_; }
    bool active() const { return active_; }
    // Settles the guide as cancelled when it is still active (what dropping it does).
    void close();

  private:
    friend GuideOutcome wait(Guide&, Readiness&, std::chrono::milliseconds, std::chrono::milliseconds,
                             const base::CancellationToken&);
    std::string id_;
    bool active_;
    GuideRegistry* registry_;
};

// Whether a failed operation's error calls for the guide: reason "tun_denied"; "helper_missing" while the
// helper awaits approval; "helper_requires_approval" unless its "readiness" names a state other than
// "update", "install" or "approval".
bool is_guideable(const services::Error& error, services::VpnToolServices& services);

// Opens a guide: none when the helper no longer awaits approval; an inactive one, announced to nobody, when
// the scope was cancelled within kScopeMemory. `source_is_mode` picks the source "mode" over "connect".
std::optional<Guide> start(const std::optional<std::string>& scope, Readiness& readiness, bool source_is_mode,
                           GuideRegistry& registry = GuideRegistry::global());

// Polls at once and then every `interval` until the helper is approved, the guide is cancelled (by id, by
// its scope or by `token`) or `limit` passes; settles the guide and deactivates the handle. A guide that is
// not registered ends at once as cancelled, without an event.
GuideOutcome wait(Guide& guide, Readiness& readiness, std::chrono::milliseconds interval,
                  std::chrono::milliseconds limit, const base::CancellationToken& token);

// The operations of the process-wide registry.
void cancel(const std::string& id);
void cancel_scope(const std::string& scope);
bool is_cancelled(const std::string& id);
bool scope_is_cancelled(const std::string& scope);
void finish(const std::string& id, GuideOutcome outcome);

}  // namespace tolm::net_tools::helper_guide
