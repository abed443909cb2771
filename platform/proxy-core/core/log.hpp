// The core's own log, shaped by the configuration's "log" section: a level threshold, standard error or an
// appended file, and an optional UTC time stamp. Safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tolm::proxycore::log {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal };

// Returns false with `error` set when the output file cannot be opened.
bool configure(bool disabled, std::string_view level, const std::string& output, bool timestamp,
               std::string& error);
void write(Level level, std::string_view message);
bool enabled(Level level);

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info))
        write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug))
        write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warn))
        write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error))
        write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
// Fatal lines are written whatever the level, unless the log is disabled.
template <class... Args>
void fatal(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Fatal, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tolm::proxycore::log
