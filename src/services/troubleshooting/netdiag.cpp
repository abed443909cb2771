// The shared pieces of the network repairs, the diagnosis and the forced reset (see netdiag.hpp).
#include "src/services/troubleshooting/netdiag.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/http.hpp"
#include "base/utf8.hpp"
#include "src/supervisor/health.hpp"
#include "tun/netcfg/netcfg.hpp"

namespace tolm::services::netdiag {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kAttemptCap{2000};
constexpr milliseconds kAttemptGrace{200};
constexpr milliseconds kAttemptPause{150};
constexpr milliseconds kReachableTimeout{5000};

milliseconds remaining_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max(left, milliseconds::zero());
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

}  // namespace

nlohmann::json reset_step(std::string_view id, bool ok, std::string_view detail) {
    return nlohmann::json{{"detail", detail}, {"id", id}, {"ok", ok}};
}

std::string budget_spent_text() {
    return fmt::format("总预算 {} 秒已用完，未执行", kResetBudget.count());
}

std::string step_timeout_text(milliseconds limit) {
    return fmt::format("超时：{:.0f} 秒内未完成，已跳过", static_cast<double>(limit.count()) / 1000.0);
}

bool probe_dns_once(base::Runtime& tasks, milliseconds limit, const std::string& host,
                    const base::CancellationToken& token) {
    auto task = tasks.spawn_blocking(
        [limit, host] { return ::tolm::tun::netcfg::dns_resolvable_within(limit, host); });
    auto joined = task.join(limit + kAttemptGrace, token);
    return joined && *joined;
}

bool wait_until_resolvable_with(base::Runtime& tasks, const DnsProbe& probe, milliseconds total,
                                const base::CancellationToken& token) {
    const auto deadline = Clock::now() + total;
    while (true) {
        milliseconds remaining = remaining_until(deadline);
        if (remaining == milliseconds::zero())
            return false;
        const milliseconds attempt = std::min(remaining, kAttemptCap);
        auto task = tasks.spawn([probe, attempt] { return probe(attempt); });
        if (auto answered = task.join(attempt + kAttemptGrace, token); answered && *answered)
            return true;
        if (token.is_cancelled())
            return false;
        remaining = remaining_until(deadline);
        if (remaining == milliseconds::zero())
            return false;
        if (!base::sleep_for(token, std::min(remaining, kAttemptPause)))
            return false;
    }
}

bool http_reachable(const std::string& url, const base::CancellationToken& token) {
    base::HttpClientOptions options;
    options.total_timeout = kReachableTimeout;
    auto client = base::HttpClient::create(options);
    if (!client)
        return false;
    base::HttpRequest request;
    request.url = url;
    // Only that an answer came counts: the body is never read (dropping the stream abandons it).
    return client->open_stream(request, token).has_value();
}

std::optional<std::string> direct_exit_ip(const std::string& url, const base::CancellationToken& token) {
    auto probe = runtime::DirectIpProbe::create(url);
    if (!probe)
        return std::nullopt;
    auto checked = probe->check(token);
    if (!checked)
        return std::nullopt;
    return *checked;
}

std::string flush_dns_failure_message(const tun::TunError& error) {
    switch (error.code) {
        case tun::TunErrorCode::TunDenied:
        case tun::TunErrorCode::HelperMissing:
        case tun::TunErrorCode::HelperInstallFailed:
            return "后台助手不可用，无法彻底刷新 DNS；请重启 Tolm 或重装后台助手";
        case tun::TunErrorCode::BadRequest:
            return "后台助手版本过旧，无法彻底刷新 DNS；请重启 Tolm 或重装后台助手";
        case tun::TunErrorCode::Timeout:
            return "后台助手没有响应，无法彻底刷新 DNS；请重启 Tolm 后再试";
        default:
            return "刷新 DNS 失败，请重启 Tolm 或重装后台助手后再试";
    }
}

bool is_loopback_endpoint(std::string_view endpoint) {
    std::string_view host = endpoint.substr(0, endpoint.rfind(':'));
    host = base::utf8::trim(host);
    while (host.starts_with('['))
        host.remove_prefix(1);
    while (host.ends_with(']'))
        host.remove_suffix(1);
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

nlohmann::json proxy_reset_record(const ProxyResetFacts& f) {
    auto record = [](bool ok, const std::string& detail) { return reset_step("restore_proxy", ok, detail); };
    if (f.restore_error) {
        std::string detail = "恢复系统代理失败：" + *f.restore_error;
        if (f.clear_error)
            detail += "；按端口清理也失败：" + *f.clear_error;
        return record(false, detail);
    }
    if (f.clear_error)
        return record(false, "清理系统代理失败：" + *f.clear_error);
    if (f.applied) {
        const std::string applied = f.applied->text();
        if (!f.still_in_use)
            return record(false, "无法确认系统代理是否已恢复");
        if (!f.still_in_use->empty())
            return record(false, fmt::format("{} 仍被 {} 个网络服务使用", applied, f.still_in_use->size()));
        return record(true, fmt::format("已恢复连接前的系统代理（{}）", applied));
    }
    if (const auto* failed = std::get_if<ProxyResetFacts::ReadFailed>(&f.current))
        return record(false, "无法读取系统代理状态：" + failed->error);
    const auto* read = std::get_if<std::optional<std::string>>(&f.current);
    const std::optional<std::string> current = read != nullptr ? *read : std::nullopt;
    if (f.port) {
        if (current && *current == fmt::format("127.0.0.1:{}", *f.port))
            return record(false, fmt::format("系统代理仍指向 Tolm（{}）", *current));
        if (!f.cleared.empty())
            return record(true, "已清掉指向 Tolm 端口的系统代理：" + joined(f.cleared, "、"));
        if (!f.leftovers.empty())
            return record(true, "已清掉残留的指向 Tolm 的系统代理：" + joined(f.leftovers, "、"));
        return record(true, "系统代理未指向 Tolm");
    }
    if (!f.leftovers.empty() && (!current || !is_loopback_endpoint(*current)))
        return record(true, "已清掉残留的指向 Tolm 的系统代理：" + joined(f.leftovers, "、"));
    if (!current)
        return record(true, "系统代理已关闭");
    if (is_loopback_endpoint(*current))
        return record(false,
                      fmt::format("系统代理指向本机端口（{}），无法确认是否属于 Tolm；未做改动", *current));
    return record(true, fmt::format("系统代理不属于 Tolm（{}），未改动", *current));
}

}  // namespace tolm::services::netdiag
