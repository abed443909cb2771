#include "src/services/connection/tun_checks.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"

namespace tolm::services {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps one polling step (the caller compares its deadline after every check, so the last check may end a
// little after it).
void pause(std::chrono::milliseconds poll) {
    base::sleep_for(base::CancellationToken::none(), poll);
}

}  // namespace

std::vector<std::string> wait_for_takeover(base::Runtime& tasks,
                                           const std::shared_ptr<tun::TunNetwork>& network,
                                           const std::string& tun, const std::vector<std::string>& excludes,
                                           std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto checked = detail::run_blocking(
            tasks, [network, tun, excludes] { return network->missing_takeover(tun, excludes); });
        base::Result<std::vector<std::string>, std::string> answer =
            checked ? std::move(checked).value()
                    : base::Result<std::vector<std::string>, std::string>(
                          base::err("路由复核任务失败：" + checked.error()));
        if (answer) {
            if (answer->empty() || Clock::now() >= deadline)
                return std::move(answer).value();
        } else {
            base::log::warn(kLogTarget, "读取路由表失败，继续等待：{}", answer.error());
            if (Clock::now() >= deadline)
                return {"无法读取路由表：" + answer.error()};
        }
        pause(poll);
    }
}

bool wait_until_routes_gone(base::Runtime& tasks, const std::shared_ptr<tun::TunNetwork>& network,
                            const std::string& tun, std::chrono::milliseconds limit,
                            std::chrono::milliseconds poll) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto checked = detail::run_blocking(tasks, [network, tun] { return network->routes_left(tun); });
        if (!checked) {
            base::log::warn(kLogTarget, "回滚核对任务失败，按未确认处理：{}", checked.error());
            return true;
        }
        if (!*checked) {
            base::log::warn(kLogTarget, "回滚后读取路由表失败，按未确认处理：{}", checked->error());
            return true;
        }
        if (!**checked)
            return false;
        if (Clock::now() >= deadline)
            return true;
        pause(poll);
    }
}

bool probe_dns_once(base::Runtime& tasks, const std::shared_ptr<tun::TunNetwork>& network,
                    std::chrono::milliseconds limit) {
    auto task = tasks.spawn_blocking([network, limit] { return network->dns_resolvable_within(limit); });
    auto answer = task.join(limit + std::chrono::milliseconds(200));
    return answer && *answer;
}

std::optional<std::string> wait_until_device_up(base::Runtime& tasks,
                                                const std::shared_ptr<tun::TunNetwork>& network,
                                                std::chrono::milliseconds limit,
                                                std::chrono::milliseconds poll) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto found =
            detail::run_blocking(tasks, [network] { return network->device_name(network->collect()); });
        if (found && *found)
            return *found;
        if (Clock::now() >= deadline)
            return std::nullopt;
        pause(poll);
    }
}

}  // namespace tolm::services
