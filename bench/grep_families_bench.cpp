// Grep over families of patterns on real trees of this machine (/usr/include, /usr/share/doc,
// /usr/lib/python3.11) and on a generated tree of long lines, side by side with ripgrep in the same run: for
// each family and tree, the tool's wall time, CPU time and the growth of this process's peak resident size
// in count mode, and ripgrep's (`rg -c` on one thread, as the tool searches on the one thread that runs its
// call; links followed, no ignore files, the tool's skipped names left out) with its peak resident size.
// Goal: each family's wall time at most 1.5 times ripgrep's, none above 3 times; the label says where the
// goal is not met, and which pattern does worst. The counts are compared file by file where both counted a
// file (`differing_files`, the first few named): a file with CRLF lines may differ where a pattern can match
// a "\r", which the tool's lines leave out and ripgrep's hold. Each pattern's figures go to standard error as
// they come. The first call of the process reads a few Unicode tables from RE2, once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <map>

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

// The headers of /usr/include joined into lines of 64 KiB to 4 MiB, as minified sources and logs have
// them: about 48 MiB in 24 files.
const fs::path& long_line_tree() {
    static const fs::path root = [] {
        const fs::path r = scratch() / "long";
        fs::create_directories(r);
        std::string text;
        for (auto it = fs::recursive_directory_iterator("/usr/include",
                                                        fs::directory_options::skip_permission_denied);
             it != fs::recursive_directory_iterator() && text.size() < (48u << 20); ++it) {
            if (!it->is_regular_file() || it->path().extension() != ".h")
                continue;
            std::ifstream in(it->path(), std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), {});
        }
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
    auto r = tolm::base::run(
        "/usr/bin/time",
        {"-f", "%M", "-o", measured.string(), "rg", "-c", "-j1", "-L", "--no-ignore", "--no-config", "-g",
         "!target", "-g", "!node_modules", "-g", "!__pycache__", "-e", pattern, tree.string()},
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

// Files both counted whose counts differ, the first few named on standard error. Files only one of them
// lists are not compared: ripgrep stops at a NUL byte and counts lines of files that are not UTF-8, which the
// tool skips. A file with CRLF lines may differ where the pattern can match a "\r", which the tool's lines
// leave out and ripgrep's hold.
std::size_t differing(const Run& tool, const Run& rg, const std::string& pattern) {
    std::size_t n = 0;
    for (const auto& [path, count] : tool.counts) {
        if (const auto it = rg.counts.find(path); it != rg.counts.end() && it->second != count) {
            if (++n <= 3)
                std::fprintf(stderr, "  %s: %s counts %llu, rg %llu\n", pattern.c_str(), path.c_str(),
                             static_cast<unsigned long long>(count),
                             static_cast<unsigned long long>(it->second));
        }
    }
    return n;
}

void warm(const fs::path& tree) {
    static std::map<fs::path, bool> warmed;
    if (std::exchange(warmed[tree], true))
        return;
    (void)run_ripgrep("\\A\\z", tree);
    (void)run_tool("\\A\\z", tree);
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
    state.counters["tool_ms"] = tool_sum.wall_ms;
    state.counters["rg_ms"] = rg_sum.wall_ms;
    state.counters["wall_ratio"] = wall_ratio;
    state.counters["tool_cpu_ms"] = tool_sum.cpu_ms;
    state.counters["rg_cpu_ms"] = rg_sum.cpu_ms;
    state.counters["cpu_ratio"] = tool_sum.cpu_ms / std::max(rg_sum.cpu_ms, 1.0);
    state.counters["tool_peak_growth_kib"] = static_cast<double>(tool_sum.memory_kib);
    state.counters["rg_peak_kib"] = static_cast<double>(rg_sum.memory_kib);
    state.counters["worst_ratio"] = worst;
    state.counters["differing_files"] = static_cast<double>(differ);
    const char* verdict = wall_ratio > 3     ? "GOAL MISSED (over 3x)"
                          : wall_ratio > 1.5 ? "goal missed (over 1.5x)"
                                             : "goal met";
    state.SetLabel(fmt::format("{}; worst {} at {:.2f}x{}", verdict, worst_pattern, worst,
                               worst > 3 ? " (a pattern over 3x)" : ""));
}

}  // namespace
}  // namespace ostrel::tools

int main(int argc, char** argv) {
    using namespace ostrel::tools;
    const std::vector<fs::path> trees = {"/usr/include", "/usr/share/doc", "/usr/lib/python3.11"};
    for (const Family& f : families())
        for (const fs::path& tree : trees)
            if (fs::is_directory(tree))
                benchmark::RegisterBenchmark(
                    fmt::format("Grep/{}/{}", f.name, tree.filename().string()).c_str(),
                    [&f, tree](benchmark::State& s) { family_bench(s, f, tree); })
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
