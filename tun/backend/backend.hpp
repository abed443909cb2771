// The application's interface to the privileged helper (TunBackend) and its one implementation over the
// helper channel (XpcBackend): make sure the helper is registered and reachable, start the tunnel with a
// rendered configuration, stop it, read its state, flush or restore DNS, restart the helper, and hold the
// presence lease. Every failure comes back as a TunError. Every operation blocks until its reply or its time
// limit; callers run them on blocking threads. Log target "tolm_tun::backend::macos".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "tun/backend/error.hpp"
#include "tun/privilege/privilege.hpp"
#include "tun/xpc/client.hpp"

namespace tolm::tun::backend {

using privilege::HelperStatus;
using StartReply = xpc::StartReply;
using Lease = xpc::Lease;

struct ClashApi {
    std::string addr;  // host:port
    std::string secret;
    bool operator==(const ClashApi&) const = default;
};

struct DnsHijack {
    bool applied = false;
    std::optional<std::string> reason;
    bool operator==(const DnsHijack&) const = default;
};

struct TunSnapshot {
    bool running = false;
    std::optional<std::uint32_t> pid;
    std::optional<ClashApi> clash;
    std::optional<std::string> since;
    bool dns_applied = false;
    std::optional<std::string> dns_reason;
    std::optional<std::string> helper_build;
    std::optional<std::string> helper_version;
    std::optional<std::uint32_t> helper_pid;
};

class TunBackend {
  public:
    virtual ~TunBackend() = default;
    virtual base::Result<HelperStatus, TunError> availability() = 0;
    virtual base::Result<HelperStatus, TunError> ensure_available() = 0;
    virtual base::Result<StartReply, TunError> start(const std::vector<std::uint8_t>& config) = 0;
    virtual base::Result<void, TunError> stop() = 0;
    virtual base::Result<void, TunError> stop_with_deadline(std::chrono::milliseconds deadline) = 0;
    virtual base::Result<void, TunError> flush_dns() = 0;
    virtual base::Result<void, TunError> restore_dns() = 0;
    virtual base::Result<TunSnapshot, TunError> status() = 0;
    virtual base::Result<void, TunError> restart() = 0;
    virtual base::Result<Lease, TunError> acquire_lease() = 0;
};

// The channel to the helper as the backend uses it (the helper's socket; tests play it).
class HelperChannel {
  public:
    virtual ~HelperChannel() = default;
    virtual base::Result<xpc::Answer, xpc::XpcError> call(std::string_view method,
                                                          const std::optional<xpc::Bytes>& config,
                                                          std::chrono::milliseconds timeout) = 0;
    virtual base::Result<Lease, xpc::XpcError> lease(std::chrono::milliseconds timeout) = 0;
};
// The helper's mach service of the identity record.
std::shared_ptr<HelperChannel> helper_channel();

// The helper's launchd job as launchctl reports it: a state word ("running"...), not found (printed without
// a state line), or unknown (launchctl failed, or did not finish in 500 ms).
struct JobState {
    enum class Kind { State, NotFound, Unknown } kind = Kind::Unknown;
    std::string state;
    // The word, "not found", or nothing for unknown.
    std::optional<std::string> label() const;
};
// Reads "launchctl print system/<mach_service>" (through the system-command path).
JobState daemon_job_state();

// Time as the backend waits on it (tests move it on without sleeping).
class BackendClock {
  public:
    virtual ~BackendClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<BackendClock> real_clock();

class XpcBackend final : public TunBackend {
  public:
    struct Seams {
        std::shared_ptr<HelperChannel> channel;
        std::shared_ptr<BackendClock> clock;
        std::function<JobState()> job_state;
        std::function<std::optional<std::string>()> location_hint;
    };
    explicit XpcBackend(std::shared_ptr<privilege::Registration> registration);
    XpcBackend(std::shared_ptr<privilege::Registration> registration, Seams seams);

    base::Result<HelperStatus, TunError> availability() override;
    base::Result<HelperStatus, TunError> ensure_available() override;
    base::Result<StartReply, TunError> start(const std::vector<std::uint8_t>& config) override;
    base::Result<void, TunError> stop() override;
    base::Result<void, TunError> stop_with_deadline(std::chrono::milliseconds deadline) override;
    base::Result<void, TunError> flush_dns() override;
    base::Result<void, TunError> restore_dns() override;
    base::Result<TunSnapshot, TunError> status() override;
    base::Result<void, TunError> restart() override;
    base::Result<Lease, TunError> acquire_lease() override;

    // The TunError of a channel failure.
    TunError map_xpc_error(const xpc::XpcError& e) const;

  private:
    enum class Probe { Reachable, Unreachable, TimedOut };
    Probe probe_helper();
    base::Result<StartReply, TunError> start_attempt(const std::vector<std::uint8_t>& config);
    base::Result<xpc::Reply, TunError> request(std::string_view method, std::chrono::milliseconds timeout,
                                               std::optional<xpc::Bytes> config = std::nullopt,
                                               std::uint32_t* peer_pid = nullptr);

    std::shared_ptr<privilege::Registration> registration_;
    Seams seams_;
    std::mutex available_lock_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, base::Result<HelperStatus, TunError>>>
        available_;
};

}  // namespace tolm::tun::backend
