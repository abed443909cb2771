/*
 * Reads and writes the lease and the recovery report, and holds the lock that tells one process
 * whether another is alive. Texts are built with ordered JSON and go through write_atomic_private,
 * which first makes the parent directories. Reading goes the other way: read_if_exists fetches the
 * text, parse_file_text turns it into a record through the json_read overloads, and a missing file
 * is an empty optional rather than an error. FileLock owns one descriptor, and its life is the
 * life of the lock.
 */
#include "src/proxy_shared/lease.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/json_write.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"

namespace tolm::proxy_shared::lease {
namespace {

// Looked up by the enum's number in wire_word, so the rows must stay in the order of
// RecoveryStatus: LeftAlone is 2 and row 2 is "left_alone". json_read uses the same table in the
// other direction.
constexpr base::JsonEnumName<RecoveryStatus> kStatusNames[] = {
    {"restored", RecoveryStatus::Restored},
    {"already_restored", RecoveryStatus::AlreadyRestored},
    {"left_alone", RecoveryStatus::LeftAlone},
    {"failed", RecoveryStatus::Failed},
};
constexpr base::JsonEnumName<RecoverySource> kSourceNames[] = {
    {"watchdog", RecoverySource::Watchdog},
    {"startup", RecoverySource::Startup},
    {"signal", RecoverySource::Signal},
};

// Gives an empty string when the link cannot be read, so creating a lease does not fail for want
// of a path.
std::string current_exe() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// nlohmann::json keeps object keys sorted, so the payload lands in the file in sorted order while
// the record around it keeps its own order.
nlohmann::ordered_json ordered(const nlohmann::json& value) {
    return base::JsonNode::from_value(value).to_ordered_json();
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Three answers: an error, success without a text when the file is missing, or the text. An empty
// file counts as a text and goes on to the parser.
IoResult<std::optional<std::string>> read_if_exists(const fs::path& path) {
    auto bytes = base::read_file(path);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory)
            return std::optional<std::string>{};
        // The kind stays Os by default, so display() shows the system's own text for this code.
        IoError e;
        e.code = bytes.error();
        return base::err(std::move(e));
    }
    return std::optional<std::string>{std::move(*bytes)};
}

template <class T>
IoResult<T> parse_file_text(std::string_view text) {
    auto parsed = base::json_from_text<T>(text);
    if (!parsed)
        return base::err(IoError::invalid_data(parsed.error().to_string()));
    return std::move(*parsed);
}

}  // namespace

std::string IoError::display() const {
    if (kind != IoErrorKind::Os)
        return message;
    return fmt::format("{} (os error {})", code.message(), code.value());
}

// The generic category lets the number compare directly with std::errc, which not_found() relies
// on: 2 (ENOENT) equals no_such_file_or_directory.
IoError IoError::os(int errno_value) {
    IoError e;
    e.code = std::error_code(errno_value, std::generic_category());
    return e;
}

// The code is filled in only so that it does not read as success; display() shows the message for
// this kind.
IoError IoError::invalid_data(std::string message) {
    IoError e;
    e.kind = IoErrorKind::InvalidData;
    e.code = std::make_error_code(std::errc::invalid_argument);
    e.message = std::move(message);
    return e;
}

IoError IoError::invalid_input(std::string message) {
    IoError e = invalid_data(std::move(message));
    e.kind = IoErrorKind::InvalidInput;
    return e;
}

// The base:: prefix is needed: without it the call would find this very function and recurse.
std::int64_t now_ms() {
    return std::max<std::int64_t>(0, base::now_ms());
}

std::string new_lease_id() {
    const std::uint64_t high = base::random_u64();
    const std::uint64_t low = base::random_u64();
    // Each half is padded to 16 digits. Without padding the length would vary and different pairs
    // could share a text: 1 with 0x23 and 0x12 with 3 would both give "123".
    return fmt::format("{:016x}{:016x}", high, low);
}

ProxyLease ProxyLease::create(std::string platform, std::string endpoint, nlohmann::json payload) {
    ProxyLease lease;
    lease.lease_id = new_lease_id();
    lease.platform = std::move(platform);
    lease.endpoint = std::move(endpoint);
    lease.payload = std::move(payload);
    lease.created_at = now_ms();
    lease.owner.pid = static_cast<std::uint32_t>(::getpid());
    // Copied instead of reading the clock again, so both times in a fresh lease are equal to the
    // millisecond.
    lease.owner.started_at = lease.created_at;
    lease.owner.exe = current_exe();
    return lease;
}

std::string_view wire_word(RecoveryStatus status) {
    return kStatusNames[static_cast<int>(status)].name;
}

std::string_view log_name(RecoveryStatus status) {
    // A second table in enum order; a new status needs a row here and in kStatusNames, or the
    // index runs past the end.
    static constexpr std::string_view kNames[] = {"Restored", "AlreadyRestored", "LeftAlone", "Failed"};
    return kNames[static_cast<int>(status)];
}

std::string_view wire_word(RecoverySource source) {
    return kSourceNames[static_cast<int>(source)].name;
}

RecoveryReport RecoveryReport::create(RecoveryStatus status, std::string endpoint,
                                      std::optional<std::string> current, std::optional<std::string> error,
                                      RecoverySource source) {
    // Filled by position in the order of the struct's fields, where the time comes before the
    // source; moving a field there means moving its value here.
    return RecoveryReport{status, std::move(endpoint), std::move(current), std::move(error), now_ms(),
                          source};
}

nlohmann::json RecoveryReport::to_json() const {
    auto text = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(); };
    return nlohmann::json{{"status", wire_word(status)},
                          {"endpoint", endpoint},
                          {"current", text(current)},
                          {"error", text(error)},
                          {"at", at},
                          {"source", wire_word(source)}};
}

base::JsonStatus json_read(const base::JsonNode& node, LeaseOwner& out) {
    return base::JsonRecord("LeaseOwner")
        .required("pid", out.pid)
        .required("started_at", out.started_at)
        .required("exe", out.exe)
        .read(node);
}

// A missing key fails the whole record, including one missing inside the owner, while unknown keys
// are passed over, so a file with additional fields still reads.
base::JsonStatus json_read(const base::JsonNode& node, ProxyLease& out) {
    return base::JsonRecord("ProxyLease")
        .required("schema", out.schema)
        .required("lease_id", out.lease_id)
        .required("platform", out.platform)
        .required("endpoint", out.endpoint)
        .required("payload", out.payload)
        .required("owner", [&](const base::JsonNode& n) { return json_read(n, out.owner); })
        .required("created_at", out.created_at)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, RecoveryStatus& out) {
    return base::json_read_enum(node, out, kStatusNames);
}

base::JsonStatus json_read(const base::JsonNode& node, RecoverySource& out) {
    return base::json_read_enum(node, out, kSourceNames);
}

// The two texts may be absent or null. report_text writes null for an empty one, so both forms
// have to read back as an empty optional.
base::JsonStatus json_read(const base::JsonNode& node, RecoveryReport& out) {
    return base::JsonRecord("RecoveryReport")
        .required("status", [&](const base::JsonNode& n) { return json_read(n, out.status); })
        .required("endpoint", out.endpoint)
        .optional("current", out.current)
        .optional("error", out.error)
        .required("at", out.at)
        .required("source", [&](const base::JsonNode& n) { return json_read(n, out.source); })
        .read(node);
}

// ordered_json keeps insertion order, so the order of these statements is the order in the file.
// The keys must match those json_read asks for, or a written lease would not read back.
std::string lease_text(const ProxyLease& lease) {
    nlohmann::ordered_json owner;
    owner["pid"] = lease.owner.pid;
    owner["started_at"] = lease.owner.started_at;
    owner["exe"] = lease.owner.exe;
    nlohmann::ordered_json doc;
    doc["schema"] = lease.schema;
    doc["lease_id"] = lease.lease_id;
    doc["platform"] = lease.platform;
    doc["endpoint"] = lease.endpoint;
    doc["payload"] = ordered(lease.payload);
    doc["owner"] = std::move(owner);
    doc["created_at"] = lease.created_at;
    return base::to_json_text(doc, base::JsonStyle::Pretty);
}

std::string report_text(const RecoveryReport& report) {
    nlohmann::ordered_json doc;
    doc["status"] = wire_word(report.status);
    doc["endpoint"] = report.endpoint;
    doc["current"] = optional_text(report.current);
    doc["error"] = optional_text(report.error);
    doc["at"] = report.at;
    doc["source"] = wire_word(report.source);
    return base::to_json_text(doc, base::JsonStyle::Pretty);
}

IoResult<void> write_lease(const fs::path& path, const ProxyLease& lease) {
    return write_atomic_private(path, lease_text(lease));
}

IoResult<std::optional<ProxyLease>> read_lease(const fs::path& path) {
    auto text = read_if_exists(path);
    if (!text)
        return base::err(std::move(text).error());
    // The outer result is already known to be good here; this tests the optional inside it, and
    // the text itself is two steps down.
    if (!*text)
        return std::optional<ProxyLease>{};
    auto lease = parse_file_text<ProxyLease>(**text);
    if (!lease)
        return base::err(std::move(lease).error());
    return std::optional<ProxyLease>{std::move(*lease)};
}

IoResult<void> write_report(const fs::path& path, const RecoveryReport& report) {
    return write_atomic_private(path, report_text(report));
}

IoResult<std::optional<RecoveryReport>> take_report(const fs::path& path) {
    auto text = read_if_exists(path);
    if (!text)
        return base::err(std::move(text).error());
    if (!*text)
        return std::optional<RecoveryReport>{};
    auto report = parse_file_text<RecoveryReport>(**text);
    if (!report) {
        (void)remove_if_exists(path);
        // The parse error is the answer even if the deletion before it failed, since it says what
        // was wrong with the content.
        return base::err(std::move(report).error());
    }
    // Deleted before it is handed out: if the file cannot go, the caller gets the error and not
    // the report, so a report is not delivered now and again at the next call.
    if (auto removed = remove_if_exists(path); !removed)
        return base::err(std::move(removed).error());
    return std::optional<RecoveryReport>{std::move(*report)};
}

// Works by one unlink without looking first, so a file that another process deletes in between
// still counts as success. Directories are not removed by it.
IoResult<void> remove_if_exists(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return base::err(IoError::os(errno));
    return {};
}

// Builds the path up part by part: "/a/b" gives "/", "/a" and "/a/b", with mkdir run on the last
// two. An empty path, the parent of a bare file name, needs nothing.
IoResult<void> create_private_dirs(const fs::path& dir) {
    if (dir.empty())
        return {};
    fs::path built;
    for (const auto& part : dir) {
        built /= part;
        // The root cannot be created, and a trailing slash yields an empty last part; both are
        // passed over.
        if (part == built.root_path() || part.empty())
            continue;
        // Creates first and asks afterwards, so two processes making the same directory at once
        // both succeed.
        if (::mkdir(built.c_str(), 0700) == 0)
            continue;
        // Kept at once because stat below may overwrite errno.
        const int e = errno;
        struct stat st {};
        if (e == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        // EEXIST here means the name is taken by something that is not a usable directory, for
        // example a plain file, so it is told as ENOTDIR.
        return base::err(IoError::os(e == EEXIST ? ENOTDIR : e));
    }
    return {};
}

IoResult<void> write_atomic_private(const fs::path& path, std::string_view bytes) {
    // Refuses "" and "/", which name no file. A bare name such as "state.json" passes and lands in
    // the working directory.
    if (path.empty() || !path.has_relative_path())
        return base::err(IoError::invalid_input("path has no parent"));
    const fs::path parent = path.parent_path();
    if (auto made = create_private_dirs(parent); !made)
        return made;
    if (auto written = base::write_file_atomic(path, bytes); !written)
        return base::err(IoError::os(written.error().code.value()));
    return {};
}

// The source is left with -1, so exactly one object closes the descriptor.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Assigning to itself would otherwise close the descriptor and then keep its dead number. A
    // lock held before the assignment is released by the close.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

IoResult<std::optional<FileLock>> FileLock::try_exclusive(const fs::path& path) {
    // For "/" or an empty path there is no directory to make, and open reports the error.
    if (path.has_relative_path()) {
        if (auto made = create_private_dirs(path.parent_path()); !made)
            return base::err(std::move(made).error());
    }
    // Without O_CLOEXEC a program started from here would inherit the descriptor and keep the lock
    // after this process has gone. The creation mode counts only for a new file, so the fchmod
    // below narrows one that already exists.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return base::err(IoError::os(errno));
    (void)::fchmod(fd, 0600);
    int rc;
    // A signal can interrupt the call without saying anything about the lock, so that case is
    // tried again.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return std::optional<FileLock>{FileLock(fd)};
    // Saved before close, which may change errno and with it the choice between "held elsewhere"
    // and a real error.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
        return std::optional<FileLock>{};
    return base::err(IoError::os(e));
}

IoResult<std::optional<FileLock>> FileLock::exclusive_with_timeout(const fs::path& path,
                                                                   std::chrono::milliseconds timeout) {
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto attempt = try_exclusive(path);
        // An error ends the wait at once, as does the lock itself; only "held elsewhere" is tried
        // again.
        if (!attempt || *attempt)
            return attempt;
        // Checked after the attempt, so a zero time-out still tries once. With 300 ms the tries
        // fall near 0, 50, 100 and so on, the last at or shortly after 300.
        if (std::chrono::steady_clock::now() >= deadline)
            return attempt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace tolm::proxy_shared::lease
