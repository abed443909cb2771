// The guard's own log, "logs/proxy-guard.log" in the data directory: one line a record, "[LEVEL] message",
// owner-only, kept under 1 MiB by cutting it to its last 256 KiB (at a line start) when it is opened and when
// a line would carry it past the cap. Lines longer than 8 KiB are cut with a note. When the file cannot be
// used, lines go to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.hpp"

namespace tolm::proxy_guard {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kLogCap = 1024 * 1024;
inline constexpr std::uint64_t kLogTail = 256 * 1024;
inline constexpr std::size_t kLineCap = 8192;

struct OpenedLog {
    int fd = -1;  // -1: no file
    std::uint64_t size = 0;
};

// Creates the folders, cuts an oversized file to its tail, opens it for appending (mode 0600).
OpenedLog open_log_file(const fs::path& path);
// Keeps the last 256 KiB, from the first line start in them; every failure leaves the file as it is.
void shrink_to_tail(const fs::path& path);
// "[LEVEL] message\n", cut to at most 8192 bytes with "…[truncated N bytes]\n".
std::string format_line(base::log::Level level, std::string_view message);

class FileLogger final : public base::log::Sink {
  public:
    explicit FileLogger(fs::path path);
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    bool enabled(base::log::Level, std::string_view) const override { return true; }
    void log(const base::log::Record& record) override;
    void flush() override;

  private:
    void write_line(const std::string& line);
    fs::path path_;
    std::mutex mu_;
    int fd_ = -1;
    std::uint64_t count_ = 0;
};

}  // namespace tolm::proxy_guard
