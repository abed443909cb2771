#include "platform/proxy-core/core/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace tolm::proxycore::log {
namespace {

std::mutex g_mutex;
std::FILE* g_out = nullptr;  // nullptr: standard error
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<bool> g_disabled{false};
bool g_timestamp = false;

const char* name(Level l) {
    switch (l) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Fatal:
            return "FATAL";
    }
    return "INFO";
}

}  // namespace

bool configure(bool disabled, std::string_view level, const std::string& output, bool timestamp,
               std::string& error) {
    Level l = Level::Info;
    if (level == "trace")
        l = Level::Trace;
    if (level == "debug")
        l = Level::Debug;
    if (level == "warn")
        l = Level::Warn;
    if (level == "error")
        l = Level::Error;
    if (level == "fatal" || level == "panic")
        l = Level::Fatal;
    std::lock_guard lock(g_mutex);
    if (!output.empty()) {
        std::FILE* f = std::fopen(output.c_str(), "a");
        if (f == nullptr) {
            error = fmt::format("open log file {}: {}", output,
                                std::error_code(errno, std::generic_category()).message());
            return false;
        }
        if (g_out != nullptr)
            std::fclose(g_out);
        g_out = f;
    }
    g_level = static_cast<int>(l);
    g_disabled = disabled;
    g_timestamp = timestamp;
    return true;
}

bool enabled(Level level) {
    return !g_disabled && static_cast<int>(level) >= g_level.load();
}

void write(Level level, std::string_view message) {
    if (g_disabled)
        return;
    std::string line;
    if (g_timestamp) {
        auto now = std::chrono::system_clock::now();
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        line = fmt::format("{}.{:03}Z ", buf, ms);
    }
    line += fmt::format("{} {}\n", name(level), message);
    std::lock_guard lock(g_mutex);
    std::FILE* out = g_out != nullptr ? g_out : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace tolm::proxycore::log
