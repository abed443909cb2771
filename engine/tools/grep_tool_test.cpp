#include "engine/tools/grep_tool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>

#include "base/fs_test_support.hpp"
#include "base/lines.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/file_tools_test_support.hpp"
#include "testing/proc_status.hpp"

namespace ostrel::tools {
namespace {

using nlohmann::json;

class GrepToolTest : public test::FileToolFixture {
  protected:
    ToolResult grep(json input) { return GrepTool().execute(std::move(input), file_context()); }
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
                                            "(?s).", "\\Aa", "c\\z", "(?:ab)", "^$", "\\B",
                                            // literal runs, for the search by an expression's leading text
                                            "ab c", "ba\\.", "\\(a", "cab?", "abb*", "bca{2}", "ab+", "a|b",
                                            // text further in, and the Unicode classes
                                            "：", "中：", "\\w+：", "[ab]+：a", "a{1,2}bc", "\\d中c"};
    const std::vector<std::string> pieces = {"a", "b", " ", "c", "\n", "\n", "\r", ".", "(", "：", "中", "٣"};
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
        RE2::Options options;
        options.set_log_errors(false);
        options.set_case_sensitive(rng() % 2 == 0);
        options.set_dot_nl(rng() % 2 == 0);
        const re2::RE2 re(unicode_pattern(pattern), options);
        if (!re.ok())
            continue;
        std::vector<std::size_t> expected;
        const auto lines = tolm::base::lines_at_feeds(text);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (RE2::PartialMatch(lines[i], re))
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

    test::put_file(ws("latin1.txt"), "caf\xE9\n");
    auto latin = grep({{"pattern", "caf"}, {"path", ws("latin1.txt").string()}});
    EXPECT_TRUE(latin.is_error);
    EXPECT_TRUE(latin.content.starts_with("Failed to read " + ws("latin1.txt").string() + ": "));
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
                            "src/w.cts", "README.md"}));
    EXPECT_EQ(paths({{"type", "rust"}}), (S{"src/main.rs"}));
    EXPECT_EQ(paths({{"type", "ts"}}), (S{"src/deep/x.ts", "src/y.tsx", "src/z.mts", "src/w.cts"}));
    EXPECT_EQ(paths({{"type", "JS"}}).size(), 7u);  // not in the table: no filter
    EXPECT_EQ(paths({{"glob", "*.rs"}}), (S{"src/main.rs"}));
    EXPECT_EQ(paths({{"glob", "[.rs"}}).size(), 7u);  // does not compile: filters nothing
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
// are not UTF-8 (which Grep skips: they are taken out of grep's answer).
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
    test::put_file(root / "z/latin1.txt", "foo caf\xE9\n");
    test::put_file(root / "z/half.txt", "foo \xE4\xB8\n");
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
        if (tolm::base::utf8::is_valid(test::file_text(l)))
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
    // Grep's count of matching lines in one file, as ripgrep gives it.
    const auto grep_count = [this](const std::string& pattern, const fs::path& file) -> std::uint64_t {
        const auto r = grep({{"pattern", pattern}, {"path", file.string()}, {"output_mode", "count"}});
        EXPECT_FALSE(r.is_error) << pattern << ": " << r.content;
        if (r.content.starts_with("No matches found"))
            return 0;
        return std::stoull(r.content.substr(r.content.rfind(':') + 1));
    };
    const std::vector<std::string> patterns = {
        "：\\w",        "\\w+：",       "\\d+",       "：\\d",  "^\\w+$",         "\\W\\w",
        "[\\w]：[\\w]", "：\\s",        "\\S\\s\\S",  "^\\D+$", "[^\\d\\s]+$",    "\\w\\W\\w",
        "[\\d]{2}",     "\\x{3000}\\w", "(?i)CAF\\w", "[]\\w]", "[[:alpha:]]\\w",
    };
    std::size_t differ_from_ascii = 0;
    for (const auto& p : patterns) {
        const auto ours = grep_count(p, text);
        EXPECT_EQ(ours, ripgrep_count(p, text)) << p;
        RE2 ascii(p);
        std::size_t ascii_lines = 0;
        for (const auto line : tolm::base::lines_at_feeds(test::file_text(text)))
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

// A 1 GiB file of 16 MiB lines, sparse (a few blocks on disk): Grep streams it in a bounded amount of memory,
// given as the file and found in a directory, and a cancel lands within 64 MiB of reading.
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
    for (const fs::path& path : {big, dir}) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const long before = tolm::testing::proc_status_field("VmRSS");
        auto r = grep({{"pattern", "needle"}, {"path", path.string()}, {"output_mode", "count"}});
        const long growth_kib = tolm::testing::proc_status_field("VmHWM") - before;
        EXPECT_EQ(r.content, big.string() + ":64");
        EXPECT_LT(growth_kib, 256 * 1024) << path;
    }

    for (const fs::path& path : {big, dir}) {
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
        auto r = GrepTool().execute({{"pattern", "needle"}, {"path", path.string()}}, ctx);
        EXPECT_TRUE(r.is_error) << path;
        EXPECT_EQ(r.content, "Cancelled");
        EXPECT_GT(read_when_cancelled, 0u);
        EXPECT_LE(read - read_when_cancelled, 64u << 20) << path;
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
    const re2::RE2 re("hit");
    for (const std::uint64_t context : {0u, 2u, 5u}) {
        auto streamed = grep({{"pattern", "hit"},
                              {"path", ws("f.txt").string()},
                              {"output_mode", "content"},
                              {"context", context}});
        auto whole = search_file(ws("f.txt").string(), text, "content", re, context, true);
        EXPECT_EQ(streamed.content, whole.content) << context;
    }
}

}  // namespace
}  // namespace ostrel::tools
