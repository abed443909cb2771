/*
 * Announces a hold by creating a file, then polls until that file is gone or the time limit has
 * passed.
 */
#include "base/test_hold.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fs.hpp"

namespace tolm::base {

void hold_for_test(const char* variable, std::string_view note) {
    const char* hold = std::getenv(variable);
    if (hold != nullptr)
        hold_at(hold, note);
}

void hold_at(const std::filesystem::path& hold, std::string_view note) {
    if (hold.empty())
        return;
    if (!write_file_atomic(hold, std::string(note)))
        return;
    // With an error code, exists() returns false on failure instead of throwing, so a path that
    // cannot be checked ends the wait.
    std::error_code ec;
    using Clock = std::chrono::steady_clock;
    for (const auto until = Clock::now() + std::chrono::minutes(10);
         std::filesystem::exists(hold, ec) && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace tolm::base
