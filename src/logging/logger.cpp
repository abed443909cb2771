#include "src/logging/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "src/logging/log_paths.hpp"
#include "src/logging/redact.hpp"

namespace tolm::logging {
namespace fs = std::filesystem;
namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Structural UTF-8 check (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            n = 1, cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2, cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size())
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (n == 3 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += n + 1;
    }
    return true;
}

int open_append(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::uint64_t file_length(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Writes all of `data`; returns the bytes that reached the file.
std::size_t write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::mutex& installed_mutex() {
    static std::mutex mu;
    return mu;
}
bool g_installed = false;  // guarded by installed_mutex()

// The library cap, computed once per process and read without a lock afterwards.
const LevelFilter& third_party_cap() {
    static const LevelFilter cap = level_from_env_var(kThirdPartyEnvVar);
    return cap;
}

}  // namespace

std::optional<LevelFilter> level_from_name(std::string_view word) {
    struct Name {
        std::string_view word;
        LevelFilter filter;
    };
    static constexpr Name kNames[] = {
        {"off", LevelFilter::Off},      {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
        {"warning", LevelFilter::Warn}, {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug},
        {"trace", LevelFilter::Trace},
    };
    for (const auto& n : kNames) {
        if (equals_ascii_ci(word, n.word))
            return n.filter;
    }
    return std::nullopt;
}

std::optional<LevelFilter> parse_level(std::string_view spec) {
    std::optional<LevelFilter> own, bare;
    auto raise = [](std::optional<LevelFilter>& slot, LevelFilter f) {
        slot = slot ? base::log::more_verbose(*slot, f) : f;
    };
    while (true) {
        const std::size_t comma = spec.find(',');
        const std::string_view directive = trim(spec.substr(0, comma));
        if (!directive.empty()) {
            if (const std::size_t eq = directive.find('='); eq != std::string_view::npos) {
                const std::string_view name = trim(directive.substr(0, eq));
                const auto level = level_from_name(trim(directive.substr(eq + 1)));
                if (level && name.starts_with("tolm"))
                    raise(own, *level);
            } else if (const auto level = level_from_name(directive)) {
                raise(bare, *level);
            }
        }
        if (comma == std::string_view::npos)
            break;
        spec.remove_prefix(comma + 1);
    }
    return own ? own : bare;
}

LevelFilter level_from_env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_utf8(value))
        return LevelFilter::Info;
    return parse_level(value).value_or(LevelFilter::Info);
}

LevelFilter level_from_env() {
    return level_from_env_var(kLevelEnvVar);
}

bool is_own_target(std::string_view target) {
    return target.starts_with("tolm") || target.starts_with("ostrel");
}

Logger::Logger(LoggerOptions options) : options_(std::move(options)) {
    inner_.dir = options_.log_dir;
    inner_.prefix = options_.prefix;
    inner_.size_limit = options_.size_limit;
    open(options_.clock->local_date());
}

Logger::~Logger() {
    if (inner_.fd >= 0)
        ::close(inner_.fd);
}

bool Logger::enabled(Level level, std::string_view) const {
    return base::log::passes(level, options_.file_level);
}

void Logger::open(const base::CivilDate& date) {
    inner_.date = date;
    const int fd = open_append(dated_log_path(inner_.dir, inner_.prefix, date));
    if (inner_.fd >= 0)
        ::close(inner_.fd);
    inner_.fd = fd;
    inner_.bytes = file_length(fd);
}

void Logger::move_aside() {
    if (inner_.fd >= 0) {
        ::close(inner_.fd);
        inner_.fd = -1;
    }
    const base::CivilDate date = inner_.date;
    std::error_code ec;
    fs::remove(rotated_log_path(inner_.dir, inner_.prefix, date, inner_.keep_rotated), ec);
    for (std::uint32_t n = inner_.keep_rotated; n > 1; --n) {
        fs::rename(rotated_log_path(inner_.dir, inner_.prefix, date, n - 1),
                   rotated_log_path(inner_.dir, inner_.prefix, date, n), ec);
    }
    fs::rename(dated_log_path(inner_.dir, inner_.prefix, date),
               rotated_log_path(inner_.dir, inner_.prefix, date, 1), ec);
    open(date);
    inner_.bytes = 0;
}

void Logger::log(const base::log::Record& record) {
    if (!is_own_target(record.target) && !base::log::passes(record.level, options_.library_cap))
        return;
    if (!base::log::passes(record.level, options_.file_level))
        return;

    const std::int64_t ms = options_.clock->now_ms();
    const std::int32_t offset = options_.clock->local_offset_seconds(ms);
    const std::string line =
        options_.mask_secrets
            ? base::log::format_line(ms, offset, record.level, record.target,
                                     mask_secret_like(record.message))
            : base::log::format_line(ms, offset, record.level, record.target, record.message);
    const base::CivilDate today = base::date_at(ms, offset);

    std::lock_guard lock(mu_);
    const bool new_day = today != inner_.date;
    if (new_day)
        cleanup_prefixed(inner_.dir, inner_.prefix, kRetentionDays, today);
    if (new_day || inner_.fd < 0)
        open(today);
    // An empty file has nothing to move aside: a single huge line goes into it rather than pushing the
    // day's real moved-aside files out for an empty one.
    if (inner_.bytes > 0 && inner_.bytes + line.size() > inner_.size_limit)
        move_aside();
    if (inner_.fd < 0)
        return;
    inner_.bytes += write_all(inner_.fd, line);
}

std::optional<fs::path> init(const fs::path& data_dir) {
    return init(data_dir, base::SystemClock::instance());
}

std::optional<fs::path> init(const fs::path& data_dir, const base::Clock& clock) {
    const fs::path log_dir = data_dir / "logs";
    const LevelFilter file_level = level_from_env();
    const fs::path today_path = dated_log_path(log_dir, kLogPrefix, clock.local_date());
    std::error_code ec;
    fs::create_directories(log_dir, ec);
    cleanup_prefixed(log_dir, kLogPrefix, kRetentionDays, clock);

    std::lock_guard lock(installed_mutex());
    if (g_installed)
        return std::nullopt;
    LoggerOptions options;
    options.log_dir = log_dir;
    options.file_level = file_level;
    options.library_cap = third_party_cap();
    options.clock = &clock;
    auto logger = std::make_shared<Logger>(std::move(options));
    if (!base::log::try_set_sink(logger))
        return std::nullopt;
    base::log::set_max_level(file_level);
    g_installed = true;
    return today_path;
}

}  // namespace tolm::logging
