// A small file system of a test's own: a tmpfs of a given size mounted over a folder inside the private mount
// namespace (testing/private_network.hpp), so that a test can fill it to the last byte and see what the
// program does when a write finds no room, then give the room back. Unmounted when destroyed (lazily: a
// process of the test may still hold a file there).
#pragma once

#include <cstdint>
#include <filesystem>

namespace tolm::testing {

class SmallDisk {
  public:
    // Mounts the tmpfs over `at` (an existing folder, whose files it then hides); inside only.
    SmallDisk(std::filesystem::path at, std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Takes every free byte with a filler file (written until the file system says it is full).
    void fill();
    // Removes the filler.
    void free();
    const std::filesystem::path& path() const { return at_; }

  private:
    std::filesystem::path at_;
};

}  // namespace tolm::testing
