// The small pieces the file tools share: names and extensions, line endings and the character diff.
#include <gtest/gtest.h>

#include <dtl/dtl.hpp>
#include <map>
#include <random>

#include "engine/core/base_names.hpp"
#include "engine/tools/char_diff.hpp"
#include "engine/tools/line_endings.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools {
namespace {

// The file tools' descriptions, whose texts the model reads, at their exact lengths.
TEST(FileToolDeclarationsTest, DescriptionsHaveTheirLengths) {
    const std::map<std::string, std::size_t> lengths = {{"Read", 501},         {"Grep", 254},
                                                        {"Glob", 239},         {"Edit", 745},
                                                        {"NotebookEdit", 304}, {"ApplyPatch", 595}};
    std::size_t seen = 0;
    for (const auto& tool : all_tools()) {
        auto it = lengths.find(tool->name());
        if (it == lengths.end())
            continue;
        EXPECT_EQ(tool->description().size(), it->second) << tool->name();
        ++seen;
    }
    EXPECT_EQ(seen, lengths.size());
}

TEST(PathNamesTest, NamesAndExtensions) {
    struct Case {
        const char* path;
        std::optional<std::string> parent;
        std::optional<std::string> name;
        std::optional<std::string> extension;
    };
    const Case cases[] = {
        {"/a/b.txt", "/a", "b.txt", "txt"},
        {"/a/b/", "/a", "b", std::nullopt},
        {"/a/b/.", "/a", "b", std::nullopt},
        {"a/b.tar.gz", "a", "b.tar.gz", "gz"},
        {"notes.txt", "", "notes.txt", "txt"},
        {".bashrc", "", ".bashrc", std::nullopt},
        {"a/.x.y", "a", ".x.y", "y"},
        {"a/b.", "a", "b.", ""},
        {"a/..", "a", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"/x", "/", "x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto split = split_path_name(c.path);
        EXPECT_EQ(split.parent ? std::optional<std::string>(split.parent->string()) : std::nullopt, c.parent)
            << c.path;
        EXPECT_EQ(split.name, c.name) << c.path;
        EXPECT_EQ(path_extension(c.path), c.extension) << c.path;
    }
    EXPECT_EQ(display_path(fs::path("/a/\xFF.txt")), "/a/\xEF\xBF\xBD.txt");
}

TEST(LineEndingsTest, DetectAndApply) {
    EXPECT_EQ(LineEndings::detect(""), LineEnding::Lf);
    EXPECT_EQ(LineEndings::detect("a\r\nb\n"), LineEnding::Crlf);  // a tie
    EXPECT_EQ(LineEndings::detect("a\r\nb\nc\n"), LineEnding::Lf);
    EXPECT_EQ(LineEndings::detect("a\rb\r"), LineEnding::Lf);
    EXPECT_EQ(LineEndings::detect("a\r\nb\r\n"), LineEnding::Crlf);
    EXPECT_EQ(LineEndings::apply(LineEnding::Crlf, "a\nb"), "a\r\nb");
    EXPECT_EQ(LineEndings::apply(LineEnding::Lf, "a\nb"), "a\nb");
    EXPECT_EQ(crlf_to_lf("a\r\nb\rc\r\r\n"), "a\nb\rc\r\n");
}

// Myers' count of kept characters equals the longest common subsequence that dtl finds, for decoded and for
// ASCII texts alike (the search's buffer is reused from call to call, with texts long and short), and a
// search that needs a larger count gives up.
TEST(CharDiffTest, KeptCharactersEqualTheLongestCommonSubsequence) {
    std::mt19937 rng(7);
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (int round = 0; round < 300; ++round) {
        std::uniform_int_distribution<int> len(0, 60);
        std::uniform_int_distribution<int> letter(0, round % 2 ? 3 : 25);
        std::u32string a;
        std::u32string b;
        for (int i = len(rng); i > 0; --i)
            a.push_back(U'a' + letter(rng));
        for (int i = len(rng); i > 0; --i)
            b.push_back(U'a' + letter(rng));
        dtl::Diff<char32_t, std::u32string> oracle(a, b);
        oracle.compose();
        const auto lcs = oracle.getLcsVec().size();
        EXPECT_EQ(common_characters(a, b, far), lcs) << round;
        const std::string ascii_a(a.begin(), a.end());
        const std::string ascii_b(b.begin(), b.end());
        EXPECT_EQ(common_ascii_characters_at_least(ascii_a, ascii_b, 0, far), lcs) << round;
        // Asked for at least the answer: the answer; for one more: none.
        EXPECT_EQ(common_ascii_characters_at_least(ascii_a, ascii_b, lcs, far), lcs) << round;
        EXPECT_EQ(common_characters_at_least(a, b, lcs + 1, far), std::nullopt) << round;
    }
    EXPECT_EQ(common_characters(U"x = 1;", U"x = 2;", far), 5u);
    // Past the deadline: the common ends only.
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    std::u32string a(5000, U'a');
    std::u32string b(5000, U'b');
    a = U"head" + a + U"tail";
    b = U"head" + b + U"tail";
    EXPECT_EQ(common_characters(a, b, past), 8u);
}

}  // namespace
}  // namespace ostrel::tools
