// Internal to src/services: the pieces of the network repairs, the diagnosis and the forced network reset
// that more than one of them uses, or that their tests check on their own: the reset's step record and
// bounded runner, the DNS resolvability wait, the reachability probe, the wording of the proxy restore and
// the reset's steps. Everything blocks its caller; a token passed in abandons the work at its next wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "src/proxy/backup.hpp"
#include "src/services/connection/tun_client.hpp"

namespace tolm::services {
class WiredServices;
}

namespace tolm::services::netdiag {

using Clock = std::chrono::steady_clock;

// The forced reset's whole budget.
inline constexpr std::chrono::seconds kResetBudget{15};

// {"detail", "id", "ok"}.
nlohmann::json reset_step(std::string_view id, bool ok, std::string_view detail);

// "总预算 15 秒已用完，未执行" and "超时：{limit} 秒内未完成，已跳过".
std::string budget_spent_text();
std::string step_timeout_text(std::chrono::milliseconds limit);

// Runs `work` (given a token of its own) as a task for at most the smaller of `limit` and the time left
// before `deadline`: its value, or a failure text. With no time left the work never starts; when the wait
// runs out the work's token fires and the work is abandoned, running on until its next wait notices (what it
// holds is released then) with its value dropped.
template <class F>
auto run_bounded(base::Runtime& tasks, Clock::time_point deadline, std::chrono::milliseconds limit, F work)
    -> base::Result<std::invoke_result_t<F&, const base::CancellationToken&>, std::string> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero())
        return base::err(budget_spent_text());
    base::CancellationToken token;
    auto task = tasks.spawn([work = std::move(work), token]() mutable { return work(token); });
    auto joined = task.join(std::min(limit, left));
    if (joined)
        return std::move(joined).value();
    token.cancel();
    if (joined.error().kind == base::TaskErrorKind::timed_out)
        return base::err(step_timeout_text(limit));
    return base::err(joined.error().message);
}

// ---- name resolution ----

// One attempt of `limit`: the resolution probe of `host` on the blocking pool, waited for at most limit +
// 200 ms; false for a late, failed or cancelled one (a late probe runs on by itself).
bool probe_dns_once(base::Runtime& tasks, std::chrono::milliseconds limit, const std::string& host,
                    const base::CancellationToken& token = base::CancellationToken::none());
using DnsProbe = std::function<bool(std::chrono::milliseconds attempt)>;
// Repeats `probe` (attempts of at most 2 s, each waited for 200 ms longer, 150 ms apart) until one answers
// true or `total` is spent.
bool wait_until_resolvable_with(base::Runtime& tasks, const DnsProbe& probe, std::chrono::milliseconds total,
                                const base::CancellationToken& token = base::CancellationToken::none());

// ---- probes without a proxy ----

// Whether `url` answers at all (any status) within 5 seconds.
bool http_reachable(const std::string& url,
                    const base::CancellationToken& token = base::CancellationToken::none());
// The address the IP-echo endpoint answers, in standard form; nothing for any failure.
std::optional<std::string> direct_exit_ip(
    const std::string& url, const base::CancellationToken& token = base::CancellationToken::none());

// ---- repairs ----

// The user message for a failed flush through the helper.
std::string flush_dns_failure_message(const tun::TunError& error);

// Whether an endpoint text names this machine: the host part (before the last ":") trimmed and stripped of
// brackets is "127.0.0.1", "localhost" or "::1".
bool is_loopback_endpoint(std::string_view endpoint);

// What the proxy restore step found, and the record it words from that.
struct ProxyResetFacts {
    std::optional<proxy::Endpoint> applied;
    std::optional<std::string> restore_error;
    std::vector<std::string> cleared;
    // The application's own endpoints that services were still left on and were cleared.
    std::vector<std::string> leftovers;
    std::optional<std::string> clear_error;
    std::optional<std::vector<std::string>> still_in_use;  // only with `applied`; none: the check failed
    struct NotRead {};
    struct ReadFailed {
        std::string error;
    };
    std::variant<NotRead, std::optional<std::string>, ReadFailed> current;  // only without `applied`
    std::optional<std::uint16_t> port;
};
nlohmann::json proxy_reset_record(const ProxyResetFacts& facts);

// ---- the forced reset's steps over the service object ----

// The application's own proxy-core processes (under the data directory or the helper's trust root), as the
// process list showed them: a moment later a number may be another process's, so the sweep judges each again
// before it signals it.
struct SingBoxProcess {
    std::uint32_t pid = 0;
    std::string command;
    bool helper_run = false;  // the helper's (root's): never signalled from here
};
base::Result<std::vector<SingBoxProcess>, std::string> our_sing_box_processes(
    WiredServices& services, const base::CancellationToken& token);
// The helper's status once it is "enabled" or "unsupported", or the last one read after 2 seconds.
tun::HelperStatus wait_for_helper(WiredServices& services, const base::CancellationToken& token);

// "stop_tun" and "stop_runtime", under the runtime-operations lock.
std::pair<nlohmann::json, nlohmann::json> reset_stop_everything(WiredServices& services,
                                                                const base::CancellationToken& token);
// "restore_proxy" (blocking: run it on the blocking pool).
nlohmann::json reset_restore_proxy_body(WiredServices& services,
                                        const std::optional<proxy::Endpoint>& applied,
                                        std::optional<std::uint16_t> port);
nlohmann::json reset_sweep_processes(WiredServices& services, const base::CancellationToken& token);
// "clear_routes" (blocking).
nlohmann::json reset_clear_routes_body();
nlohmann::json reset_flush_dns(WiredServices& services, const base::CancellationToken& token);

// What clear_plaintext_body removed.
struct PlaintextCleared {
    std::uint64_t configs = 0;
    bool active_json = false;
    bool run_record = false;
};
// (blocking)
base::Result<PlaintextCleared, std::string> clear_plaintext_body(WiredServices& services);

// "verify" and the direct exit address it read.
std::pair<nlohmann::json, std::optional<std::string>> reset_verify(
    WiredServices& services, Clock::time_point deadline, const std::optional<proxy::Endpoint>& applied,
    std::optional<std::uint16_t> port, const base::CancellationToken& token);

}  // namespace tolm::services::netdiag
