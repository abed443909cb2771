// The small files through which the application and the proxy guard hand the system proxy to each other, in
// the data directory: the lease "proxy-lease.json" (which endpoint is applied and what the settings were
// before), its lock "proxy-lease.lock" (held by the live application: whoever can take it knows the
// application is gone) and the recovery report "proxy-recovery-report.json" (left for the next start). Both
// programs read and write them with this code. Paths come from the caller; failures come back as IoError and
// nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace tolm::proxy_shared::lease {

namespace fs = std::filesystem;

inline constexpr const char* kLeaseFile = "proxy-lease.json";
inline constexpr const char* kLeaseLockFile = "proxy-lease.lock";
inline constexpr const char* kReportFile = "proxy-recovery-report.json";
inline constexpr const char* kLeftAloneFile = "proxy-backup-left-alone.json";
inline constexpr const char* kGuardLockFile = "proxy-guard.lock";

enum class IoErrorKind {
    Os,            // the system refused; `code` says why
    InvalidData,   // the content does not read
    InvalidInput,  // the caller's path cannot be used
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Os;
    std::error_code code;
    std::string message;  // for InvalidData / InvalidInput
    bool not_found() const { return kind == IoErrorKind::Os && code == std::errc::no_such_file_or_directory; }
    // The system's text with its number ("No such file or directory (os error 2)"), or the message.
    std::string display() const;
    static IoError os(int errno_value);
    static IoError invalid_data(std::string message);
    static IoError invalid_input(std::string message);
};

template <class T>
using IoResult = base::Result<T, IoError>;

struct LeaseOwner {
    std::uint32_t pid = 0;
    std::int64_t started_at = 0;
    std::string exe;  // empty when the system cannot tell
};

struct ProxyLease {
    std::uint32_t schema = 1;
    std::string lease_id;
    std::string platform;
    std::string endpoint;  // "127.0.0.1:{port}"
    nlohmann::json payload;
    LeaseOwner owner;
    std::int64_t created_at = 0;

    // A fresh lease id, this process as owner, both times now.
    static ProxyLease create(std::string platform, std::string endpoint, nlohmann::json payload);
};

enum class RecoveryStatus { Restored, AlreadyRestored, LeftAlone, Failed };
enum class RecoverySource { Watchdog, Startup, Signal };

std::string_view wire_word(RecoveryStatus status);  // "restored", ...
std::string_view log_name(RecoveryStatus status);   // "Restored", ...
std::string_view wire_word(RecoverySource source);  // "watchdog", ...

struct RecoveryReport {
    RecoveryStatus status = RecoveryStatus::Failed;
    std::string endpoint;
    std::optional<std::string> current;
    std::optional<std::string> error;
    std::int64_t at = 0;
    RecoverySource source = RecoverySource::Startup;

    // "at" is now.
    static RecoveryReport create(RecoveryStatus status, std::string endpoint,
                                 std::optional<std::string> current, std::optional<std::string> error,
                                 RecoverySource source);
    // The object handed to the front end (keys in sorted order, null for absent texts).
    nlohmann::json to_json() const;
    bool operator==(const RecoveryReport&) const = default;
};

base::JsonStatus json_read(const base::JsonNode& node, LeaseOwner& out);
base::JsonStatus json_read(const base::JsonNode& node, ProxyLease& out);
base::JsonStatus json_read(const base::JsonNode& node, RecoveryStatus& out);
base::JsonStatus json_read(const base::JsonNode& node, RecoverySource& out);
base::JsonStatus json_read(const base::JsonNode& node, RecoveryReport& out);

// The file texts: pretty, two-space indent, keys in record order, no newline at the end.
std::string lease_text(const ProxyLease& lease);
std::string report_text(const RecoveryReport& report);

// 32 lower-case hexadecimal digits of a random 128-bit number.
std::string new_lease_id();
// Milliseconds since the epoch, 0 before it.
std::int64_t now_ms();

IoResult<void> write_lease(const fs::path& path, const ProxyLease& lease);
// None for a missing file; an unreadable lease is InvalidData and stays on disk.
IoResult<std::optional<ProxyLease>> read_lease(const fs::path& path);
IoResult<void> write_report(const fs::path& path, const RecoveryReport& report);
// Reads and deletes the report: none for a missing file; a report that does not read is deleted and answered
// as InvalidData; a report that cannot be deleted is answered as that error (it is seen again next time).
IoResult<std::optional<RecoveryReport>> take_report(const fs::path& path);
// A missing file is success.
IoResult<void> remove_if_exists(const fs::path& path);

// Replaces `path` with `bytes` through a hidden temporary file beside it (created exclusively with mode
// 0600, flushed to the disk, renamed over the target). Missing parent directories are created with mode 0700.
IoResult<void> write_atomic_private(const fs::path& path, std::string_view bytes);
// Creates the missing directories of `dir` with mode 0700 (existing ones keep theirs).
IoResult<void> create_private_dirs(const fs::path& dir);

// An exclusive advisory whole-file lock (flock) held through an open descriptor; dropping it closes the
// descriptor, which releases the lock. Never unlocks explicitly, never deletes the file. Even inside the
// process that holds it, a second try on the same file finds it held.
class FileLock {
  public:
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Creates the directory (0700) and the file (0600), then one non-blocking try. None: held elsewhere.
    static IoResult<std::optional<FileLock>> try_exclusive(const fs::path& path);
    // Tries every 50 ms until the time-out has passed (at least once). None: still held elsewhere.
    static IoResult<std::optional<FileLock>> exclusive_with_timeout(const fs::path& path,
                                                                    std::chrono::milliseconds timeout);

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tolm::proxy_shared::lease
