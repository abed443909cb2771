/*
 * Guards the way in and out of the disk and the log for UI commands. Reading goes from a path
 * check to a non-blocking open, a look at the open descriptor, a size check and a capped loop, so
 * that each step judges the same file. Failures of the path and read helpers are JSON error
 * values, while the writer returns plain text. The log path filters the target, claims a slot in
 * the window, then masks, flattens and cuts the text; the window's atomic word is the only state
 * shared between calls.
 */
#include "src/app_commands/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/app_commands/errors.hpp"
#include "src/control_plane/error.hpp"
#include "src/logging/redact.hpp"

namespace tolm::app_commands::commands {

namespace {

using nlohmann::json;

constexpr std::string_view kUnreadable = "这个文件无法读取（可能不存在或没有权限）";

json unreadable(std::string_view message = kUnreadable) {
    return errors::file_error("file_unreadable", message, false);
}

json too_large() {
    return errors::file_error("file_too_large", "文件超过 1 MiB，请选择更小的文件", true);
}

// Closes the descriptor on every return of read_node_file; -1 from a failed open is left alone.
// Keep one owner only, since a copy would close the same descriptor twice.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

base::Result<std::string, json> read_node_file(const std::string& path) {
    if (path.empty() || path.front() != '/')
        return base::err(errors::file_error("invalid_path", "请选择要导入的文件（必须是绝对路径）", false));
    // Non-blocking, so that a pipe or a device never holds the open; only regular files are read.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    // fstat looks at the descriptor, not the path, so a file swapped in under the same name after
    // the open cannot pass the checks for another.
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0)
        return base::err(unreadable());
    if (!S_ISREG(st.st_mode))
        return base::err(unreadable("只能导入普通文件，不能是目录或特殊文件"));
    if (st.st_size > errors::kMaxImportFileBytes)
        return base::err(too_large());
    std::string content;
    char buffer[65536];
    // One byte past the cap tells a file that grew after the size check.
    while (static_cast<std::int64_t>(content.size()) <= errors::kMaxImportFileBytes) {
        // With the cap at 1048576 and sixteen full reads done, want is 1048577 - 1048576 = 1: that
        // last read returns 0 at the end of the file or the one byte that proves it too large. The
        // loop condition keeps want above zero.
        const auto want = std::min<std::size_t>(
            sizeof buffer, static_cast<std::size_t>(errors::kMaxImportFileBytes + 1) - content.size());
        const auto n = ::read(file.fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::err(unreadable());
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (static_cast<std::int64_t>(content.size()) > errors::kMaxImportFileBytes)
        return base::err(too_large());
    // The cap counts raw bytes. The repaired text can be longer, as one invalid byte becomes the
    // three bytes of U+FFFD.
    return base::utf8::lossy(content);
}

json invalid_save_path(std::string_view kind) {
    return control_plane::CpError::make("INVALID_ARGUMENT", "保存路径无效", false,
                                        json{{"reason", "invalid_path"}, {"kind", kind}})
        .envelope();
}

base::Result<std::string, json> save_path_from(const std::optional<json>& value) {
    if (!value || !value->is_string())
        return base::err(invalid_save_path("missing"));
    // The view points into the string held by `value`, hence the copy on return. Blanks inside the
    // path stay.
    const std::string_view trimmed = base::utf8::trim(value->get_ref<const std::string&>());
    if (trimmed.empty())
        return base::err(invalid_save_path("missing"));
    if (trimmed.front() != '/')
        return base::err(invalid_save_path("relative"));
    return std::string(trimmed);
}

base::Result<void, std::string> write_profile_file(const std::filesystem::path& path,
                                                   std::string_view bytes) {
    if (auto written = base::write_file_atomic(path, bytes); !written)
        return base::err(base::io_error_text(written.error()));
    return {};
}

// A failed exchange reloads `current`, so the limit is judged again on the fresh word. Relaxed
// order is enough because the word guards no other data. Any differing second, even an earlier
// one, starts a new count at 1.
bool UiLogWindow::admit(std::uint32_t second) {
    auto current = word_.load(std::memory_order_relaxed);
    for (;;) {
        const auto stored_second = static_cast<std::uint32_t>(current >> 32);
        const auto count = static_cast<std::uint32_t>(current);
        std::uint64_t next = 0;
        if (stored_second == second) {
            if (count >= kPerSecond)
                return false;
            // The count is below 50 here, so adding one cannot carry into the second's half.
            next = current + 1;
        } else {
            next = (static_cast<std::uint64_t>(second) << 32) | 1U;
        }
        if (word_.compare_exchange_weak(current, next, std::memory_order_relaxed))
            return true;
    }
}

void ui_log_in(UiLogWindow& window, std::uint32_t second, std::string_view level, std::string_view target,
               std::string_view message) {
    if (target.empty() || target.size() > 32)
        return;
    for (const char c : target) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok)
            return;
    }
    // A bad target is dropped before this and costs no slot; a line that the level filter drops
    // below has already used one.
    if (!window.admit(second))
        return;
    base::log::Level at = base::log::Level::Debug;
    if (level == "error")
        at = base::log::Level::Error;
    else if (level == "warn")
        at = base::log::Level::Warn;
    else if (level == "info" || level == "debug")
        at = base::log::Level::Info;
    const std::string log_target = "ui::" + std::string(target);
    if (!base::log::enabled(at, log_target))
        return;
    // Masking comes before the cut: a secret sliced at character 300 might no longer look like one
    // and would slip through.
    std::string masked = logging::mask_secret_like(message);
    std::replace_if(
        masked.begin(), masked.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    base::log::write(at, log_target, std::string(base::utf8::truncate(masked, 300)));
}

void ui_log(std::string_view level, std::string_view target, std::string_view message) {
    static UiLogWindow window;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 gives a negative count, which is raised to 0 before the unsigned
    // cast.
    ui_log_in(window, static_cast<std::uint32_t>(std::max<std::int64_t>(now, 0)), level, target, message);
}

}  // namespace tolm::app_commands::commands
