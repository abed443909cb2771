// The one clock of the node-refresh scheduler: the wall clock of its due times and stored check times, the
// monotonic clock of the last attempts and of a run's duration, and the time budget of the own-server sync.
// The system's (and 60 seconds) unless a test has put a base::ManualClock in their place, which then serves
// both clocks.
#pragma once

#include <chrono>
#include <cstdint>

namespace tolm::base {
class ManualClock;
}

namespace tolm::node_refresh::clock {

inline constexpr std::chrono::milliseconds kServersSyncBudget{60'000};

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t wall_ms();
// Milliseconds of a clock that never goes back.
std::int64_t monotonic_ms();
// How long a run waits for the own-server sync.
std::chrono::milliseconds servers_sync_budget();

// Test-only: both clocks read `manual` (which must outlive its use) and the sync gets `budget`; nullptr puts
// the system's back. Either way the recorded attempts are forgotten: instants of two clocks do not compare.
void use_manual_clock(base::ManualClock* manual, std::chrono::milliseconds budget = kServersSyncBudget);

}  // namespace tolm::node_refresh::clock
