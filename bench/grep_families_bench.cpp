// Grep over families of patterns side by side with ripgrep in the same run, on real trees of this machine
// (/usr/include, the C tree; /usr/share/doc; /usr/lib/python3.11) and on trees generated under
// /tmp/grep-bench-trees (kept from one run to the next; remove the folder when done): text in Chinese,
// Cyrillic, Greek and emoji with dates and numbers and a few bytes that are not UTF-8; one large file
// (TOLM_GREP_BENCH_LARGE_MIB, default 512 MiB, of C and that text); many tiny files (100,000); and lines of
// 64 KiB to 4 MiB. For each family and tree: the tool's wall time, CPU time and the growth of this process's
// peak resident size in count mode, and ripgrep's (`rg -c` on one thread, as the tool searches on the one
// thread that runs its call; links followed, no ignore files, the tool's skipped names left out) with its
// peak resident size. Goal: each family's wall and CPU time at most 1.5 times ripgrep's, no pattern above 3
// times, the same counts; the label says which goal is missed and which pattern does worst. The counts are
// compared file by file over the files either lists (`differing_files`, the first few named); ripgrep reads
// "\r\n" as a line's end (--crlf), as the tool does. Each pattern's figures go to standard error as they
// come. The first calls of the process read a few Unicode tables, once: a call before the figures reads them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "base/process.hpp"
#include "engine/tools/grep_tool.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "testing/proc_status.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Family {
    const char* name;
    std::vector<const char*> patterns;
};

const std::vector<Family>& families() {
    static const std::vector<Family> all = {
        {"literals_and_words",
         {"include", "return NULL;", "Copyright", "\\bint\\b", "\\bself\\.\\w+", "\\w+_t\\b"}},
        {"alternations",
         {"TODO|FIXME|XXX", "int|long|short|char", "(?:struct|union|enum)\\s+\\w+",
          "error|warning|fatal|panic|abort", "\\b(?:if|else|while|for)\\b"}},
        {"anchored_lines",
         {"^#include", "^\\s*#\\s*define\\s+\\w+", ";$", "^\\s*$", "^def \\w+\\(", "^.{100,}$"}},
        {"case_folded_classes",
         {"(?i)license", "(?i)[a-z]+_t\\b", "(?i)[^[^\\w]]{30}", "(?i)\\bhttps?://\\S+", "(?i)[aeiou]{4}",
          "(?i)\\p{Lu}{5}"}},
        {"counted_unicode_classes",
         {"\\w{30}", "\\D{300}", "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]{30}", "\\P{Nd}{300}", "\\pL{20}", "\\d{8}",
          "\\s{10}", "\\S{50}", "\\W{20}"}},
        {"negated_and_nested_classes",
         {"[^\\S ]", "[^\\W_]{10}", "[^\\D]{4}", "[^\\s\\d]{20}", "[a[^\\W\\d]]{8}", "[^\\S\\n\\t ]"}},
        {"class_set_operations",
         {"[\\w&&[^\\d]]{12}", "[a-z--[aeiou]]{6}", "[\\p{L}~~[a-z]]{3}", "[\\w--[\\x00-\\x7F]]",
          "[\\S&&\\p{P}]{3}", "[\\pL&&\\p{Greek}]"}},
        {"non_ascii_literals", {"数据", "ошибка", "λόγος", "😀", "中文|русский|ελληνικά", "Привет мир"}},
        {"case_folded_non_ascii",
         {"(?i)ΣΊΣΥΦΟΣ", "(?i)ß", "(?i)привет", "(?i)straße", "(?i)ΑΛΦΑ|ΩΜΈΓΑ", "(?i)ошибка"}},
        {"counted_digits",
         {"\\d{4}-\\d{2}-\\d{2}", "\\d{3}", "[0-9]{4}-[0-9]{2}", "\\d{2}:\\d{2}:\\d{2}", "\\b\\d{5}\\b",
          "\\d+\\.\\d+"}},
        {"long_unicode_repetitions",
         {"\\pL{100}", "\\pL{500}", "\\w{200}", "\\p{Han}{50}", "\\p{Cyrillic}{40}", "\\S{300}"}},
    };
    return all;
}

// Long lines, searched in a tree of their own: the real trees have few.
const Family& long_line_family() {
    static const Family f{
        "long_lines",
        {"include", "\\w{30}", "[^\\S ]", "(?i)[a-z]+_t\\b", "TODO|FIXME|XXX", "\\bint\\b", "[^\\W_]{10}"}};
    return f;
}

const fs::path& scratch() {
    static tolm::testing::TempDir dir;
    return dir.path();
}

// The headers of /usr/include one after the other, up to about `size` bytes.
std::string headers(std::size_t size) {
    std::string text;
    for (auto it =
             fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator() && text.size() < size; ++it) {
        if (!it->is_regular_file() || it->path().extension() != ".h")
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
}

// The headers of /usr/include joined into lines of 64 KiB to 4 MiB, as minified sources and logs have
// them: about 48 MiB in 24 files.
const fs::path& long_line_tree() {
    static const fs::path root = [] {
        const fs::path r = scratch() / "long";
        fs::create_directories(r);
        std::string text = headers(48u << 20);
        std::size_t line = 64u << 10;
        std::size_t at = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                if (i - at < line)
                    text[i] = ' ';
                else
                    at = i, line = line >= (4u << 20) ? 64u << 10 : line * 2;
            }
        }
        const std::size_t per_file = text.size() / 24 + 1;
        for (std::size_t f = 0; f * per_file < text.size(); ++f)
            std::ofstream(r / fmt::format("joined{:02}.txt", f), std::ios::binary)
                << std::string_view(text).substr(f * per_file, per_file);
        return r;
    }();
    return root;
}

// The generated trees' folder, and whether a tree there is whole (written to its end before).
const fs::path kGenerated = "/tmp/grep-bench-trees";
bool made(const fs::path& tree) {
    return fs::exists(tree / ".made");
}
void mark_made(const fs::path& tree) {
    std::ofstream(tree / ".made") << "";
}

// Lines of prose in several scripts, as logs and documents beyond ASCII have them: Chinese, Cyrillic, Greek,
// emoji, and some Latin with words that fold out of ASCII (ß, ΣΊΣΥΦΟΣ); dates, times and numbers among
// them, a long run of letters now and then, and a byte that is not UTF-8 once in a while (a Latin-1 "é").
class TextMaker {
  public:
    explicit TextMaker(std::uint32_t seed) : random_(seed) {}
    std::string line() {
        static const std::vector<std::vector<std::string_view>> words = {
            {"数据", "中文", "文件", "搜索", "错误", "服务器", "连接", "配置", "网络", "代理", "用户",
             "日志"},
            {"ошибка", "данные", "русский", "Привет", "мир", "сервер", "файл", "поиск", "привет", "ОШИБКА"},
            {"λόγος", "ελληνικά", "δεδομένα", "Σίσυφος", "ΣΊΣΥΦΟΣ", "άλφα", "ωμέγα", "ΑΛΦΑ", "αρχείο"},
            {"😀", "🚀", "✅", "🔥", "👍", "🎉", "⚠️", "📦"},
            {"Straße", "STRASSE", "weiß", "groß", "Fuß", "café", "naïve", "über", "der", "die", "und"},
        };
        std::string out;
        const unsigned script = pick(5);
        const unsigned n = 4 + pick(14);
        for (unsigned i = 0; i < n; ++i) {
            const unsigned r = pick(100);
            if (!out.empty())
                out += ' ';
            if (r < 4) {
                out += fmt::format("{:04}-{:02}-{:02}", 1990 + pick(40), 1 + pick(12), 1 + pick(28));
            } else if (r < 7) {
                out += fmt::format("{:02}:{:02}:{:02}", pick(24), pick(60), pick(60));
            } else if (r < 11) {
                out += std::to_string(pick(100000));
            } else if (r < 12) {
                out += fmt::format("{}.{}", pick(1000), pick(100));
            } else if (r < 28) {
                const auto& other = words[pick(5)];
                out += other[pick(static_cast<unsigned>(other.size()))];
            } else {
                const auto& own = words[script];
                out += own[pick(static_cast<unsigned>(own.size()))];
            }
        }
        // A run of letters with no space, as in Chinese prose: some long enough for the long repetitions.
        if (pick(40) == 0) {
            const auto& own = words[script == 3 ? 0 : script];
            out += ' ';
            for (unsigned k = 0, len = 10 + pick(300); k < len; ++k)
                out += own[pick(static_cast<unsigned>(own.size()))];
        }
        if (pick(5000) == 0)
            out += " caf\xE9";
        return out;
    }

    // Lines up to `bytes` at least.
    void write(std::ostream& out, std::size_t bytes) {
        for (std::size_t written = 0; written < bytes;) {
            const std::string l = line() + "\n";
            out << l;
            written += l.size();
        }
    }

  private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }
    std::mt19937 random_;
};

// A generated tree, made by `make` unless a whole one is there from an earlier run.
template <class Make>
fs::path generated(const std::string& name, const Make& make) {
    const fs::path r = kGenerated / name;
    if (made(r))
        return r;
    fs::remove_all(r);
    fs::create_directories(r);
    make(r);
    mark_made(r);
    return r;
}

// About 64 MiB of that text in 512 files in 16 folders.
const fs::path& unicode_tree() {
    static const fs::path root = generated("unicode", [](const fs::path& r) {
        TextMaker maker(1);
        for (int f = 0; f < 512; ++f) {
            const fs::path dir = r / fmt::format("part{:02}", f % 16);
            fs::create_directories(dir);
            std::ofstream out(dir / fmt::format("text{:03}.txt", f), std::ios::binary);
            maker.write(out, 128u << 10);
        }
    });
    return root;
}

// One large file: the headers of /usr/include and the generated text, a block of each in turn.
const fs::path& large_file_tree() {
    const char* mib = std::getenv("TOLM_GREP_BENCH_LARGE_MIB");
    static const std::size_t size = static_cast<std::size_t>(mib != nullptr ? std::atoll(mib) : 512) << 20;
    static const fs::path root = generated(fmt::format("large{}", size >> 20), [](const fs::path& r) {
        const std::string c = headers(16u << 20);
        TextMaker maker(2);
        std::ofstream out(r / "large.txt", std::ios::binary);
        for (std::size_t written = 0; written < size; written += c.size() + (4u << 20)) {
            out << c;
            maker.write(out, 4u << 20);
        }
    });
    return root;
}

// 100,000 files of a few lines each, a hundred to a folder.
const fs::path& tiny_files_tree() {
    static const fs::path root = generated("tiny", [](const fs::path& r) {
        TextMaker maker(3);
        for (int f = 0; f < 100000; ++f) {
            const fs::path dir = r / fmt::format("d{:04}", f / 100);
            if (f % 100 == 0)
                fs::create_directories(dir);
            std::ofstream out(dir / fmt::format("t{:02}.txt", f % 100), std::ios::binary);
            for (int l = 0, lines = 1 + f % 4; l < lines; ++l)
                out << (f % 3 == 0 ? "#include <stdio.h> int main(void) { return 0; }" : maker.line())
                    << '\n';
        }
    });
    return root;
}

double cpu_ms(int who) {
    struct rusage r {};
    ::getrusage(who, &r);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(r.ru_utime) + ms(r.ru_stime);
}

double since_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// "path:count" lines into a map.
std::map<std::string, std::uint64_t> counts_of(std::string_view text) {
    std::map<std::string, std::uint64_t> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (const std::size_t colon = line.rfind(':'); colon != std::string_view::npos)
            out[std::string(line.substr(0, colon))] = std::stoull(std::string(line.substr(colon + 1)));
        at = end + 1;
    }
    return out;
}

struct Run {
    double wall_ms = 0;
    double cpu_ms = 0;
    long memory_kib = 0;  // the tool's peak growth; ripgrep's peak
    std::map<std::string, std::uint64_t> counts;
    std::string error;
};

Run run_tool(const std::string& pattern, const fs::path& tree) {
    ToolContext ctx;
    ctx.working_dir = tree;
    ctx.permission_handler = std::make_shared<test::ScriptedHandler>();
    const nlohmann::json input{
        {"pattern", pattern}, {"path", tree.string()}, {"output_mode", "count"}, {"head_limit", 1u << 30}};
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = tolm::testing::proc_status_field("VmRSS");
    const double cpu = cpu_ms(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    auto r = GrepTool().execute(input, ctx);
    Run out;
    out.wall_ms = since_ms(start);
    out.cpu_ms = cpu_ms(RUSAGE_SELF) - cpu;
    out.memory_kib = std::max(0L, tolm::testing::proc_status_field("VmHWM") - before);
    if (r.is_error)
        out.error = r.content;
    else if (!r.content.starts_with("No matches found"))
        out.counts = counts_of(r.content);
    return out;
}

Run run_ripgrep(const std::string& pattern, const fs::path& tree) {
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    o.timeout = 3600s;
    o.stdout_cap = 256u << 20;
    const fs::path measured = scratch() / "time.out";
    const double cpu = cpu_ms(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    auto r = tolm::base::run("/usr/bin/time",
                             {"-f",
                              "%M",
                              "-o",
                              measured.string(),
                              "rg",
                              "-c",
                              "-j1",
                              "-L",
                              "--no-ignore",
                              "--no-config",
                              "--crlf",
                              "-g",
                              "!target",
                              "-g",
                              "!node_modules",
                              "-g",
                              "!__pycache__",
                              "-e",
                              pattern,
                              tree.string()},
                             o);
    Run out;
    out.wall_ms = since_ms(start);
    out.cpu_ms = cpu_ms(RUSAGE_CHILDREN) - cpu;
    if (!r || !(r->status.success() || r->status.code == 1)) {
        out.error = r ? r->stderr_bytes : r.error().message();
        return out;
    }
    std::ifstream(measured) >> out.memory_kib;
    out.counts = counts_of(r->stdout_bytes);
    return out;
}

// Files whose counts differ, a file only one of them lists included; the first few named on standard error.
std::size_t differing(const Run& tool, const Run& rg, const std::string& pattern) {
    std::size_t n = 0;
    const auto differ = [&](const std::string& path, std::uint64_t ours, std::uint64_t theirs) {
        if (++n <= 3)
            std::fprintf(stderr, "  %s: %s counts %llu, rg %llu\n", pattern.c_str(), path.c_str(),
                         static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs));
    };
    for (const auto& [path, count] : tool.counts) {
        const auto it = rg.counts.find(path);
        if (const std::uint64_t theirs = it == rg.counts.end() ? 0 : it->second; theirs != count)
            differ(path, count, theirs);
    }
    for (const auto& [path, count] : rg.counts)
        if (!tool.counts.contains(path))
            differ(path, 0, count);
    return n;
}

void warm(const fs::path& tree) {
    static std::map<fs::path, bool> warmed;
    if (std::exchange(warmed[tree], true))
        return;
    (void)run_ripgrep("\\A\\z", tree);
    // A letter compared without case beside a boundary: the tables the process reads once are read here.
    (void)run_tool("(?i)\\A\\zs\\b", tree);
}

void family_bench(benchmark::State& state, const Family& family, const fs::path& tree) {
    warm(tree);
    Run tool_sum;
    Run rg_sum;
    double worst = 0;
    std::string worst_pattern;
    std::size_t differ = 0;
    for (auto _ : state) {
        tool_sum = rg_sum = Run{};
        worst = 0;
        differ = 0;
        for (const char* pattern : family.patterns) {
            const Run rg = run_ripgrep(pattern, tree);
            const Run tool = run_tool(pattern, tree);
            if (!rg.error.empty() || !tool.error.empty()) {
                state.SkipWithError(
                    fmt::format("{}: rg: {} tool: {}", pattern, rg.error, tool.error).c_str());
                return;
            }
            const double ratio = tool.wall_ms / std::max(rg.wall_ms, 1.0);
            const std::size_t differ_here = differing(tool, rg, pattern);
            std::fprintf(stderr,
                         "%-28s %-22s %-34s tool %9.1f ms cpu %9.1f ms %8ld KiB | rg %8.1f ms cpu %8.1f ms "
                         "%7ld KiB | %5.2fx%s\n",
                         family.name, tree.filename().c_str(), pattern, tool.wall_ms, tool.cpu_ms,
                         tool.memory_kib, rg.wall_ms, rg.cpu_ms, rg.memory_kib, ratio,
                         differ_here > 0 ? " (counts differ)" : "");
            tool_sum.wall_ms += tool.wall_ms;
            tool_sum.cpu_ms += tool.cpu_ms;
            tool_sum.memory_kib = std::max(tool_sum.memory_kib, tool.memory_kib);
            rg_sum.wall_ms += rg.wall_ms;
            rg_sum.cpu_ms += rg.cpu_ms;
            rg_sum.memory_kib = std::max(rg_sum.memory_kib, rg.memory_kib);
            differ += differ_here;
            if (ratio > worst)
                worst = ratio, worst_pattern = pattern;
        }
    }
    const double wall_ratio = tool_sum.wall_ms / std::max(rg_sum.wall_ms, 1.0);
    const double cpu_ratio = tool_sum.cpu_ms / std::max(rg_sum.cpu_ms, 1.0);
    state.counters["tool_ms"] = tool_sum.wall_ms;
    state.counters["rg_ms"] = rg_sum.wall_ms;
    state.counters["wall_ratio"] = wall_ratio;
    state.counters["tool_cpu_ms"] = tool_sum.cpu_ms;
    state.counters["rg_cpu_ms"] = rg_sum.cpu_ms;
    state.counters["cpu_ratio"] = cpu_ratio;
    state.counters["tool_peak_growth_kib"] = static_cast<double>(tool_sum.memory_kib);
    state.counters["rg_peak_kib"] = static_cast<double>(rg_sum.memory_kib);
    state.counters["worst_ratio"] = worst;
    state.counters["differing_files"] = static_cast<double>(differ);
    std::vector<std::string> missed;
    if (wall_ratio > 1.5)
        missed.push_back(fmt::format("wall {:.2f}x over {}", wall_ratio, wall_ratio > 3 ? "3x" : "1.5x"));
    if (cpu_ratio > 1.5)
        missed.push_back(fmt::format("CPU {:.2f}x over {}", cpu_ratio, cpu_ratio > 3 ? "3x" : "1.5x"));
    if (worst > 3)
        missed.push_back(fmt::format("{} over 3x", worst_pattern));
    if (differ > 0)
        missed.push_back(fmt::format("{} files counted otherwise", differ));
    state.SetLabel(fmt::format(
        "{}; worst {} at {:.2f}x",
        missed.empty() ? std::string("goal met") : fmt::format("GOAL MISSED: {}", fmt::join(missed, ", ")),
        worst_pattern, worst));
}

}  // namespace
}  // namespace ostrel::tools

int main(int argc, char** argv) {
    using namespace ostrel::tools;
    // The trees are made when a benchmark first needs them, so that a filter makes only its own.
    struct Tree {
        std::string name;
        std::function<fs::path()> root;
    };
    std::vector<Tree> trees;
    for (const char* real : {"/usr/include", "/usr/share/doc", "/usr/lib/python3.11"})
        if (fs::is_directory(real))
            trees.push_back({fs::path(real).filename().string(), [real] { return fs::path(real); }});
    trees.push_back({"unicode", [] { return unicode_tree(); }});
    trees.push_back({"large_file", [] { return large_file_tree(); }});
    trees.push_back({"tiny_files", [] { return tiny_files_tree(); }});
    for (const Family& f : families())
        for (const Tree& tree : trees)
            benchmark::RegisterBenchmark(fmt::format("Grep/{}/{}", f.name, tree.name).c_str(),
                                         [&f, tree](benchmark::State& s) { family_bench(s, f, tree.root()); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(1);
    benchmark::RegisterBenchmark(
        fmt::format("Grep/{}/generated", long_line_family().name).c_str(),
        [](benchmark::State& s) { family_bench(s, long_line_family(), long_line_tree()); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
