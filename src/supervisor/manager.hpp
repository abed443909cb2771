// The proxy-core supervisor's record: its settings (RuntimeConfig), what one launch runs (StartPlan), the
// state of the supervised launch (Inner) and the supervisor itself (RuntimeManager), which the application
// creates once and shares by reference counting. The operations that drive a launch (start, supervision,
// stop, status queries, the speed-test instance) are free functions over the shared manager, each in its own
// manager_*.cpp, working on the public members below under the locks the members document.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "src/supervisor/status.hpp"

namespace tolm::runtime {

// Room of each subscriber's buffer on the runtime event channel; a subscriber further behind loses the
// oldest.
inline constexpr std::size_t kRuntimeEventCapacity = 256;

// Environment variables naming the hosts (optionally with ":port") of the two public probe endpoints.
inline constexpr const char* kConnectivityCheckHostEnv = "TOLM_CONNECTIVITY_CHECK_HOST";
inline constexpr const char* kIpEchoHostEnv = "TOLM_IP_ECHO_HOST";
inline constexpr const char* kDefaultConnectivityCheckHost = "www.gstatic.com";
inline constexpr const char* kDefaultIpEchoHost = "ifconfig.me";

// The pause before a launched core's Clash API is asked again whether it is ready. A core usually answers
// within a few tens of milliseconds of its launch, so the first checks follow each other closely: the pause
// starts at 10 ms and doubles up to 200 ms.
inline constexpr std::chrono::milliseconds kFirstReadinessStep{10};
constexpr std::chrono::milliseconds next_readiness_step(std::chrono::milliseconds step) {
    return step * 2 < std::chrono::milliseconds{200} ? step * 2 : std::chrono::milliseconds{200};
}

// The supervisor settings, fixed when the supervisor is created.
struct RuntimeConfig {
    std::filesystem::path data_dir;
    // Whole URLs the probes fetch. Absent: that probe does not run.
    std::optional<std::string> connectivity_check_url;  // plain HTTP, "/generate_204"
    std::optional<std::string> exit_ip_url;             // HTTPS, "/ip", answers the caller's address as text
    std::optional<std::string> direct_ip_url;           // the same endpoint as exit_ip_url, without the proxy
    std::chrono::milliseconds start_timeout{std::chrono::seconds(10)};  // readiness wait of one attempt
    std::chrono::milliseconds health_interval{std::chrono::seconds(2)};
    std::chrono::milliseconds tick{std::chrono::seconds(1)};
    std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};         // SIGTERM to SIGKILL
    std::chrono::milliseconds stable_run{std::chrono::seconds(60)};        // resets the restart count
    std::chrono::milliseconds degraded_timeout{std::chrono::seconds(30)};  // degraded this long: restart
    std::uint32_t max_restarts = 3;

    // Reads an environment variable; nothing when it is unset.
    using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

    // The defaults, with the probe hosts taken from TOLM_CONNECTIVITY_CHECK_HOST and TOLM_IP_ECHO_HOST when
    // they hold a plain host name or address (with an optional port); anything else keeps the default host.
    static RuntimeConfig make(std::filesystem::path data_dir);
    static RuntimeConfig make(std::filesystem::path data_dir, const EnvLookup& env);
};

// What one launch runs, and what the status reports about it. Copies are independent.
struct StartPlan {
    std::string version;  // of the selected executable; reported as upstream_version
    std::filesystem::path binary;
    std::filesystem::path config;
    std::filesystem::path work_dir;
    std::filesystem::path log;  // receives the process's standard output and error; see log_path()
    std::string controller;     // Clash API address, "127.0.0.1:<port>"
    std::string secret;         // Clash API bearer token
    std::optional<std::string> config_id;
    std::optional<std::string> config_name;
    std::optional<std::string> node_id;  // the node's outbound tag is "node-" + node_id
    std::optional<std::string> node_name;
    std::optional<std::string> route_region;
    std::optional<std::int64_t> applied_route_revision;
    std::optional<std::uint16_t> requested_port;
    std::uint16_t mixed_port = 0;
    std::optional<PortFallbackReason> port_fallback_reason;
    // A proxy-mode connect points the system proxy at the core only once the core is up. Until then the
    // core carries no traffic, so the first transition to running is announced when the system proxy is
    // recorded as applied (set_system_proxy_enabled), not when the core became ready.
    bool announce_running_with_system_proxy = false;

    // Whether `b` runs the same process as `a`: executable, configuration, version, mixed port and Clash
    // API address and secret. Profile, node and route fields, the working directory and the log are ignored.
    static bool same_launch(const StartPlan& a, const StartPlan& b);
    // <data_dir>/logs/runtime-<name>.log. Does not create the directory.
    static std::filesystem::path log_path(const std::filesystem::path& data_dir, const std::string& name);

    bool operator==(const StartPlan&) const = default;
};

// The state of the supervised launch. Read and written only under RuntimeManager::inner's lock.
struct Inner {
    RuntimeState state = RuntimeState::Idle;
    // Increased by every start and every stop that does something; a background task whose generation
    // differs (or that finds stop_requested) belongs to a launch that is over.
    std::uint64_t generation = 0;
    bool stop_requested = false;
    // Launches between their last look at the generation and the adoption of their child. A stop waits for
    // them, so that no core it could not see yet outlives it.
    std::uint32_t launching = 0;
    std::optional<StartPlan> plan;
    // One owner at a time: here, or the operation that moved it out to terminate it. Dropping a handle of a
    // running child kills the child.
    std::optional<base::Child> child;
    std::optional<std::uint32_t> pid;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::optional<std::string> connected_since;
    std::string last_transition_at;
    HealthSnapshot health;
    std::optional<std::string> upstream_version;
    std::optional<RuntimeErrorInfo> last_error;
    std::optional<std::string> config_hash;
    std::optional<std::string> direct_ip;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::uint64_t> node_latency_ms;
    std::optional<nlohmann::json> traffic;
    std::optional<std::uint32_t> connections;
    std::uint32_t restart_count = 0;
    bool system_proxy_enabled = false;
    // A transition to an online state that waits for the system proxy (see
    // StartPlan::announce_running_with_system_proxy): the state it came from and its cause. A transition
    // that leaves the online states drops it; its own event then tells the outcome.
    struct Unannounced {
        RuntimeState from;
        RuntimeEventKind event;
    };
    std::optional<Unannounced> unannounced;

    // Idle, generation 0, nothing recorded; the transition time and the health check are now.
    static Inner initial();

    // The proxy-mode status of this state. Pure: the caller holds the lock.
    RuntimeStatus snapshot() const;
};

// The speed-test instance: a second proxy core that is never supervised.
struct ProbeProcess {
    StartPlan plan;
    base::Child child;  // dropping it kills a still-running instance
};

// A value behind a mutex that hands itself to waiters in arrival order. The guard may be moved to and
// released on another thread; hold it only for in-memory work, never across a request, a process start or
// wait, or an event send.
template <class T>
class FifoLocked {
  public:
    class Guard {
      public:
        Guard() = default;
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        bool owns_lock() const { return lock_.owns_lock(); }
        explicit operator bool() const { return owns_lock(); }
        void unlock() {
            value_ = nullptr;
            lock_.unlock();
        }

      private:
        friend class FifoLocked;
        Guard(base::FifoMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        base::FifoMutex::Guard lock_;
        T* value_ = nullptr;
    };

    template <class... Args>
    explicit FifoLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
    FifoLocked(const FifoLocked&) = delete;
    FifoLocked& operator=(const FifoLocked&) = delete;

    Guard lock() { return Guard(mu_.lock(), &value_); }
    base::Result<Guard, base::LockError> lock_for(
        std::chrono::milliseconds timeout,
        const base::CancellationToken& token = base::CancellationToken::none()) {
        auto g = mu_.lock_for(timeout, token);
        if (!g)
            return base::err(g.error());
        return Guard(std::move(*g), &value_);
    }

  private:
    base::FifoMutex mu_;
    T value_;
};

// Wakes every task waiting at the moment of the wake; a wake with no waiter is lost. A task that checks some
// state before it waits takes a ticket first, so that a wake between its check and its wait still counts.
class WakeNotification {
  public:
    using Ticket = std::uint64_t;

    void notify_waiters();
    Ticket ticket() const;
    // True when woken after `ticket` was taken; false when the time-out passed or the token fired first.
    bool wait_since(Ticket ticket, std::chrono::milliseconds timeout,
                    const base::CancellationToken& token = base::CancellationToken::none());
    // Waits for a wake that comes after this call.
    bool wait(std::chrono::milliseconds timeout,
              const base::CancellationToken& token = base::CancellationToken::none()) {
        return wait_since(ticket(), timeout, token);
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Ticket epoch_ = 0;
};

using TerminalFailureHook = std::function<void()>;
// Called by the launch engine before the core starts again after a crash or a failed health check, with the
// launch's run generation and a copy of its plan: it brings the launch up to what was changed on the running
// connection since it began (rewrite_plan_config), so that the new process starts from that and not from the
// configuration written at connect time. Its error ends the launch as failed, with the error as the reason.
using RelaunchHook =
    std::function<base::Result<void, std::string>(std::uint64_t generation, const StartPlan& plan)>;
using RuntimeEventReceiver = base::BroadcastReceiver<RuntimeEvent>;

// One replaceable callback, shared with whoever calls it: a call runs outside the slot's lock, on a
// reference of its own, so that the callback may replace itself.
template <class F>
class HookSlot {
  public:
    void set(F hook) {
        std::shared_ptr<const F> next;
        if (hook)
            next = std::make_shared<const F>(std::move(hook));
        std::shared_ptr<const F> previous;
        {
            std::lock_guard lock(mu_);
            previous = std::exchange(hook_, std::move(next));
        }
        // `previous` is released here, outside the lock: its captures may run code of their own when freed.
    }
    std::shared_ptr<const F> get() const {
        std::lock_guard lock(mu_);
        return hook_;
    }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<const F> hook_;
};

// The supervisor. Made once by make() and shared; background tasks of a launch each hold a reference. The
// inner-state lock and the instance lock are never held together.
class RuntimeManager {
    struct Key {
        explicit Key() = default;
    };

  public:
    static std::shared_ptr<RuntimeManager> make(RuntimeConfig config);
    RuntimeManager(Key, RuntimeConfig config);
    RuntimeManager(const RuntimeManager&) = delete;
    RuntimeManager& operator=(const RuntimeManager&) = delete;

    // A new receiving side that gets every event sent from now on, in sending order.
    RuntimeEventReceiver subscribe() const { return events.subscribe(); }
    // Sends to every current subscriber; never blocks, never fails, dropped when nobody listens.
    void emit(const RuntimeEvent& event);
    // Publishes a state change the supervisor did not make itself (a TUN-mode connection, whose state lives
    // in the TUN session). Touches no inner state and takes no lock.
    void publish_state(RuntimeState from, RuntimeState to, RuntimeEventKind event,
                       std::optional<std::string> reason, const RuntimeStatus& status);

    // Replaces the hook called when supervision gives up on a launch; an empty function removes it.
    void set_terminal_failure_hook(TerminalFailureHook hook);
    // Calls the installed hook once, outside the slot's lock (a hook may install another hook).
    void notify_terminal_failure();

    // Replaces the hook the launch engine calls before a restart; an empty function removes it.
    void set_relaunch_hook(RelaunchHook hook) { relaunch_hook_.set(std::move(hook)); }
    // The installed hook's answer for the launch of `generation`; success when none is installed.
    base::Result<void, std::string> prepare_relaunch(std::uint64_t generation, const StartPlan& plan);

    const RuntimeConfig config;
    // The state of the supervised launch.
    FifoLocked<Inner> inner;
    // The speed-test instance.
    FifoLocked<std::optional<ProbeProcess>> probe;
    base::BroadcastSender<RuntimeEvent> events;
    // Woken by a stop and by a node switch; waited on by the settle wait of start, the back-off of the
    // launch engine and the supervision loop.
    WakeNotification wake;
    // Set by close() as the application quits or ends: no run and no speed-test instance starts any more,
    // so that none outlives the process that would have owned it.
    std::atomic<bool> closed{false};

  private:
    HookSlot<TerminalFailureHook> terminal_failure_hook_;
    HookSlot<RelaunchHook> relaunch_hook_;
};

}  // namespace tolm::runtime
