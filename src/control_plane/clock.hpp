// The one clock of the control-plane client: the wall clock that judges token expiry and stamps the
// reachability record, the monotonic clock that bounds the refresh retry, and the sleep before that retry.
// The system's unless a test has put a base::ManualClock in its place, which then serves all three (a sleep
// moves it forward at once).
#pragma once

#include <chrono>
#include <cstdint>

namespace tolm::base {
class ManualClock;
}

namespace tolm::control_plane::clock {

// Milliseconds since the Unix epoch (UTC).
std::int64_t wall_ms();
// Milliseconds of a clock that never goes back.
std::int64_t monotonic_ms();
void sleep_for(std::chrono::milliseconds duration);

// Test-only: routes all three through `manual` (which must outlive its use); nullptr puts the system's back.
void use_manual_clock(base::ManualClock* manual);

}  // namespace tolm::control_plane::clock
