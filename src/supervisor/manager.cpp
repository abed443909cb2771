#include "src/supervisor/manager.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/log.hpp"

namespace tolm::runtime {

namespace {

constexpr std::string_view kManagerLog = "tolm_lib::runtime::manager";

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional port: nothing that could carry
// a user part, a path, a query or a second URL into the probe address.
bool plain_host(std::string_view host) {
    if (host.empty() || host.size() > 261)
        return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok)
            return false;
    }
    return host.front() != '.' && host.front() != '-' && host.front() != ':';
}

std::string host_setting(const RuntimeConfig::EnvLookup& env, const char* name, const char* fallback) {
    auto value = env ? env(name) : std::nullopt;
    if (!value || value->empty())
        return fallback;
    if (!plain_host(*value)) {
        base::log::warn(kManagerLog, "环境变量 {} 不是有效的主机名，使用默认值 {}", name, fallback);
        return fallback;
    }
    return *value;
}

}  // namespace

RuntimeConfig RuntimeConfig::make(std::filesystem::path data_dir) {
    return make(std::move(data_dir), [](const char* name) -> std::optional<std::string> {
        const char* raw = std::getenv(name);
        if (raw == nullptr)
            return std::nullopt;
        return std::string(raw);
    });
}

RuntimeConfig RuntimeConfig::make(std::filesystem::path data_dir, const EnvLookup& env) {
    RuntimeConfig c;
    c.data_dir = std::move(data_dir);
    c.connectivity_check_url = "http://" +
                               host_setting(env, kConnectivityCheckHostEnv, kDefaultConnectivityCheckHost) +
                               "/generate_204";
    c.exit_ip_url = "https://" + host_setting(env, kIpEchoHostEnv, kDefaultIpEchoHost) + "/ip";
    c.direct_ip_url = c.exit_ip_url;
    return c;
}

bool StartPlan::same_launch(const StartPlan& a, const StartPlan& b) {
    return a.binary == b.binary && a.config == b.config && a.version == b.version &&
           a.mixed_port == b.mixed_port && a.controller == b.controller && a.secret == b.secret;
}

std::filesystem::path StartPlan::log_path(const std::filesystem::path& data_dir, const std::string& name) {
    return data_dir / "logs" / ("runtime-" + name + ".log");
}

Inner Inner::initial() {
    Inner in;
    in.last_transition_at = now_iso();
    in.health = HealthSnapshot::make_default();
    return in;
}

RuntimeStatus Inner::snapshot() const {
    RuntimeStatus s;
    s.state = state;
    s.health = health;
    s.restart_count = restart_count;
    s.last_error = last_error;
    s.last_transition_at = last_transition_at;
    s.config_hash = config_hash;
    s.system_proxy_enabled = system_proxy_enabled;
    if (started_at) {
        auto elapsed = std::chrono::steady_clock::now() - *started_at;
        s.uptime_seconds = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    }

    if (is_active(state)) {
        s.mode = RuntimeMode::SystemProxy;
        s.pid = pid;
        s.upstream_version = upstream_version;
        if (plan) {
            s.config_id = plan->config_id;
            s.config_name = plan->config_name;
            s.node_id = plan->node_id;
            s.node_name = plan->node_name;
        }
    }

    if (is_serving(state)) {
        if (plan) {
            s.mixed_port = plan->mixed_port;
            s.applied_route_revision = plan->applied_route_revision;
            s.route_region = plan->route_region;
            if (plan->requested_port && *plan->requested_port != plan->mixed_port) {
                s.port_fallback =
                    PortFallback{*plan->requested_port, plan->mixed_port,
                                 plan->port_fallback_reason.value_or(PortFallbackReason::Unavailable)};
            }
        }
        s.connected_since = connected_since;
        s.direct_ip = direct_ip;
        s.traffic = traffic;
        s.connections = connections;
        s.node_latency_ms = node_latency_ms;
        // A latency measured through an exit that is no longer known says nothing about the current one.
        if (health.exit_ip)
            s.latency_ms = latency_ms;
    }
    return s;
}

void WakeNotification::notify_waiters() {
    {
        std::lock_guard lock(mu_);
        ++epoch_;
    }
    cv_.notify_all();
}

WakeNotification::Ticket WakeNotification::ticket() const {
    std::lock_guard lock(mu_);
    return epoch_;
}

bool WakeNotification::wait_since(Ticket ticket, std::chrono::milliseconds timeout,
                                  const base::CancellationToken& token) {
    auto reg = base::notify_on_cancel(token, mu_, cv_);
    std::unique_lock lock(mu_);
    return base::wait_until(lock, cv_, base::deadline_after(timeout), token,
                            [&] { return epoch_ != ticket; }) == base::WaitStatus::ready;
}

std::shared_ptr<RuntimeManager> RuntimeManager::make(RuntimeConfig config) {
    return std::make_shared<RuntimeManager>(Key(), std::move(config));
}

RuntimeManager::RuntimeManager(Key, RuntimeConfig cfg)
    : config(std::move(cfg)), inner(Inner::initial()), probe(std::nullopt) {
    // The channel's first receiving side is dropped at once: the manager listens to nobody, and an event
    // sent before anyone subscribed is simply lost.
    auto [tx, rx] = base::broadcast<RuntimeEvent>(kRuntimeEventCapacity);
    events = std::move(tx);
}

void RuntimeManager::emit(const RuntimeEvent& event) {
    events.send(event);
}

void RuntimeManager::publish_state(RuntimeState from, RuntimeState to, RuntimeEventKind event,
                                   std::optional<std::string> reason, const RuntimeStatus& status) {
    auto payload =
        state_payload(from, to, event, std::move(reason), status.pid, status.upstream_version, status);
    emit(RuntimeEvent::state_changed(std::move(payload)));
}

void RuntimeManager::set_terminal_failure_hook(TerminalFailureHook hook) {
    terminal_failure_hook_.set(std::move(hook));
}

void RuntimeManager::notify_terminal_failure() {
    if (auto hook = terminal_failure_hook_.get())
        (*hook)();
}

base::Result<void, std::string> RuntimeManager::prepare_relaunch(std::uint64_t generation,
                                                                 const StartPlan& plan) {
    if (auto hook = relaunch_hook_.get())
        return (*hook)(generation, plan);
    return {};
}

}  // namespace tolm::runtime
