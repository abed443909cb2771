/*
 * Exercises a store that keeps one JSON list of soft interrupts per session id under
 * "pending-soft-interrupts", with a ".lock" file beside the list. The fixture owns a temporary
 * directory, and the tests drive merge_in, read_in, remove_by_ids_in and write_in, then compare
 * the results with the bytes and modes on disk. The last test starts the disabled helper test in
 * several processes, so that merges into one shared list compete, and counts the entries that
 * survive.
 */
#include "engine/core/soft_interrupt_store.hpp"

#include <gtest/gtest.h>

#include "engine/core/base_names.hpp"
#include "engine/core/engine_home_test_support.hpp"
#include "testing/helper_process.hpp"

namespace ostrel::core {
namespace {

using test::mode_of;
using test::read_text;
using test::write_text;

// The defaults matter to the duplicate checks: two calls of entry("c", "x") both get seq 1 and
// priority 0 and so give equal entries.
PersistedSoftInterrupt entry(std::string id, std::string content, std::uint64_t seq = 1,
                             std::uint8_t priority = 0) {
    return PersistedSoftInterrupt{std::move(id), std::move(content), seq, priority};
}

class SoftInterruptTest : public ::testing::Test {
  protected:
    const fs::path& root() const { return dir_.path(); }
    fs::path list_file(std::string_view s) const {
        return root() / "pending-soft-interrupts" / (std::string(s) + ".json");
    }
    tolm::testing::TempDir dir_;
};

TEST_F(SoftInterruptTest, MergeWritesPrettyOwnerOnlyAndRemoveDeletesWhenEmpty) {
    // A session without a list file reads as an empty list, not as an error.
    EXPECT_TRUE(read_in(root(), "s")->empty());
    ASSERT_TRUE(merge_in(root(), "s", {entry("a", "hi \"there\"", 1, 2), entry("b", "second", 2)}));
    EXPECT_EQ(read_text(list_file("s")),
              "[\n  {\n    \"id\": \"a\",\n    \"content\": \"hi \\\"there\\\"\",\n    \"seq\": 1,\n    "
              "\"priority\": 2\n"
              "  },\n  {\n    \"id\": \"b\",\n    \"content\": \"second\",\n    \"seq\": 2,\n    "
              "\"priority\": 0\n  }\n]");
    EXPECT_EQ(mode_of(list_file("s")), 0600u);
    EXPECT_EQ(mode_of(root() / "pending-soft-interrupts"), 0700u);
    EXPECT_EQ(mode_of(root() / "pending-soft-interrupts" / "s.lock"), 0600u);
    EXPECT_EQ(read_text(root() / "pending-soft-interrupts" / "s.lock"), "");

    // An equal entry is kept once; the same id with other content fails and leaves the file.
    ASSERT_TRUE(merge_in(root(), "s", {entry("a", "hi \"there\"", 1, 2), entry("c", "x"), entry("c", "x")}));
    EXPECT_EQ(load_in(root(), "s")->size(), 3u);
    const std::string before = read_text(list_file("s"));
    // Each clash changes one field of the stored "a": seq from 1 to 9, priority from 2 to 3, then
    // the content. All of them must match for a reused id to be accepted.
    for (const auto& clash :
         {entry("a", "hi \"there\"", 9, 2), entry("a", "hi \"there\"", 1, 3), entry("a", "other", 1, 2)}) {
        auto r = merge_in(root(), "s", {clash});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "soft-interrupt identity reused with different content");
    }
    // The identity rule also holds within a single call: neither "d" is stored, as the unchanged
    // bytes below show.
    EXPECT_FALSE(merge_in(root(), "s", {entry("d", "1"), entry("d", "2")}));
    EXPECT_EQ(read_text(list_file("s")), before);

    ASSERT_TRUE(remove_by_ids_in(root(), "s", {"unknown"}));
    EXPECT_EQ(read_text(list_file("s")), before);
    ASSERT_TRUE(remove_by_ids_in(root(), "s", {"a", "c"}));
    EXPECT_EQ(*read_in(root(), "s"), std::vector{entry("b", "second", 2)});
    ASSERT_TRUE(remove_by_ids_in(root(), "s", {"b"}));
    EXPECT_FALSE(fs::exists(list_file("s")));
    // The lock file stays behind, still empty, after the list file is deleted.
    EXPECT_EQ(read_text(root() / "pending-soft-interrupts" / "s.lock"), "");
    ASSERT_TRUE(write_in(root(), "t", {}));
    EXPECT_FALSE(fs::exists(list_file("t")));
}

TEST_F(SoftInterruptTest, SessionIdsAndFileFaults) {
    for (std::string_view bad : {"", "a/b", "a..b", "a\\b", ".."}) {
        auto r = merge_in(root(), bad, {entry("a", "x")});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "invalid session id for soft-interrupt store: " + std::string(bad));
    }
    // A bad id is refused before the store directory is created.
    EXPECT_FALSE(fs::exists(root() / "pending-soft-interrupts"));
    // A single dot is allowed in an id; it is ".." that is refused.
    ASSERT_TRUE(merge_in(root(), "a.b", {entry("a", "x")}));
    EXPECT_TRUE(fs::exists(list_file("a.b")));
    EXPECT_TRUE(fs::exists(root() / "pending-soft-interrupts" / "a.b.lock"));

    // A zero-byte file counts as corrupt, unlike a missing one.
    write_text(list_file("z"), "");
    auto empty = read_in(root(), "z");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().display().starts_with("corrupt soft-interrupt store " +
                                                    list_file("z").string() + ": "));
    // The priority must fit in 8 bits, so at most 255; column 57 is the last digit of 300.
    // Comparing the whole message also proves that the stored content is not quoted in the error.
    write_text(list_file("z"), R"([{"id":"a","content":"secret text","seq":1,"priority":300}])");
    EXPECT_EQ(read_in(root(), "z").error().display(),
              "corrupt soft-interrupt store " + list_file("z").string() +
                  ": invalid value: integer, expected u8 at line 1 column 57");
    // A merge fails on a list it cannot read instead of starting a new one.
    EXPECT_FALSE(merge_in(root(), "z", {entry("a", "x")}));
    // The byte 0xff cannot occur in UTF-8, and this is reported as an IO error, not as a corrupt
    // store.
    write_text(list_file("z"), "\xff");
    EXPECT_TRUE(read_in(root(), "z").error().display().starts_with("IO error: "));

    // Keys may come in any order, unknown keys are ignored, and an entry may also be a plain array
    // of id, content, seq and priority.
    write_text(list_file("y"),
               R"([{"seq":1,"priority":0,"content":"c","id":"i","extra":true},["j","d",2,1]])");
    ASSERT_EQ(read_in(root(), "y")->size(), 2u);
    // Merging nothing still rewrites the file in its normal form, which drops the unknown key.
    ASSERT_TRUE(merge_in(root(), "y", {}));
    EXPECT_EQ(read_text(list_file("y")).find("extra"), std::string::npos);
}

// Merges 50 entries of its own, one call each.
TEST(SoftInterruptHelper, DISABLED_Merge50) {
    const fs::path root = tolm::testing::helper_arg("STORE_ROOT");
    const std::string name = tolm::testing::helper_arg("HELPER_NAME");
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(merge_in(root, "shared",
                             {entry(name + "-" + std::to_string(i), "text " + std::to_string(i),
                                    static_cast<std::uint64_t>(i))}));
}

TEST_F(SoftInterruptTest, EightProcessesMergeFiftyEach) {
    std::vector<tolm::base::Child> helpers;
    for (int p = 0; p < 8; ++p) {
        auto child = tolm::testing::spawn_helper(
            "SoftInterruptHelper.DISABLED_Merge50",
            {{"STORE_ROOT", root().string()}, {"HELPER_NAME", "p" + std::to_string(p)}});
        ASSERT_TRUE(child);
        helpers.push_back(std::move(*child));
    }
    // All helpers are started before the first one is waited for, so their merges can overlap.
    for (auto& h : helpers) {
        auto out = h.communicate("", 1 << 20, 1 << 20, std::chrono::seconds(240),
                                 tolm::base::CancellationToken::none());
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->status.success()) << out->stdout_bytes;
    }
    auto list = read_in(root(), "shared");
    ASSERT_TRUE(list);
    // 8 processes times 50 entries, with ids from "p0-0" to "p7-49"; a smaller list would mean
    // that one process overwrote the merge of another.
    EXPECT_EQ(list->size(), 400u);
    std::set<std::string> ids;
    for (const auto& e : *list)
        ids.insert(e.id);
    EXPECT_EQ(ids.size(), 400u);
    EXPECT_EQ(read_text(root() / "pending-soft-interrupts" / "shared.lock"), "");
}

}  // namespace
}  // namespace ostrel::core
