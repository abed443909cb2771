#include "src/logging/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/utf8.hpp"
#include "src/logging/log_paths.hpp"
#include "src/logging/redact.hpp"

namespace tolm::logging {
namespace fs = std::filesystem;
namespace {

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
        if (base::utf8::equals_ignore_ascii_case(word, n.word))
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
        const std::string_view directive = base::utf8::trim(spec.substr(0, comma));
        if (!directive.empty()) {
            if (const std::size_t eq = directive.find('='); eq != std::string_view::npos) {
                const std::string_view name = base::utf8::trim(directive.substr(0, eq));
                const auto level = level_from_name(base::utf8::trim(directive.substr(eq + 1)));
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
    if (value == nullptr || !base::utf8::is_valid(value))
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
            ? base::log::format_line(ms, offset, record.level, record.target, mask_log_line(record.message))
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
    // A line that did not go out whole is dropped, and so is its count.
    if (write_all(inner_.fd, line) == line.size())
        inner_.bytes += line.size();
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
