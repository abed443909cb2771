// The application's one logger: house lines into one file per local day under <data dir>/logs, moved aside
// past 2 MiB, seven days kept. `init` installs it as the process's sink of the logging facade; the level
// comes from TOLM_LOG and library targets (neither "tolm..." nor "ostrel...") are capped further by
// TOLM_LOG_THIRD_PARTY. Lines go to the file only, with secret-looking values masked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/time.hpp"

namespace tolm::logging {

using base::log::Level;
using base::log::LevelFilter;

inline constexpr const char* kLevelEnvVar = "TOLM_LOG";
inline constexpr const char* kThirdPartyEnvVar = "TOLM_LOG_THIRD_PARTY";
inline constexpr const char* kLogPrefix = "app";
inline constexpr std::uint64_t kSizeLimit = 2 * 1024 * 1024;
inline constexpr std::uint32_t kRetentionDays = 7;

// "off", "error", "warn"/"warning", "info", "debug", "trace", in any ASCII case.
std::optional<LevelFilter> level_from_name(std::string_view word);
// A comma-separated list of bare level words and "module=level" directives. Directives only count for
// modules whose name begins with "tolm"; the most verbose of those wins, else the most verbose bare word.
std::optional<LevelFilter> parse_level(std::string_view spec);
// parse_level of a variable's value; Info when it is missing, not UTF-8 or yields nothing.
LevelFilter level_from_env_var(const char* name);
LevelFilter level_from_env();

// Whether a target is the application's own (the agent engine included), which the library cap spares.
bool is_own_target(std::string_view target);

struct LoggerOptions {
    std::filesystem::path log_dir;
    std::string prefix = kLogPrefix;
    LevelFilter file_level = LevelFilter::Info;
    LevelFilter library_cap = LevelFilter::Info;
    std::uint64_t size_limit = kSizeLimit;
    // Messages pass through mask_log_line before they reach the file, so a token or a URL password that a
    // caller forgot to redact is still kept out of the logs, while ids and paths stay readable.
    bool mask_secrets = true;
    // Must outlive the logger.
    const base::Clock* clock = &base::SystemClock::instance();
};

class Logger final : public base::log::Sink {
  public:
    explicit Logger(LoggerOptions options);
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Against the file level only; the library cap is applied when writing.
    bool enabled(Level level, std::string_view target) const override;
    void log(const base::log::Record& record) override;
    // Every line is written straight to the file.
    void flush() override {}

    LevelFilter file_level() const { return options_.file_level; }
    LevelFilter library_cap() const { return options_.library_cap; }

  private:
    struct Inner {
        std::filesystem::path dir;
        std::string prefix;
        std::uint64_t bytes = 0;
        std::uint64_t size_limit = kSizeLimit;
        base::CivilDate date;
        int fd = -1;
        std::uint32_t keep_rotated = 2;
    };
    void open(const base::CivilDate& date);
    void move_aside();

    LoggerOptions options_;
    std::mutex mu_;
    Inner inner_;
};

// Installs the logger for `data_dir`/logs (see the file comment). Returns today's log path when this call
// installed it; nothing when a logger was installed before, by this function or anyone else.
std::optional<std::filesystem::path> init(const std::filesystem::path& data_dir);
// The same with a given clock (which must live for the rest of the process).
std::optional<std::filesystem::path> init(const std::filesystem::path& data_dir, const base::Clock& clock);

}  // namespace tolm::logging
