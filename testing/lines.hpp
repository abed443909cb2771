// Reading a child's output line by line with a time-out, for tests that watch a program we started (its
// standard output or error pipe).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/guard.hpp"

namespace tolm::testing {

class LineReader {
  public:
    explicit LineReader(base::UniqueFd fd) : fd_(std::move(fd)) {}

    // The next line without its "\n"; nothing when the time-out passes or the pipe ends first.
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    // Reads lines until one contains `needle` (returned), for at most `timeout` in all.
    std::optional<std::string> until(const std::string& needle, std::chrono::milliseconds timeout);
    bool closed() const { return eof_; }

  private:
    base::UniqueFd fd_;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace tolm::testing
