/*
 * Exercises reading, writing and locating the settings file, from single texts up to a save killed
 * midway. Texts handed straight to `parse_file` cover keys, defaults and errors without touching
 * the engine home. The tests on the `SettingsFile` fixture go through `save` and `load_sync`,
 * which find their path through OSTREL_HOME, so the fixture must set that variable before either
 * is called. Expected output comes from golden files or from `to_text`, and is compared byte for
 * byte.
 */
#include "engine/core/settings.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/fs.hpp"
#include "engine/core/base_names.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::core {
namespace {

// Binary mode and truncation make the file hold exactly `data`, including bytes that are not
// UTF-8. The parent directory must already exist, so tests create `engine_home_` or save once
// before calling this.
void spit(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

fs::path testdata(const char* name) {
    return fs::path(OSTREL_CORE_TESTDATA) / name;
}

// The mask drops the file type bits that `stat` also reports, so the result compares directly with
// values such as 0600.
mode_t file_mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Points the engine home at a fresh directory below a temporary home.
class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("OSTREL_HOME");
        // Copied into a string, because the pointer from `getenv` may not stay valid once `setenv`
        // changes the variable.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        // Two levels that SetUp does not create, so a first save has to make both the directory
        // and its parent.
        engine_home_ = home_.path() / "deep" / "engine";
        ::setenv("OSTREL_HOME", engine_home_.c_str(), 1);
    }
    // An empty optional means the variable was unset before the test. It is then removed again
    // rather than set to an empty string.
    void TearDown() override {
        saved_ ? ::setenv("OSTREL_HOME", saved_->c_str(), 1) : ::unsetenv("OSTREL_HOME");
    }
    fs::path settings_path() const { return engine_home_ / "settings.json"; }

    // HomeResolution relies on `~` resolving to this object's path.
    tolm::testing::TempHome home_;
    fs::path engine_home_;
    std::optional<std::string> saved_;
};

// The two goldens differ because `Settings{}` and a parsed `{}` are different records: `show_cwd`,
// for instance, is false in the first and true in the second. An unreadable golden becomes ""
// through `value_or`, which cannot match a written record, so the comparison fails.
TEST(SettingsGolden, DefaultAndEmptyObjectTexts) {
    EXPECT_EQ(Settings{}.to_text(), tolm::base::read_file(testdata("settings_default.json")).value_or(""));
    auto from_empty = Settings::parse_file("{}", "settings.json");
    ASSERT_TRUE(from_empty.ok()) << from_empty.error().message;
    EXPECT_EQ(from_empty->to_text(),
              tolm::base::read_file(testdata("settings_from_empty.json")).value_or(""));
    // Both golden texts read back to the records that wrote them.
    auto again =
        Settings::parse_file(tolm::base::read_file(testdata("settings_default.json")).value_or(""), "x");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->to_text(), Settings{}.to_text());
}

TEST(SettingsReading, KeysDefaultsAndErrors) {
    auto empty = Settings::parse_file("{}", "p");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->show_cwd && empty->show_git_branch && empty->notifications &&
                empty->terminal_progress_bar && empty->terminal_program_status && empty->auto_compact &&
                empty->file_injection_enabled);
    // Defaults for absent keys belong to the reader, not to the struct: the member initializer for
    // this limit is 0, yet reading `{}` gives 15. Likewise the injection size goes from 0 to 100.
    EXPECT_EQ(empty->file_autocomplete_limit, 15u);
    EXPECT_EQ(empty->file_injection_max_size, 100u);
    EXPECT_EQ(empty->config, Config{});
    // A record may also be written as an array, with its fields by position. Missing trailing
    // elements take the same defaults as missing keys.
    auto arr = Settings::parse_file(" [] ", "p");
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(*arr, *empty);

    // Positions follow the member order of `Settings`: `{}` fills `config` and 7 fills `version`.
    auto positional = Settings::parse_file("[{}, 7]", "p");
    ASSERT_TRUE(positional.ok()) << positional.error().message;
    EXPECT_EQ(positional->version, 7u);
    EXPECT_EQ(positional->config.file_autocomplete_limit, 15u);

    // One text for several leniencies: a snake_case spelling of a key, a repeated set element,
    // null for `version` and `hooks`, a project given as an array, and an unknown key. The project
    // name "p" occurs twice and the later entry replaces the earlier one whole, whereas a repeated
    // field of the record is an error, as the table below shows.
    auto r = Settings::parse_file(
        R"({"model_overrides":{"a":{}},"enabledPlugins":["x","x"],"version":null,"hooks":null,)"
        R"("projects":{"p":{"allowed_tools":["t"]},"q":[[],[],null],"p":{"allowed_tools":["later"]}},"unknown":{"k":[1]}})",
        "p");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->model_overrides.count("a"), 1u);
    EXPECT_EQ(r->enabled_plugins.size(), 1u);
    EXPECT_EQ(r->projects.at("p").allowed_tools, std::vector<std::string>{"later"});
    auto text = nlohmann::ordered_json::parse(r->to_text());
    // `Settings` has 36 members, and leaving out the empty `hooks` gives 35. Adding a member
    // changes this count and the array length used below.
    EXPECT_EQ(text.size(), 35u);  // hooks left out when empty
    EXPECT_FALSE(text.contains("hooks"));
    EXPECT_FALSE(text.contains("unknown"));
    EXPECT_TRUE(text["version"].is_null());
    EXPECT_EQ(text["enabledPlugins"], nlohmann::ordered_json::array({"x"}));
    EXPECT_TRUE(text["projects"]["q"]["custom_system_prompt"].is_null());

    struct Bad {
        const char* text;
        const char* error;
    };
    // Builds `[{},null,...]` with 37 elements, one more than the record has fields. The length
    // must be what is reported, even though null is not accepted for fields such as `showCwd`.
    std::string thirty_seven = "[";
    for (int i = 0; i < 37; ++i)
        thirty_seven += i ? ",null" : "{}";
    thirty_seven += "]";
    // 4294967296 is 2^32, one past the largest 32-bit version. The two spellings of model
    // overrides count as one field, so giving both is a duplicate, reported under the camelCase
    // name. A project array with one element is refused, unlike a short array at the top level.
    for (auto [text, error] : {
             Bad{R"({"version":-1})", "invalid value"},
             Bad{R"({"version":4294967296})", "invalid value"},
             Bad{R"({"showCwd":null})", "invalid type: null"},
             Bad{R"({"modelOverrides":{},"model_overrides":{}})", "duplicate field `modelOverrides`"},
             Bad{R"({"projects":{"p":[[]]}})", "invalid length 1"},
             Bad{R"([null])", "expected struct Config"},
             Bad{thirty_seven.c_str(), "invalid length 37"},
             Bad{R"({} x)", "at line 1 column"},
             Bad{R"({"config":{"mcp_servers":[{}]}})", "missing field `name`"},
             Bad{"", "at line 1 column"},
         }) {
        auto bad = Settings::parse_file(text, "/x/settings.json");
        ASSERT_FALSE(bad.ok()) << text;
        const std::string& m = bad.error().message;
        // `rfind` with start position 0 can match only at the beginning, so this checks a prefix.
        EXPECT_EQ(m.rfind("Failed to parse settings file /x/settings.json: ", 0), 0u) << m;
        EXPECT_TRUE(m.ends_with(". The file was not modified; fix the JSON and restart Ostrel.")) << m;
        EXPECT_NE(m.find(error), std::string::npos) << text << ": " << m;
    }
}

// Covers two ways to fail: a bare token that breaks the JSON syntax, and well-formed JSON with a
// string where `max_tokens` does not take one. Neither message may quote the offending text, which
// can be a key.
TEST(SettingsReading, MessagesDoNotEchoFileContent) {
    auto r = Settings::parse_file(R"({"config":{"api_key":sk-secret-value}})", "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.find("sk-secret"), std::string::npos) << r.error().message;
    r = Settings::parse_file(R"({"config":{"max_tokens":"sk-secret-value"}})", "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.find("sk-secret"), std::string::npos) << r.error().message;
}

// The steps build on each other's environment. An empty OSTREL_HOME counts as unset, and a
// relative XDG_CONFIG_HOME is ignored, while a relative OSTREL_HOME is used as it stands.
TEST_F(SettingsFile, HomeResolution) {
    EXPECT_EQ(Settings::config_dir(), engine_home_);
    EXPECT_EQ(paths::tool_output_dir(), engine_home_ / "tool-output");
    ::setenv("OSTREL_HOME", "", 1);
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(Settings::config_dir(), home_.path() / ".config" / "ostrel");
    ::setenv("XDG_CONFIG_HOME", "/abs/xdg", 1);
    EXPECT_EQ(Settings::config_dir(), fs::path("/abs/xdg/ostrel"));
    spit(home_.path() / ".ostrel", "a file, not a directory");
    EXPECT_EQ(Settings::config_dir(), fs::path("/abs/xdg/ostrel"));
    fs::remove(home_.path() / ".ostrel");
    fs::create_directory(home_.path() / ".ostrel");
    // XDG_CONFIG_HOME is still absolute here, so this shows that an existing `~/.ostrel` directory
    // takes precedence over it.
    EXPECT_EQ(Settings::config_dir(), home_.path() / ".ostrel");
    ::setenv("OSTREL_HOME", "rel/home", 1);
    EXPECT_EQ(Settings::global_settings_path(), fs::path("rel/home/settings.json"));
}

TEST_F(SettingsFile, SavedBytesMatchGoldenFiles) {
    ASSERT_TRUE(Settings{}.save().ok());
    EXPECT_EQ(tolm::base::read_file(settings_path()).value_or(""),
              tolm::base::read_file(testdata("settings_default.json")).value_or(""));
    auto from_empty = Settings::parse_file("{}", "x");
    ASSERT_TRUE(from_empty.ok());
    // This save replaces the file written above, so overwriting a valid file is covered as well as
    // creating one.
    ASSERT_TRUE(from_empty->save().ok());
    EXPECT_EQ(tolm::base::read_file(settings_path()).value_or(""),
              tolm::base::read_file(testdata("settings_from_empty.json")).value_or(""));
}

TEST_F(SettingsFile, LoadMissingEmptyAndDirectory) {
    auto missing = Settings::load_sync();
    ASSERT_TRUE(missing.ok());
    // A missing file gives the struct's own defaults, not those the reader fills in for `{}`. An
    // empty file is not treated as missing: it is a parse error.
    EXPECT_EQ(*missing, Settings{});
    fs::create_directories(engine_home_);
    spit(settings_path(), "");
    auto empty = Settings::load_sync();
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error().message.find("Failed to parse settings file"), std::string::npos);
    fs::remove(settings_path());
    fs::create_directory(settings_path());
    auto dir = Settings::load_sync();
    ASSERT_FALSE(dir.ok());
    EXPECT_NE(dir.error().message.find("Is a directory"), std::string::npos) << dir.error().message;
}

TEST_F(SettingsFile, SaveCreatesPrivateFileAndDirectories) {
    Settings s;
    s.config.model = std::string("m");
    // A non-empty hook map makes the writer emit the `hooks` key it otherwise omits, so the round
    // trip below covers it.
    s.hooks[HookEvent::Stop] = {HookMatcher{std::nullopt, {HookCommand{HookType::Command, "x", {}, {}}}}};
    ASSERT_TRUE(s.save().ok());
    EXPECT_EQ(file_mode(settings_path()), 0600u);
    EXPECT_EQ(file_mode(engine_home_), 0700u);
    EXPECT_EQ(file_mode(engine_home_.parent_path()), 0700u);
    std::string text = tolm::base::read_file(settings_path()).value_or("");
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    // These 14 characters fix the layout: a brace and newline, two spaces of indent, then `config`
    // as the first key with a space after its colon.
    EXPECT_EQ(text.substr(0, 14), "{\n  \"config\": ");
    auto back = Settings::load_sync();
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, s);
    // Nothing but the file is left in the directory (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(engine_home_), fs::directory_iterator()), 1);

    // An unknown key in a valid file does not survive the next save.
    spit(settings_path(), R"({"unknownKey":1})");
    ASSERT_TRUE(Settings{}.save().ok());
    EXPECT_EQ(tolm::base::read_file(settings_path()).value_or("").find("unknownKey"), std::string::npos);
}

TEST_F(SettingsFile, RefusesToOverwriteWhatItCannotRead) {
    fs::create_directories(engine_home_);
    struct Target {
        const char* name;
        std::string bytes;
        const char* error;
    };
    // The first two fail in parsing and get the refusal message. The last fails earlier, while the
    // bytes are being read as text, and so carries the read error instead.
    const Target targets[] = {
        {"malformed", R"({"config": 5})", "Refusing to overwrite malformed settings file "},
        {"empty", "", "Refusing to overwrite malformed settings file "},
        {"not utf-8", "{\"lastSeenVersion\":\"\xff\"}", "stream did not contain valid UTF-8"},
    };
    for (const auto& t : targets) {
        spit(settings_path(), t.bytes);
        auto r = Settings{}.save();
        ASSERT_FALSE(r.ok()) << t.name;
        EXPECT_NE(r.error().message.find(t.error), std::string::npos) << t.name << ": " << r.error().message;
        EXPECT_EQ(tolm::base::read_file(settings_path()).value_or(""), t.bytes) << t.name;
    }
    auto r = Settings{}.save();
    spit(settings_path(), R"({"config": 5})");
    r = Settings{}.save();
    ASSERT_FALSE(r.ok());
    // The path appears twice: once for the refusal, once in the reader's message.
    const std::string path = settings_path().native();
    EXPECT_EQ(r.error().message.rfind("Refusing to overwrite malformed settings file " + path +
                                          ": Failed to parse settings file " + path + ": ",
                                      0),
              0u)
        << r.error().message;

    fs::remove(settings_path());
    fs::create_directory(settings_path());
    r = Settings{}.save();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(fs::is_directory(settings_path()));
}

TEST_F(SettingsFile, UnwritableRecordLeavesFileAlone) {
    ASSERT_TRUE(Settings{}.save().ok());
    std::string before = tolm::base::read_file(settings_path()).value_or("");
    Settings s;
    // JSON has no number for infinity or NaN, so neither this record nor the next could be read
    // back from its text.
    s.config.compact_threshold = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(s.save().ok());
    s = Settings{};
    s.managed_agents = ManagedAgentConfig{};
    s.managed_agents->budget_split = {BudgetSplitPolicy::Kind::FixedCaps, 0, std::nan(""), 1};
    EXPECT_FALSE(s.save().ok());
    s = Settings{};
    s.config.project_dir = fs::path("/bad\xff");
    auto r = s.save();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
    EXPECT_EQ(tolm::base::read_file(settings_path()).value_or(""), before);
}

// A child saves two different records in a loop and is killed at a random moment; the file must always be
// one whole record or the other.
TEST_F(SettingsFile, KilledSaveNeverLeavesTornFile) {
    Settings a;
    Settings b;
    b.config.model = std::string(200000, 'm');  // large enough for a kill to land inside a write
    b.allowed_bash_prefixes.assign(100, "prefix");
    // Puts a whole record in place first, so the check holds even when a kill lands before the
    // child's first save has finished.
    ASSERT_TRUE(a.save().ok());
    const std::string text_a = a.to_text(), text_b = b.to_text();
    for (int round = 0; round < 20; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop, so it cannot return into the test runner; only the
            // kill ends it. It starts with `b` and alternates. The parent waits between 2000 and
            // 21999 microseconds, a different time each round: 2000 in round 0, 5779 in round 1.
            for (unsigned i = 0;; ++i)
                (void)(i % 2 ? a : b).save();
        }
        ::usleep(static_cast<useconds_t>(2000 + (round * 3779) % 20000));
        ::kill(pid, SIGKILL);
        // Waiting for the child ensures that it has ended before the file is read, and leaves no
        // zombie behind.
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string now = tolm::base::read_file(settings_path()).value_or("");
        ASSERT_TRUE(now == text_a || now == text_b)
            << "round " << round << ": torn file of " << now.size() << " bytes";
        ASSERT_TRUE(Settings::load_sync().ok());
    }
}

}  // namespace
}  // namespace ostrel::core
