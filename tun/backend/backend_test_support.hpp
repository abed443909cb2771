// Test-only: a backend clock the test plays. Include from *_test.cpp files only.
#pragma once

#include <chrono>

#include "tun/backend/backend.hpp"

namespace tolm::tun::backend::test {

// Time stands still until the test moves `t`; a sleep moves it by the time slept (and counts it in `slept`).
class FakeClock : public BackendClock {
  public:
    std::chrono::steady_clock::time_point t{};
    std::chrono::milliseconds slept{0};
    std::chrono::steady_clock::time_point now() override { return t; }
    void sleep(std::chrono::milliseconds d) override {
        t += d;
        slept += d;
    }
};

}  // namespace tolm::tun::backend::test
