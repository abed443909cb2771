// The helper's logs for each user it serves, in that user's data directory: "helper-logs/helper.log" (the
// helper's notes for the user) and "helper-logs/sing-box.log" (the raw output of the user's sing-box), each
// capped with one older generation. Root writes into the user's tree only through directories it opened
// without following links and checked (the user's, not writable by others) and files it opened there the
// same way. Shared between the supervisor and the capture thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/guard.hpp"
#include "base/result.hpp"

namespace tolm::tun::helper {

inline constexpr std::uint64_t kHelperLogCap = 1048576;
inline constexpr std::uint64_t kSingBoxLogCap = 5242880;

class UserLogs {
  public:
    UserLogs(uid_t owner, base::UniqueFd logs_dir, base::UniqueFd helper_log,
             std::filesystem::path sing_box_path);

    // Appends the line and a line feed to helper.log, rotating it first when it is over its cap.
    void append_helper(std::string_view line);
    // Prepares sing-box.log for a new capture; the capture's number, or the reason it cannot be opened.
    base::Result<std::uint64_t, std::string> begin_sing_box();
    // The capture thread's body: copies the pipe into sing-box.log until its end, then says it is done.
    static void start_capture(std::shared_ptr<UserLogs> logs, base::UniqueFd pipe, std::uint64_t capture,
                              std::promise<void> done);
    void pump(int pipe, std::uint64_t capture);
    // Where the capture thread reports its end (taken by the next begin_sing_box).
    void set_capture_done(std::future<void> done);

    const std::filesystem::path& sing_box_path() const { return sing_box_path_; }

  private:
    uid_t owner_;
    base::UniqueFd logs_dir_;
    std::filesystem::path sing_box_path_;
    std::mutex helper_lock_;
    base::UniqueFd helper_log_;
    std::mutex sink_lock_;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t capture_ = 0;
    base::UniqueFd sing_box_log_;
    std::mutex done_lock_;
    std::optional<std::future<void>> capture_done_;
    std::atomic<std::uint64_t> captures_begun_{0};
    std::atomic<bool> write_failure_noted_{false};
};

// The file helpers, relative to an open directory.
base::Result<base::UniqueFd, std::string> open_or_create_dir(int dir, const std::string& name, mode_t mode,
                                                             uid_t uid, gid_t gid, bool strict);
base::Result<void, std::string> verify_dir(int fd, uid_t uid, bool strict);
base::Result<base::UniqueFd, std::string> open_log_at(int dir, const std::string& name, uid_t uid);
void rotate_in_dir(int dir, const std::string& name, std::uint64_t cap);

}  // namespace tolm::tun::helper
