// Polling waits for tests: blocks until a condition holds or a generous ceiling passes, so that a broken
// build fails a test instead of hanging the suite.
#pragma once

#include <chrono>
#include <thread>

namespace tolm::testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace tolm::testing
