/*
 * Carries records to the one process-wide sink. The logging calls first test the atomic maximum
 * level without a lock; detail::emit then copies the sink pointer under the slot's mutex and calls
 * the sink after releasing it, and the sink applies its own filter. The maximum level and the sink
 * are set separately, so try_set_sink alone lets nothing through while the level is still Off.
 * ScopedCapture swaps both and puts both back.
 */
#include "base/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace tolm::base::log {
namespace detail {
// Constant-initialised, so a log call made while other static objects are being built already
// reads Off.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::Off)};
}  // namespace detail

namespace {

// The installed sink behind a plain mutex. libstdc++ 12's std::atomic<std::shared_ptr> ends a load() with a
// relaxed unlock, so a load followed by another thread's exchange is not ordered before it; a mutex orders
// both and costs nothing next to the formatting of a line.
struct SinkSlot {
    std::mutex mu;
    std::shared_ptr<Sink> sink;
};

SinkSlot& sink_slot() {
    // Built on first use, which the language makes thread-safe, so the slot is ready even for
    // calls from static initialisers.
    static SinkSlot slot;
    return slot;
}

class ConsoleSink final : public Sink {
  public:
    // The clock is kept by reference and must outlive the sink.
    ConsoleSink(LevelFilter filter, const Clock& clock)
        : filter_(filter),
          clock_(clock),
          logger_(std::make_shared<spdlog::logger>("tolm-console",
                                                   std::make_shared<spdlog::sinks::stderr_sink_mt>())) {
        // Lines arrive finished; spdlog only serialises and writes them.
        logger_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
        // spdlog's own level check is opened wide because log() hands every line over as info;
        // `filter_` alone decides what is written.
        logger_->set_level(spdlog::level::trace);
        logger_->flush_on(spdlog::level::trace);
    }

    bool enabled(Level level, std::string_view) const override { return passes(level, filter_); }

    void log(const Record& r) override {
        if (!passes(r.level, filter_))
            return;
        const std::int64_t ms = clock_.now_ms();
        // The offset is asked for the record's own instant, so the time stays right when the local
        // offset changes while the program runs.
        std::string line = format_line(ms, clock_.local_offset_seconds(ms), r.level, r.target, r.message);
        line.pop_back();  // spdlog ends the line itself
        // The line goes in as text, not as a format string, so braces in a message come out
        // unchanged.
        logger_->log(spdlog::level::info, std::string_view(line));
    }

    void flush() override { logger_->flush(); }

  private:
    LevelFilter filter_;
    const Clock& clock_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

std::string_view filter_text(LevelFilter filter) {
    if (filter == LevelFilter::Off)
        return "OFF";
    // Apart from Off, both enumerations use the same numbers, so the cast keeps the meaning:
    // filter 2 becomes level 2, "WARN".
    return level_text(static_cast<Level>(static_cast<std::uint8_t>(filter)));
}

bool try_set_sink(std::shared_ptr<Sink> sink) {
    auto& slot = sink_slot();
    std::lock_guard lock(slot.mu);
    // Test and store happen under one lock, so of two threads installing at once exactly one gets
    // true.
    if (slot.sink)
        return false;
    slot.sink = std::move(sink);
    return true;
}

std::shared_ptr<Sink> exchange_sink(std::shared_ptr<Sink> sink) {
    auto& slot = sink_slot();
    std::lock_guard lock(slot.mu);
    // After the swap the parameter holds the old sink. Its last reference can then go only in the
    // caller, so a sink's destructor does not run under the lock.
    slot.sink.swap(sink);
    return sink;
}

std::shared_ptr<Sink> current_sink() {
    auto& slot = sink_slot();
    std::lock_guard lock(slot.mu);
    // The copied pointer keeps the sink alive for the caller even if another thread replaces it
    // meanwhile.
    return slot.sink;
}

void set_max_level(LevelFilter filter) {
    // Relaxed is enough: the level is only a gate, and the slot's mutex is what makes a new sink
    // visible to other threads.
    detail::g_max_level.store(static_cast<std::uint8_t>(filter), std::memory_order_relaxed);
}

LevelFilter max_level() {
    return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed));
}

bool enabled(Level level, std::string_view target) {
    if (!level_enabled(level))
        return false;
    const auto sink = current_sink();
    return sink && sink->enabled(level, target);
}

void detail::emit(Level level, std::string_view target, std::string_view message) {
    if (const auto sink = current_sink())
        sink->log(Record{level, target, message});
}

void flush() {
    if (const auto sink = current_sink())
        sink->flush();
}

std::string format_line(std::int64_t ms, std::int32_t offset_seconds, Level level, std::string_view target,
                        std::string_view message) {
    std::string line = format_local_datetime_ms(ms, offset_seconds);
    line.reserve(line.size() + 8 + target.size() + message.size());
    fmt::format_to(std::back_inserter(line), " {:<5} {} {}\n", level_text(level), target, message);
    return line;
}

std::shared_ptr<Sink> make_console_sink(LevelFilter filter, const Clock& clock) {
    return std::make_shared<ConsoleSink>(filter, clock);
}

bool install_console_sink(LevelFilter filter) {
    // The level changes only once the sink is in; if another sink holds the slot, its level stays
    // too.
    if (!try_set_sink(make_console_sink(filter)))
        return false;
    set_max_level(filter);
    return true;
}

bool CaptureSink::enabled(Level level, std::string_view) const {
    return passes(level, filter_);
}

void CaptureSink::log(const Record& r) {
    if (!passes(r.level, filter_))
        return;
    std::lock_guard lock(mu_);
    // The record's views end with the call, so the texts are copied.
    records_.push_back(CapturedRecord{r.level, std::string(r.target), std::string(r.message)});
}

std::vector<CapturedRecord> CaptureSink::records() const {
    std::lock_guard lock(mu_);
    return records_;
}

bool CaptureSink::contains(std::string_view needle) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
        if (r.message.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(mu_);
    records_.clear();
}

// The initialisers run in the order the members are declared: sink_ must exist before it is
// exchanged in. The maximum level goes to Trace whatever `filter` is, so the capture's own filter
// does the choosing.
ScopedCapture::ScopedCapture(LevelFilter filter)
    : sink_(std::make_shared<CaptureSink>(filter)),
      previous_(exchange_sink(sink_)),
      previous_max_(max_level()) {
    set_max_level(LevelFilter::Trace);
}

// Scopes must end in the reverse order of their start. If an outer one ended first, the inner one
// would afterwards put the outer's capture sink back.
ScopedCapture::~ScopedCapture() {
    exchange_sink(std::move(previous_));
    set_max_level(previous_max_);
}

}  // namespace tolm::base::log
