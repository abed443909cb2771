#include "src/lifecycle/ending.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "src/lifecycle/shutdown.hpp"

namespace tolm::lifecycle {

namespace {

std::mutex g_parts_mu;
std::optional<Parts> g_parts;
std::atomic<bool> g_giving_back{false};
std::atomic<std::thread::id> g_giver{};

}  // namespace

void set_ending_parts(Parts parts) {
    std::lock_guard lock(g_parts_mu);
    g_parts = std::move(parts);
}

void give_back_before_end(const std::string& reason, int code) {
    if (g_giving_back.exchange(true)) {
        // From within the giving back (a fatal message it caused): let the first call go on.
        if (g_giver.load() == std::this_thread::get_id())
            return;
        // Another thread gives the network back and then ends the process (or its watchdog does).
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    g_giver.store(std::this_thread::get_id());
    // No quit prompt, quit or update restart starts while the process is on its way out.
    QUITTING.store(true);
    base::log::error(kTarget, "程序自行结束：{}", reason);
    std::optional<Parts> parts;
    {
        std::lock_guard lock(g_parts_mu);
        parts = g_parts;
    }
    if (!parts) {
        base::log::flush();
        return;
    }
    try {
        std::thread([code] {
            std::this_thread::sleep_for(kEndingCleanupLimit);
            base::log::error(kTarget, "结束前恢复网络超时（{} 秒），直接结束", kEndingCleanupLimit.count());
            exit_process(code);
        }).detach();
    } catch (const std::system_error&) {
        // No watchdog: the giving back still runs.
    }
    base::log::info(kTarget, "结束前恢复网络：停运行时 → 撤代理 → 清明文配置");
    force_cleanup(*parts);
    base::log::info(kTarget, "结束前恢复网络完成");
    base::log::flush();
}

void end_on_own(const std::string& reason, int code) {
    give_back_before_end(reason, code);
    exit_process(code);
}

}  // namespace tolm::lifecycle
