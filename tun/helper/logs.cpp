/*
 * Keeps each user's helper log and the captured output of sing-box in a directory under that
 * user's home, reaching it step by step through open descriptors that refuse symbolic links. Notes
 * go to stderr first, then through logs_for to the user's helper.log, or into a bounded waiting
 * list until the first user's logs open. For captured output begin_sing_box must come first: it
 * opens the file and hands out the number that pump compares before writing. The helper log and
 * the captured output have separate locks.
 */
#include "tun/helper/logs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/time.hpp"
#include "tun/helper/supervisor.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper {
namespace {

constexpr std::size_t kPendingCap = 200;
constexpr std::size_t kPumpChunk = 65536;

std::string sys_error() {
    return std::strerror(errno);
}

// c_str() ends at the first NUL, so a name holding one would silently open a different, shorter
// path.
bool has_nul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

}  // namespace

// Works on an open descriptor, so the directory checked is the one used afterwards, even if its
// name is pointed elsewhere meanwhile.
base::Result<void, std::string> verify_dir(int fd, uid_t uid, bool strict) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return base::err(fmt::format("读取目录状态失败：{}", sys_error()));
    if (!S_ISDIR(st.st_mode))
        return base::err(std::string("不是目录"));
    if (st.st_uid != uid)
        return base::err(std::string("目录属主不是连接用户"));
    if ((st.st_mode & 022) != 0)
        return base::err(std::string("目录允许 group/other 写入"));
    // Write access was refused above, so 055 adds the read and search bits of group and other:
    // 0750 fails here, since 0750 & 055 is 050.
    if (strict && (st.st_mode & 055) != 0)
        return base::err(std::string("私有目录权限不是 0700"));
    return {};
}

// Returns a verified directory relative to dir. An existing one is only checked; owner and mode
// are set on a newly made one alone.
base::Result<base::UniqueFd, std::string> open_or_create_dir(int dir, const std::string& name, mode_t mode,
                                                             uid_t uid, gid_t gid, bool strict) {
    if (has_nul(name))
        return base::err(std::string("目录名含 NUL"));
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    base::UniqueFd fd(::openat(dir, name.c_str(), kFlags));
    if (!fd) {
        // Only a missing name leads to creation. A link or an ordinary file in its place gives
        // another error and ends here.
        if (errno != ENOENT)
            return base::err(fmt::format("打开 {} 失败：{}", name, sys_error()));
        if (::mkdirat(dir, name.c_str(), mode) != 0)
            return base::err(fmt::format("创建 {} 失败：{}", name, sys_error()));
        fd.reset(::openat(dir, name.c_str(), kFlags));
        if (!fd)
            return base::err(fmt::format("重新打开 {} 失败：{}", name, sys_error()));
        // mkdirat applies the umask, so the mode is set again explicitly. Ownership is changed
        // only as root, because other users may not give directories away.
        if ((::geteuid() == 0 && ::fchown(fd.get(), uid, gid) != 0) || ::fchmod(fd.get(), mode) != 0)
            return base::err(fmt::format("{} 属主/权限设置失败：{}", name, sys_error()));
    }
    if (auto ok = verify_dir(fd.get(), uid, strict); !ok)
        return base::err(ok.error());
    return fd;
}

base::Result<base::UniqueFd, std::string> open_log_at(int dir, const std::string& name, uid_t uid) {
    if (has_nul(name))
        return base::err(std::string("文件名含 NUL"));
    base::UniqueFd fd(
        ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return base::err(fmt::format("打开 {} 失败：{}", name, sys_error()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return base::err(fmt::format("读取日志状态失败：{}", sys_error()));
    if (!S_ISREG(st.st_mode))
        return base::err(std::string("日志不是普通文件"));
    // Root is accepted as well, because a file created here by a root helper belongs to root.
    if (st.st_uid != uid && st.st_uid != 0)
        return base::err(std::string("日志属主不合法"));
    if ((st.st_mode & 022) != 0)
        return base::err(std::string("日志允许 group/other 写入"));
    return fd;
}

// Renames a regular file that has reached cap to name.1, replacing the previous one, so at most
// one older copy exists. Descriptors already open follow the renamed file, so callers must reopen
// the name to write to a new one.
void rotate_in_dir(int dir, const std::string& name, std::uint64_t cap) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < cap)
        return;
    const std::string older = fmt::format("{}.{}", name, 1);
    ::unlinkat(dir, older.c_str(), 0);
    ::renameat(dir, name.c_str(), dir, older.c_str());
}

UserLogs::UserLogs(uid_t owner, base::UniqueFd logs_dir, base::UniqueFd helper_log,
                   std::filesystem::path sing_box_path)
    : owner_(owner),
      logs_dir_(std::move(logs_dir)),
      sing_box_path_(std::move(sing_box_path)),
      helper_log_(std::move(helper_log)) {}

void UserLogs::append_helper(std::string_view line) {
    std::lock_guard lock(helper_lock_);
    struct stat st {};
    if (::fstat(helper_log_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kHelperLogCap) {
        rotate_in_dir(logs_dir_.get(), "helper.log", kHelperLogCap);
        // If reopening fails the old descriptor stays in use, and lines continue into the renamed
        // file instead of being lost.
        if (auto fresh = open_log_at(logs_dir_.get(), "helper.log", owner_))
            helper_log_ = std::move(*fresh);
    }
    const std::string bytes = std::string(line) + "\n";
    [[maybe_unused]] auto n = ::write(helper_log_.get(), bytes.data(), bytes.size());
}

void UserLogs::set_capture_done(std::future<void> done) {
    std::lock_guard lock(done_lock_);
    capture_done_ = std::move(done);
}

base::Result<std::uint64_t, std::string> UserLogs::begin_sing_box() {
    std::optional<std::future<void>> previous;
    {
        std::lock_guard lock(done_lock_);
        // The future is taken out under the lock but awaited outside it, so set_capture_done is
        // not held up for the half second. The wait is bounded, so a pump that does not finish
        // cannot block a new start.
        previous = std::exchange(capture_done_, std::nullopt);
    }
    if (previous)
        previous->wait_for(std::chrono::milliseconds(500));
    const std::uint64_t number = ++captures_begun_;
    write_failure_noted_ = false;
    struct stat st {};
    // An oversized leftover is deleted, not kept as the older copy. One exactly at the cap goes to
    // the rotation, and a smaller one stays and is appended to.
    if (::fstatat(logs_dir_.get(), "sing-box.log", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > kSingBoxLogCap)
        ::unlinkat(logs_dir_.get(), "sing-box.log", 0);
    else
        rotate_in_dir(logs_dir_.get(), "sing-box.log", kSingBoxLogCap);
    auto file = open_log_at(logs_dir_.get(), "sing-box.log", owner_);
    if (!file)
        return base::err(file.error());
    struct stat opened {};
    const std::uint64_t size =
        ::fstat(file->get(), &opened) == 0 ? static_cast<std::uint64_t>(opened.st_size) : 0;
    // File, size and number change together under the lock pump holds while it writes, so no chunk
    // meets a new file with an old number.
    std::lock_guard lock(sink_lock_);
    sing_box_log_ = std::move(*file);
    bytes_written_ = size;
    capture_ = number;
    return number;
}

// Reads until end of file or an error. Unwanted output is still read and discarded, because a full
// pipe would block the process writing to it.
void UserLogs::pump(int pipe, std::uint64_t capture) {
    std::vector<char> buf(kPumpChunk);
    while (true) {
        const ssize_t n = ::read(pipe, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bool failed = false;
        {
            std::lock_guard lock(sink_lock_);
            if (!sing_box_log_ || capture_ != capture)
                continue;  // an older sing-box's output never reaches a newer capture's file
            const auto length = static_cast<std::uint64_t>(n);
            if (bytes_written_ + length > kSingBoxLogCap) {
                rotate_in_dir(logs_dir_.get(), "sing-box.log", kSingBoxLogCap);
                if (auto fresh = open_log_at(logs_dir_.get(), "sing-box.log", owner_)) {
                    [[maybe_unused]] int t = ::ftruncate(fresh->get(), 0);
                    sing_box_log_ = std::move(*fresh);
                } else {
                    [[maybe_unused]] int t = ::ftruncate(sing_box_log_.get(), 0);
                }
                bytes_written_ = 0;
            }
            if (::write(sing_box_log_.get(), buf.data(), static_cast<std::size_t>(n)) == n)
                bytes_written_ += length;
            else
                failed = true;
        }
        // Reported after sink_lock_ is released. The exchange lets one report through until
        // begin_sing_box clears the flag.
        if (failed && !write_failure_noted_.exchange(true))
            append_helper("sing-box 日志写入失败，本次连接剩余输出丢弃");
    }
}

// The shared pointer keeps the logs alive while pump runs. The pipe is closed before the promise
// is fulfilled, so whoever waits on it finds the descriptor already released.
void UserLogs::start_capture(std::shared_ptr<UserLogs> logs, base::UniqueFd pipe, std::uint64_t capture,
                             std::promise<void> done) {
    logs->pump(pipe.get(), capture);
    pipe.reset();
    done.set_value();
}

std::string Supervisor::stamped(std::string_view text) {
    return fmt::format("{} {}", base::SystemClock::instance().local_datetime_ms(), text);
}

// Returns the user's logs, opening them on first use, or null after saying why on stderr. The
// map's lock is not held during the account lookup and directory work, hence the second lookup
// before inserting.
std::shared_ptr<UserLogs> Supervisor::logs_for(uid_t uid) {
    {
        std::lock_guard lock(user_logs_lock);
        if (auto it = user_logs.find(uid); it != user_logs.end()) {
            std::lock_guard uid_lock(current_uid_lock);
            current_uid = uid;
            return it->second;
        }
    }
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // An unknown uid is reported as success with a null result, so the return value alone is not
    // enough.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr || pw.pw_dir == nullptr ||
        *pw.pw_dir == '\0') {
        say(fmt::format("无法解析 uid {} 的 home，日志只写 stderr", uid));
        return nullptr;
    }
    const std::string home = pw.pw_dir;
    const gid_t gid = pw.pw_gid;
    const auto unavailable = [&](const std::string& why) -> std::shared_ptr<UserLogs> {
        say(fmt::format("uid {} 的用户日志不可用，只写 stderr：{}", uid, why));
        return nullptr;
    };
    if (has_nul(home))
        return unavailable("路径含 NUL");
    base::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!home_fd)
        return unavailable(fmt::format("打开 {} 失败：{}", home, sys_error()));
    if (auto ok = verify_dir(home_fd.get(), uid, false); !ok)
        return unavailable(ok.error());
    auto data = open_or_create_dir(home_fd.get(), std::string(identity::installed().data_dir_name), 0700, uid,
                                   gid, true);
    if (!data)
        return unavailable(data.error());
    auto logs_dir = open_or_create_dir(data->get(), "helper-logs", 0755, uid, gid, false);
    if (!logs_dir)
        return unavailable(logs_dir.error());
    const fs::path sing_box = data_dir_under(home) / "helper-logs" / "sing-box.log";
    rotate_in_dir(logs_dir->get(), "helper.log", kHelperLogCap);
    auto helper_log = open_log_at(logs_dir->get(), "helper.log", uid);
    if (!helper_log)
        return unavailable(helper_log.error());
    auto logs = std::make_shared<UserLogs>(uid, std::move(*logs_dir), std::move(*helper_log), sing_box);
    std::lock_guard lock(user_logs_lock);
    // Another thread may have opened the same user's logs in the meantime; its entry stays and
    // this one is discarded.
    if (auto it = user_logs.find(uid); it != user_logs.end())
        return it->second;
    // The first user's log receives the notes that were waiting. They are written before the entry
    // enters the map, so lines from threads that find it there come after them.
    if (user_logs.empty()) {
        std::vector<std::string> pending;
        {
            std::lock_guard pending_guard(pending_lock);
            pending.swap(pending_notes);
        }
        for (const auto& line : pending)
            logs->append_helper(line);
    }
    user_logs.emplace(uid, logs);
    std::lock_guard uid_lock(current_uid_lock);
    current_uid = uid;
    return logs;
}

void Supervisor::note_for(uid_t uid, std::string_view text) {
    say(text);
    // Stamped before logs_for, so the time is that of the note and not of any directory work.
    const std::string line = stamped(text);
    if (auto logs = logs_for(uid))
        logs->append_helper(line);
    else
        say("用户日志不可用，本行只写 stderr");
}

void Supervisor::note(std::string_view text) {
    say(text);
    const std::string line = stamped(text);
    std::optional<uid_t> uid;
    {
        // Released before logs_for is called, because that function takes the same lock and would
        // deadlock.
        std::lock_guard lock(current_uid_lock);
        uid = current_uid;
    }
    if (uid) {
        if (auto logs = logs_for(*uid)) {
            logs->append_helper(line);
            return;
        }
    }
    std::lock_guard lock(pending_lock);
    // Once 200 lines are waiting, later ones reach stderr only; the earliest are the ones kept.
    if (pending_notes.size() < kPendingCap)
        pending_notes.push_back(line);
}

}  // namespace tolm::tun::helper
