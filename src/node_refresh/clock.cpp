#include "src/node_refresh/clock.hpp"

#include <atomic>

#include "base/time.hpp"
#include "src/node_refresh/settings.hpp"

namespace tolm::node_refresh::clock {

namespace {

std::atomic<base::ManualClock*> g_manual{nullptr};
std::atomic<std::int64_t> g_budget_ms{kServersSyncBudget.count()};

}  // namespace

std::int64_t wall_ms() {
    if (base::ManualClock* manual = g_manual.load())
        return manual->now_ms();
    return std::max<std::int64_t>(0, base::now_ms());
}

std::int64_t monotonic_ms() {
    if (base::ManualClock* manual = g_manual.load())
        return manual->now_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::milliseconds servers_sync_budget() {
    return std::chrono::milliseconds(g_budget_ms.load());
}

void use_manual_clock(base::ManualClock* manual, std::chrono::milliseconds budget) {
    g_manual.store(manual);
    g_budget_ms.store(budget.count());
    forget_attempts();
}

}  // namespace tolm::node_refresh::clock
