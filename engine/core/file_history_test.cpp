/*
 * Checks that changes are stored with contents, digests and index positions, and that path keys
 * depend on components alone.
 */
#include "engine/core/file_history.hpp"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FileHistory, RecordsBothContentsDigestsAndPositions) {
    FileHistory h;
    h.record_modification("a", "", "new text", 1, "Write");
    // These two bytes are not valid UTF-8, so the entry must be marked binary and keep the digest
    // but no content.
    h.record_modification("b", "x", std::string("\xff\xfe", 2), 2, "Edit");
    // Another spelling of "a": the entry keeps the path as given, yet its position joins that of
    // the first entry.
    h.record_modification("a//./", "new text", "newer", 3, "BatchEdit");
    ASSERT_EQ(h.entries().size(), 3u);

    const auto& created = h.entries()[0];
    EXPECT_EQ(created.before_hash, kEmptySha);
    EXPECT_EQ(created.before_content, "");
    EXPECT_EQ(created.after_content, "new text");
    EXPECT_FALSE(created.is_binary);
    EXPECT_EQ(created.tool_name, "Write");
    // Guards the unit: a time in seconds would be about a thousand times smaller and fail.
    EXPECT_GT(created.timestamp_ms, 1'600'000'000'000u);

    const auto& binary = h.entries()[1];
    EXPECT_FALSE(binary.after_content);
    EXPECT_TRUE(binary.is_binary);
    EXPECT_EQ(binary.after_hash, sha256_hex(std::string("\xff\xfe", 2)));
    EXPECT_EQ(h.entries()[2].path, "a//./");

    EXPECT_EQ(h.by_path().at(FileHistory::path_key("a")), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(h.by_path().at(FileHistory::path_key("b")), (std::vector<std::size_t>{1}));
}

TEST(FileHistory, PathKeysCompareByComponents) {
    const auto key = FileHistory::path_key("a/b");
    for (std::string_view same : {"a//b", "a/./b", "a/b/"})
        EXPECT_EQ(FileHistory::path_key(same), key) << same;
    // A leading ".", a root and ".." all count as components, so these keys differ even where a
    // lookup might reach the same file.
    for (std::string_view other : {"./a/b", "/a/b", "a/../a/b"})
        EXPECT_NE(FileHistory::path_key(other), key) << other;
}

}  // namespace
}  // namespace ostrel::core
