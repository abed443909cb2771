/*
 * Answers the time calls from the system's clocks, or from a manual clock while one is installed,
 * looking afresh at each call.
 */
#include "src/control_plane/clock.hpp"

#include <atomic>
#include <thread>

#include "base/time.hpp"

namespace tolm::control_plane::clock {

namespace {

// Not owned. The release store pairs with the acquire loads, so a thread that sees the pointer
// also sees the clock's earlier setup.
std::atomic<base::ManualClock*> g_manual{nullptr};

}  // namespace

std::int64_t wall_ms() {
    if (auto* manual = g_manual.load(std::memory_order_acquire))
        return manual->now_ms();
    return base::now_ms();
}

std::int64_t monotonic_ms() {
    if (auto* manual = g_manual.load(std::memory_order_acquire))
        return manual->now_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_for(std::chrono::milliseconds duration) {
    if (auto* manual = g_manual.load(std::memory_order_acquire)) {
        manual->advance_ms(duration.count());
        return;
    }
    std::this_thread::sleep_for(duration);
}

void use_manual_clock(base::ManualClock* manual) {
    g_manual.store(manual, std::memory_order_release);
}

}  // namespace tolm::control_plane::clock
