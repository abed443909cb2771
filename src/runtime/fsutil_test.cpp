/*
 * Exercises the file helpers against real temporary directories, checking contents, permission
 * bits and leftover files after both success and failure. The mode_of and entries helpers turn the
 * last two into plain numbers to compare. The last test covers RuntimeError itself, whose codes
 * and texts the other runtime code relies on.
 */
#include "src/runtime/fsutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime::fsutil {
namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permissions with setuid, setgid and sticky:
    // a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

// Counts direct children only. Each written file has a directory to itself, so a temporary file
// left beside it would raise the count from 1 to 2.
std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

TEST(Fsutil, WritersCreateParentsEndPrivateAndLeaveNoTemporary) {
    testing::TempDir tmp;
    const fs::path plain = tmp.path() / "a" / "b" / "plain.txt";
    const fs::path secret = tmp.path() / "s" / "secret.txt";
    const fs::path json = tmp.path() / "j" / "state.json";

    ASSERT_TRUE(write_atomic(plain, "one"));
    ASSERT_TRUE(write_atomic(plain, "two"));  // replaces
    ASSERT_TRUE(write_atomic_private(secret, "pw"));
    ASSERT_TRUE(write_atomic_private(secret, "pw2"));  // a second exclusive write still works
    ASSERT_TRUE(write_atomic_json(json, nlohmann::json{{"b", 1}, {"a", "x"}}));

    EXPECT_EQ(base::read_file(plain).value_or(""), "two");
    EXPECT_EQ(base::read_file(secret).value_or(""), "pw2");
    // "b" was inserted first but comes out second, because nlohmann::json keeps its keys sorted.
    // The text also ends at the brace, without a newline.
    EXPECT_EQ(base::read_file(json).value_or(""), "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
    for (const auto& p : {plain, secret, json}) {
        EXPECT_EQ(mode_of(p), 0600u) << p;
        EXPECT_EQ(entries(p.parent_path()), 1u) << "temporary file left in " << p.parent_path();
    }

    // The same path is now written from an ordered_json, where "z" stays ahead of "a" because
    // insertion order is kept.
    nlohmann::ordered_json record;
    record["z"] = 1;
    record["a"] = 2;
    ASSERT_TRUE(write_atomic_json(json, record));
    EXPECT_EQ(base::read_file(json).value_or(""), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

TEST(Fsutil, RootHasNoParentAndFailedRenameCleansUp) {
    // "/" equals its own root path, so prepare refuses it and no write is attempted.
    auto root = write_atomic("/", "x");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().display(), "state file error: / has no parent");
    EXPECT_EQ(root.error().code(), std::string("INTERNAL"));

    testing::TempDir tmp;
    const fs::path target = tmp.path() / "taken";
    // A file cannot be renamed over a directory, so this write fails late, once its bytes are
    // already on disk. The single remaining entry is "taken" itself, which shows that the
    // temporary file was removed.
    fs::create_directories(target / "inside");
    auto r = write_atomic(target, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RuntimeErrorKind::Io);
    EXPECT_EQ(r.error().path, target);
    EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(Fsutil, ReadJsonMissingEmptyAndMalformed) {
    testing::TempDir tmp;
    auto missing = read_json(tmp.path() / "none.json");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    const std::string bad_path = (tmp.path() / "bad.json").string();
    // The column in each message counts characters from 1: in "{} x" the stray x is the fourth,
    // hence column 4.
    for (auto [body, error] : {std::pair{"", "EOF while parsing a value at line 1 column 0"},
                               std::pair{"{not json", "key must be a string at line 1 column 2"},
                               std::pair{"{} x", "trailing characters at line 1 column 4"}}) {
        // The unnamed stream is closed at the end of the statement, so the body is on disk before
        // read_json opens the file. Opening also truncates what the previous round wrote.
        std::ofstream(tmp.path() / "bad.json") << body;
        auto bad = read_json(tmp.path() / "bad.json");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, "parse " + bad_path + ": " + error);
    }

    std::ofstream(tmp.path() / "ok.json") << R"({"n": 3})";
    auto ok = read_json_as<std::map<std::string, int>>(tmp.path() / "ok.json");
    ASSERT_TRUE(ok);
    EXPECT_EQ((**ok).at("n"), 3);
    // The file parses, but an object does not convert to a vector; from_json throws and
    // read_json_as turns that into an error.
    auto wrong = read_json_as<std::vector<int>>(tmp.path() / "ok.json");
    ASSERT_FALSE(wrong);
}

TEST(Fsutil, DirectoriesAndModes) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "x" / "private";
    ASSERT_TRUE(ensure_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    ASSERT_TRUE(ensure_private_dir(dir));  // existing is fine

    const fs::path f = dir / "tool";
    std::ofstream(f) << "x";
    ASSERT_TRUE(set_executable(f));
    EXPECT_EQ(mode_of(f), 0755u);
    ASSERT_TRUE(set_private(f));
    EXPECT_EQ(mode_of(f), 0600u);
    auto missing = set_private(dir / "nope");
    ASSERT_FALSE(missing);
    // rfind limited to position 0 is a prefix test. The rest of the text holds the temporary path,
    // which differs between runs.
    EXPECT_EQ(missing.error().display().rfind("io error at \"", 0), 0u);

    ASSERT_TRUE(remove_dir_if_exists(tmp.path() / "x"));
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
    // The tree is already gone, so this second call checks that an absent directory counts as
    // success.
    ASSERT_TRUE(remove_dir_if_exists(tmp.path() / "x"));
}

TEST(Fsutil, Sha256AcrossChunkBoundaries) {
    testing::TempDir tmp;
    std::ofstream(tmp.path() / "empty");
    EXPECT_EQ(*sha256_file(tmp.path() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // 262,144 and 262,145 bytes of 'a': known digests of one-piece hashing.
    std::ofstream(tmp.path() / "chunk") << std::string(262144, 'a');
    // 262,144 is 256 * 1024, so this file runs one byte past that size.
    std::ofstream(tmp.path() / "chunk1") << std::string(262145, 'a');
    auto a = sha256_file(tmp.path() / "chunk");
    auto b = sha256_file(tmp.path() / "chunk1");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*b, "c592f4a6b099700b5050ce8bc67367f0c8f44810203124e86405c3e7b6f1a2ba");
    EXPECT_EQ(*a, "dd3dde87623d9a6b354c68c943d189c89c63652d945e7bbdf0986cae91a49521");
    EXPECT_FALSE(sha256_file(tmp.path() / "missing"));
}

TEST(RuntimeError, CodesAndDisplays) {
    // The code is chosen from the message text: the lower-case "failed to spawn /x" gives one code
    // and the capitalised "Failed to spawn" another. Rewording such a message can therefore change
    // the code callers see.
    EXPECT_STREQ(RuntimeError::process("failed to spawn /x: denied").code(), "RUNTIME_BINARY_NOT_EXECUTABLE");
    EXPECT_STREQ(RuntimeError::process("Failed to spawn").code(), "RUNTIME_EXITED");
    EXPECT_EQ(RuntimeError::start_timeout(10000).display(), "runtime startup timed out after 10000 ms");
    EXPECT_EQ(RuntimeError::unavailable("gone").display(), "gone");
    EXPECT_STREQ(RuntimeError::unavailable("gone").code(), "RUNTIME_NOT_INSTALLED");
    EXPECT_STREQ(RuntimeError::install_aborted().code(), "CANCELLED");
    EXPECT_EQ(RuntimeError::unsupported("m", {{"k", 1}}).display(), "unsupported: m");
    // The path contains a double quote, which the display must escape inside its own quotes.
    auto io = RuntimeError::io_error("/a\"b", std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(io.display(), "io error at \"/a\\\"b\": Permission denied");
}

}  // namespace
}  // namespace tolm::runtime::fsutil
