#include "src/logging/logger.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "src/logging/log_paths.hpp"
#include "testing/temp_home.hpp"

namespace tolm::logging {
namespace {

namespace fs = std::filesystem;
using base::log::Record;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t k20260110 = 1768053807512;  // 2026-01-10T14:03:27.512Z

std::size_t count_lines(const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(LevelSpec, Parsing) {
    const std::pair<const char*, std::optional<LevelFilter>> cases[] = {
        {"warning", LevelFilter::Warn},
        {"WARN", LevelFilter::Warn},
        {"  warn  ", LevelFilter::Warn},
        {"\u3000warn\t", LevelFilter::Warn},  // Unicode white space trims too
        {"verbose", std::nullopt},
        {"off", LevelFilter::Off},
        {"", std::nullopt},
        {"info,tolm_lib=debug", LevelFilter::Debug},
        {"tolm_lib=trace,warn", LevelFilter::Trace},
        {"error,debug", LevelFilter::Debug},
        {"other_module=debug", std::nullopt},
        {"info, other_module=trace", LevelFilter::Info},
        {"tolm_lib=debug,tolm_lib::store=error", LevelFilter::Debug},
        {" tolm = TRACE ", LevelFilter::Trace},
        {"tolm_lib=loud,error", LevelFilter::Error},
        {",,,", std::nullopt},
    };
    for (const auto& [spec, want] : cases) {
        EXPECT_EQ(parse_level(spec), want) << spec;
    }
}

TEST(LevelSpec, FromEnvironment) {
    const char* var = "TOLM_LOG_TEST_LEVEL";
    ::unsetenv(var);
    EXPECT_EQ(level_from_env_var(var), LevelFilter::Info);
    const std::pair<const char*, LevelFilter> cases[] = {
        {"debug", LevelFilter::Debug},    {"verbose", LevelFilter::Info},
        {"off", LevelFilter::Off},        {"other_module=debug", LevelFilter::Info},
        {"trace\xff", LevelFilter::Info},  // not UTF-8
    };
    for (const auto& [value, want] : cases) {
        ::setenv(var, value, 1);
        EXPECT_EQ(level_from_env_var(var), want) << value;
    }
    ::unsetenv(var);
}

class LoggerTest : public ::testing::Test {
  protected:
    LoggerOptions options(LevelFilter level = LevelFilter::Trace, LevelFilter cap = LevelFilter::Info) {
        LoggerOptions o;
        o.log_dir = dir_.path();
        o.file_level = level;
        o.library_cap = cap;
        o.clock = &clock_;
        return o;
    }
    fs::path day_file(base::CivilDate d) const { return dated_log_path(dir_.path(), "app", d); }
    fs::path rotated(base::CivilDate d, std::uint32_t n) const {
        return rotated_log_path(dir_.path(), "app", d, n);
    }

    testing::TempDir dir_;
    base::ManualClock clock_{k20260110, 0};
    const base::CivilDate today_{2026, 1, 10};
};

TEST_F(LoggerTest, WritesHouseLinesAppendingToTheDayFile) {
    std::ofstream(day_file(today_)) << "earlier run\n";
    {
        Logger logger(options());
        logger.log(Record{Level::Info, "tolm_lib", "started"});
        logger.log(Record{Level::Error, "tolm_lib::store", "first\nsecond"});
        clock_.set_offset_seconds(8 * 3600);  // the same day in UTC+8 (22:03)
        logger.log(Record{Level::Warn, "ostrel_query", "w"});
    }
    EXPECT_EQ(base::read_file(day_file(today_)).value_or(""),
              "earlier run\n"
              "2026-01-10 14:03:27.512 INFO  tolm_lib started\n"
              "2026-01-10 14:03:27.512 ERROR tolm_lib::store first\nsecond\n"
              "2026-01-10 22:03:27.512 WARN  ostrel_query w\n");
}

TEST_F(LoggerTest, FileLevelAndLibraryCap) {
    Logger logger(options(LevelFilter::Debug, LevelFilter::Info));
    EXPECT_TRUE(logger.enabled(Level::Debug, "hyper"));  // the cap is applied when writing, not here
    EXPECT_FALSE(logger.enabled(Level::Trace, "tolm_lib"));
    logger.log(Record{Level::Debug, "hyper::client", "library debug"});
    logger.log(Record{Level::Info, "hyper::client", "library info"});
    logger.log(Record{Level::Debug, "tolm_lib::store", "own debug"});
    logger.log(Record{Level::Debug, "ostrel_query", "engine debug"});
    logger.log(Record{Level::Trace, "tolm_lib", "too verbose"});
    const std::string text = base::read_file(day_file(today_)).value_or("");
    EXPECT_EQ(text.find("library debug"), std::string::npos);
    EXPECT_NE(text.find("library info"), std::string::npos);
    EXPECT_NE(text.find("own debug"), std::string::npos);
    EXPECT_NE(text.find("engine debug"), std::string::npos);
    EXPECT_EQ(text.find("too verbose"), std::string::npos);

    testing::TempDir other;
    auto o = options(LevelFilter::Off);
    o.log_dir = other.path();
    Logger off(o);
    off.log(Record{Level::Error, "tolm_lib", "nothing"});
    EXPECT_EQ(fs::file_size(dated_log_path(other.path(), "app", today_)), 0u);
}

TEST_F(LoggerTest, NoSecretLikeValueReachesTheFile) {
    Logger logger(options());
    logger.log(Record{Level::Info, "tolm_lib", "key sk-live-abc url socks5://user:hunter2@proxy:1080/x"});
    logger.log(Record{Level::Warn, "tolm_lib", "token=Zx8Kq2Lm9Pw4Rt7Yv3Nb"});
    const std::string text = base::read_file(day_file(today_)).value_or("");
    for (const char* secret : {"sk-live", "hunter2", "user:", "Zx8Kq2Lm9Pw4Rt7Yv3Nb"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text.find("key *** url socks5://***@proxy:1080/x"), std::string::npos);
}

TEST_F(LoggerTest, MovesTheFileAsideOnlyPastTwoMebibytes) {
    const std::string msg = "m";
    const std::size_t line_len = base::log::format_line(k20260110, 0, Level::Info, "tolm_lib", msg).size();
    // A file left by an earlier run counts towards the limit.
    std::ofstream(day_file(today_)) << std::string(kSizeLimit - 2 * line_len, 'x');
    Logger logger(options());
    logger.log(Record{Level::Info, "tolm_lib", msg});
    logger.log(Record{Level::Info, "tolm_lib", msg});  // exactly the limit: same file
    EXPECT_EQ(fs::file_size(day_file(today_)), kSizeLimit);
    EXPECT_FALSE(fs::exists(rotated(today_, 1)));
    logger.log(Record{Level::Info, "tolm_lib", msg});  // one line more: moved aside first
    EXPECT_EQ(fs::file_size(rotated(today_, 1)), kSizeLimit);
    EXPECT_EQ(fs::file_size(day_file(today_)), line_len);
}

TEST_F(LoggerTest, ThirdMoveAsideDropsTheOldest) {
    auto o = options();
    o.size_limit = 100;
    Logger logger(o);
    const std::string body(60, 'a');  // one line per file
    for (const char* tag : {"one", "two", "three", "four"}) {
        logger.log(Record{Level::Info, "tolm_lib", std::string(tag) + " " + body});
    }
    EXPECT_NE(base::read_file(day_file(today_)).value_or("").find("four"), std::string::npos);
    EXPECT_NE(base::read_file(rotated(today_, 1)).value_or("").find("three"), std::string::npos);
    EXPECT_NE(base::read_file(rotated(today_, 2)).value_or("").find("two"), std::string::npos);
    EXPECT_FALSE(fs::exists(rotated(today_, 3)));

    // A line longer than the limit is written whole: into the empty fresh file, without moving it aside.
    const std::string huge(500, 'h');
    logger.log(Record{Level::Info, "tolm_lib", huge});
    EXPECT_NE(base::read_file(rotated(today_, 1)).value_or("").find("four"), std::string::npos);
    EXPECT_NE(base::read_file(day_file(today_)).value_or("").find(huge), std::string::npos);
    logger.log(Record{Level::Info, "tolm_lib", "after"});
    EXPECT_EQ(base::read_file(day_file(today_)).value_or("").find(huge), std::string::npos);
    EXPECT_NE(base::read_file(rotated(today_, 1)).value_or("").find(huge), std::string::npos);
}

// A write that fails halfway (here at a file-size limit) drops the line and leaves the byte count as it
// was, so the next line does not move the file aside for bytes that were never counted.
TEST_F(LoggerTest, FailedPartialWriteLeavesTheCountUnchanged) {
    auto o = options();
    o.size_limit = 200;
    Logger logger(o);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    logger.log(Record{Level::Info, "tolm_lib", std::string(120, 'a')});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    ASSERT_EQ(fs::file_size(day_file(today_)), 100u);  // the write did stop halfway

    logger.log(Record{Level::Info, "tolm_lib", std::string(80, 'b')});  // fits with the count left at 0
    EXPECT_FALSE(fs::exists(rotated(today_, 1)));
    EXPECT_NE(base::read_file(day_file(today_)).value_or("").find(std::string(80, 'b')), std::string::npos);
}

TEST_F(LoggerTest, RollsOverAtLocalMidnightAndRunsRetention) {
    clock_.set_ms(k20260110 - kDay);  // 2026-01-09
    const base::CivilDate yesterday{2026, 1, 9};
    std::ofstream(day_file({2026, 1, 3})) << "old\n";  // kept on the 9th, due on the 10th
    Logger logger(options());
    logger.log(Record{Level::Info, "tolm_lib", "on the ninth"});
    EXPECT_TRUE(fs::exists(day_file({2026, 1, 3})));

    clock_.set_ms(k20260110 - 14 * 3600 * 1000 + 1);  // 2026-01-10 00:03:27.513
    logger.log(Record{Level::Info, "tolm_lib", "after midnight"});
    EXPECT_FALSE(fs::exists(day_file({2026, 1, 3})));
    EXPECT_EQ(count_lines(base::read_file(day_file(yesterday)).value_or("")), 1u);
    EXPECT_EQ(base::read_file(day_file(today_)).value_or("").substr(0, 24), "2026-01-10 00:03:27.513 ");

    // The day is the local one: at UTC-3 the same instant is still the 9th.
    clock_.set_offset_seconds(-3 * 3600);
    logger.log(Record{Level::Info, "tolm_lib", "back on the ninth"});
    EXPECT_EQ(count_lines(base::read_file(day_file(yesterday)).value_or("")), 2u);
}

TEST_F(LoggerTest, RetriesWhenTheFileCannotBeOpened) {
    auto o = options();
    o.log_dir = dir_.path() / "not-yet";
    Logger logger(o);
    logger.log(Record{Level::Info, "tolm_lib", "dropped"});
    fs::create_directory(o.log_dir);
    logger.log(Record{Level::Info, "tolm_lib", "kept"});
    const std::string text = base::read_file(dated_log_path(o.log_dir, "app", today_)).value_or("");
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST_F(LoggerTest, ThreadsNeverInterleaveLines) {
    Logger logger(options());
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 300; ++i) {
                logger.log(
                    Record{Level::Info, "tolm_lib", fmt::format("t{} i{} {}", t, i, std::string(200, 'p'))});
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::istringstream in(base::read_file(day_file(today_)).value_or(""));
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        ASSERT_TRUE(line.ends_with(std::string(200, 'p'))) << line;
        ASSERT_EQ(line.find("tolm_lib t"), 30u) << line;
    }
    EXPECT_EQ(lines, 1200u);
}

// init installs one logger per process, so its whole story is told in one test.
TEST(Init, InstallsOnceThroughTheFacade) {
    testing::TempHome home;
    const fs::path data_dir = home.path() / ".tolm";
    base::ManualClock clock(k20260110, 0);
    const auto saved = base::log::exchange_sink(nullptr);
    const auto saved_max = base::log::max_level();
    ::setenv(kLevelEnvVar, "debug", 1);

    // Someone else's sink is there first: nothing is installed.
    base::log::exchange_sink(std::make_shared<base::log::CaptureSink>());
    EXPECT_EQ(init(data_dir, clock), std::nullopt);
    base::log::exchange_sink(nullptr);

    fs::create_directories(data_dir / "logs");
    std::ofstream(data_dir / "logs" / "app-2026-01-01.log") << "old\n";
    const auto path = init(data_dir, clock);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, data_dir / "logs" / "app-2026-01-10.log");
    EXPECT_FALSE(fs::exists(data_dir / "logs" / "app-2026-01-01.log"));
    EXPECT_EQ(base::log::max_level(), LevelFilter::Debug);

    base::log::debug("tolm_lib", "via the facade {}", 1);
    base::log::trace("tolm_lib", "above the maximum level");
    clock.advance_ms(kDay);
    EXPECT_EQ(init(data_dir, clock), std::nullopt);  // the first logger stays
    base::log::info("tolm_lib", "second day");

    EXPECT_EQ(base::read_file(*path).value_or(""),
              "2026-01-10 14:03:27.512 DEBUG tolm_lib via the facade 1\n");
    EXPECT_EQ(base::read_file(data_dir / "logs" / "app-2026-01-11.log").value_or(""),
              "2026-01-11 14:03:27.512 INFO  tolm_lib second day\n");

    ::unsetenv(kLevelEnvVar);
    base::log::exchange_sink(saved);
    base::log::set_max_level(saved_max);
}

}  // namespace
}  // namespace tolm::logging
