/*
 * Reads the core's log files for display and for error reports, and attaches the end of a log to
 * an error. Each reader opens the file anew, takes its size and reads a range by position, so no
 * state is kept between calls. The line view reads the whole file, the tail reads a bounded window
 * at the end, and both mask secrets before returning text. To follow growth, a caller takes the
 * size first and later asks for what lies beyond that offset. Files that cannot be read give an
 * empty result, not an error.
 */
#include "src/services/troubleshooting/logs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "src/logging/redact.hpp"
#include "src/services/wired.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace logs {

namespace {

// An open file, closed when dropped.
class File {
  public:
    // A failed open leaves -1 in the descriptor, so ok() has to be checked before any read.
    // O_CLOEXEC keeps child processes from inheriting the file.
    explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice, possibly hitting a file opened in between.
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool ok() const { return fd_ >= 0; }
    std::optional<std::uint64_t> size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }
    // Up to `limit` bytes from `offset`; nothing on a read error.
    std::optional<std::string> read_at(std::uint64_t offset, std::size_t limit) const {
        std::string out(limit, '\0');
        std::size_t got = 0;
        while (got < limit) {
            // pread takes its own offset and leaves the file position alone, so calls do not
            // affect each other.
            const ssize_t n = ::pread(fd_, out.data() + got, limit - got, static_cast<off_t>(offset + got));
            if (n < 0) {
                // A signal interrupted the call before any data arrived; it is simply repeated.
                if (errno == EINTR)
                    continue;
                return std::nullopt;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }

  private:
    int fd_;
};

bool blank(std::string_view line) {
    return base::utf8::trim(line).empty();
}

}  // namespace

// Copies the views into strings, because last_lines passes a temporary that is gone once the
// call's statement ends.
std::vector<std::string> split_lines(std::string_view text) {
    const auto views = base::lines_of(text);
    return {views.begin(), views.end()};
}

std::vector<std::string> last_lines(const std::filesystem::path& path, std::size_t count) {
    File file(path);
    if (!file.ok())
        return {};
    auto size = file.size();
    if (!size)
        return {};
    auto text = file.read_at(0, static_cast<std::size_t>(*size));
    // This reader wants the whole file to be valid UTF-8 and otherwise returns no lines, whereas
    // read_log_tail replaces bad bytes.
    if (!text || !base::utf8::is_valid(*text))
        return {};
    // Masked whole before it is cut into lines: a secret can run over several lines (a key block, a YAML
    // block scalar), and each of its lines alone looks harmless.
    std::vector<std::string> lines = split_lines(logging::mask_core_text(*text));
    // Drops from the front: with 5 lines and a count of 3, the first 2 go. The guard keeps the
    // subtraction from passing the beginning.
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

std::optional<std::string> read_log_tail(const std::filesystem::path& path) {
    File file(path);
    if (!file.ok())
        return std::nullopt;
    auto size = file.size();
    if (!size)
        return std::nullopt;
    // A file 10 bytes longer than the window is read from offset 10; the comparison prevents the
    // unsigned subtraction from wrapping on shorter files.
    const std::uint64_t start = *size > kTailWindow ? *size - kTailWindow : 0;
    auto bytes = file.read_at(start, kTailWindow);
    if (!bytes)
        return std::nullopt;
    // The window may begin in the middle of a multi-byte character, so a strict decoding would
    // reject a good log.
    std::string text = base::utf8::lossy(*bytes);
    if (*size > kTailWindow) {
        // A window that does not start at the file's beginning probably opens inside a line, so
        // everything up to the first break is dropped. Without a break nothing is left, and the
        // function returns no tail.
        const std::size_t first_break = text.find('\n');
        text = first_break == std::string::npos ? std::string() : text.substr(first_break + 1);
    }
    std::vector<std::string> kept;
    for (auto& line : split_lines(text)) {
        if (!blank(line))
            kept.push_back(std::move(line));
    }
    if (kept.empty())
        return std::nullopt;
    if (kept.size() > kTailLines)
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kTailLines));
    // The lines are joined before masking so that a secret spanning several of them is seen as one
    // text, and the length cut comes afterwards so that it cannot split a secret before masking.
    std::string tail = logging::mask_core_text(fmt::format("{}", fmt::join(kept, "\n")));
    // The limit counts characters, not bytes, and the ellipsis comes on top of it.
    if (base::utf8::count(tail) > kTailMaxChars)
        tail = std::string(base::utf8::truncate(tail, kTailMaxChars)) + "…";
    return tail;
}

// A missing file counts as size 0, so an offset taken before the log exists makes log_appended
// read from the start.
std::uint64_t log_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> log_appended(const std::filesystem::path& path, std::uint64_t offset) {
    File file(path);
    if (!file.ok())
        return std::nullopt;
    auto size = file.size();
    // A file that has not grown, or is now shorter than the offset, gives nothing.
    if (!size || *size <= offset)
        return std::nullopt;
    auto bytes = file.read_at(offset, kAppendedWindow);
    if (!bytes)
        return std::nullopt;
    return base::utf8::lossy(*bytes);
}

}  // namespace logs

JsonResult WiredServices::runtime_logs(std::uint32_t lines, std::optional<std::string>) {
    // The level is accepted for the callers' sake; the core's log has no levels we could filter by.
    const runtime::RuntimeStatus status = runtime::status(deps_.runtime);
    // Stays empty when the status names no version, since the log's path is derived from it.
    std::vector<std::string> selected;
    if (status.upstream_version)
        selected =
            logs::last_lines(runtime::StartPlan::log_path(deps_.data_dir, *status.upstream_version), lines);
    return nlohmann::json{
        {"lines", selected}, {"redacted_fields", nlohmann::json::array({"password"})}, {"truncated", false}};
}

// Returns the error unchanged when there is no tail; otherwise the tail goes into both the message
// and the details.
Error WiredServices::attach_runtime_log_tail(const Error& e, const std::string& name) {
    auto tail = logs::read_log_tail(runtime::StartPlan::log_path(deps_.data_dir, name));
    if (!tail)
        return e;
    const ServiceError* s = e.service();
    std::string code = s != nullptr ? s->code : "INTERNAL";
    std::string message = s != nullptr ? s->message : e.display();
    // Existing details are kept only if they are an object, because the assignment by key below
    // would throw on a text or number.
    nlohmann::json details =
        s != nullptr && s->details && s->details->is_object() ? *s->details : nlohmann::json::object();
    details["runtime_log_tail"] = *tail;
    return svc_error_with_details(
        std::move(code), fmt::format("{}\n运行时日志最后 {} 行：\n{}", message, logs::kTailLines, *tail),
        std::move(details));
}

}  // namespace tolm::services
