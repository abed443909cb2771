/*
 * Runs the memory functions against real directories: each test that needs files gets its own
 * EngineHome, and environment variables are changed through scoped objects. Expected texts are
 * compared byte for byte, so they fix the on-disk layout of index and topic files. Several tests
 * build on the files left by their earlier steps, so the order of calls inside a test matters. The
 * lock checks take a lock twice in one process, which already counts as held elsewhere.
 */
#include "engine/core/memdir.hpp"

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/engine_home_test_support.hpp"

namespace ostrel::core::memdir {
namespace {

using test::read_text;
using test::write_text;

std::string numbered_lines(int n, std::string_view prefix = "- line ") {
    std::string text;
    for (int i = 1; i <= n; ++i)
        text += std::string(prefix) + std::to_string(i) + "\n";
    return text;
}

TEST(MemdirTest, ProjectKeyFollowsTheCanonicalPathAndPlacesTheDirectory) {
    test::EngineHome home;
    const fs::path project = home.path() / "a" / "b";
    fs::create_directories(project);
    fs::create_directory_symlink(project, home.path() / "link");
    const std::string key = project_path_key(project);
    EXPECT_EQ(key.size(), 16u);
    // The dot path and the symlink both resolve to the same directory, hence one key; the last
    // path does not exist and is hashed as text.
    EXPECT_EQ(project_path_key(home.path() / "a" / "." / "b"), key);
    EXPECT_EQ(project_path_key(home.path() / "link"), key);
    EXPECT_EQ(project_path_key("/no/such/dir"), tolm::base::sha256_hex("/no/such/dir").substr(0, 16));

    const fs::path dir = memory_store_dir(project);
    EXPECT_EQ(dir, home.path() / "projects" / key / "memory");
    EXPECT_TRUE(fs::is_directory(dir));
    tolm::testing::TempDir remote;
    tolm::testing::ScopedEnv env("OSTREL_REMOTE_MEMORY_DIR", remote.path().c_str());
    EXPECT_EQ(memory_store_dir(project), remote.path() / "projects" / key / "memory");

    EXPECT_EQ(extraction_cursor_path(dir, "session-1"),
              dir / ".extraction-cursors" / (tolm::base::sha256_hex("session-1") + ".json"));
}

TEST(MemdirTest, AutoMemorySwitch) {
    // A null pointer stands for a variable that is not set, which differs from an empty one.
    struct Case {
        const char* disable;
        const char* simple;
        const char* remote;
        const char* remote_dir;
        std::optional<bool> configured;
        bool on;
    };
    // An empty OSTREL_DISABLE_AUTO_MEMORY is set and means "do not disable", so it wins over both
    // OSTREL_SIMPLE and a false setting. An empty OSTREL_SIMPLE still turns memory off, and
    // OSTREL_REMOTE does so only without a memory directory.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, std::nullopt, true},
        {nullptr, nullptr, nullptr, nullptr, false, false},
        {"FALSE", nullptr, nullptr, nullptr, false, true},
        {"", "1", nullptr, nullptr, false, true},
        {"1", nullptr, nullptr, nullptr, true, false},
        {"yes", nullptr, nullptr, nullptr, true, false},
        {nullptr, "", nullptr, nullptr, true, false},
        {nullptr, nullptr, "1", nullptr, true, false},
        {nullptr, nullptr, "1", "/tmp/remote", true, true},
    };
    for (const auto& c : cases) {
        // All four are given in each row, so that values from the surrounding environment cannot
        // decide a case.
        tolm::testing::ScopedEnv disable("OSTREL_DISABLE_AUTO_MEMORY", c.disable);
        tolm::testing::ScopedEnv simple("OSTREL_SIMPLE", c.simple);
        tolm::testing::ScopedEnv remote("OSTREL_REMOTE", c.remote);
        tolm::testing::ScopedEnv remote_dir("OSTREL_REMOTE_MEMORY_DIR", c.remote_dir);
        EXPECT_EQ(is_auto_memory_enabled(c.configured), c.on)
            << (c.disable ? c.disable : "-") << " " << (c.simple ? c.simple : "-") << " "
            << (c.remote ? c.remote : "-");
    }
}

TEST(MemdirTest, IndexIsCappedForThePrompt) {
    const auto lines = truncate_entrypoint_content(numbered_lines(201));
    EXPECT_TRUE(lines.line_truncated);
    EXPECT_FALSE(lines.byte_truncated);
    EXPECT_EQ(lines.content, std::string(tolm::base::utf8::trim(numbered_lines(200))) +
                                 "\n\n> WARNING: MEMORY.md is 201 lines (limit: 200). Only part of it was "
                                 "loaded. Keep index entries to one line under ~200 chars; move detail into "
                                 "topic files.");

    // 100 lines of 299 bytes and a line feed each: 30000 bytes once trimmed, cut at the last line feed
    // before byte 25000 (after line 83).
    std::string long_lines;
    for (int i = 0; i < 100; ++i)
        long_lines += std::string(299, 'x') + "\n";
    const auto bytes = truncate_entrypoint_content(long_lines);
    // 100 lines of 300 bytes less the trimmed final line feed; the 99 left make 100 lines.
    EXPECT_EQ(bytes.byte_count, 29999u);
    EXPECT_EQ(bytes.line_count, 100u);
    EXPECT_EQ(std::make_pair(bytes.line_truncated, bytes.byte_truncated), std::make_pair(false, true));
    const auto warning = bytes.content.find(
        "\n\n> WARNING: MEMORY.md is 29999 bytes (limit: 25000) — index "
        "entries are too long. Only part of it was loaded.");
    EXPECT_EQ(warning, 83u * 300 - 1);

    test::EngineHome home;
    EXPECT_EQ(build_memory_prompt_content(home.path()), "");
    write_text(home.path() / "MEMORY.md", " \n\t\n");
    EXPECT_EQ(build_memory_prompt_content(home.path()), "");
    write_text(home.path() / "MEMORY.md", "\n- [a](auto/0-a.md) — first\n");
    EXPECT_EQ(build_memory_prompt_content(home.path()),
              "## Memory Index (MEMORY.md)\n- [a](auto/0-a.md) — first");
}

TEST(MemdirTest, IndexAppendKeepsLinksOnceDescriptionsShortAndTheFileAt200Lines) {
    test::EngineHome home;
    const fs::path index = home.path() / "MEMORY.md";
    // The link stands in a hand-written line. The unchanged "\r\n", blank line and missing final
    // line feed show that the file was not rewritten.
    write_text(index, "hand written\r\n\n- see (auto/0-x.md) above");
    ASSERT_TRUE(append_to_index(home.path(), "auto/0-x.md", "again").ok());
    EXPECT_EQ(read_text(index), "hand written\r\n\n- see (auto/0-x.md) above");

    ASSERT_TRUE(append_to_index(home.path(), "auto/0-a.md", std::string(160, 'd')).ok());
    ASSERT_TRUE(append_to_index(home.path(), "auto/0-b.md", std::string(161, 'd')).ok());
    // The first real append normalises the old lines; 160 characters of description still fit, 161
    // leave just the link.
    EXPECT_EQ(read_text(index), "hand written\n- see (auto/0-x.md) above\n- [auto/0-a.md](auto/0-a.md) — " +
                                    std::string(160, 'd') + "\n- [auto/0-b.md](auto/0-b.md)\n");

    // One automatic and 199 other lines make 200; the new one would be the 201st, so the automatic
    // line at the top goes.
    write_text(index, "- [old](auto/0-old.md) — x\n" + numbered_lines(199));
    ASSERT_TRUE(append_to_index(home.path(), "auto/0-new.md", "").ok());
    const std::string text = read_text(index);
    EXPECT_EQ(text.find("auto/0-old.md"), std::string::npos);
    EXPECT_EQ(text, numbered_lines(199) + "- [auto/0-new.md](auto/0-new.md) — \n");
}

TEST(MemdirTest, SlugsAndTopicFiles) {
    EXPECT_EQ(slug_for("  Build & Test!  "), "build---test");
    EXPECT_EQ(slug_for("!!!"), "memory");
    // The two-byte "é" gives one dash and the space after it another.
    EXPECT_EQ(slug_for("Café au lait"), "caf--au-lait");
    EXPECT_EQ(slug_for(std::string(60, 'a')), std::string(48, 'a'));

    test::EngineHome home;
    // Two of these names do not match: "x" is no number, and ".bak" follows the expected ending.
    // The rest sort by value, 3, 4, 10, where text order would put "10" before "3".
    for (const char* name : {"10-notes.md", "x-notes.md", "3-notes.md", "+4-notes.md", "5-notes.md.bak"})
        write_text(home.path() / name, "n");
    EXPECT_EQ(matching_topic_files(home.path(), "notes"),
              (std::vector<fs::path>{home.path() / "3-notes.md", home.path() / "+4-notes.md",
                                     home.path() / "10-notes.md"}));
    EXPECT_TRUE(matching_topic_files(home.path() / "missing", "notes").empty());
}

TEST(MemdirTest, StoringABatchWritesTopicFilesAndTheirIndexLinesOnce) {
    test::EngineHome home;
    const fs::path dir = home.path() / "memory";
    const AutoMemoryEntry first{"Build & Test", "How to\nbuild", "run make", MemoryType::Feedback};
    auto written = append_auto_memories(dir, {first});
    ASSERT_TRUE(written.ok()) << written.error().text;
    const fs::path topic = dir / "auto" / "0-build---test.md";
    EXPECT_EQ(*written, std::vector<fs::path>{topic});
    EXPECT_EQ(read_text(topic),
              "---\nname: Build & Test\ndescription: How to build\ntype: feedback\n---\n\nrun make\n");
    EXPECT_EQ(read_text(dir / "MEMORY.md"),
              "- [auto/0-build---test.md](auto/0-build---test.md) — How to\nbuild\n");

    // The same content again writes nothing; other content of the slug goes to its first file; an empty
    // content is in every file; the lost index line comes back.
    std::filesystem::remove(dir / "MEMORY.md");
    AutoMemoryEntry again = first;
    again.description = "again";
    AutoMemoryEntry more = first;
    more.content = "then make check";
    AutoMemoryEntry empty = first;
    empty.content = "";
    // The order matters. The first entry finds its content stored but its index line missing, so
    // its description "again" is the one listed; the second extends the file and finds the link
    // present; the third has empty content, which is a substring of any text.
    written = append_auto_memories(dir, {again, more, empty});
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, std::vector<fs::path>{topic});
    EXPECT_EQ(
        read_text(topic),
        "---\nname: Build & Test\ndescription: How to build\ntype: feedback\n---\n\nrun make\nthen make "
        "check\n");
    EXPECT_EQ(read_text(dir / "MEMORY.md"), "- [auto/0-build---test.md](auto/0-build---test.md) — again\n");

    // Another writer holds the store lock: nothing is written.
    auto held = tolm::base::FileLock::acquire(dir / ".memdir.lock", tolm::base::FileLock::Wait::NoWait);
    ASSERT_TRUE(held.ok());
    auto busy = append_auto_memories(dir, {AutoMemoryEntry{"other", "d", "c", MemoryType::User}});
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().text, "memdir store busy");
    EXPECT_FALSE(fs::exists(dir / "auto" / "0-other.md"));
    // Passes although the lock is still held, because an empty batch returns before taking it.
    EXPECT_TRUE(append_auto_memories(dir, {}).ok());
}

TEST(MemdirTest, ExtractionLockIsTakenWithoutWaiting) {
    test::EngineHome home;
    const fs::path dir = home.path() / "memory";
    auto first = try_lock_extraction(dir);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->has_value());
    // A lock held elsewhere is success with an empty optional, not an error.
    auto second = try_lock_extraction(dir);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());
    (*first)->release();
    // second holds nothing, so releasing first is enough for the lock to be free again.
    auto third = try_lock_extraction(dir);
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->has_value());
}

}  // namespace
}  // namespace ostrel::core::memdir
