/*
 * Runs the tunnel by sending requests to a privileged helper over a HelperChannel and turning
 * failures into TunError. start() and ensure_available() go further: when the helper cannot be
 * reached they probe it, ask launchd about its job and repair its registration, but they leave
 * alone a helper that seems only busy. The last result of ensure_available() is cached under a
 * lock. The channel, the clock and the job lookup are seams that a caller can replace.
 */
#include "tun/backend/backend.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::backend {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kTarget = "tolm_tun::backend::macos";
constexpr auto kRequestTimeout = 10s;
constexpr auto kStartTimeout = 90s;
constexpr auto kProbeTimeout = 3s;
constexpr auto kConnectRetryPause = 250ms;
// Counts the first try too, so there are at most two pauses, half a second in all.
constexpr int kStartConnectAttempts = 3;
constexpr auto kStartSearch = 10s;
// Lets calls that follow each other closely share one check, failures included.
constexpr auto kAvailabilityCache = 1s;

const char* kUnexpected = "特权助手回了意料之外的结果";
const char* kUnavailable = "后台助手注册与系统状态不一致，已尝试修复；仍失败请重启系统或重装应用";

class SocketChannel final : public HelperChannel {
  public:
    base::Result<xpc::Answer, xpc::XpcError> call(std::string_view method,
                                                  const std::optional<xpc::Bytes>& config,
                                                  std::chrono::milliseconds timeout) override {
        return xpc::call_with_timeout_peer(identity::mach_service(), method, config, timeout);
    }
    base::Result<Lease, xpc::XpcError> lease(std::chrono::milliseconds timeout) override {
        return xpc::open_lease(identity::mach_service(), timeout);
    }
};

// Steady time, so that a change of the system's date cannot stretch a deadline or the age of the
// cache.
class SteadyClock final : public BackendClock {
  public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

TunError unexpected() {
    return TunError::make(TunErrorCode::Internal, kUnexpected);
}

json text_or_null(const std::optional<std::string>& s) {
    return s ? json(*s) : json();
}

}  // namespace

std::shared_ptr<HelperChannel> helper_channel() {
    return std::make_shared<SocketChannel>();
}

std::shared_ptr<BackendClock> real_clock() {
    static auto clock = std::make_shared<SteadyClock>();
    return clock;
}

std::optional<std::string> JobState::label() const {
    switch (kind) {
        case Kind::State:
            return state;
        case Kind::NotFound:
            return std::string("not found");
        case Kind::Unknown:
            return std::nullopt;
    }
    return std::nullopt;
}

JobState daemon_job_state() {
    // The command gets 500ms; if it fails, the default state is returned. NotFound means that
    // launchctl succeeded but printed no state line.
    auto ran = base::run_system_command("launchctl",
                                        {"print", "system/" + std::string(identity::mach_service())}, 500ms);
    if (!ran || !ran->status.success())
        return {};
    for (std::size_t pos = 0; pos < ran->stdout_bytes.size();) {
        // The last line may have no newline: find gives npos, which min turns into the size, and
        // `pos` then passes the end.
        const std::size_t end = std::min(ran->stdout_bytes.find('\n', pos), ran->stdout_bytes.size());
        const std::string_view line =
            base::utf8::trim(std::string_view(ran->stdout_bytes).substr(pos, end - pos));
        pos = end + 1;
        // Of "state = running" the 8 characters of the prefix are cut, which leaves "running". The
        // first such line decides.
        if (line.rfind("state = ", 0) == 0)
            return JobState{JobState::Kind::State, std::string(base::utf8::trim(line.substr(8)))};
    }
    return JobState{JobState::Kind::NotFound, {}};
}

XpcBackend::XpcBackend(std::shared_ptr<privilege::Registration> registration)
    : XpcBackend(std::move(registration), Seams{}) {}

XpcBackend::XpcBackend(std::shared_ptr<privilege::Registration> registration, Seams seams)
    : registration_(std::move(registration)), seams_(std::move(seams)) {
    // Gaps are filled one by one, so a caller may replace a single seam, and the methods can use
    // all four without a check.
    if (!seams_.channel)
        seams_.channel = helper_channel();
    if (!seams_.clock)
        seams_.clock = real_clock();
    if (!seams_.job_state)
        seams_.job_state = daemon_job_state;
    if (!seams_.location_hint)
        seams_.location_hint = [] { return privilege::app_location_hint(); };
}

// The code chosen here steers start(): HelperMissing, Timeout and TransportError make it probe the
// helper, and only Timeout makes start_attempt() search for a tunnel that came up late.
TunError XpcBackend::map_xpc_error(const xpc::XpcError& e) const {
    switch (e.kind) {
        case xpc::XpcErrorKind::Connect: {
            std::string message = "连不上特权助手，接管全部流量需要它";
            if (auto hint = seams_.location_hint())
                message += "。" + *hint;
            return TunError::make(TunErrorCode::HelperMissing, message)
                .with_detail({{"detail", e.text}, {"local_code", "helper_missing"}});
        }
        // The helper answered with an error of its own. A code that from_wire() does not know
        // becomes TunStartFailed, and the raw one stays in wire_code.
        case xpc::XpcErrorKind::Remote:
            return TunError::make(from_wire(e.code).value_or(TunErrorCode::TunStartFailed), e.message)
                .with_detail({{"wire_code", e.code}});
        case xpc::XpcErrorKind::Protocol:
            return TunError::make(TunErrorCode::TransportError, "特权助手返回了无法识别的回复")
                .with_detail({{"detail", e.text}, {"local_code", "transport_error"}});
        case xpc::XpcErrorKind::Interrupted:
            return TunError::make(TunErrorCode::TransportError, "与特权助手的连接中断")
                .with_detail({{"detail", e.text}, {"local_code", "transport_error"}});
        case xpc::XpcErrorKind::Timeout:
            return TunError::make(TunErrorCode::Timeout, "特权助手没有在限定时间内回复")
                .with_detail({{"local_code", "timeout"}});
    }
    return unexpected();
}

base::Result<xpc::Reply, TunError> XpcBackend::request(std::string_view method,
                                                       std::chrono::milliseconds timeout,
                                                       std::optional<xpc::Bytes> config,
                                                       std::uint32_t* peer_pid) {
    auto answer = seams_.channel->call(method, config, timeout);
    if (!answer)
        return base::err(map_xpc_error(answer.error()));
    // Written only on success, so a caller sets its own starting value.
    if (peer_pid != nullptr)
        *peer_pid = answer->peer_pid;
    return std::move(answer->reply);
}

base::Result<HelperStatus, TunError> XpcBackend::availability() {
    return registration_->status();
}

// Asks only whether somebody answers: an error sent by the helper, or a reply that cannot be read,
// also proves that it is there. A timeout stays apart because a busy helper looks the same.
XpcBackend::Probe XpcBackend::probe_helper() {
    auto answer = seams_.channel->call("status", std::nullopt, kProbeTimeout);
    if (answer)
        return Probe::Reachable;
    switch (answer.error().kind) {
        case xpc::XpcErrorKind::Remote:
        case xpc::XpcErrorKind::Protocol:
            return Probe::Reachable;
        case xpc::XpcErrorKind::Timeout:
            return Probe::TimedOut;
        default:
            return Probe::Unreachable;
    }
}

base::Result<HelperStatus, TunError> XpcBackend::ensure_available() {
    {
        // The lock covers the look at the cache, not the check below, which can take seconds; two
        // callers may therefore both do it, and the later result stays.
        std::lock_guard lock(available_lock_);
        if (available_ && seams_.clock->now() - available_->first <= kAvailabilityCache)
            return available_->second;
    }
    base::Result<HelperStatus, TunError> result = HelperStatus::Unsupported;
    if (auto registered = registration_->ensure_registered(); !registered) {
        result = base::err(TunError::from_privilege(registered.error()));
    } else {
        bool repair = false;
        // With any other status there is no probe and no repair, and the status is returned as it
        // stands.
        if (registration_->status() == HelperStatus::Enabled) {
            switch (probe_helper()) {
                case Probe::Reachable:
                    break;
                case Probe::Unreachable:
                    repair = true;
                    break;
                case Probe::TimedOut: {
                    const JobState job = seams_.job_state();
                    // A job that runs, or whose state cannot be learned, is left alone, since the
                    // helper may just be slow; a job not found or in another state leads to a
                    // repair.
                    repair = !(job.kind == JobState::Kind::Unknown ||
                               (job.kind == JobState::Kind::State && job.state == "running"));
                    break;
                }
            }
        }
        std::optional<TunError> failed;
        if (repair) {
            base::log::warn(kTarget, "后台助手注册为 Enabled 但 XPC 不可达，尝试修复注册");
            if (auto repaired = registration_->repair_registration(); !repaired) {
                const auto& e = repaired.error();
                failed = e.code == "tun_denied"
                             ? TunError::from_privilege(e)
                             : TunError::make(TunErrorCode::HelperUnavailable, kUnavailable)
                                   .with_detail({{"local_code", "helper_unavailable"},
                                                 {"recovery_detail", text_or_null(e.detail)},
                                                 {"recovery_error", e.code},
                                                 {"stage", "preflight_repair"}});
            }
        }
        // Without a failure the status is read again, since registering or repairing may have
        // changed it.
        if (failed)
            result = base::err(std::move(*failed));
        else
            result = registration_->status();
    }
    // The time is taken now, not at the start, so a slow check does not use up the second in which
    // its result may be reused.
    std::lock_guard lock(available_lock_);
    available_ = std::make_pair(seams_.clock->now(), result);
    return result;
}

base::Result<StartReply, TunError> XpcBackend::start_attempt(const std::vector<std::uint8_t>& config) {
    for (int n = 1;; ++n) {
        auto answer = seams_.channel->call("start", config, kStartTimeout);
        if (answer) {
            if (answer->reply.kind != xpc::ReplyKind::Start)
                return base::err(unexpected());
            return answer->reply.start;
        }
        // Only a connection that was never made is tried again: the helper has not seen the
        // config, so it cannot start twice. After another error it may have.
        if (answer.error().kind == xpc::XpcErrorKind::Connect && n < kStartConnectAttempts) {
            base::log::debug(kTarget, "XPC start 连接未建立（第 {}/{} 次），{}ms 后重试：{}", n,
                             kStartConnectAttempts, kConnectRetryPause.count(), answer.error().text);
            seams_.clock->sleep(kConnectRetryPause);
            continue;
        }
        TunError mapped = map_xpc_error(answer.error());
        if (mapped.code != TunErrorCode::Timeout)
            return base::err(std::move(mapped));
        // The helper may still be bringing the tunnel up: look for it for a while.
        const auto deadline = seams_.clock->now() + kStartSearch;
        // status() runs at least once, and the deadline is checked between calls, so one under way
        // may run past it. If nothing turns up, the original timeout is returned.
        while (true) {
            auto snapshot = status();
            // The pid and the clash address are needed to fill the reply; while one is missing the
            // search goes on.
            if (snapshot && snapshot->running && snapshot->pid && snapshot->clash) {
                StartReply r;
                r.pid = *snapshot->pid;
                r.clash_addr = snapshot->clash->addr;
                r.clash_secret = snapshot->clash->secret;
                r.dns_applied = snapshot->dns_applied;
                r.dns_reason = snapshot->dns_reason;
                r.since = snapshot->since.value_or(base::format_rfc3339(base::now_ms()));
                return r;
            }
            if (seams_.clock->now() >= deadline)
                break;
            seams_.clock->sleep(1s);
        }
        return base::err(std::move(mapped));
    }
}

// Makes at most one repair and one second attempt, with the same config.
base::Result<StartReply, TunError> XpcBackend::start(const std::vector<std::uint8_t>& config) {
    auto first = start_attempt(config);
    if (first)
        return first;
    const TunErrorCode code = first.error().code;
    // Other codes do not point to trouble reaching the helper, so they are returned without a
    // repair.
    if (code != TunErrorCode::HelperMissing && code != TunErrorCode::Timeout &&
        code != TunErrorCode::TransportError)
        return first;
    const Probe probe = probe_helper();
    // The helper answers, so its registration works and the first error stands.
    if (probe == Probe::Reachable)
        return first;
    const JobState job = seams_.job_state();
    // The same test as in ensure_available(): a repair now could disturb a helper that is still
    // busy with this very start. An Unreachable helper is repaired whatever its job's state.
    if (probe == Probe::TimedOut && (job.kind == JobState::Kind::Unknown ||
                                     (job.kind == JobState::Kind::State && job.state == "running"))) {
        base::log::warn(kTarget, "助手 status 探测超时但 launchd job 仍在运行，按忙处理，不修复注册");
        return first;
    }
    // Taken before the repair, so that the detail shows the job as it was at the failure; the
    // registration status is read after it.
    const json launchd_state = text_or_null(job.label());
    const std::string start_failure(as_str(code));
    if (auto repaired = registration_->repair_registration(); !repaired) {
        const auto& e = repaired.error();
        const std::string registration(privilege::as_str(registration_->status()));
        if (e.code == "tun_denied")
            return base::err(TunError::from_privilege(e).with_detail({{"launchd_state", launchd_state},
                                                                      {"local_code", "helper_unavailable"},
                                                                      {"recovery_error", "tun_denied"},
                                                                      {"registration", registration},
                                                                      {"start_failure", start_failure}}));
        return base::err(TunError::make(TunErrorCode::HelperUnavailable, kUnavailable)
                             .with_detail({{"launchd_state", launchd_state},
                                           {"local_code", "helper_unavailable"},
                                           {"recovery_detail", text_or_null(e.detail)},
                                           {"recovery_error", e.code},
                                           {"registration", registration},
                                           {"start_failure", start_failure}}));
    }
    auto second = start_attempt(config);
    if (second)
        return second;
    // The code is HelperUnavailable whatever went wrong the second time; the codes of both
    // attempts stay apart in the detail as start_failure and retry_failure.
    return base::err(
        TunError::make(TunErrorCode::HelperUnavailable, kUnavailable)
            .with_detail({{"launchd_state", launchd_state},
                          {"local_code", "helper_unavailable"},
                          {"registration", std::string(privilege::as_str(registration_->status()))},
                          {"retry_failure", std::string(as_str(second.error().code))},
                          {"start_failure", start_failure}}));
}

base::Result<void, TunError> XpcBackend::stop() {
    return stop_with_deadline(kRequestTimeout);
}

base::Result<void, TunError> XpcBackend::stop_with_deadline(std::chrono::milliseconds deadline) {
    auto reply = request("stop", deadline);
    if (!reply)
        return base::err(std::move(reply).error());
    return {};
}

base::Result<void, TunError> XpcBackend::flush_dns() {
    auto reply = request("flush_dns", kRequestTimeout);
    if (!reply)
        return base::err(std::move(reply).error());
    if (reply->kind != xpc::ReplyKind::Done)
        return base::err(unexpected());
    return {};
}

base::Result<void, TunError> XpcBackend::restore_dns() {
    auto reply = request("restore_dns", kRequestTimeout);
    if (!reply)
        return base::err(std::move(reply).error());
    if (reply->kind != xpc::ReplyKind::Done)
        return base::err(unexpected());
    return {};
}

base::Result<TunSnapshot, TunError> XpcBackend::status() {
    std::uint32_t peer = 0;
    auto reply = request("status", kRequestTimeout, std::nullopt, &peer);
    if (!reply)
        return base::err(std::move(reply).error());
    if (reply->kind != xpc::ReplyKind::Status)
        return base::err(unexpected());
    const xpc::StatusReply& s = reply->status;
    TunSnapshot snap;
    snap.running = s.running;
    snap.dns_applied = s.dns_applied;
    snap.dns_reason = s.dns_reason;
    snap.helper_build = s.helper_build;
    snap.helper_version = s.helper_version;
    // Taken only while running, so that values left in the reply cannot pass for those of a live
    // tunnel.
    if (s.running) {
        snap.since = s.since;
        snap.pid = s.pid;
    }
    // The address and the secret are taken together or not at all, so a ClashApi is never half
    // filled.
    if (s.clash_addr && s.clash_secret)
        snap.clash = ClashApi{*s.clash_addr, *s.clash_secret};
    // Still 0 means no pid to report, and helper_pid then stays unset.
    if (peer != 0)
        snap.helper_pid = peer;
    return snap;
}

base::Result<void, TunError> XpcBackend::restart() {
    auto reply = request("restart", kRequestTimeout);
    if (!reply)
        return base::err(std::move(reply).error());
    if (reply->kind != xpc::ReplyKind::Restart)
        return base::err(unexpected());
    return {};
}

base::Result<Lease, TunError> XpcBackend::acquire_lease() {
    // Does not go through request(), because a lease is an object to hold and not a Reply; errors
    // are mapped the same way, and the lease is moved out to the caller.
    auto lease = seams_.channel->lease(kRequestTimeout);
    if (!lease)
        return base::err(map_xpc_error(lease.error()));
    return std::move(*lease);
}

}  // namespace tolm::tun::backend
