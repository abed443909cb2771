// A map split into parts by the hash of its text key, each part behind its own reader-writer lock, for the
// process-wide stores of the task tools: calls on different keys rarely wait on each other, and a walk over
// all entries holds one part at a time. Internal to the module.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string_view>

namespace ostrel::tools::tasks {

template <class Map, std::size_t N = 16>
class Sharded {
  public:
    struct Part {
        mutable std::shared_mutex mu;
        Map map;
    };

    Part& part_of(std::string_view key) { return parts_[std::hash<std::string_view>{}(key) % N]; }
    const Part& part_of(std::string_view key) const { return parts_[std::hash<std::string_view>{}(key) % N]; }
    std::array<Part, N>& parts() { return parts_; }
    const std::array<Part, N>& parts() const { return parts_; }

  private:
    std::array<Part, N> parts_;
};

}  // namespace ostrel::tools::tasks
