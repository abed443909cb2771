/*
 * Runs the runtime installer against real directories under a temporary home and checks the
 * results on disk, in the returned records and in the log. The fixture keeps a data directory, a
 * resources directory that plays the application's shipped files, and a signing key whose public
 * half forms the accepted policy. A typical test fills a staging or resources directory, activates
 * or selects a runtime, then compares the state file, the version directories and their marker
 * files. Steps within a test share state through the disk, because the fixture builds a new
 * installer for each call. Failure tests also check that the earlier copy and state survive.
 */
#include "src/runtime/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "src/runtime/fsutil.hpp"
#include "src/runtime/signature_test_support.hpp"
#include "testing/build_tree.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime::install {
namespace {

using signature::SignaturePolicy;
using signing_test::TestSigningKey;
using signing_test::write_script;

// Creates missing parent directories first, since opening an output stream does not. The stream is
// a temporary, so it is flushed and closed when the statement ends and the bytes can be read as
// soon as this returns. An existing file is truncated in place and so keeps its permission bits.
void spit(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Uses the error-code forms of the directory iterator, so a directory that does not exist gives an
// empty list instead of an exception. Names beginning with a dot are included, which lets tests
// see leftover work directories. Sorting is needed because directory order is unspecified and
// callers compare whole lists.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool any_entry_starts_with(const fs::path& dir, std::string_view prefix) {
    for (const auto& name : entries(dir))
        if (name.starts_with(prefix))
            return true;
    return false;
}

// The installer's own log records, captured for the life of the test.
class LogCapture {
  public:
    bool warned(std::string_view text) const { return has(base::log::Level::Warn, text); }
    bool informed(std::string_view text) const { return has(base::log::Level::Info, text); }

  private:
    // A record counts only when level, target and the complete message are all equal; a fragment
    // of the text does not match. Changing the wording of a log message in the installer therefore
    // means changing the expected text here too.
    bool has(base::log::Level level, std::string_view text) const {
        for (const auto& r : capture_.records())
            if (r.level == level && r.target == "tolm_lib::runtime::install" && r.message == text)
                return true;
        return false;
    }
    base::log::ScopedCapture capture_;
};

class StoreTest : public ::testing::Test {
  protected:
    // Returns a new object on every call, so nothing held in memory carries over from one step to
    // the next. What a later call knows about an earlier one it must have read from data_.
    Installer installer() const { return Installer(data_, InstallerSettings{resources_, policy()}); }
    // Accepts signatures made with this fixture's key. A copy signed by another TestSigningKey is
    // refused, which the shipped-copy tests rely on.
    SignaturePolicy policy() const { return SignaturePolicy{key_.public_hex()}; }
    fs::path runtime() const { return data_ / "runtime"; }

    // A staging directory holding `rel` (an executable) and a marker file that tells copies apart.
    fs::path stage(const std::string& marker, const fs::path& rel = "sing-box") {
        // The counter gives staging-1, staging-2 and so on, so one test can prepare several
        // stagings without their files mixing.
        const fs::path dir = tmp_.path() / ("staging-" + std::to_string(++staged_));
        // The script reports 1.0.0 whatever version a test later activates it as. Activation under
        // 1.12.0 still succeeds, because activate() records the version and hash it is given and
        // does not compare them with the executable.
        write_script(dir / rel, "echo \"sing-box version 1.0.0\"\n");
        spit(dir / "marker", marker);
        return dir;
    }

    // The real stand-in as the application's shipped copy, signed with the test key.
    void ship_standin() {
        const fs::path shipped = resources_ / "runtime" / "sing-box";
        // copy_file does not create directories, so the parent has to exist first. Signing comes
        // last because it must cover the bytes that are finally in place.
        fs::create_directories(shipped.parent_path());
        fs::copy_file(tolm::testing::standin_core(), shipped, fs::copy_options::overwrite_existing);
        key_.sign_file(shipped);
    }
    // The signer is a parameter so that a test can ship a well-formed script under a key the
    // policy does not accept.
    void ship_script(const std::string& body, const TestSigningKey& signer) {
        const fs::path shipped = resources_ / "runtime" / "sing-box";
        write_script(shipped, body);
        signer.sign_file(shipped);
    }
    // Reads the number from the build's own core, so tests need no fixed version. EXPECT is used
    // because the ASSERT macros return without a value and cannot be used in a function that
    // returns one.
    std::string standin_version() const {
        auto v = read_binary_version(tolm::testing::standin_core());
        EXPECT_TRUE(v);
        EXPECT_FALSE(v->empty());
        return *v;
    }

    // Must stay ahead of data_ and resources_: members are initialised in declaration order, and
    // both take their paths from tmp_.path().
    tolm::testing::TempDir tmp_;
    fs::path data_ = tmp_.path() / ".tolm";
    fs::path resources_ = tmp_.path() / "app" / "resources";
    TestSigningKey key_;
    int staged_ = 0;
};

// ---- the state file ----

TEST_F(StoreTest, NoStateFileMeansAnEmptyStoreWithNothingActive) {
    auto state = installer().read_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->schema, 1u);
    EXPECT_FALSE(state->active_version);
    EXPECT_TRUE(state->installs.empty());
    auto active = installer().active();
    // Two layers are checked here: the result is a success, and the optional inside it is empty.
    // Having nothing active is a normal answer, not an error.
    ASSERT_TRUE(active);
    EXPECT_FALSE(*active);
}

TEST_F(StoreTest, ReadingIsLenientAndUpgradesTimestampsInSeconds) {
    // Holds the required fields that the five records have in common, so each record below spells
    // out just what it varies.
    const std::string record_tail = R"("dir": "/d", "binary": "/d/sing-box", "sha256": "ab")";
    spit(data_ / "runtime-state.json", R"({
      "active_version": "secs", "future_key": [1, 2],
      "installs": {
        "secs":   {"version": "secs",   "installed_at": 1700000000, "source": "bundled", "license": "/d/LICENSE", )" +
                                           record_tail + R"(},
        "edge":   {"version": "edge",   "installed_at": 99999999999, )" +
                                           record_tail + R"(},
        "zero":   {"version": "zero",   "installed_at": 0, "extra": true, )" +
                                           record_tail + R"(},
        "millis": {"version": "millis", "installed_at": 100000000000, "license": null, )" +
                                           record_tail + R"(},
        "neg":    {"version": "neg",    "installed_at": -5, )" +
                                           record_tail + R"(}
      }})");
    auto state = installer().read_state();
    ASSERT_TRUE(state) << state.error().display();
    // The text above has no "schema" key, so 1 comes from the default. Unknown keys such as
    // "future_key" and "extra" are passed over.
    EXPECT_EQ(state->schema, 1u);
    EXPECT_EQ(state->active_version, "secs");
    const auto& i = state->installs;
    // Small positive timestamps are taken as seconds and multiplied by 1000: 1700000000 becomes
    // 1700000000000 and 99999999999 becomes 99999999999000. From 100000000000 on, the value
    // already counts as milliseconds and stays. A negative value such as -5 is left as it is.
    EXPECT_EQ(i.at("secs").installed_at, 1700000000000);
    EXPECT_EQ(i.at("edge").installed_at, 99999999999000);
    EXPECT_EQ(i.at("zero").installed_at, 0);
    EXPECT_EQ(i.at("millis").installed_at, 100000000000);
    EXPECT_EQ(i.at("neg").installed_at, -5);
    EXPECT_EQ(i.at("secs").source, "bundled");
    // A record without "source" reads as "installed". For the licence, a missing key and an
    // explicit null both give no value.
    EXPECT_EQ(i.at("zero").source, "installed");
    EXPECT_EQ(i.at("secs").license, fs::path("/d/LICENSE"));
    EXPECT_FALSE(i.at("zero").license);
    EXPECT_FALSE(i.at("millis").license);
    // The file itself is not rewritten by reading.
    EXPECT_NE(base::read_file(data_ / "runtime-state.json").value_or("").find("1700000000,"),
              std::string::npos);
}

TEST_F(StoreTest, StateFilesMissingRequiredFieldsAreUnreadable) {
    const std::string ok_fields = R"("dir": "/d", "binary": "/d/sing-box", "installed_at": 1)";
    const std::string bodies[] = {
        R"({"installs": {"1.0.0": {"version": "1.0.0", )" + ok_fields + "}}}",  // no sha256
        R"({"installs": {"1.0.0": {"version": "1.0.0", "sha256": "ab", "dir": "/d", "binary": "/b"}}})",
        R"({"installs": {"1.0.0": {"version": "1.0.0", "sha256": "ab", "dir": "/d", "binary": "/b",
            "installed_at": "soon"}}})",
        R"({"installs": []})",
        R"({"schema": -1})",
        "{not json",
        "",
    };
    // The bodies cover a missing field, a wrong type, a negative schema and text that is not JSON.
    // A file that exists without content is an error as well, unlike a file that does not exist,
    // which reads as an empty store.
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        spit(data_ / "runtime-state.json", body);
        auto state = installer().read_state();
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().kind, RuntimeErrorKind::StateFile);
        EXPECT_TRUE(state.error().message.starts_with("parse ")) << state.error().message;
        // active() passes the read failure on instead of answering that nothing is active, so a
        // caller can tell a damaged store from a new one.
        auto active = installer().active();
        EXPECT_FALSE(active);
    }
}

// ---- activation ----

TEST_F(StoreTest, ActivationMovesTheStagingDirectoryInPlaceAndRecordsIt) {
    const fs::path staging = stage("one");
    // Both licence names are present to show the preference: the record must point at LICENSE.txt,
    // not LICENSE.md.
    spit(staging / "LICENSE.md", "md");
    spit(staging / "LICENSE.txt", "txt");
    const auto before = base::now_ms();
    auto record = installer().activate(staging, staging / "sing-box", "1.12.0", "cafe", "bundled");
    ASSERT_TRUE(record) << record.error().display();

    EXPECT_EQ(record->version, "1.12.0");
    EXPECT_EQ(record->dir, runtime() / "1.12.0");
    // The executable was passed as a path inside staging. The record holds the same relative path
    // under the version directory, since the staging path is gone after the move.
    EXPECT_EQ(record->binary, runtime() / "1.12.0" / "sing-box");
    EXPECT_EQ(record->license, runtime() / "1.12.0" / "LICENSE.txt");
    EXPECT_EQ(record->sha256, "cafe");
    EXPECT_GE(record->installed_at, before);
    EXPECT_EQ(record->source, "bundled");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(base::read_file(runtime() / "1.12.0" / "marker").value_or(""), "one");

    auto active = installer().active();
    ASSERT_TRUE(active);
    EXPECT_EQ(*active, *record);

    // The file: fields in declaration order, owner-only.
    const std::string text = base::read_file(data_ / "runtime-state.json").value_or("");
    EXPECT_LT(text.find("\"schema\": 1"), text.find("\"active_version\": \"1.12.0\""));
    EXPECT_LT(text.find("\"active_version\""), text.find("\"installs\""));
    // The quotes belong to the search text. With the opening quote, "version" cannot match inside
    // "active_version", so the first hit is the field of the install record.
    for (const char* pair :
         {"\"version\"", "\"dir\"", "\"binary\"", "\"license\"", "\"sha256\"", "\"installed_at\""})
        EXPECT_LT(text.find(pair), text.find("\"source\"")) << pair;
    struct stat st {};
    ASSERT_EQ(::stat((data_ / "runtime-state.json").c_str(), &st), 0);
    // st_mode also carries the file type; the mask keeps the permission bits alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ReactivatingAVersionReplacesItsDirectoryAndKeepsOtherRecords) {
    const fs::path first = stage("old");
    ASSERT_TRUE(installer().activate(first, first / "sing-box", "1.12.0", "a", "installed"));
    const fs::path other = stage("other");
    ASSERT_TRUE(installer().activate(other, other / "sing-box", "1.13.0", "b", "installed"));
    const fs::path second = stage("new");
    auto record = installer().activate(second, second / "sing-box", "1.12.0", "c", "installed");
    ASSERT_TRUE(record);

    EXPECT_EQ(base::read_file(runtime() / "1.12.0" / "marker").value_or(""), "new");
    // The replaced directory is set aside under a .previous- name during the swap, and it must be
    // gone once the activation has succeeded.
    EXPECT_FALSE(any_entry_starts_with(runtime(), ".previous-"));
    auto state = installer().read_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->active_version, "1.12.0");
    // Three activations leave two records: the second 1.12.0 overwrites the first under the same
    // key, while 1.13.0 stays listed although it is no longer the active one.
    EXPECT_EQ(state->installs.size(), 2u);
    EXPECT_EQ(state->installs.at("1.12.0").sha256, "c");
}

TEST_F(StoreTest, ADownloadedLayoutKeepsTheExecutablePathInsideTheVersion) {
    const fs::path staging = stage("nested", fs::path("sing-box-1.14.4-linux-amd64") / "sing-box");
    spit(staging / "sing-box-1.14.4-linux-amd64" / "LICENSE", "GPL");
    auto record = installer().activate(staging, staging / "sing-box-1.14.4-linux-amd64" / "sing-box",
                                       "1.14.4", "d", "installed");
    ASSERT_TRUE(record) << record.error().display();
    // Only the staging prefix is exchanged for the version directory; the folder inside the
    // archive stays part of the path.
    EXPECT_EQ(record->binary, runtime() / "1.14.4" / "sing-box-1.14.4-linux-amd64" / "sing-box");
    EXPECT_FALSE(record->license);  // only a licence at the top of the version directory counts
}

TEST_F(StoreTest, AFailedActivationPutsTheEarlierCopyBack) {
    const fs::path first = stage("old");
    ASSERT_TRUE(installer().activate(first, first / "sing-box", "1.12.0", "a", "installed"));
    const std::string state_before = base::read_file(data_ / "runtime-state.json").value_or("");

    // The executable is named outside the staging directory, so "sing-box" is expected, and it is not there.
    const fs::path empty = tmp_.path() / "empty-staging";
    spit(empty / "marker", "new");
    auto missing =
        installer().activate(empty, tmp_.path() / "elsewhere" / "sing-box", "1.12.0", "b", "installed");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, RuntimeErrorKind::StateFile);
    // The message names the final location, so the check runs after the new directory has been
    // moved in. The "old" marker below therefore proves an undo, not merely an early refusal.
    EXPECT_EQ(missing.error().message,
              "installed binary is missing at " + (runtime() / "1.12.0" / "sing-box").string());
    EXPECT_EQ(base::read_file(runtime() / "1.12.0" / "marker").value_or(""), "old");
    EXPECT_EQ(base::read_file(data_ / "runtime-state.json").value_or(""), state_before);

    // A state file that cannot be read after the swap: the store goes back to what the state file says.
    fs::remove(data_ / "runtime-state.json");
    // A directory under the state file's name makes the read itself fail, which gives an Io error.
    // Text that can be read but not parsed would give StateFile instead.
    fs::create_directory(data_ / "runtime-state.json");
    const fs::path again = stage("newer");
    auto unreadable = installer().activate(again, again / "sing-box", "1.12.0", "c", "installed");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, RuntimeErrorKind::Io);
    EXPECT_EQ(base::read_file(runtime() / "1.12.0" / "marker").value_or(""), "old");
    EXPECT_FALSE(any_entry_starts_with(runtime(), ".previous-"));
}

TEST_F(StoreTest, AStateThatCannotBeWrittenUndoesTheSwap) {
    // Paths that are not UTF-8 cannot be written as JSON text.
    const fs::path odd_data = tmp_.path() / "odd\xff";
    const fs::path earlier = odd_data / "runtime" / "1.12.0";
    spit(earlier / "marker", "old");
    write_script(earlier / "sing-box", "exit 0\n");
    const fs::path staging = stage("new");
    auto record = Installer(odd_data).activate(staging, staging / "sing-box", "1.12.0", "a", "installed");
    ASSERT_FALSE(record);
    EXPECT_EQ(base::read_file(earlier / "marker").value_or(""), "old");
    EXPECT_FALSE(fs::exists(odd_data / "runtime-state.json"));
    // The list shows that neither the new copy nor a set-aside .previous- directory remains next
    // to the restored version.
    EXPECT_EQ(entries(odd_data / "runtime"), std::vector<std::string>{"1.12.0"});
}

TEST_F(StoreTest, VersionsThatAreNotAPlainDirectoryNameAreRefused) {
    // Joined to the runtime directory, "." would name that directory itself, ".." its parent, and
    // the names with a slash a place outside it or a level deeper. Each has to be refused before
    // anything moves, which is why the staging marker must still exist.
    for (const std::string version : {"", ".", "..", "../escape", "1.0/2"}) {
        SCOPED_TRACE(version);
        const fs::path staging = stage("x");
        auto record = installer().activate(staging, staging / "sing-box", version, "a", "installed");
        ASSERT_FALSE(record);
        EXPECT_TRUE(fs::exists(staging / "marker"));
        EXPECT_FALSE(fs::exists(tmp_.path() / "escape"));
    }
}

TEST_F(StoreTest, ARecordWhoseExecutableVanishedIsNotActive) {
    const fs::path staging = stage("x");
    auto record = installer().activate(staging, staging / "sing-box", "1.12.0", "a", "installed");
    ASSERT_TRUE(record);
    fs::remove(record->binary);
    auto active = installer().active();
    ASSERT_TRUE(active);
    EXPECT_FALSE(*active);
    // The record stays in the state file; active() merely declines to return it. Selection can
    // then fall back to the shipped copy without first repairing the state.
    EXPECT_EQ(installer().read_state()->installs.count("1.12.0"), 1u);
}

// ---- start-up clean-up ----

TEST_F(StoreTest, StartupCleanupFinishesOrUndoesInterruptedActivations) {
    LogCapture log;
    spit(runtime() / ".staging" / "1.15.0" / "download.tar.gz", "partial");
    // Names have the form .previous-<version>-<hex>. This version contains a hyphen itself, so
    // cutting at the first one would give 1.12.0 instead of 1.12.0-beta.1. No live directory of
    // that version exists, so the copy is moved back.
    spit(runtime() / ".previous-1.12.0-beta.1-00000000000000ab" / "marker", "restored");
    // Here 1.13.0 is still in place, so the swap had got far enough and the set-aside copy is
    // deleted without a warning.
    spit(runtime() / ".previous-1.13.0-00000000000000cd" / "marker", "stale copy");
    spit(runtime() / "1.13.0" / "marker", "current");
    // Without a second hyphen no version can be split off, so this entry is left alone, as is the
    // .bundled- directory below.
    spit(runtime() / ".previous-nohyphen" / "marker", "x");
    spit(runtime() / ".bundled-0123456789abcdef" / "marker", "x");
    spit(data_ / "runtime-state.json", "{broken");  // never read here

    installer().cleanup_staging();

    EXPECT_EQ(entries(runtime()), (std::vector<std::string>{".bundled-0123456789abcdef", ".previous-nohyphen",
                                                            "1.12.0-beta.1", "1.13.0"}));
    EXPECT_EQ(base::read_file(runtime() / "1.12.0-beta.1" / "marker").value_or(""), "restored");
    EXPECT_EQ(base::read_file(runtime() / "1.13.0" / "marker").value_or(""), "current");
    EXPECT_TRUE(log.warned("恢复了中断换装前的运行时 1.12.0-beta.1"));
    EXPECT_FALSE(log.warned("恢复了中断换装前的运行时 1.13.0"));

    // Nothing to do without a runtime directory.
    Installer(tmp_.path() / "nowhere").cleanup_staging();
}

// ---- reading an executable's version ----

TEST_F(StoreTest, TheVersionComesFromTheSingBoxVersionLine) {
    struct Case {
        const char* script;
        const char* version;
    };
    // The first script exits with 9 unless it gets exactly one argument, "version", and it prints
    // two matching lines, of which the first wins. The second shows that carriage returns and
    // surrounding spaces are trimmed. In the others no usable line reaches standard output (one
    // writes to standard error), which still counts as a successful read.
    const Case cases[] = {
        {R"([ "$#" = 1 ] && [ "$1" = version ] || exit 9
printf 'sing-box version 1.12.4\n\nEnvironment: go1.22 linux/amd64\nsing-box version 9.9.9\n')",
         "1.12.4"},
        {R"(printf 'banner\r\n   sing-box version 1.2.3-rc.1  \r\n')", "1.2.3-rc.1"},
        {R"(printf 'sing-box 1.0.0\nsing-box version\n')", ""},
        {R"(echo "sing-box version 7.7.7" >&2)", ""},
        {"true", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const fs::path exe = tmp_.path() / "fake" / "sing-box";
        write_script(exe, std::string(c.script) + "\n");
        auto version = read_binary_version(exe);
        ASSERT_TRUE(version) << version.error().display();
        EXPECT_EQ(*version, c.version);
    }
    EXPECT_FALSE(standin_version().empty());
}

TEST_F(StoreTest, VersionReadFailuresAreProcessErrorsOfAnExitedRuntime) {
    const fs::path exe = tmp_.path() / "fake" / "sing-box";
    struct Case {
        const char* name;
        std::string script;  // empty: no file at all
        fs::perms mode;
        std::string message;
    };
    const std::string path = exe.string();
    // The last two messages end where the system's own error text would follow, so the comparison
    // below is by prefix. The shell in the second case kills itself, which is reported as a signal
    // and not as an exit status.
    const Case cases[] = {
        {"exits with 3", "exit 3\n", fs::perms(0755),
         "process error: " + path + " version exited with exit status: 3"},
        {"killed", "kill -9 $$\n", fs::perms(0755),
         "process error: " + path + " version exited with signal: 9 (SIGKILL)"},
        {"not executable", "exit 0\n", fs::perms(0644),
         "process error: failed to run " + path + " version: "},
        {"missing", "", fs::perms(0755), "process error: failed to run " + path + " version: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path. Without the removal, the "missing" case would find the file
        // left by the case before it.
        fs::remove(exe);
        if (!c.script.empty()) {
            write_script(exe, c.script);
            fs::permissions(exe, c.mode);
        }
        auto version = read_binary_version(exe);
        ASSERT_FALSE(version);
        EXPECT_EQ(version.error().kind, RuntimeErrorKind::Process);
        EXPECT_TRUE(version.error().display().starts_with(c.message)) << version.error().display();
        // The code is the same for a program that failed and for one that could not be started.
        EXPECT_STREQ(version.error().code(), "RUNTIME_EXITED");
    }
}

// ---- selection and the shipped copy ----

// The build's own shipped copy, found beside the build tree and checked with the compiled-in key.
TEST_F(StoreTest, FirstLaunchInstallsTheShippedCopyAndTheNextLaunchReusesIt) {
    const auto shipped = Installer::bundled_runtime_path();
    ASSERT_TRUE(shipped);
    // Compares the identity of the files, so two different spellings of the same path still match.
    EXPECT_TRUE(fs::equivalent(*shipped, tolm::testing::build_dir() / "resources" / "runtime" / "sing-box"));
    Installer app(data_);
    const std::string version = standin_version();
    EXPECT_EQ(app.bundled_version(), version);

    LogCapture log;
    auto first = app.select_runtime();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->version, version);
    EXPECT_EQ(first->source, "bundled");
    EXPECT_EQ(first->binary, runtime() / version / "sing-box");
    EXPECT_EQ(first->sha256, *fsutil::sha256_file(*shipped));
    EXPECT_TRUE(signature::verify_installed_runtime(first->binary));
    EXPECT_TRUE(log.informed("已从随包资源安装运行时 " + version + "（签名校验通过，未联网）"));
    EXPECT_EQ(entries(runtime()), std::vector<std::string>{version});

    const std::string state_after_install = base::read_file(data_ / "runtime-state.json").value_or("");
    // A second object over the same directory stands for the next launch. Equal records and an
    // unchanged state text show that nothing was installed again, as a new install would record a
    // new time.
    auto second = Installer(data_).select_runtime();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(base::read_file(data_ / "runtime-state.json").value_or(""), state_after_install);
    EXPECT_EQ(entries(runtime()), std::vector<std::string>{version});
}

TEST_F(StoreTest, AValidActiveDownloadStaysSelectedWhateverTheShippedVersion) {
    ship_standin();
    const fs::path staging = stage("download");
    // Replaces the script written by stage(), so that the executable reports the version it is
    // activated as. The signature has to follow this write, because it would not match the changed
    // bytes.
    write_script(staging / "sing-box", "echo 'sing-box version 0.9.0'\n");
    key_.sign_file(staging / "sing-box");
    ASSERT_TRUE(installer().activate(staging, staging / "sing-box", "0.9.0", "d", "installed"));

    auto selected = installer().select_runtime();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->version, "0.9.0");
    EXPECT_EQ(selected->source, "installed");
}

TEST_F(StoreTest, ABrokenActiveRuntimeIsReplacedByTheShippedCopy) {
    ship_standin();
    const std::string version = standin_version();
    auto installed = installer().select_runtime();
    ASSERT_TRUE(installed);

    // One altered byte: the warning names the version and the check's failure; the shipped copy comes back.
    {
        std::string bytes = base::read_file(installed->binary).value_or("");
        // Flipping one bit always changes the byte and keeps the file's length. In a file of 900
        // bytes it would be the byte at offset 300. As spit() keeps the mode, the file stays
        // executable and the signature check is what fails.
        bytes[bytes.size() / 3] ^= 0x40;
        spit(installed->binary, bytes);
        LogCapture log;
        auto selected = installer().select_runtime();
        ASSERT_TRUE(selected) << selected.error().display();
        EXPECT_TRUE(log.warned("已安装的运行时 " + version +
                               " 未通过校验（签名不满足我们的要求（OSStatus -67061）），改用随包运行时"));
        EXPECT_EQ(selected->source, "bundled");
        EXPECT_TRUE(signature::verify_installed_runtime(selected->binary, policy()));
        EXPECT_EQ(*installer().active(), *selected);
    }
    // The executable deleted: nothing is active, so the shipped copy is installed again.
    fs::remove(installed->binary);
    auto selected = installer().select_runtime();
    ASSERT_TRUE(selected);
    EXPECT_TRUE(fs::is_regular_file(selected->binary));
    EXPECT_FALSE(any_entry_starts_with(runtime(), ".bundled-"));
    EXPECT_FALSE(any_entry_starts_with(runtime(), ".previous-"));
}

TEST_F(StoreTest, ShippedCopyProblemsLeaveNoRuntime) {
    TestSigningKey stranger;
    struct Case {
        const char* name;
        // Held as a function so that shipping happens inside the loop, after the resources of the
        // previous case have been wiped.
        std::function<void()> ship;
        const char* message;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {"nothing shipped", [] {}, "安装包里没有运行时（sing-box）", nullptr},
        {"signed by a stranger", [&] { ship_script("echo 'sing-box version 1.0.0'\n", stranger); },
         "随包运行时验签未通过：签名不满足我们的要求（OSStatus -67061）",
         "随包运行时验签失败：签名不满足我们的要求（OSStatus -67061）"},
        {"reports no version", [&] { ship_script("echo 'sing-box, probably'\n", key_); },
         "随包运行时没有报告版本号", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(resources_);
        c.ship();
        LogCapture log;
        auto selected = installer().select_runtime();
        ASSERT_FALSE(selected);
        EXPECT_EQ(selected.error().kind, RuntimeErrorKind::RuntimeUnavailable);
        EXPECT_EQ(selected.error().display(), c.message);
        EXPECT_STREQ(selected.error().code(), "RUNTIME_NOT_INSTALLED");
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.warned(c.warning));
        }
        // This holds for the stranger's script too, although it would print 1.0.0: a copy that
        // fails verification has no version to offer. The missing runtime directory shows that
        // refusal comes before any staging.
        EXPECT_FALSE(installer().bundled_version());
        EXPECT_FALSE(fs::exists(runtime()));
    }
}

TEST_F(StoreTest, InstallingTheShippedCopyAgainReusesAnIdenticalActiveInstall) {
    ship_standin();
    auto first = installer().install_bundled_as("bundled");
    ASSERT_TRUE(first);
    const std::string state = base::read_file(data_ / "runtime-state.json").value_or("");
    auto again = installer().install_bundled_as("bundled");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(base::read_file(data_ / "runtime-state.json").value_or(""), state);
    EXPECT_EQ(entries(runtime()), std::vector<std::string>{first->version});

    // Another origin is a new install of the same version.
    auto relabelled = installer().install_bundled_as("installed");
    ASSERT_TRUE(relabelled);
    EXPECT_EQ(relabelled->source, "installed");
    EXPECT_EQ(entries(runtime()), std::vector<std::string>{first->version});
}

TEST_F(StoreTest, AStagedCopyThatReportsAnotherVersionIsDropped) {
    // The script answers by its own path: under resources/ it reports 1.0.0, and once copied
    // elsewhere 2.0.0. The first answer becomes the expected version, and the staged copy is run
    // again before activation, so the mismatch shows up there.
    ship_script(R"(case "$0" in
  */resources/*) echo 'sing-box version 1.0.0' ;;
  *) echo 'sing-box version 2.0.0' ;;
esac
)",
                key_);
    auto installed = installer().install_bundled_as("bundled");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().display(), "process error: installed binary reports 2.0.0, expected 1.0.0");
    EXPECT_TRUE(entries(runtime()).empty());
    EXPECT_FALSE(fs::exists(data_ / "runtime-state.json"));
}

TEST_F(StoreTest, AnUnreadableStateFileSelectsNothing) {
    ship_standin();
    spit(data_ / "runtime-state.json", "[1,");
    auto selected = installer().select_runtime();
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().kind, RuntimeErrorKind::StateFile);
    // Even with a good shipped copy available, a damaged state file stops selection before
    // anything is created.
    EXPECT_FALSE(fs::exists(runtime()));
}

}  // namespace
}  // namespace tolm::runtime::install
