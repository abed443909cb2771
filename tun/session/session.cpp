#include "tun/session/session.hpp"

#include "base/log.hpp"
#include "base/time.hpp"

namespace tolm::tun::session {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tolm_tun::session";
constexpr auto kStopDeadline = 10s;
constexpr auto kRollbackWait = 10s;
constexpr auto kRecheckAfter = 5s;

TunError cancelled_error() {
    return TunError::make(backend::TunErrorCode::Cancelled, "这次连接已被新的操作取消");
}

std::string now_text() {
    return base::format_rfc3339_ms(base::now_ms());
}

// Clears a flag on every way out of a scope.
struct Flag {
    std::atomic<bool>& flag;
    explicit Flag(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~Flag() { flag = false; }
};

}  // namespace

LaunchSlot::~LaunchSlot() {
    if (committed_)
        return;
    std::lock_guard lock(session_.launching_lock_);
    if (session_.launching_ && session_.launching_->generation == generation_)
        session_.launching_.reset();
}

bool LaunchSlot::cancelled() const {
    std::lock_guard lock(session_.launching_lock_);
    return !session_.launching_ || session_.launching_->generation != generation_;
}

bool LaunchSlot::superseded() const {
    std::lock_guard lock(session_.launching_lock_);
    if (session_.launching_)
        return session_.launching_->generation != generation_;
    if (!committed_)
        return true;
    return session_.epoch_.load() != committed_epoch_;
}

std::shared_ptr<TunSession> TunSession::create(std::shared_ptr<privilege::Registration> registration) {
    const std::string kind = registration->kind();
    return std::make_shared<TunSession>(std::make_shared<backend::XpcBackend>(std::move(registration)), kind);
}

TunSession::TunSession(std::shared_ptr<backend::TunBackend> backend, std::string registration_kind,
                       std::shared_ptr<backend::BackendClock> clock)
    : backend_(std::move(backend)),
      registration_kind_(std::move(registration_kind)),
      clock_(std::move(clock)) {
    data_plane_ = DataPlaneSnapshot{now_text(), 0, true};
}

std::unique_ptr<LaunchSlot> TunSession::begin_launch(const std::string& config_id) {
    ++epoch_;
    const std::uint64_t generation = ++launch_counter_;
    {
        std::lock_guard lock(launching_lock_);
        launching_ = Launching{config_id, generation, false};
    }
    return std::make_unique<LaunchSlot>(*this, generation);
}

bool TunSession::is_launching() {
    std::lock_guard lock(launching_lock_);
    return launching_.has_value();
}

std::optional<std::string> TunSession::launching_config_id() {
    std::lock_guard lock(launching_lock_);
    return launching_ ? std::optional<std::string>(launching_->config_id) : std::nullopt;
}

bool TunSession::commit(LaunchSlot& slot, const TunLaunchMeta& meta, const backend::StartReply& reply) {
    const std::uint64_t epoch = epoch_.load();
    std::lock_guard lock(launching_lock_);
    if (!launching_ || launching_->generation != slot.generation_)
        return false;
    {
        std::lock_guard l(running_pid_lock_);
        running_pid_ = reply.pid;
    }
    {
        std::lock_guard l(meta_lock_);
        launch_meta_ = meta;
    }
    {
        std::lock_guard l(since_lock_);
        since_ = reply.since;
    }
    {
        std::lock_guard l(clash_lock_);
        clash_ = ClashApi{reply.clash_addr, reply.clash_secret};
    }
    {
        std::lock_guard l(dns_lock_);
        dns_ = DnsHijack{reply.dns_applied, reply.dns_reason};
    }
    {
        std::lock_guard l(checked_lock_);
        last_checked_ = clock_->now();
    }
    launching_.reset();
    committed_generation_ = slot.generation_;
    slot.committed_epoch_ = epoch;
    slot.committed_ = true;
    return true;
}

base::Result<std::pair<ClashApi, std::uint32_t>, TunError> TunSession::launch_registered(
    LaunchSlot& slot, const std::vector<std::uint8_t>& config, const TunLaunchMeta& meta) {
    if (slot.cancelled())
        return base::err(cancelled_error());
    if (auto available = backend_->ensure_available(); !available)
        return base::err(available.error());
    if (slot.cancelled())
        return base::err(cancelled_error());
    start_issued_ = true;
    {
        std::unique_lock lock(rollback_lock_);
        if (!rollback_done_.wait_for(lock, kRollbackWait, [this] { return !rollback_stop_; }))
            base::log::warn(kTarget, "等回滚补停超过 {}，仍按当前意图发出 start", "10s");
        std::lock_guard launching(launching_lock_);
        if (launching_ && launching_->generation == slot.generation_)
            launching_->start_sent = true;
    }
    auto reply = backend_->start(config);
    if (!reply)
        return base::err(reply.error());
    if (commit(slot, meta, *reply))
        return std::make_pair(ClashApi{reply->clash_addr, reply->clash_secret}, reply->pid);
    bool newer_sent = false;
    {
        // A newer launch that sent its start (or already committed) replaced this instance in the helper.
        std::lock_guard lock(launching_lock_);
        newer_sent =
            (launching_ && launching_->start_sent) || committed_generation_.load() > slot.generation_;
    }
    if (newer_sent) {
        base::log::warn(kTarget, "启动已被取代，交给新连接的替换语义收掉旧实例 pid={} config={}", reply->pid,
                        meta.config_id);
    } else {
        base::log::warn(kTarget, "启动被取消，停掉 helper 刚拉起的实例 pid={} config={}", reply->pid,
                        meta.config_id);
        stop_backend_only();
    }
    return base::err(cancelled_error());
}

void TunSession::stop_backend_only() {
    Flag stopping(stopping_);
    if (auto stopped = backend_->stop_with_deadline(kStopDeadline); !stopped) {
        base::log::warn(kTarget, "取消后补停失败：{}", stopped.error().message);
        return;
    }
    start_issued_ = false;
    clear_state();
}

base::Result<void, TunError> TunSession::stop() {
    return stop_with_deadline(kStopDeadline);
}

base::Result<void, TunError> TunSession::stop_with_deadline(std::chrono::milliseconds deadline) {
    Flag stopping(stopping_);
    ++epoch_;
    {
        std::lock_guard lock(launching_lock_);
        launching_.reset();
    }
    bool was_running = false;
    {
        std::lock_guard lock(running_pid_lock_);
        was_running = running_pid_.has_value();
    }
    const bool issued = start_issued_.load();
    auto stopped = backend_->stop_with_deadline(deadline);
    if (stopped) {
        start_issued_ = false;
        clear_state();
        return {};
    }
    if (stopped.error().code == backend::TunErrorCode::HelperMissing && !was_running && !issued) {
        clear_state();
        return {};
    }
    return base::err(stopped.error());
}

base::Result<void, TunError> TunSession::stop_for_failed_launch(std::uint32_t pid) {
    {
        std::lock_guard lock(rollback_lock_);
        rollback_stop_ = true;
    }
    struct Wake {
        TunSession& s;
        ~Wake() {
            {
                std::lock_guard lock(s.rollback_lock_);
                s.rollback_stop_ = false;
            }
            s.rollback_done_.notify_all();
        }
    } wake{*this};
    std::optional<Launching> current;
    {
        std::lock_guard lock(launching_lock_);
        current = launching_;
    }
    std::optional<std::uint32_t> cached;
    {
        std::lock_guard lock(running_pid_lock_);
        cached = running_pid_;
    }
    if (current && !current->start_sent) {
        stop_backend_only();
        return {};
    }
    if (current)
        return {};
    if (cached != pid)
        return {};
    Flag stopping(stopping_);
    auto stopped = backend_->stop_with_deadline(kStopDeadline);
    if (stopped) {
        start_issued_ = false;
        clear_state();
        return {};
    }
    if (stopped.error().code == backend::TunErrorCode::HelperMissing) {
        auto status = backend_->availability();
        if (status && *status != privilege::HelperStatus::Enabled) {
            start_issued_ = false;
            clear_state();
            return {};
        }
    }
    return base::err(stopped.error());
}

void TunSession::clear_state() {
    {
        std::lock_guard l(running_pid_lock_);
        running_pid_.reset();
    }
    {
        std::lock_guard l(meta_lock_);
        launch_meta_.reset();
    }
    {
        std::lock_guard l(since_lock_);
        since_.reset();
    }
    {
        std::lock_guard l(clash_lock_);
        clash_.reset();
    }
    {
        std::lock_guard l(dns_lock_);
        dns_.reset();
    }
    {
        std::lock_guard l(checked_lock_);
        last_checked_.reset();
    }
    std::lock_guard l(data_plane_lock_);
    data_plane_ = DataPlaneSnapshot{now_text(), 0, true};
}

void TunSession::adopt(const backend::TunSnapshot& snapshot, std::uint32_t pid) {
    {
        std::lock_guard l(running_pid_lock_);
        running_pid_ = pid;
    }
    if (snapshot.since) {
        std::lock_guard l(since_lock_);
        since_ = snapshot.since;
    }
    if (snapshot.clash) {
        std::lock_guard l(clash_lock_);
        clash_ = snapshot.clash;
    }
    {
        std::lock_guard l(dns_lock_);
        dns_ = DnsHijack{snapshot.dns_applied, snapshot.dns_reason};
    }
    std::lock_guard l(checked_lock_);
    last_checked_ = clock_->now();
}

bool TunSession::claim_cached_pid(std::uint32_t pid) {
    std::lock_guard l(running_pid_lock_);
    if (running_pid_ != pid)
        return false;
    running_pid_.reset();
    return true;
}

void TunSession::notify(std::uint32_t old_pid, const std::string& reason) {
    std::shared_ptr<StateObserver> observer;
    {
        std::lock_guard l(observer_lock_);
        observer = observer_;
    }
    if (observer && *observer)
        (*observer)(TunState{old_pid}, TunState{}, reason);
}

TunState TunSession::status() {
    std::optional<std::uint32_t> cached;
    {
        std::lock_guard l(running_pid_lock_);
        cached = running_pid_;
    }
    if (cached) {
        const std::uint32_t p = *cached;
        {
            std::lock_guard l(checked_lock_);
            const auto now = clock_->now();
            if (last_checked_ && now - *last_checked_ < kRecheckAfter)
                return TunState{p};
            last_checked_ = now;
        }
        auto snapshot = backend_->status();
        if (!snapshot) {
            if (snapshot.error().detail("wire_code") == "precondition_failed") {
                if (claim_cached_pid(p)) {
                    base::log::warn(kTarget, "TUN 后端报告租约已断开、隧道即将停止，连接状态回到未连接：{}",
                                    snapshot.error().message);
                    clear_state();
                    if (!stopping_)
                        notify(p, "helper_shutting_down");
                }
                return TunState{};
            }
            base::log::debug(kTarget, "复核 TUN 状态失败，暂时保留已连接（下次再试）：{}",
                             snapshot.error().message);
            return TunState{p};
        }
        if (snapshot->pid) {
            {
                std::lock_guard l(running_pid_lock_);
                if (running_pid_ != p)
                    return TunState{running_pid_};
            }
            adopt(*snapshot, *snapshot->pid);
            return TunState{snapshot->pid};
        }
        if (claim_cached_pid(p)) {
            base::log::warn(kTarget, "TUN 后端报告运行时已退出，连接状态回到未连接");
            clear_state();
            if (!stopping_)
                notify(p, "runtime_exited");
        }
        return TunState{};
    }
    auto availability = backend_->availability();
    if (!availability || *availability != privilege::HelperStatus::Enabled) {
        probed_ = false;
        return TunState{};
    }
    std::lock_guard probe(probe_lock_);
    {
        std::lock_guard l(running_pid_lock_);
        if (running_pid_)
            return TunState{running_pid_};
    }
    if (probed_.exchange(true))
        return TunState{};
    auto snapshot = backend_->status();
    if (!snapshot) {
        if (snapshot.error().detail("wire_code") == "precondition_failed")
            base::log::debug(kTarget, "helper 报告租约已断开、隧道即将停止，暂不接手：{}",
                             snapshot.error().message);
        else
            base::log::debug(kTarget, "探测 TUN 状态失败，暂不接手（下次再试）：{}",
                             snapshot.error().message);
        probed_ = false;
        return TunState{};
    }
    if (snapshot->pid) {
        adopt(*snapshot, *snapshot->pid);
        return TunState{snapshot->pid};
    }
    return TunState{};
}

TunState TunSession::status_cached() {
    std::lock_guard l(running_pid_lock_);
    return TunState{running_pid_};
}

std::optional<std::pair<std::uint32_t, TunLaunchMeta>> TunSession::running_cached() {
    std::optional<std::uint32_t> pid;
    {
        std::lock_guard l(running_pid_lock_);
        pid = running_pid_;
    }
    std::lock_guard l(meta_lock_);
    if (!pid || !launch_meta_)
        return std::nullopt;
    return std::make_pair(*pid, *launch_meta_);
}

std::optional<TunLaunchMeta> TunSession::launch_meta() {
    if (!status().running())
        return std::nullopt;
    std::lock_guard l(meta_lock_);
    return launch_meta_;
}

std::optional<std::string> TunSession::connected_config_id() {
    auto meta = launch_meta();
    return meta ? std::optional<std::string>(meta->config_id) : std::nullopt;
}

std::optional<ClashApi> TunSession::clash_api() {
    if (!status().running())
        return std::nullopt;
    std::lock_guard l(clash_lock_);
    return clash_;
}

std::optional<std::string> TunSession::connected_since() {
    if (!status().running())
        return std::nullopt;
    std::lock_guard l(since_lock_);
    return since_;
}

std::optional<std::uint64_t> TunSession::uptime_seconds() {
    auto since = connected_since();
    if (!since)
        return std::nullopt;
    auto started = base::parse_rfc3339(*since);
    if (!started)
        return std::nullopt;
    const std::int64_t seconds = (base::now_ms() - *started) / 1000;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, seconds));
}

std::optional<std::string> TunSession::running_identity() {
    const TunState state = status();
    if (!state.running())
        return std::nullopt;
    std::lock_guard l(since_lock_);
    return std::to_string(*state.pid) + "@" + since_.value_or("");
}

std::optional<DnsHijack> TunSession::dns_hijack() {
    std::lock_guard l(dns_lock_);
    return dns_;
}

privilege::HelperStatus TunSession::helper_status() {
    auto status = backend_->availability();
    return status ? *status : privilege::HelperStatus::Unsupported;
}

void TunSession::set_current_node(const std::string& node_id, const std::string& node_name) {
    std::lock_guard l(meta_lock_);
    if (!launch_meta_)
        return;
    launch_meta_->node_id = node_id;
    launch_meta_->node_name = node_name;
}

void TunSession::begin_data_plane() {
    std::optional<std::string> since;
    {
        std::lock_guard l(since_lock_);
        since = since_;
    }
    std::lock_guard l(data_plane_lock_);
    data_plane_ = DataPlaneSnapshot{since.value_or(now_text()), 0, true};
}

bool TunSession::record_data_plane(bool ok) {
    std::lock_guard l(data_plane_lock_);
    const bool was = data_plane_.healthy;
    if (ok) {
        data_plane_.healthy = true;
        data_plane_.failures = 0;
    } else {
        if (data_plane_.failures >= 1)
            data_plane_.healthy = false;
        if (data_plane_.failures < UINT32_MAX)
            ++data_plane_.failures;
    }
    data_plane_.last_check = now_text();
    return was != data_plane_.healthy;
}

DataPlaneSnapshot TunSession::data_plane_health() {
    std::lock_guard l(data_plane_lock_);
    return data_plane_;
}

void TunSession::set_state_observer(StateObserver observer) {
    std::lock_guard l(observer_lock_);
    observer_ = std::make_shared<StateObserver>(std::move(observer));
}

base::Result<void, TunError> TunSession::flush_dns() {
    return backend_->flush_dns();
}

base::Result<void, TunError> TunSession::restore_dns() {
    return backend_->restore_dns();
}

}  // namespace tolm::tun::session
