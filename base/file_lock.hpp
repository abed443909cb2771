// Whole-file advisory locks (flock) on a lock file, shared by every store that keeps other processes of the
// same user away from its files. The lock belongs to the open file description: a second FileLock on the
// same path waits (or fails at once) also within one process. A call interrupted by a signal is retried.
// While held, the file holds the holder's process id and a line feed; releasing empties it, then unlocks.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/guard.hpp"
#include "base/result.hpp"

namespace tolm::base {

class FileLock {
  public:
    enum class Wait : bool {
        Block,   // wait for the holder, without a time limit
        NoWait,  // fail at once with std::errc::resource_unavailable_try_again when it is held
    };

    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    // Opens `path` for reading and writing (created owner-only when missing, closed on exec), makes it
    // owner-only, takes the exclusive lock and writes the process id. Failing to write the id releases the
    // lock again and is the error.
    static Result<FileLock, std::error_code> acquire(const std::filesystem::path& path, Wait wait);

    // True for the error of an acquire that found the lock held (NoWait).
    static bool is_held_elsewhere(const std::error_code& ec);

    bool held() const { return fd_.valid(); }
    // Empties the file, unlocks and closes it; failures are ignored. Nothing when not held.
    void release();

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tolm::base
