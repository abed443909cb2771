/*
 * Runs the shadow snapshots against real git repositories made in a temporary home, then checks
 * the patch record's JSON form and the text helpers. The fixture builds a workspace with one
 * commit; the tests on it obtain a snapshot object, call track() for a tree hash, change the
 * workspace and compare the files patch() lists with the expected paths. A second view comes from
 * git itself, run by a helper on the user's repository or on the shadow one, so that trees and
 * ignore rules are judged apart from the snapshot code. Log captures show the failures, which the
 * calls report only as no hash or no files.
 */
#include "engine/core/snapshot/shadow.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/snapshot/registry.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::core::snapshot {
namespace {

// Binary mode keeps the byte counts exact for the size-limit tests. The stream closes on return,
// so a git command started next sees the whole content.
void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs git in `cwd` and returns its output. A failed run marks the test as failed but does not
// stop it, so callers go on with whatever output there was. The search path is fixed, so the
// helper does not depend on the PATH variable.
std::string git(const fs::path& cwd, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
    tolm::base::ProcessOptions options;
    options.search_path = {"/usr/bin", "/bin"};
    options.cwd = cwd.string();
    options.set_env = env;
    // Leaves the system-wide git configuration out, so that a machine's own settings cannot change
    // ignore rules or output.
    options.set_env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    auto out = tolm::base::run("git", args, options);
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().message());
    return out ? out->stdout_bytes : std::string();
}

// Every regular file under `root` but the ".git" directory, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root, const std::set<std::string>& skip = {}) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        // Compares the path relative to the root, so only the top repository directory is passed
        // over. Skipping the entry alone would not be enough: the iterator would still descend
        // into it.
        if (rel == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        // Directories themselves leave no entry, which suits a comparison with a git tree, as git
        // records no empty directories.
        if (it->is_regular_file() && !skip.contains(rel))
            out[rel] = *tolm::base::read_file(it->path());
    }
    return out;
}

class ShadowSnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        work_ = home_.path() / "work";
        fs::create_directories(work_);
        git(work_, {"init", "-q"});
        write(work_ / ".gitignore", "*.log\n");
        write(work_ / "a.txt", "alpha\n");
        write(work_ / "b.txt", "bravo\n");
        write(work_ / "sub" / "c.txt", "charlie\n");
        git(work_, {"add", "-A"});
        // The commit gives the later status comparisons a baseline. The identity is passed on the
        // command line because the commit must work where no git user is configured.
        git(work_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first"});
    }
    tolm::testing::TempHome home_;
    fs::path work_;
};

TEST_F(ShadowSnapshotTest, TrackPatchAndARestoreOfTheTrackedTree) {
    // Ignored before the first track(), so it must never enter the tree; it is left out of
    // `at_track` for that reason.
    write(work_ / "before.log", "ignored before");
    const auto at_track = tree_of(work_, {"before.log"});
    // The index holds cached file times as well as content hashes, so comparing its bytes also
    // catches a mere refresh, which the status text would not show.
    const std::string user_index = *tolm::base::read_file(work_ / ".git" / "index");
    const std::string status_before = git(work_, {"status", "--porcelain=v1"});

    tolm::base::log::ScopedCapture capture;
    auto snap = get_or_create(work_);
    ASSERT_TRUE(snap);
    const fs::path data = *tolm::base::data_dir();
    // The first directory level stands for the repository's root and the second for the workspace.
    // Both hashes are equal here because the workspace is that root.
    EXPECT_EQ(snap->git_dir(), data / "ostrel" / "snapshot" / path_hash(work_) / path_hash(work_));
    auto hash = snap->track();
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->size(), 40u);
    EXPECT_EQ(*tolm::base::read_file(work_ / ".git" / "index"), user_index);
    EXPECT_EQ(git(work_, {"status", "--porcelain=v1"}), status_before);

    // Modify, add, delete, one file just over the size limit, one exactly at it, and an ignored one.
    write(work_ / "a.txt", "alpha 2\n");
    write(work_ / "d.txt", "delta\n");
    fs::remove(work_ / "b.txt");
    // One byte over, 2,097,153, is kept out; exactly 2,097,152 bytes is still staged. The limit
    // applies as "greater than".
    write(work_ / "big.bin", std::string(kMaxStagedNewFileBytes + 1, 'b'));
    write(work_ / "exact.bin", std::string(kMaxStagedNewFileBytes, 'e'));
    write(work_ / "x.log", "ignored");
    // Taken after the changes and before patch(), so that a difference afterwards could only come
    // from patch().
    const std::string status_after = git(work_, {"status", "--porcelain=v1"});

    Patch patch = snap->patch(*hash);
    EXPECT_EQ(patch.hash, *hash);
    const std::string w = work_.string();
    // b.txt is listed although it is gone from the disk: a deletion is a difference from the tree
    // too. big.bin is missing because of its size and x.log because of the user's rule.
    EXPECT_EQ(patch.files,
              (std::vector<std::string>{w + "/a.txt", w + "/b.txt", w + "/d.txt", w + "/exact.bin"}));
    // The user's exclude file (git's template here) with trailing blanks cut, then the large file.
    const std::string user_exclude = *tolm::base::read_file(work_ / ".git" / "info" / "exclude");
    EXPECT_EQ(*tolm::base::read_file(snap->git_dir() / "info" / "exclude"),
              std::string(tolm::base::utf8::trim_end(user_exclude)) + "\n/big.bin\n");
    EXPECT_EQ(*tolm::base::read_file(work_ / ".git" / "index"), user_index);
    EXPECT_EQ(git(work_, {"status", "--porcelain=v1"}), status_after);

    // git, with an index of its own, checks the tracked tree out: the workspace as it was at track.
    const fs::path copy = home_.path() / "copy";
    fs::create_directories(copy);
    // Without its own index file, read-tree would replace the shadow repository's index, and the
    // later patch() and track() calls would start from a changed state.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"GIT_INDEX_FILE", (home_.path() / "restore.index").string()}};
    const std::string gd = snap->git_dir().string();
    // Loads the tree into the separate index; checkout-index then writes every entry of that index
    // into `copy`, so the order of the two commands matters.
    git(work_, {"--git-dir", gd, "read-tree", *hash}, env);
    git(work_, {"--git-dir", gd, "--work-tree", copy.string(), "checkout-index", "-a"}, env);
    // Equality shows both that names and bytes were kept and that before.log was not stored.
    EXPECT_EQ(tree_of(copy), at_track);

    // The comparison is with the given tree and not with the previous staging, so a repeated call
    // lists the same four files.
    EXPECT_EQ(snap->patch(*hash).files.size(), 4u);
    EXPECT_TRUE(capture.contains("snapshot: init at \"" + gd + "\""));
    ASSERT_TRUE(snap->track());
    // Counts over the whole test, as the capture was opened before the snapshot object was
    // obtained: two track() calls and two patches may initialise the repository only once.
    int inits = 0;
    for (const auto& r : capture.records())
        inits += r.message.starts_with("snapshot: init at ");
    EXPECT_EQ(inits, 1);
}

TEST_F(ShadowSnapshotTest, UserIgnoreRulesOddNamesAndLargeFileExcludes) {
    auto snap = get_or_create(work_);
    ASSERT_TRUE(snap);
    auto hash = snap->track();
    ASSERT_TRUE(hash);

    write(work_ / "later.txt", "staged now, ignored later");
    write(work_ / "x\\y", "backslash in the name");
    write(work_ / "q\"uote", "quote in the name");
    // This call also puts later.txt into the shadow index, which the next step needs: an ignore
    // rule alone does not make git drop a file it already tracks.
    EXPECT_EQ(snap->patch(*hash).files.size(), 3u);

    // Staged before, matched by the user's rules now: out of the shadow index and out of the patch.
    write(work_ / ".git" / "info" / "exclude", "later.txt\nnothing\n\n");
    write(work_ / "we*ird [x].bin", std::string(kMaxStagedNewFileBytes + 1, 'w'));
    write(work_ / "trail.bin ", std::string(kMaxStagedNewFileBytes + 1, 't'));
    Patch patch = snap->patch(*hash);
    const std::string w = work_.string();
    // The paths hold the raw quote and backslash. Git's ordinary line output would put such names
    // in quotes with escapes. The order is by bytes, "q" before "x".
    EXPECT_EQ(patch.files, (std::vector<std::string>{w + "/q\"uote", w + "/x\\y"}));
    EXPECT_EQ(*tolm::base::read_file(snap->git_dir() / "info" / "exclude"),
              "later.txt\nnothing\n/trail.bin\\ \n/we\\*ird \\[x].bin\n");
    // The escaped lines exclude exactly those files: git lists no other file as new.
    const std::string others = git(work_, {"--git-dir", snap->git_dir().string(), "--work-tree", w,
                                           "ls-files", "--others", "--exclude-standard"});
    EXPECT_EQ(others, "");
}

// Path -> mode of every entry of a tree in the shadow repository.
std::map<std::string, std::string> modes_in(const ShadowSnapshot& snap, const std::string& tree) {
    std::map<std::string, std::string> out;
    // An entry reads "100755 blob HASH<tab>run.sh": the mode ends at the first space and the path
    // starts after the first tab. With -z names come unquoted and NUL-separated, and -r lists the
    // files inside directories instead of the directories.
    const std::string listing =
        git(snap.work_tree(), {"--git-dir", snap.git_dir().string(), "ls-tree", "-r", "-z", tree});
    for (const auto& entry : split_nul(listing))
        out[entry.substr(entry.find('\t') + 1)] = entry.substr(0, entry.find(' '));
    return out;
}

TEST_F(ShadowSnapshotTest, StagingKeepsGitsRulesForEveryKindOfPath) {
    // A rule only the user's repository knows (its own excludes file): the shadow repository lists the file
    // as new, the user's rules keep it out of every tree.
    write(home_.path() / "user-excludes", "secret.txt\n");
    git(work_, {"config", "core.excludesFile", (home_.path() / "user-excludes").string()});
    write(work_ / "secret.txt", "s");
    write(work_ / "x.log", "ignored by .gitignore");
    write(work_ / "d" / "f", "file in a directory");
    write(work_ / "e", "file");
    write(work_ / "run.sh", "#!/bin/sh\n");
    fs::permissions(work_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    // The target is relative to the link's own directory. Git stores the link itself, so the
    // expected trees hold "ln" and no "ln/c.txt".
    fs::create_directory_symlink("sub", work_ / "ln");
    const fs::path inner = work_ / "inner";
    fs::create_directories(inner);
    git(inner, {"init", "-q"});
    write(inner / "n.txt", "inner");
    git(inner, {"add", "-A"});
    // Git records an embedded repository as a reference to its current commit, so "inner" needs
    // one before it can be staged.
    git(inner, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "inner"});

    auto snap = ShadowSnapshot::for_session_in(work_, home_.path() / "base");
    ASSERT_TRUE(snap);
    tolm::base::log::ScopedCapture capture;
    auto first = snap->track();
    ASSERT_TRUE(first);
    using Modes = std::map<std::string, std::string>;
    // 160000 marks the embedded repository, whose n.txt is not listed, 120000 a symbolic link and
    // 100755 an executable file. secret.txt and x.log are absent.
    EXPECT_EQ(modes_in(*snap, *first), (Modes{{".gitignore", "100644"},
                                              {"a.txt", "100644"},
                                              {"b.txt", "100644"},
                                              {"d/f", "100644"},
                                              {"e", "100644"},
                                              {"inner", "160000"},
                                              {"ln", "120000"},
                                              {"run.sh", "100755"},
                                              {"sub/c.txt", "100644"}}));

    // A directory becomes a file and a file a directory, the mode bit goes, the ignored file changes.
    fs::remove_all(work_ / "d");
    // An index cannot hold both "d" and "d/f", so staging the new file must also take out the old
    // entry; "e" and "e/g" test the opposite direction.
    write(work_ / "d", "now a file");
    fs::remove(work_ / "e");
    write(work_ / "e" / "g", "now a directory");
    fs::permissions(work_ / "run.sh", fs::perms::owner_exec, fs::perm_options::remove);
    write(work_ / "secret.txt", "s2");
    auto second = snap->track();
    ASSERT_TRUE(second);
    EXPECT_EQ(modes_in(*snap, *second), (Modes{{".gitignore", "100644"},
                                               {"a.txt", "100644"},
                                               {"b.txt", "100644"},
                                               {"d", "100644"},
                                               {"e/g", "100644"},
                                               {"inner", "160000"},
                                               {"ln", "120000"},
                                               {"run.sh", "100644"},
                                               {"sub/c.txt", "100644"}}));

    const std::string w = work_.string();
    // Each swap gives two paths, the one that vanished and the one that appeared. run.sh is listed
    // for its mode alone, its bytes being unchanged, and the changed secret.txt stays out.
    EXPECT_EQ(snap->patch(*first).files,
              (std::vector<std::string>{w + "/d", w + "/d/f", w + "/e", w + "/e/g", w + "/run.sh"}));
    EXPECT_FALSE(capture.contains("snapshot stage failed"));
}

TEST_F(ShadowSnapshotTest, SymlinkSharesTheInstanceAndSubdirectoriesGetTheirOwnRepository) {
    fs::create_directory_symlink(work_, home_.path() / "link");
    auto a = get_or_create(work_);
    auto b = get_or_create(home_.path() / "link");
    ASSERT_TRUE(a);
    // Sharing one object matters because the lock belongs to the instance: two objects on the same
    // shadow repository would not wait for each other.
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->work_tree(), work_);

    auto sub = ShadowSnapshot::for_session_in(work_ / "sub", home_.path() / "base");
    ASSERT_TRUE(sub);
    // The first level is still the hash of the enclosing repository's root; only the second
    // differs, which gives the subdirectory an index of its own.
    EXPECT_EQ(sub->git_dir(), home_.path() / "base" / path_hash(work_) / path_hash(work_ / "sub"));
    // No ".git" in the subdirectory: the user's rules ignore nothing there.
    EXPECT_TRUE(sub->check_ignore_user({"x.log"}).empty());
    // A folder in no repository has none. Not one in the temporary folder: a sandboxed command that another
    // test runs meanwhile holds a ".git" placeholder there (a protected name under its writable /tmp).
    // Nothing can make one in /proc.
    EXPECT_EQ(ShadowSnapshot::for_session_in("/proc/self", home_.path() / "base"), nullptr);
}

TEST_F(ShadowSnapshotTest, FailuresEndInNoHashOrNoFiles) {
    auto snap = ShadowSnapshot::for_session_in(work_, home_.path() / "base");
    ASSERT_TRUE(snap);
    fs::create_directories(snap->git_dir());  // exists but never initialised: it is not initialised now
    tolm::base::log::ScopedCapture capture;
    EXPECT_EQ(snap->track(), std::nullopt);
    EXPECT_TRUE(capture.contains("snapshot write-tree failed: "));

    auto good = get_or_create(work_);
    ASSERT_TRUE(good->track());
    // Well formed as an object name, but naming no object in the repository, so git itself has to
    // reject it.
    Patch p = good->patch("0123456789012345678901234567890123456789");
    EXPECT_TRUE(p.files.empty());
    EXPECT_TRUE(capture.contains("snapshot patch(0123456789012345678901234567890123456789) failed: "));

    // Comes last because the changed PATH would make the snapshot steps above fail for the wrong
    // reason.
    tolm::testing::ScopedEnv no_git("PATH", (home_.path() / "empty").c_str());
    EXPECT_EQ(ShadowSnapshot::for_session_in(work_, home_.path() / "base"), nullptr);
    EXPECT_TRUE(capture.contains("snapshot: git not on PATH, disabled"));
}

TEST(PatchRecord, FormReaderAndHash) {
    Patch empty{"h", {}};
    std::string text;
    ASSERT_TRUE(write_compact(empty, text));
    EXPECT_EQ(text, R"({"hash":"h","files":[]})");

    // Deliberately unsorted: writing and reading must keep the order of the files.
    Patch p{"abc", {"/w/z", "/w/a", "/w/m"}};
    text.clear();
    ASSERT_TRUE(write_compact(p, text));
    EXPECT_EQ(*read_patch(nlohmann::json::parse(text)), p);
    // The reader also takes the fields by position in an array, hash first and then files.
    EXPECT_EQ(*read_patch(nlohmann::json::parse(R"(["abc",["/w/z","/w/a","/w/m"]])")), p);
    EXPECT_NE(
        read_patch(nlohmann::json::parse(R"(["abc"])")).error().message.find("struct Patch with 2 elements"),
        std::string::npos);
    EXPECT_NE(read_patch(nlohmann::json::parse("5")).error().message.find("expected struct Patch"),
              std::string::npos);

    // A null patch reads as no patch, and writing the message back leaves the key out instead of
    // repeating the null.
    auto none = read_message(R"({"role":"assistant","content":"x","snapshot_patch":null})");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->snapshot_patch);
    std::string back;
    ASSERT_TRUE(write_compact(*none, back));
    EXPECT_EQ(back, R"({"role":"assistant","content":"x"})");

    // The hash covers exactly the bytes the journal writes, the patch included.
    Message m = Message::assistant({});
    m.snapshot_patch = p;
    std::string bytes;
    ASSERT_TRUE(write_compact(m, bytes));
    // Adding a patch therefore changes the message's hash. Hashing a different text form than the
    // one written would break this equality.
    EXPECT_EQ(message_hash(m), tolm::base::siphash13(bytes));
}

TEST(ShadowHelpers, Texts) {
    // The explicit length is needed because the literal contains NULs; without it the string would
    // end after "a". The six bytes include the final NUL.
    EXPECT_EQ(nul_list({"a", "b c"}), std::string("a\0b c\0", 6));
    EXPECT_EQ(split_nul(std::string("\0a\0\0b\0", 6)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(to_abs_fwd("/w/x\\y", "s\\t"), "/w/x\\y/s\\t");
    // The closing bracket stays as it is: once "[" is escaped, it has no special meaning.
    EXPECT_EQ(exclude_line_for("a\\b*c?d[e] "), "/a\\\\b\\*c\\?d\\[e]\\ ");
    EXPECT_EQ(exclude_line_for("line\nbreak"), std::nullopt);
    // The path does not exist, so this takes the fallback that hashes it as given. Eight bytes
    // make 16 hex characters.
    EXPECT_EQ(path_hash("/definitely/missing/path").size(), 16u);
    EXPECT_EQ(path_hash("/definitely/missing/path"), path_hash("/definitely/missing/path"));
}

}  // namespace
}  // namespace ostrel::core::snapshot
