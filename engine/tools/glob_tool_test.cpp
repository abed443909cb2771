/*
 * Checks GlobPattern on its own and GlobTool end to end, on real files below the fixture's
 * workspace. Since the tool lists by modification time, tests about order set the times
 * themselves, while those about which paths are found compare sets or sorted lists. The expected
 * answers are written out by hand, read back with directory_iterator or taken from the system's
 * find, which must be on the search path.
 */
#include "engine/tools/glob_tool.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/process.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/file_tools_test_support.hpp"
#include "engine/tools/glob_match.hpp"

namespace ostrel::tools {
namespace {

using nlohmann::json;

class GlobToolTest : public test::FileToolFixture {
  protected:
    ToolResult glob(json input) { return GlobTool().execute(std::move(input), file_context()); }
    // Empty lines are dropped, so the blank line before the trailer does not show here; a test
    // that cares for it must look at the raw content.
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (!l.empty())
                out.push_back(l);
        return out;
    }
};

// A larger number makes an older file, which is listed later.
void set_mtime(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(GlobPatternTest, MatchesNamesAndReportsBadPatterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // The Chinese character is three bytes in UTF-8 but one for "?". "*a*b*c" fails on "xxaybzcd"
    // because the last "d" is left over: the whole name has to match.
    const Case cases[] = {
        {"*.rs", "main.rs", true},
        {"*.rs", ".hidden.rs", true},
        {"*.rs", "main.RS", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "中.txt", true},
        {"?.txt", "ab.txt", false},
        {"[abc]x", "bx", true},
        {"[!abc]x", "bx", false},
        {"[!abc]x", "dx", true},
        {"[a-c]*", "cat", true},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"*a*b*c", "xxaybzc", true},
        {"*a*b*c", "xxaybzcd", false},
        {"src/*.rs", "main.rs", false},
        {"**", "anything", true},
        {"", "", true},
        {"a[*]", "a*", true},
    };
    for (const auto& c : cases) {
        auto p = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.name), c.match) << c.pattern << " vs " << c.name;
    }
    // In turn: a class without its end, "**" joined to other text, three stars, "**" joined again
    // after a separator, and a range that runs backwards.
    for (const char* bad : {"[abc", "a**", "***", "x/**y", "[z-a]"}) {
        auto p = GlobPattern::compile(bad);
        ASSERT_FALSE(p) << bad;
        EXPECT_TRUE(p.error().starts_with("Pattern syntax error near position ")) << p.error();
    }
}

TEST_F(GlobToolTest, ListsNewestFirstWithTheTrailerAndTheWorkspaceRules) {
    test::put_file(ws("src/a.rs"), "a");
    test::put_file(ws("src/sub/b.rs"), "b");
    test::put_file(ws("c.rs"), "c");
    // The ages 300, 100 and 200 put src/sub/b.rs first, c.rs second and src/a.rs last, which is
    // not the order of the names. c.rs is found because "**" also stands for no directory at all.
    set_mtime(ws("src/a.rs"), 300);
    set_mtime(ws("src/sub/b.rs"), 100);
    set_mtime(ws("c.rs"), 200);
    EXPECT_EQ(lines_of(glob({{"pattern", "**/*.rs"}}).content),
              (std::vector<std::string>{ws("src/sub/b.rs").string(), ws("c.rs").string(),
                                        ws("src/a.rs").string()}));
    // The pattern is src\*.rs once the C++ escape is read. src/sub/b.rs stays out, since "*" does
    // not cross a separator.
    EXPECT_EQ(lines_of(glob({{"pattern", "src\\*.rs"}}).content),
              (std::vector<std::string>{ws("src/a.rs").string()}));
    EXPECT_EQ(lines_of(glob({{"pattern", "*.rs"}, {"path", ws("src").string()}}).content),
              (std::vector<std::string>{ws("src/a.rs").string()}));

    // A search directory whose name holds glob characters is taken literally.
    test::put_file(ws("we[ir]d*/x.rs"), "x");
    test::put_file(ws("wei/x.rs"), "no");
    EXPECT_EQ(lines_of(glob({{"pattern", "*.rs"}, {"path", ws("we[ir]d*").string()}}).content),
              (std::vector<std::string>{ws("we[ir]d*/x.rs").string()}));

    // The path exists but is a file, and gets the same message as a missing one.
    EXPECT_EQ(glob({{"pattern", "*"}, {"path", ws("c.rs").string()}}).content,
              "Directory not found: " + ws("c.rs").string());
    EXPECT_TRUE(glob({{"pattern", "*"}, {"path", ws("none").string()}}).is_error);
    auto none = glob({{"pattern", "*.zz"}});
    // Finding nothing is an ordinary answer, unlike a pattern that does not compile.
    EXPECT_FALSE(none.is_error);
    EXPECT_EQ(none.content, "No files matched pattern \"*.zz\" in " + workspace().string());
    auto bad = glob({{"pattern", "a**"}});
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(bad.content.starts_with("Invalid glob pattern: Pattern syntax error")) << bad.content;
    EXPECT_TRUE(glob({{"path", "x"}}).content.starts_with("Invalid input: missing field `pattern`"));
    // An array is accepted as input as well, with null in the place of the path.
    EXPECT_FALSE(glob(json::array({"*.rs", nullptr})).is_error);

    // The link matches, so the message for no matches is not given, but its missing target has no
    // time, so nothing is listed either.
    fs::create_symlink(ws("gone"), ws("dangling.rs"));
    EXPECT_EQ(glob({{"pattern", "dangling.*"}}).content, "");
}

TEST_F(GlobToolTest, CutsAt250AndKeepsTheWalkOrderForEqualTimes) {
    // One file more than the limit, the smallest number that brings the trailer.
    for (int i = 0; i < 251; ++i)
        test::put_file(ws("many/f" + std::to_string(i)), "");
    const auto now = fs::file_time_type::clock::now();
    // All files get the very same time, which leaves the walk order alone to decide.
    for (const auto& e : fs::directory_iterator(ws("many")))
        fs::last_write_time(e.path(), now);
    auto r = glob({{"pattern", "many/*"}});
    auto lines = lines_of(r.content);
    ASSERT_EQ(lines.size(), 251u);  // 250 paths and the trailer
    EXPECT_EQ(lines.back(), "... and 1 more files (showing first 250)");
    // One line break ends the last path and the other opens the trailer.
    EXPECT_NE(r.content.find("\n\n... and 1 more"), std::string::npos);
    // Equal times: the listing order of the directory.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(ws("many")))
        listed.push_back(e.path().string());
    // Neither side is sorted: this relies on the directory giving its entries in the same order
    // each time it is read unchanged.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1),
              std::vector<std::string>(listed.begin(), listed.begin() + 250));
    // Exactly 250 files are left, and at the limit itself there is no trailer.
    fs::remove(ws("many/f0"));
    EXPECT_EQ(lines_of(glob({{"pattern", "many/*"}}).content).size(), 250u);
}

TEST_F(GlobToolTest, AMatchOutsideTheWorkspaceIsAskedForAndARefusalFailsTheCall) {
    tolm::testing::TempDir outside;
    test::put_file(outside.path() / "o.txt", "o");
    // The file below is no link itself; only its directory leads outside, so this goes through the
    // check of the directory's real location.
    fs::create_directory_symlink(outside.path(), ws("out"));
    auto ctx = file_context();
    auto r = GlobTool().execute({{"pattern", "**/*.txt"}}, ctx);
    EXPECT_EQ(r.content, ws("out/o.txt").string() + "\n");
    // The first request is for the search directory, the second for the match.
    ASSERT_EQ(handler().requests().size(), 2u);
    // The question names the path as the walk reached it, through the link, not where the file
    // really lies.
    EXPECT_EQ(handler().requests()[1].description, "Glob result " + ws("out/o.txt").string());
    // A refusal of either question makes the call an error.
    handler().answer(core::PermissionDecision::deny());
    EXPECT_TRUE(GlobTool().execute({{"pattern", "**/*.txt"}}, ctx).is_error);
}

// The same tree listed by Glob and by find -L: links to files and directories followed, a link loop
// skipped; dangling links (which Glob drops for want of a modification time) left out of find's answer.
TEST_F(GlobToolTest, EqualsFindFollowingLinks) {
    const fs::path root = ws("tree");
    for (const char* rel : {"a/x.txt", "a/b/y.txt", "a/b/c/z.txt", ".git/h.txt", "d/w.log", "d/e/v.txt"})
        test::put_file(root / rel, "t");
    // Read from a/b, ".." is a, so this link leads back to a directory above itself.
    fs::create_directory_symlink("..", root / "a/b/up");
    // The files of d are thus found twice under different paths, such as d/e/v.txt and
    // a/dlink/e/v.txt, and both count.
    fs::create_directory_symlink("../d", root / "a/dlink");
    fs::create_symlink("x.txt", root / "a/xlink.txt");
    fs::create_symlink("missing", root / "a/dangling.txt");
    for (const char* name : {"*.txt", "?.txt", "[xyz].txt", "*"}) {
        std::set<std::string> ours;
        auto r = glob({{"pattern", std::string("**/") + name}, {"path", root.string()}});
        for (const auto& l : lines_of(r.content))
            ours.insert(l);
        tolm::base::ProcessOptions o;
        o.search_path = tolm::base::search_path_from_env();
        // -mindepth 1 leaves out the root, which Glob does not list. Under -L a link still has the
        // type l only when it cannot be followed, so the last test drops dangling ones.
        auto found = tolm::base::run(
            "find", {"-L", root.string(), "-mindepth", "1", "-name", name, "!", "-type", "l"}, o);
        ASSERT_TRUE(found);
        std::set<std::string> theirs;
        std::istringstream in(found->stdout_bytes);
        for (std::string l; std::getline(in, l);)
            theirs.insert(l);
        EXPECT_EQ(ours, theirs) << name;
        // Two empty answers would be equal too and prove nothing.
        EXPECT_FALSE(ours.empty());
    }
}

// However many "**" components lead to a path, and in whatever combination, it is listed once, in the order
// its first way reaches it.
TEST_F(GlobToolTest, APathReachedSeveralWaysIsListedOnce) {
    const fs::path root = ws("tree");
    for (const char* rel : {"x.txt", "a/y.txt", "a/a/z.txt", "a/b/a/w.txt", "c/v.log"})
        test::put_file(root / rel, "t");
    // Sorting makes the result independent of the files' times, and a vector keeps a path listed
    // twice visible, where a set would hide it.
    auto listed = [&](const std::string& pattern) {
        auto r = glob({{"pattern", pattern}, {"path", root.string()}});
        std::vector<std::string> out;
        for (const auto& l : lines_of(r.content))
            out.push_back(fs::relative(l, root).string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> every_txt{"a/a/z.txt", "a/b/a/w.txt", "a/y.txt", "x.txt"};
    EXPECT_EQ(listed("**/*.txt"), every_txt);
    EXPECT_EQ(listed("**/**/*.txt"), every_txt);
    EXPECT_EQ(listed("**/**/**/**/**/**/*.txt"), every_txt);
    // a/a/z.txt is reached from the outer a, with the second "**" covering the inner one, and from
    // the inner a, with it covering nothing. x.txt has no a above it.
    EXPECT_EQ(listed("**/a/**/*.txt"), (std::vector<std::string>{"a/a/z.txt", "a/b/a/w.txt", "a/y.txt"}));
    EXPECT_EQ(listed("**/**"), listed("**"));
    EXPECT_EQ(listed("**").size(), 10u);  // 5 files, 5 directories
}

}  // namespace
}  // namespace ostrel::tools
