// The logging facade: every module logs through here with a target naming its module
// ("tolm_lib::store", "ostrel_query") and one of five levels. Messages are formatted with fmt before they
// reach the one process-wide sink, which decides where lines go (the console, the daily files, a capture
// for tests) and may cap targets further. A global maximum level stops records before any formatting.
//
//   base::log::info("tolm_lib::store", "opened {} in {} ms", path, ms);
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace tolm::base::log {

// Record levels; a lower value is more severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// What a filter lets through: a record passes when its level's value is at most the filter's.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}
constexpr LevelFilter filter_of(Level level) {
    return static_cast<LevelFilter>(static_cast<std::uint8_t>(level));
}
// The more verbose of two filters.
constexpr LevelFilter more_verbose(LevelFilter a, LevelFilter b) {
    return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_text(Level level);
// "OFF" and the level texts.
std::string_view filter_text(LevelFilter filter);

// One record as a sink sees it; the views live only for the call.
struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

// Where records go. Implementations must be safe to call from any thread.
class Sink {
  public:
    virtual ~Sink() = default;
    // Whether a record of this level and target would be kept; lets callers skip costly work.
    virtual bool enabled(Level level, std::string_view target) const = 0;
    // Filters (the sink may cap targets on its own) and writes.
    virtual void log(const Record& record) = 0;
    virtual void flush() {}
};

// Installs the process's sink unless one is already installed; then the first one stays and this returns
// false. The caller sets the maximum level to match (set_max_level).
bool try_set_sink(std::shared_ptr<Sink> sink);
// Replaces the sink, whatever is installed, and returns the old one (tests, and shutdown with nullptr).
std::shared_ptr<Sink> exchange_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

// The global maximum level: records more verbose are dropped before formatting. Off until set.
void set_max_level(LevelFilter filter);
LevelFilter max_level();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void emit(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool level_enabled(Level level) {
    return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}
// The maximum level and the sink's own answer.
bool enabled(Level level, std::string_view target);

// Logs a finished message (a text built at run time, which fmt's checked format strings refuse).
inline void write(Level level, std::string_view target, std::string_view message) {
    if (level_enabled(level))
        detail::emit(level, target, message);
}
void flush();

template <class... Args>
void log_at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (level_enabled(level))
        detail::emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(Level::Trace, target, format, std::forward<Args>(args)...);
}

// The house line: local time to the millisecond, the level padded to five, the target, the message, "\n".
//   "2026-01-10 14:03:27.512 INFO  tolm_lib started"
std::string format_line(std::int64_t ms, std::int32_t offset_seconds, Level level, std::string_view target,
                        std::string_view message);

// A sink that writes house lines to the standard error stream (through spdlog, so that lines from several
// threads never interleave). Keeps records that pass `filter`.
std::shared_ptr<Sink> make_console_sink(LevelFilter filter, const Clock& clock = SystemClock::instance());
// Installs a console sink (unless a sink is installed) and sets the maximum level to `filter`.
bool install_console_sink(LevelFilter filter);

// For tests: keeps every record that passes its filter.
struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
};

class CaptureSink final : public Sink {
  public:
    explicit CaptureSink(LevelFilter filter = LevelFilter::Trace) : filter_(filter) {}
    bool enabled(Level level, std::string_view target) const override;
    void log(const Record& record) override;

    std::vector<CapturedRecord> records() const;
    // Whether any kept message contains `needle`.
    bool contains(std::string_view needle) const;
    void clear();

  private:
    LevelFilter filter_;
    mutable std::mutex mu_;
    std::vector<CapturedRecord> records_;
};

// For tests: installs a CaptureSink and the maximum level Trace for its lifetime, then puts back the sink
// and the maximum level it found.
class ScopedCapture {
  public:
    explicit ScopedCapture(LevelFilter filter = LevelFilter::Trace);
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    CaptureSink& sink() { return *sink_; }
    std::vector<CapturedRecord> records() const { return sink_->records(); }
    bool contains(std::string_view needle) const { return sink_->contains(needle); }

  private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<Sink> previous_;
    LevelFilter previous_max_;
};

}  // namespace tolm::base::log
