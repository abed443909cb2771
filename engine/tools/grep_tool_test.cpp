#include "engine/tools/grep_tool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <re2/re2.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOLM_ASAN 1
#endif
#ifndef TOLM_ASAN
#define TOLM_ASAN 0
#endif
#if TOLM_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/fs_test_support.hpp"
#include "base/lines.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/file_tools_test_support.hpp"
#include "engine/tools/grep_needles.hpp"
#include "engine/tools/grep_pattern.hpp"

namespace ostrel::tools {
namespace {

using nlohmann::json;

// A search keeps looking at how its lines turn out and changes its way to what costs least: it looks for a
// text every match holds and then at the line, runs the expression over the whole text, or asks each line.
// Whichever it takes, block after block of a long file (stretches where most lines match, where few do, where
// the text the search looks for stands in lines that do not match), it finds the lines that match one by one.
TEST(LineSearchTest, EachWayTheSearchTakesFindsTheLinesThatMatchAlone) {
    std::mt19937 rng(5);
    const std::vector<std::string> words = {"int",    "in", "point", "in123", "x_t",
                                            "size_t", "  ", "abc",   "42"};
    const auto block = [&](int kind) {
        std::string text;
        while (text.size() < (96u << 10)) {
            for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n)
                text += (kind == 0 ? words[rng() % 3] : words[rng() % words.size()]) + " ";
            text += kind == 2 ? "!\n" : "\n";
        }
        return text;
    };
    for (const std::string pattern :
         {"in\\d{3}", "\\bint\\b", "[a-z]{3}", "\\w+_t\\b", "^\\s*$", "x_t|abc"}) {
        const auto compiled = GrepPattern::compile(pattern, {}).value();
        const LineSearch search(*compiled);
        for (int round = 0; round < 60; ++round) {
            const std::string text = block(round / 10 % 3);
            std::vector<std::size_t> expected;
            const auto lines = tolm::base::lines_at_feeds(text);
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (compiled->matches_line(lines[i]))
                    expected.push_back(i);
            ASSERT_EQ(search.matching_lines(text), expected) << pattern << " round " << round;
        }
    }
}

// The texts a search looks for before it runs an expression are found where a plain search finds the first
// of them: random texts of a small alphabet (so that they stand often, overlap and share their rarest bytes)
// in random texts long and short, from every place, whichever bytes of them it looks for.
TEST(NeedleSearchTest, FindsTheFirstPlaceOneOfTheTextsStartsAsAPlainSearchDoes) {
    std::mt19937 rng(7);
    const std::string alphabet = "ab_ \n\xC3\xA9";
    const auto random_text = [&](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i)
            t += alphabet[rng() % alphabet.size()];
        return t;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> needles;
        for (std::size_t n = 1 + rng() % NeedleSearch::kMaxNeedles; n > 0; --n)
            needles.push_back(random_text(1 + rng() % 5));
        const std::string text = random_text(rng() % 200);
        NeedleSearch search(needles);
        // Bytes picked by a text's own frequencies find the same places.
        if (round % 2 == 1)
            search.learn(random_text(rng() % 300));
        for (std::size_t from = 0; from <= text.size(); from += 1 + rng() % 7) {
            std::size_t expected = std::string::npos;
            for (const auto& n : needles)
                expected = std::min(expected, text.find(n, from));
            ASSERT_EQ(search.find(text, from), expected)
                << json(needles).dump() << " in " << json(text).dump();
        }
    }
}

class GrepToolTest : public test::FileToolFixture {
  protected:
    ToolResult grep(json input) { return GrepTool().execute(std::move(input), file_context()); }
    // Grep's count of matching lines in one file, as ripgrep gives it.
    std::uint64_t grep_count(const std::string& pattern, const fs::path& file) {
        const auto r = grep({{"pattern", pattern}, {"path", file.string()}, {"output_mode", "count"}});
        EXPECT_FALSE(r.is_error) << pattern << ": " << r.content;
        if (r.is_error || r.content.starts_with("No matches found"))
            return 0;
        return std::stoull(r.content.substr(r.content.rfind(':') + 1));
    }
    // Grep's matching lines of one file, each "number:text".
    std::vector<std::string> grep_lines(const std::string& pattern, const fs::path& file) {
        const auto r = grep({{"pattern", pattern}, {"path", file.string()}, {"output_mode", "content"}});
        EXPECT_FALSE(r.is_error) << pattern << ": " << r.content;
        if (r.is_error || r.content.starts_with("No matches found"))
            return {};
        std::vector<std::string> out;
        for (const auto line : tolm::base::lines_at_feeds(r.content))
            out.emplace_back(line);
        return out;
    }
    // Each pattern gives ripgrep's lines of `file`, and its count of them.
    void expect_ripgreps_lines(const std::vector<std::string>& patterns, const fs::path& file);
};

std::string ten_lines() {
    std::string out;
    for (int i = 1; i <= 10; ++i)
        out += (i == 5 || i == 6 ? "hit " : "line ") + std::to_string(i) + "\n";
    return out;
}

// The search over the whole text finds exactly the lines that match alone, whatever the expression and the
// line breaks: random expressions over random texts against the plain line-by-line search.
TEST(LineSearchTest, WholeTextSearchFindsExactlyTheLinesThatMatchAlone) {
    const std::vector<std::string> atoms = {"a", "b", "c", ".", "[ab]", "[^a]", "\\s", "\\S", "\\b", "^", "$",
                                            "a*", "(a|b)", "\\n", "\\w+", "x?", " ", "(?i)A", "(?-m)^a",
                                            "(?s).", "\\Aa", "c\\z", "(?:ab)", "^$", "\\B", "a\\C",
                                            // literal runs, for the search by an expression's leading text
                                            "ab c", "ba\\.", "\\(a", "cab?", "abb*", "bca{2}", "ab+", "a|b",
                                            // text further in, and the Unicode classes
                                            "：", "中：", "\\w+：", "[ab]+：a", "a{1,2}bc", "\\d中c",
                                            // short text few lines have
                                            "\\w@", "é\\b", "[ab]+#"};
    const std::vector<std::string> pieces = {"a", "b",  " ",  "c", "\n", "\n", "\r", ".",
                                             "(", "：", "中", "٣", "@",  "é",  "#"};
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        std::string pattern;
        for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n)
            pattern += atoms[rng() % atoms.size()];
        if (round % 10 == 0)
            pattern = std::string(1 + rng() % 2, "abc"[rng() % 3]);  // a plain word
        std::string text;
        for (int n = static_cast<int>(rng() % 40); n > 0; --n)
            text += pieces[rng() % (round % 2 == 0 ? 9 : pieces.size())];
        const bool fold = rng() % 2 == 0;
        auto compiled = GrepPattern::compile(pattern, {fold, rng() % 2 == 0});
        if (!compiled)
            continue;
        const GrepPattern& re = **compiled;
        std::vector<std::size_t> expected;
        const auto lines = tolm::base::lines_at_feeds(text);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (re.matches_line(lines[i]))
                expected.push_back(i);
        const LineSearch search(re);
        ASSERT_EQ(search.matching_lines(text), expected)
            << "pattern " << pattern << " text " << json(text).dump();
        ASSERT_EQ(search.matching_lines(text, true).size(), expected.empty() ? 0u : 1u);
        ASSERT_EQ(search.count_matching_lines(text), expected.size());
    }
}

TEST_F(GrepToolTest, OneFileAnswersInEachMode) {
    test::put_file(ws("f.txt"), ten_lines());
    const std::string f = ws("f.txt").string();
    EXPECT_EQ(grep({{"pattern", "hit"}, {"path", f}, {"output_mode", "content"}}).content,
              "5:hit 5\n6:hit 6");
    EXPECT_EQ(grep({{"pattern", "hit"}, {"path", f}, {"output_mode", "content"}, {"-n", false}}).content,
              "hit 5\nhit 6");
    EXPECT_EQ(
        grep({{"pattern", "hit"}, {"path", f}, {"output_mode", "content"}, {"-n", nullptr}, {"context", 2}})
            .content,
        "3:line 3\n4:line 4\n5:hit 5\n6:hit 6\n7:line 7\n--\n4:line 4\n5:hit 5\n6:hit 6\n7:line 7\n8:line "
        "8\n--");
    EXPECT_EQ(grep({{"pattern", "hit|line 1$"}, {"path", f}, {"output_mode", "count"}}).content, f + ":3");
    EXPECT_EQ(grep({{"pattern", "hit"}, {"path", f}}).content, f);
    EXPECT_EQ(grep({{"pattern", "HIT"}, {"path", f}, {"-i", true}, {"output_mode", "lines"}}).content,
              "5:hit 5\n6:hit 6");
    EXPECT_EQ(grep({{"pattern", "hit"}, {"path", f}, {"output_mode", "content"}, {"head_limit", 1}}).content,
              "5:hit 5\n6:hit 6");
    EXPECT_EQ(grep({{"pattern", "5.hit"}, {"path", f}, {"multiline", true}}).content,
              "No matches found in " + f);

    auto bad = grep({{"pattern", "(unclosed"}, {"path", f}});
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(bad.content.starts_with("Invalid regex: ")) << bad.content;
    EXPECT_EQ(handler().requests().size(), 1u);  // asked before compiling

    // Bytes that are not UTF-8 are searched as they are and shown as U+FFFD.
    test::put_file(ws("latin1.txt"), "caf\xE9\n");
    EXPECT_EQ(
        grep({{"pattern", "caf"}, {"path", ws("latin1.txt").string()}, {"output_mode", "content"}}).content,
        "1:caf\uFFFD");
    EXPECT_EQ(grep({{"pattern", "x"}, {"path", ws("nowhere").string()}}).content,
              "No matches found for pattern \"x\" in " + ws("nowhere").string());

    EXPECT_EQ(grep({{"pattern", "x"}, {"-i", nullptr}}).content.substr(0, 15), "Invalid input: ");
    EXPECT_EQ(grep({{"pattern", "x"}, {"multiline", nullptr}}).content.substr(0, 15), "Invalid input: ");
    EXPECT_FALSE(
        grep({{"pattern", "x"}, {"context", nullptr}, {"head_limit", nullptr}, {"case_insensitive", true}})
            .is_error);
}

TEST_F(GrepToolTest, DirectorySearchSkipsHiddenAndBuildDirectoriesAndFilters) {
    for (const char* rel :
         {"src/main.rs", "src/main.RS", "src/deep/x.ts", "src/y.tsx", "src/z.mts", "src/w.cts", ".env",
          ".github/ci.rs", "a/node_modules/m.rs", "target/t.rs", "lib/__pycache__/c.py", "README.md"})
        test::put_file(ws(rel), "needle\n");
    test::put_file(ws("bad.rs"), "needle \xFF\n");
    test::put_file(ws("data.rs"), std::string("needle\0\n", 8));  // binary: left out
    auto paths = [&](json in) {
        in["pattern"] = "needle";
        std::set<std::string> out;
        std::istringstream lines(grep(std::move(in)).content);
        for (std::string l; std::getline(lines, l);)
            out.insert(fs::relative(l, workspace()).string());
        return out;
    };
    using S = std::set<std::string>;
    EXPECT_EQ(paths({}), (S{"src/main.rs", "src/main.RS", "src/deep/x.ts", "src/y.tsx", "src/z.mts",
                            "src/w.cts", "README.md", "bad.rs"}));
    EXPECT_EQ(paths({{"type", "rust"}}), (S{"src/main.rs", "bad.rs"}));
    EXPECT_EQ(paths({{"type", "ts"}}), (S{"src/deep/x.ts", "src/y.tsx", "src/z.mts", "src/w.cts"}));
    EXPECT_EQ(paths({{"type", "JS"}}).size(), 8u);  // not in the table: no filter
    EXPECT_EQ(paths({{"glob", "*.rs"}}), (S{"src/main.rs", "bad.rs"}));
    EXPECT_EQ(paths({{"glob", "[.rs"}}).size(), 8u);  // does not compile: filters nothing
    EXPECT_EQ(grep({{"pattern", "needle"}, {"glob", "src/*.rs"}}).content,
              "No matches found for pattern \"needle\" in " + workspace().string());
    EXPECT_EQ(paths({{"head_limit", 1}}).size(), 1u);
    EXPECT_EQ(paths({{"head_limit", 0}}).size(), 1u);
    EXPECT_TRUE(
        grep({{"pattern", "needle"}, {"path", ws(".github").string()}}).content.starts_with("No matches"));

    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "needle\n";
    test::put_file(ws("many/m.txt"), many);
    auto content = grep({{"pattern", "needle"}, {"path", ws("many").string()}, {"output_mode", "content"}});
    EXPECT_EQ(std::count(content.content.begin(), content.content.end(), '\n'), 299);
    EXPECT_TRUE(content.content.starts_with(ws("many/m.txt").string() + ":1:needle\n"));
    EXPECT_EQ(grep({{"pattern", "needle"}, {"path", ws("many").string()}, {"output_mode", "count"}}).content,
              ws("many/m.txt").string() + ":300");
}

TEST_F(GrepToolTest, AFileOutsideTheWorkspaceReachedThroughALinkIsAskedFor) {
    tolm::testing::TempDir outside;
    test::put_file(outside.path() / "o1.txt", "needle\n");
    fs::create_directory_symlink(outside.path(), ws("out"));
    auto ctx = file_context();
    auto r = GrepTool().execute({{"pattern", "needle"}}, ctx);
    EXPECT_EQ(r.content, ws("out/o1.txt").string());
    const auto asked = handler().requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].description, "Grep result " + (fs::canonical(outside.path()) / "o1.txt").string());

    handler().answer(core::PermissionDecision::deny());
    auto ctx2 = file_context(core::PermissionDecision::allow());
    // The directory question is allowed, the one for the file outside refused: the whole call fails.
    int asked_count = 0;
    struct FirstOnly final : core::PermissionHandler {
        int& n;
        explicit FirstOnly(int& count) : n(count) {}
        core::PermissionDecision check_permission(core::PermissionRequest r) override {
            return request_permission(r);
        }
        core::PermissionDecision request_permission(core::PermissionRequest) override {
            return n++ == 0 ? core::PermissionDecision::allow() : core::PermissionDecision::deny();
        }
    };
    ctx2.permission_handler = std::make_shared<FirstOnly>(asked_count);
    auto refused = GrepTool().execute({{"pattern", "needle"}}, ctx2);
    EXPECT_TRUE(refused.is_error);
    EXPECT_TRUE(refused.content.starts_with("Permission denied")) << refused.content;
}

// A link to a file outside, beside plain files of the workspace: only the file it leads to is asked for.
TEST_F(GrepToolTest, AFileLinkLeadingOutOfTheWorkspaceIsAskedFor) {
    tolm::testing::TempDir outside;
    test::put_file(outside.path() / "o2.txt", "needle\n");
    test::put_file(ws("sub/in.txt"), "needle\n");
    fs::create_symlink(outside.path() / "o2.txt", ws("sub/flink.txt"));
    auto r = grep({{"pattern", "needle"}, {"output_mode", "count"}});
    std::set<std::string> lines;
    std::istringstream in(r.content);
    for (std::string l; std::getline(in, l);)
        lines.insert(l);
    EXPECT_EQ(lines,
              (std::set<std::string>{ws("sub/in.txt").string() + ":1", ws("sub/flink.txt").string() + ":1"}));
    const auto asked = handler().requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].description, "Grep result " + (fs::canonical(outside.path()) / "o2.txt").string());
}

// The same tree searched by Grep and by grep(1) with the same skip rules: dot directories and files,
// node_modules, target and __pycache__ left out, a link loop, links to files and directories, and files that
// are not UTF-8 (searched by both).
TEST_F(GrepToolTest, FileSetAndCountsEqualGrepWithTheSameSkipRules) {
    const fs::path root = ws("tree");
    int n = 0;
    for (const char* dir :
         {"a", "a/b", "a/b/c", ".hidden", "a/node_modules/pkg", "x/target", "y/__pycache__", "z"}) {
        for (int i = 0; i < 5; ++i) {
            std::string body;
            for (int l = 0; l < 20; ++l)
                body += (l % (i + 2) == 0 ? "foooo bar " : "plain ") + std::to_string(n++) + "\n";
            test::put_file(root / dir / ("f" + std::to_string(i) + ".txt"), body);
        }
    }
    test::put_file(root / "a/.dotfile", "foo\n");
    test::put_file(root / "z/latin1.txt", "foo caf\xE9\nfoooo bar \xE9\n");
    test::put_file(root / "z/half.txt", "foo \xE4\xB8\n\xE4\xB8 fooo baz\n");
    fs::create_directory_symlink("..", root / "a/b/loop");
    fs::create_directory_symlink("../z", root / "a/zlink");
    fs::create_symlink("f0.txt", root / "z/flink.txt");

    const std::string pattern = "fo+ ba[rz]|^plain 1[0-9]$";
    std::set<std::string> ours;
    std::map<std::string, std::string> our_counts;
    {
        std::istringstream files(
            grep({{"pattern", pattern}, {"path", root.string()}, {"head_limit", 100000}}).content);
        for (std::string l; std::getline(files, l);)
            ours.insert(l);
        std::istringstream counts(grep({{"pattern", pattern},
                                        {"path", root.string()},
                                        {"output_mode", "count"},
                                        {"head_limit", 100000}})
                                      .content);
        for (std::string l; std::getline(counts, l);)
            our_counts[l.substr(0, l.rfind(':'))] = l.substr(l.rfind(':') + 1);
    }
    auto out =
        tolm::base::run("grep",
                        {"-RlE", "--exclude-dir=.*", "--exclude-dir=node_modules", "--exclude-dir=target",
                         "--exclude-dir=__pycache__", "--exclude=.*", pattern, root.string()},
                        [] {
                            tolm::base::ProcessOptions o;
                            o.search_path = tolm::base::search_path_from_env();
                            return o;
                        }());
    ASSERT_TRUE(out);
    std::set<std::string> theirs;
    std::istringstream lines(out->stdout_bytes);
    for (std::string l; std::getline(lines, l);)
        theirs.insert(l);
    EXPECT_EQ(ours, theirs);
    EXPECT_GT(ours.size(), 10u);
    EXPECT_EQ(ours.count((root / "a/zlink/f0.txt").string()), 1u);
    EXPECT_EQ(ours.count((root / "z/flink.txt").string()), 1u);
    for (const auto& file : theirs) {
        tolm::base::ProcessOptions o;
        o.search_path = tolm::base::search_path_from_env();
        auto c = tolm::base::run("grep", {"-cE", pattern, file}, o);
        ASSERT_TRUE(c);
        EXPECT_EQ(our_counts[file] + "\n", c->stdout_bytes) << file;
    }
}

// ripgrep's count of lines that match `pattern` in `file` (0 when none does).
std::uint64_t ripgrep_count(const std::string& pattern, const fs::path& file) {
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    auto r = tolm::base::run("rg", {"-c", "--no-config", "-e", pattern, file.string()}, o);
    EXPECT_TRUE(r && (r->status.success() || r->status.code == 1))
        << "ripgrep (rg) is needed: " << (r ? r->stderr_bytes : r.error().message());
    return r && r->status.success() ? std::stoull(r->stdout_bytes) : 0;
}

// \w, \d and \s are ripgrep's Unicode classes, so a search through Chinese text (the program's prompt
// documents and logs are such text) finds what ripgrep finds: the same counts, pattern for pattern, and the
// same for every character there is.
TEST_F(GrepToolTest, WordDigitAndSpaceClassesAreUnicodeAsInRipgrep) {
    const fs::path text = ws("中文.txt");
    test::put_file(text,
                   "节点名称：香港一号\n端口：８３８８\n时间：2024年5月\n提示： 请先连接\n状态：\u3000空闲\n"
                   "数字：٣٤\nname: node_1\n错误：连接失败（请求超时）\n罗马：Ⅻ\n重音：café\n标点：，。\n"
                   "全角空格\u3000之后\n");
    const std::vector<std::string> patterns = {
        "：\\w",        "\\w+：",       "\\d+",       "：\\d",  "^\\w+$",         "\\W\\w",
        "[\\w]：[\\w]", "：\\s",        "\\S\\s\\S",  "^\\D+$", "[^\\d\\s]+$",    "\\w\\W\\w",
        "[\\d]{2}",     "\\x{3000}\\w", "(?i)CAF\\w", "[]\\w]", "[[:alpha:]]\\w",
    };
    std::size_t differ_from_ascii = 0;
    const std::string written = test::file_text(text);  // the lines below are views into it
    for (const auto& p : patterns) {
        const auto ours = grep_count(p, text);
        EXPECT_EQ(ours, ripgrep_count(p, text)) << p;
        RE2 ascii(p);
        std::size_t ascii_lines = 0;
        for (const auto line : tolm::base::lines_at_feeds(written))
            ascii_lines += RE2::PartialMatch(line, ascii) ? 1 : 0;
        differ_from_ascii += ascii_lines != ours ? 1 : 0;
    }
    EXPECT_GT(differ_from_ascii, 8u);  // RE2's own ASCII classes would miss them

    // Every scalar value on a line of its own (line breaks left out).
    std::string all;
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (c == '\n' || c == '\r' || (c >= 0xD800 && c <= 0xDFFF))
            continue;
        tolm::base::utf8::append(all, c);
        all += '\n';
    }
    // Those assigned in the Unicode version of ripgrep's tables: RE2's may be newer.
    const fs::path every = ws("every.txt");
    test::put_file(ws("all.txt"), all);
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    auto assigned =
        tolm::base::run("rg", {"-N", "--no-config", "^\\p{Assigned}$", ws("all.txt").string()}, o);
    ASSERT_TRUE(assigned && assigned->status.success());
    test::put_file(every, assigned->stdout_bytes);
    for (const std::string p :
         {"^\\w$", "^\\d$", "^\\s$", "^\\W$", "^\\D$", "^\\S$", "^[\\w]$", "^[\\d\\s]$"})
        EXPECT_EQ(grep_count(p, every), ripgrep_count(p, every)) << p;
}

// A generated tree of a few MiB (words of many scripts, digits of two kinds, Unicode spaces, short lines and
// lines of hundreds of KiB): counted Unicode classes, negated classes holding \S, \W or \D, and the patterns
// the search finds by their texts, give ripgrep's count file by file, whichever way the search takes.
TEST_F(GrepToolTest, CountedUnicodeAndNegatedClassesOverATreeCountAsRipgrep) {
    const fs::path root = ws("generated");
    const std::vector<std::string> words = {
        "int",  "size_t",           "return", "TODO:", "café",     "naïve", "节点名称",
        "端口", "Привет",           "κόσμε",  "١٢٣",   "2024",     "x_y_z", "https://a",
        "\t",   "\u3000",           "\u00A0", "a-b",   "__init__", "ÅÄÖ",   "ﬁne",
        "𝒜𝒷𝒸",  "日本語のテキスト", "0x1F",   "error", "WARNING",  "fatal:"};
    std::mt19937 rng(17);
    for (int f = 0; f < 12; ++f) {
        std::string text;
        while (text.size() < (256u << 10)) {
            const std::size_t n = rng() % 40 == 0 ? 20000 : 1 + rng() % 12;
            for (std::size_t i = 0; i < n; ++i)
                text += words[rng() % words.size()] + (rng() % 5 == 0 ? "" : " ");
            text += '\n';
        }
        test::put_file(root / fmt::format("d{}", f % 3) / fmt::format("f{}.txt", f), text);
    }
    // Runs of one kind of character about the lengths RE2 is given fewer of: letters of several scripts,
    // digits, a run a byte that is not UTF-8 cuts in two.
    std::string runs;
    for (const int n : {63, 64, 65, 99, 100, 101, 499, 500, 501, 1000}) {
        for (const std::string_view unit : {"字", "ж", "a", "7", "ü"}) {
            std::string run;
            for (int i = 0; i < n; ++i)
                run += unit;
            runs += fmt::format("{} {}z\n", run,
                                run.substr(0, run.size() / 2) + "\xFF" + run.substr(run.size() / 2));
        }
    }
    test::put_file(root / "runs.txt", runs);
    const auto counts = [](std::string_view out) {
        std::map<std::string, std::string> m;
        for (const auto line : tolm::base::lines_at_feeds(out))
            if (const std::size_t colon = line.rfind(':'); colon != std::string_view::npos)
                m[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
        return m;
    };
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    for (const std::string pattern : {"\\w{30}",
                                      "\\D{40}",
                                      "\\P{Nd}{50}",
                                      "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]{12}",
                                      "\\pL{8}",
                                      "(?i)[^[^\\w]]{10}",
                                      "\\W{6}",
                                      "[^\\S ]",
                                      "[^\\W_]{5}",
                                      "[^\\s\\d]{6}",
                                      "[a[^\\W\\d]]{4}",
                                      "[^\\D]{2}",
                                      "[\\w&&[^\\d]]{7}",
                                      "error|WARNING|fatal",
                                      "\\w+_t\\b",
                                      "(?i)todo|\\bint\\b",
                                      "(?i)https?://\\S+",
                                      "\\pL{100}",
                                      "\\pL{500}",
                                      "\\w{65,}",
                                      "\\S{1,499}z",
                                      "(?i)[^[^\\w]]{200}",
                                      "a\\d{0,100}",
                                      "\\p{Han}{501}",
                                      "\\p{Cyrillic}{64}z",
                                      "\\pL{100}z",
                                      "\\pL{65,} ",
                                      "7\\w{70,500}z",
                                      "[a-z]{100}z",
                                      "(\\pL{70})",
                                      ".{1000}"}) {
        const auto ours = grep(
            {{"pattern", pattern}, {"path", root.string()}, {"output_mode", "count"}, {"head_limit", 1000}});
        auto theirs = tolm::base::run("rg", {"-c", "--no-config", "-e", pattern, root.string()}, o);
        ASSERT_TRUE(theirs && theirs->status.success()) << pattern << ": ripgrep (rg) found nothing";
        EXPECT_EQ(counts(ours.content), counts(theirs->stdout_bytes)) << pattern;
    }
}

// ripgrep's matching lines of one file, each "number:text" (without the "\r" of a CRLF line, which Grep's
// lines leave out); nothing when ripgrep refuses the pattern.
std::optional<std::vector<std::string>> ripgrep_lines(const std::string& pattern, const fs::path& file) {
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    auto r = tolm::base::run("rg", {"-n", "--no-config", "--no-heading", "-e", pattern, file.string()}, o);
    if (!r || !(r->status.success() || r->status.code == 1))
        return std::nullopt;
    std::vector<std::string> out;
    for (auto line : tolm::base::lines_at_feeds(r->stdout_bytes)) {
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // ripgrep shows the bytes as they are; Grep shows text.
        out.push_back(tolm::base::utf8::lossy(line));
    }
    return out;
}

void GrepToolTest::expect_ripgreps_lines(const std::vector<std::string>& patterns, const fs::path& file) {
    for (const auto& p : patterns) {
        const auto theirs = ripgrep_lines(p, file);
        ASSERT_TRUE(theirs) << "ripgrep (rg) refused " << p;
        EXPECT_EQ(grep_lines(p, file), *theirs) << p;
        EXPECT_EQ(grep_count(p, file), theirs->size()) << p;
    }
}

// Bytes that are not UTF-8, inside the lines that match and outside them: a stray Latin-1 byte, bytes that
// start nothing, a cut character, and the forms RE2 alone would read as a character (overlong, surrogate,
// above U+10FFFF). The file is searched, those bytes match nothing (no dot, class or U+FFFD takes them), and
// each pattern gives ripgrep's lines (shown with U+FFFD) and counts, in the file and in a directory search;
// a file that holds a NUL byte is data, which a directory search leaves out as ripgrep does.
TEST_F(GrepToolTest, BytesThatAreNotUtf8MatchNothingAsInRipgrep) {
    const fs::path dir = ws("mixed");
    const fs::path file = dir / "log.txt";
    test::put_file(
        file,
        "plain needle line\nneedle caf\xE9 here\n\xFF\xFE stray bytes, then needle\nabc \xFF def\n"
        "a\xED\xA0\x80z surrogate\na\xE0\x80\x80z overlong\na\xF0\x80\x80\x80z overlong four\n"
        "a\xF4\x90\x80\x80z above the last\na\xC0\xAFz two\n中\xE4\xB8文 cut\n日本語 テキスト a文z\n"
        "\xE9\n");
    test::put_file(dir / "data.bin", std::string("needle a.z\0\x01\x02\n", 14));
    expect_ripgreps_lines(
        {"needle",     "a.z",       "a...z",      "a[^q]z", "a\\Wz",     "a\\P{L}z", "a\\S+z",
         "abc . def",  "^.*$",      ".",          "^.{2}",  "\\x{FFFD}", "中.文",    "[^\\x00-\\x7F]",
         "(?i)NEEDLE", "\\w+ here", "[^\\W\\d]z", "a\\b.",  "z\\b",      "^\\S+$",   "needle|a.z"},
        file);

    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    for (const std::string p : {"needle", "a.z", "^.*$"}) {
        auto theirs =
            tolm::base::run("rg", {"-c", "-j1", "--no-ignore", "--no-config", "-e", p, dir.string()}, o);
        ASSERT_TRUE(theirs);
        auto ours = grep({{"pattern", p}, {"path", dir.string()}, {"output_mode", "count"}});
        EXPECT_EQ(ours.content + "\n", theirs->stdout_bytes) << p;
    }
}

// A small text in many scripts, saved "UTF-8 with BOM": Chinese and Japanese, accented Latin composed (NFC)
// and decomposed (NFD), Greek, Cyrillic, an emoji, a CRLF line, code-like text.
std::string multilingual_text() {
    return "\xEF\xBB\xBF# 标题 Heading\n节点 A：香港\n端口 8388\n中文节点列表\na中b\ncafé au lait\n"
           "cafe\xCC\x81 noir\nΚαλημέρα κόσμε\nПривет мир\n日本語のテキスト、カタカナ\nemoji 🚀 launch_1\n"
           "windows line\r\nit's here\nmask = 0x1f\ncolor: #FFA500;\nabcd efgh\n  indented_words here\n"
           "(节点)\n__init__\n123abc\n";
}

// Word boundaries stand between Unicode word characters and the rest, as \w has them, inside brackets too;
// escapes and POSIX classes are read whole, so no literal is required that the pattern does not hold; a
// byte-order mark is not text of the first line. Each pattern gives ripgrep's lines, numbers and texts.
TEST_F(GrepToolTest, BoundariesEscapesClassesAndTheMarkReadAsRipgrepReadsThem) {
    const fs::path file = ws("多语言.md");
    test::put_file(file, multilingual_text());
    const std::vector<std::string> patterns = {
        // boundaries beside Unicode word characters, and the classes inside brackets
        "\\bcafé\\b",
        "\\b节点\\b",
        "\\b\\w+\\b",
        "中\\b",
        "\\Bé",
        "[\\W]",
        "[\\S]",
        "[^\\W_]+_",
        "[\\W\\d]{2}",
        "\\b(节点|端口)\\b",
        ".\\b.",
        "\\b.*\\b",
        "\\b-\\b",
        "\\Bカ",
        "\\bκ",
        "мир\\b",
        "\\b\\B",
        "(?i)\\bCAFÉ\\b",
        "\\b",
        "\\B",
        "^\\b#",
        "\\b(?:\\w|-)+\\b\\s",
        "(?:^|\\b)_\\w",
        "a\\b?中",
        // escapes whose operand is more than one character, POSIX classes inside brackets
        "it\\x27s",
        "ab\\x63d",
        "ab\\x{63}d",
        "\\pLbcd",
        "\\p{Han}文节点",
        "0x[[:digit:]a-f]+",
        "#[[:digit:]A-F]{6}",
        "[[:digit:]abcd]",
        "[[:^alpha:]]abc",
        "\\x{1F680} lau",
        // the byte-order mark
        "^#",
        "^\\W",
        "^\\S",
        "^.#",
    };
    expect_ripgreps_lines(patterns, file);
    // ripgrep takes no octal escapes; RE2's are read whole too.
    EXPECT_EQ(grep_lines("ab\\143d", file), (std::vector<std::string>{"16:abcd efgh"}));
    EXPECT_EQ(grep_lines("it\\047s", file), (std::vector<std::string>{"13:it's here"}));
    // A text given whole loses its mark the same way.
    const auto heading = GrepPattern::compile("^#", {}).value();
    EXPECT_EQ(search_file("m.md", multilingual_text(), "content", *heading, 0, true).content,
              "1:# 标题 Heading");
}

// ripgrep's classes nested in a class and its class operators, intersection &&, difference -- and symmetric
// difference ~~, which bind less than a union and go left to right: RE2 has none of them and would read
// another class ("[\p{Lu}&&\p{Greek}]" as capitals, Greek letters or "&"). Each gives ripgrep's lines, in
// chains, negated, without case, beside boundaries. A class that holds no character, an unclosed nested class
// and a range ripgrep refuses are errors that say so, as ripgrep refuses them.
TEST_F(GrepToolTest, ClassOperatorsAndNestedClassesReadAsRipgrepReadsThem) {
    const fs::path file = ws("classes.txt");
    test::put_file(file,
                   "ΑΒΓ ΔΕΖ\nαβγ δεζ\nABC abc\nmixed Ωmega ω\ntrailing space \ntrailing tab\t\n"
                   "nbsp\u00A0end\nx&y\n[bracket]\n-dash-\n~tilde~\n0123 4567\n\u0663 digit\nCAFÉ café\n"
                   "plain\nzero\n");
    const std::vector<std::string> patterns = {
        // intersection
        "[\\p{Lu}&&\\p{Greek}]",
        "[\\s&&[^\\n]]$",
        "[\\pL&&\\p{Greek}&&\\p{Ll}]+",
        "[\\s&&\\p{Zs}]",
        "[\\W&&[^ -]]",
        "[\\S&&\\p{Nd}]+",
        "[\\D&&[0-9a]]",
        "[&x&&&]",
        // difference
        "^[\\pL--\\p{Greek}]+$",
        "\\b[\\pL--[a-z]]+\\b",
        "[\\x{3B1}-\\x{3C9}--[β-δ]]{2}",
        "[a-z--b-y&&[x-z]]",
        "[x---]",
        // symmetric difference
        "[\\p{Greek}~~\\p{Lu}]{3}",
        "[a-z~~c-x]",
        "[~~~]",
        // negated, nested, dashes that are characters
        "[^\\w&&\\p{Greek}]",
        "^[^\\w&&\\p{Greek}]+$",
        "[[:upper:][α-γ]]+",
        "[^[^a]]",
        "[x[&~]]",
        "[a[^\\s\\S]]",
        "[--x]",
        // without case
        "(?i)[\\p{Lu}&&\\p{Greek}]",
        "(?i:[a-c&&C])b",
    };
    expect_ripgreps_lines(patterns, file);
    const auto folded = grep({{"pattern", "[\\p{Lu}&&\\p{Greek}]"},
                              {"path", file.string()},
                              {"output_mode", "count"},
                              {"-i", true}});
    EXPECT_EQ(folded.content,
              fmt::format("{}:{}", file.string(), ripgrep_lines("(?i)[\\p{Lu}&&\\p{Greek}]", file)->size()));

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"[a-c&&C]", "the character class [a-c&&C] holds no character, which ripgrep refuses"},
        {"[\\p{Lu}&&\\p{Ll}]",
         "the character class [\\p{Lu}&&\\p{Ll}] holds no character, which ripgrep refuses"},
        {"x[[]",
         "unclosed character class in [[]: inside brackets \"[\" opens a class of its own, as in "
         "ripgrep; write \\[ for the character"},
        {"[a-&&b]", "invalid character class range: a-&"},
        {"[\\d-a&&b]", "invalid character class range: \\d-a"},
        {"[\\p{Nope}&&a]", "invalid character class range: \\p{Nope}"},
    };
    for (const auto& [pattern, message] : refused) {
        EXPECT_FALSE(ripgrep_lines(pattern, file)) << "ripgrep (rg) took " << pattern;
        const auto r = grep({{"pattern", pattern}, {"path", file.string()}});
        EXPECT_TRUE(r.is_error) << pattern;
        EXPECT_EQ(r.content, "Invalid regex: " + message) << pattern;
    }
}

// Where RE2 alone would read a pattern otherwise than ripgrep: white space inside a counted repetition's
// braces, which ripgrep passes over (RE2 would look for the braces as text), gives ripgrep's lines; an escape
// of a surrogate code point (RE2 would look for U+FFFD) and a repetition right after a flag group (RE2 would
// repeat what stands before the flags) are refused, as ripgrep refuses them.
TEST_F(GrepToolTest, CountsWithBlanksSurrogatesAndRepeatedFlagsReadAsRipgrepReadsThem) {
    const fs::path file = ws("points.txt");
    test::put_file(
        file,
        "a\naa\naaa\na{ 2 }\na{2, 3}\nabx\nabcx\nabcccx\nreplaced \uFFFD here\nx\uD7FF\u3000{ 1 }y\n"
        "\u00E9\u00E9\u00E9\n");
    const std::vector<std::string> read = {
        "a{ 2 }",
        "^a{2 }$",
        "a{ 2}",
        "a{2, 3}",
        "^a{ 1 , 2 }$",
        "a{ 3 ,}",
        "a{\t2\n}",
        "a{\u30002\u3000}",
        "\\w{ 3 }",
        "[a-c]{ 2 }x",
        "\\{ 2 \\}",
        "a\\{ 2 }",
        "[{ 2 }]{3}",
        "a{2,3 }?",
        "(?:ab){ 1 }c",
        "a(?s:){ 2 }",
        "\\x{41}{ 1 }",
        "\\x{D7FF}",
        "[\\x{D000}-\\x{E000}]",
    };
    expect_ripgreps_lines(read, file);

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"\\x{D800}",
         "hexadecimal literal is not a Unicode scalar value: \\x{D800} is a surrogate code point"},
        {"[\\x{DFFF}]",
         "hexadecimal literal is not a Unicode scalar value: \\x{DFFF} is a surrogate code point"},
        {"[a-\\x{DBFF}]",
         "hexadecimal literal is not a Unicode scalar value: \\x{DBFF} is a surrogate code point"},
        {"[[a]\\x{DC00}]",
         "hexadecimal literal is not a Unicode scalar value: \\x{DC00} is a surrogate code point"},
        {"[\\w&&\\x{0000D800}]",
         "hexadecimal literal is not a Unicode scalar value: \\x{0000D800} is a surrogate code point"},
        {"abc(?s)?x",
         "repetition operator missing expression: (?s)? repeats a flag group, which ripgrep refuses"},
        {"abc(?i)*x",
         "repetition operator missing expression: (?i)* repeats a flag group, which ripgrep refuses"},
        {"abc(?s){0}x",
         "repetition operator missing expression: (?s){0} repeats a flag group, which ripgrep refuses"},
        {"abc(?-i){ 0 }x",
         "repetition operator missing expression: (?-i){0} repeats a flag group, which ripgrep refuses"},
    };
    for (const auto& [pattern, message] : refused) {
        EXPECT_FALSE(ripgrep_lines(pattern, file)) << "ripgrep (rg) took " << pattern;
        const auto r = grep({{"pattern", pattern}, {"path", file.string()}});
        EXPECT_TRUE(r.is_error) << pattern;
        EXPECT_EQ(r.content, "Invalid regex: " + message) << pattern;
    }
}

// Random classes of items, nested classes and operators over the same text give ripgrep's lines, and what
// ripgrep refuses Grep refuses.
TEST_F(GrepToolTest, RandomClassSetsReadAsInRipgrep) {
    const fs::path file = ws("sets.txt");
    test::put_file(file,
                   "ΑΒΓ ΔΕΖ\nαβγ δεζ\nABC abc\nmixed Ωmega ω\ntrailing space \nx&y\n[bracket]\n-dash-\n"
                   "~tilde~\n0123 4567\n\u0663 digit\nCAFÉ café\nplain\nzero\n");
    const std::vector<std::string> items = {"a",   "b-d",  "x-z",        "\\d",  "\\w",       "\\W", "\\s",
                                            "\\S", "\\pL", "\\p{Greek}", "\\pN", "[:upper:]", "α-ω", "&",
                                            "-",   "~",    "A-Z",        "é",    "\\x{20}",   "\\-", "\\]"};
    const std::vector<std::string> ops = {"&&", "--", "~~", "", "", ""};
    std::mt19937 rng(101);
    int refused = 0;
    std::function<std::string(int)> bracket = [&](int depth) {
        std::string out = rng() % 4 == 0 ? "[^" : "[";
        for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
            if (depth < 2 && rng() % 5 == 0)
                out += bracket(depth + 1);
            else
                out += items[rng() % items.size()];
            out += ops[rng() % ops.size()];
        }
        return out + "]";
    };
    for (int round = 0; round < 100; ++round) {
        std::string p = (round % 5 == 0 ? "(?i)" : "") + bracket(0) + (rng() % 2 ? "+" : "");
        if (const auto theirs = ripgrep_lines(p, file)) {
            EXPECT_EQ(grep_lines(p, file), *theirs) << p;
        } else {
            ++refused;
            const auto r = grep({{"pattern", p}, {"path", file.string()}});
            EXPECT_TRUE(r.is_error) << p << ": " << r.content;
        }
    }
    // Both kinds came: classes ripgrep reads and classes it refuses.
    EXPECT_GT(refused, 5);
    EXPECT_LT(refused, 60);
}

// The text every match holds, which the search looks for before it runs the expression: escapes and
// classes are taken whole, and where a part may be missing or other text may stand, less or nothing.
TEST(GrepPatternTest, RequiredTextIsTextEveryMatchHolds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"it\\x27s", "it's"},       {"ab\\x{63}d", "abcd"}, {"ab\\143d", "abcd"},
        {"\\pLbcd", "bcd"},         {"\\p{Han}bcd", "bcd"}, {"0x[[:digit:]a-f]+", "0x"},
        {"[[:digit:]abcd]", ""},    {"ab+cd", "bcd"},       {"abc{0,2}", "ab"},
        {"abc{2}", "abc"},          {"(a|b)cde", "cde"},    {"(?:x)yz", "xyz"},
        {"x*abc", "abc"},           {"(?i)abc", ""},        {"abc(?i)de", "abc"},
        {"a\\Qb.c\\E", "ab.c"},     {"\\bcafé\\b", "café"}, {"foo|bar", ""},
        {"foo\\b\\Bbar", "foobar"}, {"[]a]bcd", "bcd"},     {"#[[:digit:]A-F]{6}", "#"},
        {"\\w+：\\w", "："},
    };
    for (const auto& [pattern, required] : cases) {
        auto compiled = GrepPattern::compile(pattern, {});
        ASSERT_TRUE(compiled) << pattern << ": " << compiled.error();
        EXPECT_EQ((*compiled)->required_text(), required) << pattern;
    }
    // Texts one of which every match holds, where a pattern has several ways; the whole pattern when it is
    // nothing but a choice of texts.
    using Texts = std::vector<std::string>;
    const std::vector<std::tuple<std::string, Texts, Texts>> choices = {
        {"foo|bar", {"foo", "bar"}, {"foo", "bar"}},
        {"(?:foo|bar|foo)", {"foo", "bar"}, {"foo", "bar"}},
        {"(?:struct|union)\\s+\\w+", {"struct", "union"}, {}},
        {"\\b(?:if|else)\\b", {"if", "else"}, {}},
        {"x(?:ab|cd)yz", {"yz"}, {}},
        {"(?:abc|d)\\w+xyzw", {"xyzw"}, {}},
        {"foo|\\w", {}, {}},
        {"foo|(?i)bar", {"foo", "ba", "bA", "Ba", "BA"}, {}},
        {"(?i)ΑΛΦΑ|ΩΜΈΓΑ", {"αλ", "αΛ", "Αλ", "ΑΛ", "έγ", "έΓ", "Έγ", "ΈΓ"}, {}},
        {"(?:a|b)?cd", {"cd"}, {}},
        {"a|b|c|d|e|f|g|h|i", {}, {}},
        // a letter without case is each of its forms: "k" and "s" have forms beyond ASCII too, and so have
        // letters beyond it; too many forms give fewer letters
        {"(?i)_t", {"_t", "_T"}, {}},
        {"(?i)ab", {"ab", "aB", "Ab", "AB"}, {}},
        {"(?i)kx", {"kx", "kX", "Kx", "KX", "\u212Ax", "\u212AX"}, {}},
        {"(?i)sk", {"s", "S", "ſ"}, {}},
        {"(?i)ß", {"ß", "ẞ"}, {}},
        {"(?i)σ1", {"σ1", "Σ1", "ς1"}, {}},
        {"(?i)ΣΊΣ", {"σί", "σΊ", "Σί", "ΣΊ", "ςί", "ςΊ"}, {}},
    };
    for (const auto& [pattern, any, whole] : choices) {
        const auto compiled = GrepPattern::compile(pattern, {}).value();
        EXPECT_EQ(compiled->required_alternatives(), any) << pattern;
        EXPECT_EQ(compiled->literal_alternatives(), whole) << pattern;
    }
    EXPECT_EQ(GrepPattern::compile("abc", {true, false}).value()->required_text(), "");
    EXPECT_EQ(GrepPattern::compile("a b.c", {}).value()->literal(), "");
    EXPECT_EQ(GrepPattern::compile("a b\\.c", {}).value()->literal(), "a b.c");
    EXPECT_EQ(GrepPattern::compile("^abc", {}).value()->literal(), "");

    // Boundaries beside characters of a known kind, or at a match's edge, RE2 runs itself, and negated
    // classes with \W or \S among other items are written out; the other boundaries are checked line by line.
    for (const std::string exact :
         {"\\bcafé\\b", "\\b节点\\b", "\\b\\w+\\b", "中\\b", "\\Bé", "[\\W]", "[^\\W]", "^\\bfoo", "foo\\b$",
          "\\b(?:节点|端口)\\b", "\\b\\d+\\.\\d+\\b", "a\\b-", "[^\\W_]", "[^\\S ]"})
        EXPECT_TRUE(GrepPattern::compile(exact, {}).value()->exact()) << exact;
    for (const std::string checked : {".\\b.", "\\b.*\\b", "\\b\\S+", "\\b\\Bfoo", "(?:\\ba)+"})
        EXPECT_FALSE(GrepPattern::compile(checked, {}).value()->exact()) << checked;
}

// A pattern that is not one fails with RE2's words; one whose boundaries Grep checks itself but whose \C
// it cannot follow character by character fails saying so, never with a wrong answer.
TEST_F(GrepToolTest, WhatCannotBeJudgedIsAnErrorThatSaysSo) {
    test::put_file(ws("f.txt"), "a-b\n");
    const std::string f = ws("f.txt").string();
    EXPECT_EQ(grep({{"pattern", "a\\b-\\C"}, {"path", f}, {"output_mode", "count"}}).content, f + ":1");
    auto unjudged = grep({{"pattern", "\\C\\b."}, {"path", f}});
    EXPECT_TRUE(unjudged.is_error);
    EXPECT_EQ(
        unjudged.content,
        "Invalid regex: Grep cannot tell where \\C ends in a pattern whose word boundaries or classes it "
        "checks itself; leave out \\C");
    EXPECT_EQ(grep({{"pattern", "[[:foo:]]"}, {"path", f}}).content,
              "Invalid regex: invalid character class range: [:foo:]");
    // RE2 takes groups nested to any depth; Grep reads them a level at a time, up to a bound.
    const auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
    EXPECT_EQ(grep({{"pattern", nested(1000)}, {"path", f}}).content, f);
    std::string chained;  // "(a(a(...)))", each group beside a character
    for (int i = 0; i < 1000; ++i)
        chained += "(?:a";
    chained += std::string(1000, ')');
    EXPECT_EQ(grep({{"pattern", "-b|" + chained}, {"path", f}}).content, f);
    EXPECT_EQ(grep({{"pattern", nested(100000)}, {"path", f}}).content,
              "Invalid regex: groups nest more than 1000 deep");
}

// Random patterns of boundaries, classes and repetitions over the same text give ripgrep's counts: each is
// searched exactly by RE2 or checked line by line where RE2 cannot be exact. (Without the CRLF line: a "\r"
// is text of the line to ripgrep, which \s and \W match.)
TEST_F(GrepToolTest, RandomBoundaryPatternsCountAsInRipgrep) {
    const fs::path file = ws("mixed.txt");
    std::string text = multilingual_text();
    text.erase(text.find('\r'), 1);
    test::put_file(file, text);
    const std::vector<std::string> atoms = {
        "a",           "b",    "é",        "节",   "点",       "中",        "κ",        "м",
        "e",           "_",    "-",        " ",    "1",        "：",        ".",        "\\w",
        "\\W",         "\\d",  "\\s",      "\\S",  "[\\w-]",   "[^\\W\\d]", "[\\W\\d]", "[^\\W_]",
        "[[:alpha:]]", "\\pL", "\\p{Han}", "\\pM", "(?:a|节)", "(?:\\w|-)", "(?:\\b.)", "(?:点\\B)"};
    const std::vector<std::string> zero_width = {"\\b", "\\B", "^"};
    const std::vector<std::string> repeats = {"", "", "", "*", "+", "?", "{1,2}"};
    std::mt19937 rng(91);
    std::size_t checked = 0;
    for (int round = 0; round < 300; ++round) {
        std::string p = round % 7 == 0 ? "(?i)" : "";
        for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
            if (rng() % 3 == 0)
                p += zero_width[rng() % zero_width.size()];
            p += atoms[rng() % atoms.size()] + repeats[rng() % repeats.size()];
        }
        if (rng() % 3 == 0)
            p += zero_width[rng() % 2];
        EXPECT_EQ(grep_count(p, file), ripgrep_count(p, file)) << p;
        checked += GrepPattern::compile(p, {}).value()->exact() ? 0 : 1;
    }
    // Both ways were taken, RE2's alone and the check of each line.
    EXPECT_GT(checked, 30u);
    EXPECT_LT(checked, 270u);
}

// The bytes the heap holds now, as its allocator counts them: what the program holds, which the shadow
// memory of a sanitizer and the freed blocks it keeps back from reuse (AddressSanitizer's quarantine, 256
// MiB) leave out, so that a bound on it means the same in every build.
std::uint64_t heap_in_use() {
#if TOLM_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// A 1 GiB file of 16 MiB lines, sparse (a few blocks on disk): Grep streams it in a bounded amount of memory
// (the most the heap held at any read, above what it held before), and a cancel lands within 64 MiB of
// reading. Found in a directory, the same file is data (its holes are NUL bytes): left out after its first
// line, not read to its end.
TEST_F(GrepToolTest, AFileOfGigabytesIsStreamedAndACancelEndsTheRead) {
    constexpr std::uint64_t kLine = 16u << 20;
    constexpr std::uint64_t kLines = 64;
    const fs::path dir = ws("logs");
    fs::create_directories(dir);
    const fs::path big = dir / "big.log";
    {
        tolm::base::UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kLine * kLines)), 0);
        for (std::uint64_t i = 1; i <= kLines; ++i)
            ASSERT_EQ(::pwrite(fd.get(), "needle\n", 7, static_cast<off_t>(i * kLine - 7)), 7);
    }
    {
        tolm::base::FailingFileCalls watching;
        tolm::base::ScopedFileCalls scoped(watching);
        EXPECT_EQ(grep({{"pattern", "needle"}, {"path", dir.string()}, {"output_mode", "count"}}).content,
                  "No matches found for pattern \"needle\" in " + dir.string());
        EXPECT_LE(watching.count(tolm::base::FailingFileCalls::Call::read),
                  static_cast<int>(kLine >> 20) + 1);
    }
    {
        const fs::path& path = big;
        const std::uint64_t before = heap_in_use();
        std::uint64_t most = before;
        tolm::base::FailingFileCalls watching;
        watching.after_read = [&](std::size_t) { most = std::max(most, heap_in_use()); };
        tolm::base::ScopedFileCalls scoped(watching);
        auto r = grep({{"pattern", "needle"}, {"path", path.string()}, {"output_mode", "count"}});
        EXPECT_EQ(r.content, big.string() + ":64");
        EXPECT_GT(watching.count(tolm::base::FailingFileCalls::Call::read), 64) << path;
        EXPECT_LT(most - before, 256u << 20) << path;
    }

    {
        const fs::path& path = big;
        tolm::base::CancellationToken cancel;
        std::uint64_t read = 0;
        std::uint64_t read_when_cancelled = 0;
        tolm::base::FailingFileCalls counting;
        counting.after_read = [&](std::size_t n) {
            read += n;
            if (read >= 256u << 20 && !cancel.is_cancelled()) {
                read_when_cancelled = read;
                cancel.cancel();
            }
        };
        tolm::base::ScopedFileCalls scoped(counting);
        auto ctx = file_context();
        ctx.cancel_token = cancel;
        auto r = GrepTool().execute(
            {{"pattern", "needle"}, {"path", path.string()}, {"output_mode", "count"}}, ctx);
        EXPECT_TRUE(r.is_error) << path;
        EXPECT_EQ(r.content, "Cancelled");
        EXPECT_GT(read_when_cancelled, 0u);
        EXPECT_LE(read - read_when_cancelled, 64u << 20) << path;
    }
}

// A file Grep cannot read to its end (a line over 64 MiB) is named in a directory search's answer, with why,
// beside the matches of the other files; with none, the answer says that only the files searched had none.
// Files mode has its answer at the first line and lists it. Given alone, it is an error that says why.
TEST_F(GrepToolTest, AFileNotSearchedIsNamedWithWhy) {
    const fs::path dir = ws("logs");
    const fs::path long_file = dir / "long.txt";
    fs::create_directories(dir);
    {
        std::ofstream out(long_file, std::ios::binary);
        out << "needle\n";
        const std::string mib(1u << 20, 'x');
        for (int i = 0; i < 65; ++i)
            out << mib;
        out << "\n";
    }
    const std::string why = long_file.string() + ": a line is longer than 64 MiB";
    const auto answer = [&](const char* mode) {
        return grep({{"pattern", "needle"}, {"path", dir.string()}, {"output_mode", mode}}).content;
    };
    EXPECT_EQ(answer("count"), "No matches found for pattern \"needle\" in the files of " + dir.string() +
                                   " that were searched\nNot searched (1 file):\n" + why);
    EXPECT_EQ(answer("files_with_matches"), long_file.string());

    test::put_file(dir / "short.txt", "needle\n");
    EXPECT_EQ(answer("content"), (dir / "short.txt").string() + ":1:needle\nNot searched (1 file):\n" + why);

    const auto alone = grep({{"pattern", "needle"}, {"path", long_file.string()}, {"output_mode", "count"}});
    EXPECT_TRUE(alone.is_error);
    EXPECT_EQ(alone.content, "Failed to read " + why);
}

// A call whose search takes long ends when its turn is cancelled, not when the search is done: a cancel while
// the first block of a file of 48 MiB is read ends the call after that block; and a cancel at any moment
// from another thread, round after round, while a slow pattern is searched for in a MiB of lines (each line
// checked one by one), gives either the whole answer or "Cancelled".
TEST_F(GrepToolTest, ACancelEndsALongSearch) {
    const fs::path file = ws("slow.txt");
    {
        tolm::base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(48u << 20)), 0);
        for (std::uint64_t i = 1; i <= 48; ++i)
            ASSERT_EQ(::pwrite(fd.get(), "needle\n", 7, static_cast<off_t>((i << 20) - 7)), 7);
    }
    for (const fs::path& path : {file, ws("")}) {
        tolm::base::CancellationToken cancel;
        tolm::base::FailingFileCalls counting;
        counting.after_read = [&](std::size_t) { cancel.cancel(); };
        tolm::base::ScopedFileCalls scoped(counting);
        auto ctx = file_context();
        ctx.cancel_token = cancel;
        auto r = GrepTool().execute(
            {{"pattern", "needle"}, {"path", path.string()}, {"output_mode", "count"}}, ctx);
        EXPECT_EQ(r.content, "Cancelled") << path;
        EXPECT_EQ(counting.count(tolm::base::FailingFileCalls::Call::read), 1) << path;
    }

    std::string lines;
    for (int i = 0; lines.size() < (1u << 20); ++i)
        lines += fmt::format("word{} x-y_z {}.{} tail\n", i, i % 7, i % 13);
    test::put_file(ws("words.txt"), lines);
    const std::string pattern = "\\b\\S+\\d\\b";
    ASSERT_FALSE(GrepPattern::compile(pattern, {}).value()->exact());  // each line RE2 finds is checked
    // The cancels land anywhere from before the search to after it, however long it takes here.
    const auto started = std::chrono::steady_clock::now();
    const std::string whole =
        grep({{"pattern", pattern}, {"path", ws("words.txt").string()}, {"output_mode", "count"}}).content;
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(whole.ends_with(":" + std::to_string(std::count(lines.begin(), lines.end(), '\n'))));
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        tolm::base::CancellationToken cancel;
        auto ctx = file_context();
        ctx.cancel_token = cancel;
        ToolResult r;
        std::jthread search([&] {
            r = GrepTool().execute(
                {{"pattern", pattern}, {"path", ws("words.txt").string()}, {"output_mode", "count"}}, ctx);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (took.count() * 3 / 2 + 1)));
        cancel.cancel();
        search.join();
        EXPECT_TRUE(r.content == whole || r.content == "Cancelled") << r.content;
    }
}

// Context windows across the streamed blocks (a few MiB of lines, matches close together and at the edges)
// come out as the search of the whole text at once gives them.
TEST_F(GrepToolTest, StreamedWindowsEqualThoseOfTheWholeText) {
    std::string text;
    for (int i = 0; text.size() < (5u << 20); ++i)
        text += fmt::format("line {}{}\n", i, i % 997 == 0 || i % 997 == 2 ? " hit" : "");
    text += "last hit";
    test::put_file(ws("f.txt"), text);
    const auto re = GrepPattern::compile("hit", {}).value();
    for (const std::uint64_t context : {0u, 2u, 5u}) {
        auto streamed = grep({{"pattern", "hit"},
                              {"path", ws("f.txt").string()},
                              {"output_mode", "content"},
                              {"context", context}});
        auto whole = search_file(ws("f.txt").string(), text, "content", *re, context, true);
        EXPECT_EQ(streamed.content, whole.content) << context;
    }
}

}  // namespace
}  // namespace ostrel::tools
