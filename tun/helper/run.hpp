// tolm-helper's life: start-up (root only, the trust root prepared and checked, the crash-loop guard, its
// build identity, the supervisor, the sweep of an earlier run's leftovers, rule staging and runtime pre-warm
// in the background), the signal-poll and idle threads, and serving until an explicit exit: 0, 1, 2, 3, 4 or
// 75, each after the DNS was put back.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "tun/helper/supervisor.hpp"

namespace tolm::tun::helper {

// Creates the trust root and its three folders where missing and checks the chain from /var/lib down.
base::Result<void, std::string> prepare_trust_root(const fs::path& root);

// The start record after this start: the entries of the last 600 s (later ones count as inside), the current
// one appended unless it is the third; whether the guard tripped.
struct CrashLoop {
    std::vector<std::uint64_t> kept;
    bool tripped = false;
};
CrashLoop crash_loop_guard(std::vector<std::uint64_t> entries, std::uint64_t now);

[[noreturn]] void run();

}  // namespace tolm::tun::helper
