#include "src/app_commands/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "base/system_command.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/store/db.hpp"
#include "testing/build_tree.hpp"
#include "testing/temp_home.hpp"

namespace tolm::app_commands::commands {
namespace {

namespace fs = std::filesystem;

// The path is judged by where it ends up. In sing-box/%2e%2e/%2e%2e/evil the two decoded dot
// segments climb past sing-box and SagerNet to /evil, outside the listed page, so it is refused;
// sing-box/%2e%2e/sing-box/releases climbs once and comes back in, so it is allowed.
TEST(ExternalUrl, AllowListAndCanonicalForm) {
    // Taken from the function rather than written out, so the first three rows follow the origin
    // if it changes.
    const std::string deepseek(deepseek_platform_origin());
    const struct {
        std::string url;
        bool allowed;
    } cases[] = {
        {deepseek + "/api_keys", true},
        {deepseek, true},
        {deepseek + "/", true},
        {"https://sing-box.sagernet.org/configuration/", true},
        {"https://github.com/SagerNet/sing-box", true},
        {"https://github.com/SagerNet/sing-box/releases", true},
        {"https://github.com/SagerNet/sing-box?tab=readme", true},
        {"https://github.com/SagerNet/sing-box#readme", true},
        {"https://github.com/SagerNet/sing-boxer", false},  // more letters straight after a page entry
        {"https://GitHub.com/SagerNet/sing-box", false},    // not written in normal form
        {"HTTPS://github.com/SagerNet/sing-box", false},
        {"https://github.com:443/SagerNet/sing-box", false},
        {"https://github.com/SagerNet/x/../sing-box", false},
        // Encoded dot segments climb as written ones do: checked where they end up.
        {"https://github.com/SagerNet/sing-box/%2e%2e/%2e%2e/evil", false},
        {"https://github.com/SagerNet/sing-box/%2E%2E/%2E%2E/evil", false},
        {"https://github.com/SagerNet/sing-box/.%2E/%2e./evil", false},
        {"https://github.com/SagerNet/sing-box/%2e%2e%2fsing-boxer", false},  // an encoded slash separates
        {"https://github.com/SagerNet/sing-box/..%2F..%2Fevil", false},
        {"https://github.com/SagerNet/sing-box/..%5C..%5Cevil", false},  // so does an encoded backslash
        {"https://github.com/SagerNet/sing-box/%252e%252e/%252e%252e/evil", false},  // decoded twice
        {"https://github.com/MetaCubeX/ClashMetaForAndroid/%2e%2e/x", false},
        {"https://github.com/MetaCubeX/ClashMetaForAndroid/%2e/releases", true},  // stays inside
        {"https://github.com/SagerNet/sing-box/%2e%2e/sing-box/releases", true},
        {"https://github.com/SagerNet/sing-box%65r", false},  // "sing-boxer" once decoded
        {"https://github.com/SagerNet/sing-box/releases/%2e%2e", true},
        {"https://github.com/SagerNet/sing-box/a%00b", false},
        {"https://github.com/SagerNet/sing-box/100%", true},                     // a "%" that encodes nothing
        {"https://github.com/SagerNet/sing-box?next=%2e%2e/%2e%2e/evil", true},  // the query is no path
        {"http://github.com/SagerNet/sing-box", false},
        {"https://github.com/MetaCubeX/ClashMetaForAndroid/releases", true},
        {"https://user@github.com/SagerNet/sing-box", false},
        {"https://github.com/SagerNet/sing-box extra", false},
        {"https://example.com/", false},
        {"mailto:someone@example.com", false},
        {"not a url", false},
        {"", false},
    };
    // All rows share one assertion, so the URL is added to the failure text to tell which row
    // broke.
    for (const auto& c : cases)
        EXPECT_EQ(external_url_allowed(c.url), c.allowed) << c.url;
}

TEST(LatestLogFile, NewestRegularFileWhateverItsName) {
    testing::TempDir dir;
    // A folder that does not exist and a folder without files both give no result.
    EXPECT_FALSE(latest_log_file(dir.path() / "missing"));
    EXPECT_FALSE(latest_log_file(dir.path()));
    std::ofstream(dir.path() / "app-2026-01-10.log") << "a";
    std::ofstream(dir.path() / "notes.txt") << "b";
    // This folder gets the latest time of all below, so the test fails if directories are not
    // skipped.
    fs::create_directory(dir.path() / "newer-folder");
    // Times are set by hand from one base, because files written back to back could carry the same
    // timestamp. With the folder at +1 hour, notes.txt at 0 and the .log file at -1 hour,
    // notes.txt is the newest regular file; choosing by extension or by the date in the name would
    // give the .log file.
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(dir.path() / "app-2026-01-10.log", now - std::chrono::hours(1));
    fs::last_write_time(dir.path() / "notes.txt", now);
    fs::last_write_time(dir.path() / "newer-folder", now + std::chrono::hours(1));
    EXPECT_EQ(latest_log_file(dir.path()), dir.path() / "notes.txt");
}

// The `open` stand-in records what it was asked in a state folder; the tests put it first in the search path.
struct OpenStandin {
    // Must stay declared before env, whose initializer reads this path; members are built in
    // declaration order and destroyed in reverse.
    testing::TempDir state;
    testing::ScopedEnv env{"TOLM_PLATFORM_STATE_DIR", state.path().c_str()};
    OpenStandin() { base::set_system_command_path({(testing::build_dir() / "platform/open").string()}); }
    ~OpenStandin() { base::reset_system_command_path(); }
    // A record file that was never written reads as an empty string, which is how a test sees that
    // nothing was launched.
    std::string record() const {
        std::ifstream in(state.path() / "open.jsonl");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void fail(const std::string& message) const {
        std::ofstream(state.path() / "open.json") << nlohmann::json{{"fail", {{"message", message}}}}.dump();
    }
};

TEST(OpenLogDir, RevealsTheNewestFileOrSaysWhy) {
    OpenStandin open;
    testing::TempDir logs;
    base::log::ScopedCapture capture;
    // The folder exists but is empty: the answer carries the reason, and no log line is written.
    auto none = open_log_dir(logs.path());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error()["code"], "PRECONDITION_FAILED");
    EXPECT_EQ(none.error()["details"]["reason"], "no_logs");
    EXPECT_TRUE(capture.records().empty());

    std::ofstream(logs.path() / "app-2026-01-10.log") << "x";
    auto shown = open_log_dir(logs.path());
    ASSERT_TRUE(shown) << shown.error().dump();
    EXPECT_EQ((*shown)["path"], (logs.path() / "app-2026-01-10.log").string());
    // The record is JSON text, so this searches for the start of the argument list: -R, which
    // tells the macOS `open` command to reveal a file instead of opening it, followed by the path.
    EXPECT_NE(open.record().find(R"(["-R",")" + (logs.path() / "app-2026-01-10.log").string()),
              std::string::npos);

    open.fail("no file manager");
    auto failed = open_log_dir(logs.path());
    ASSERT_FALSE(failed);
    // The caller learns only "internal"; the exit status of the file manager is found in the log
    // alone.
    EXPECT_EQ(failed.error()["details"]["reason"], "internal");
    EXPECT_TRUE(capture.contains("打开日志目录失败：文件管理器返回 exit status: 1"));
}

TEST(OpenExternal, OpensOnlyAllowedUrls) {
    OpenStandin open;
    base::log::ScopedCapture capture;
    auto refused = open_external("https://example.com/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error()["details"]["reason"], "url_not_allowed");
    // An empty record shows that the refusal came before any program was started.
    EXPECT_EQ(open.record(), "");
    EXPECT_TRUE(capture.records().empty());

    auto opened = open_external("https://github.com/SagerNet/sing-box");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, nlohmann::json({{"opened", true}}));
    EXPECT_NE(open.record().find("https://github.com/SagerNet/sing-box"), std::string::npos);

    open.fail("no browser");
    // The same URL was accepted just above, so this failure can come only from the opener and not
    // from the allow list.
    auto failed = open_external("https://github.com/SagerNet/sing-box");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error()["details"]["reason"], "open_browser_failed");
    EXPECT_TRUE(capture.contains("打开浏览器失败："));
}

TEST(Language, GetAndSetThroughTheStore) {
    testing::TempHome home;
    // No store yet: INTERNAL with null details.
    if (!store::GLOBAL.get()) {
        // Runs only while the process has no global store; if an earlier test has set one, this
        // part is passed over.
        auto early = app_language_get();
        ASSERT_FALSE(early);
        EXPECT_EQ(early.error()["code"], "INTERNAL");
        EXPECT_TRUE(early.error()["details"].is_null());
    }
    auto opened = store::Store::open_in_memory();
    ASSERT_TRUE(opened);
    // Nothing in this test clears the global again, so tests that run later in the same process
    // may find this store.
    store::GLOBAL.set(std::make_shared<store::Store>(std::move(*opened)));

    auto fresh = app_language_get();
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["selected"], "system");

    // The spaces around the code are trimmed before it is matched and stored: " en " is answered
    // and read back as "en".
    auto set = app_language_set({{"language", " en "}});
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, nlohmann::json({{"resolved", "en"}, {"selected", "en"}}));
    EXPECT_EQ((*app_language_get())["selected"], "en");

    // An unknown code, a number, a missing key and an upper-case code all get the same reason.
    for (const nlohmann::json& bad : {nlohmann::json{{"language", "fr"}}, nlohmann::json{{"language", 3}},
                                      nlohmann::json::object(), nlohmann::json{{"language", "ZH"}}}) {
        auto refused = app_language_set(bad);
        ASSERT_FALSE(refused) << bad.dump();
        EXPECT_EQ(refused.error()["details"]["reason"], "invalid_language");
    }
    // The four refused calls must have left the earlier choice untouched.
    EXPECT_EQ((*app_language_get())["selected"], "en");
    EXPECT_EQ(*os_platform(), "linux");
}

TEST(Emit, DropsEventsBeforeTheHandleWithAWarning) {
    base::log::ScopedCapture capture;
    // With a handle present the event would not be dropped, and the test does not remove one, so
    // it can only skip.
    if (app_handle::get())
        GTEST_SKIP() << "a handle was stored by an earlier test in this process";
    app_handle::emit(base::UiEvents::kRuntimeStateChanged, {{"to", "running"}});
    EXPECT_TRUE(capture.contains("[agent] emit runtime-state-changed before AppHandle was set"));
}

}  // namespace
}  // namespace tolm::app_commands::commands
