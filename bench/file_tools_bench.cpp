// The engine's file tools side by side with the programs people would otherwise run, wall time and peak
// memory: Grep against grep -RE and ripgrep (rg -L) over 20k files / 300 MB; Read's last page of a 1 GB log
// (a full pass) against cat, and Read's memory on one 1 GB line; ApplyPatch replaying 50 commits against git
// apply; Glob over 200k files against find; write_atomic against a plain write and rename; resolve_edit on
// 20 MB (goal: under 50 ms) and closest_region on 100k lines (goal: under 260 ms). Goal for the comparisons:
// within 2x of the baseline. The trees and files are made once per process in a temporary directory.
// With this project's own sources, CPU time ("cpu_ms", the tool's in this process, the program's as a child)
// beside wall time: ApplyPatch of a 10 MB `git diff` of the project's history against git apply (goal: at
// most 1.5x, CPU and wall), and Grep in count mode over ten copies of the project against rg -c, for a
// pattern with ASCII classes, two with Unicode word characters and three with word boundaries (goal: CPU
// within 1.2x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "base/process.hpp"
#include "engine/tools/apply_patch.hpp"
#include "engine/tools/atomic_write.hpp"
#include "engine/tools/file_edit.hpp"
#include "engine/tools/file_read.hpp"
#include "engine/tools/glob_tool.hpp"
#include "engine/tools/grep_tool.hpp"
#include "engine/tools/patch_history_test_support.hpp"
#include "engine/tools/tool_context.hpp"
#include "testing/proc_status.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AllowAll final : public core::PermissionHandler {
  public:
    core::PermissionDecision check_permission(core::PermissionRequest) override {
        return core::PermissionDecision::allow();
    }
    core::PermissionDecision request_permission(core::PermissionRequest) override {
        return core::PermissionDecision::allow();
    }
};

ToolContext context_in(const fs::path& dir) {
    ToolContext ctx;
    ctx.working_dir = dir;
    ctx.permission_handler = std::make_shared<AllowAll>();
    return ctx;
}

const fs::path& scratch() {
    static tolm::testing::TempDir dir;
    return dir.path();
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs a program to its end, its output dropped; the child's peak resident size in KiB as a counter.
void run_program(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    o.stdout_cap = 0;
    o.timeout = 600s;
    if (!tolm::base::find_program(program, o.search_path)) {
        state.SkipWithError((program + " is not installed").c_str());
        return;
    }
    for (auto _ : state) {
        auto r = tolm::base::run(
            "/usr/bin/time",
            [&] {
                std::vector<std::string> a{"-f", "%M", "-o", (scratch() / "time.out").string(), program};
                a.insert(a.end(), args.begin(), args.end());
                return a;
            }(),
            o);
        if (!r)
            state.SkipWithError(r.error().message().c_str());
    }
    std::ifstream in(scratch() / "time.out");
    long kib = 0;
    in >> kib;
    state.counters["peak_rss_kib"] = static_cast<double>(kib);
}

// Runs a tool call; the growth of this process's peak resident size as a counter.
void run_tool(benchmark::State& state, const Tool& tool, const nlohmann::json& input, const fs::path& dir) {
    const ToolContext ctx = context_in(dir);
    long growth = 0;
    for (auto _ : state) {
        reset_peak();
        const long before = tolm::testing::proc_status_field("VmRSS");
        auto r = tool.execute(input, ctx);
        growth = std::max(growth, tolm::testing::proc_status_field("VmHWM") - before);
        if (r.is_error)
            state.SkipWithError(r.content.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
}

// ---- Grep: 20k files, 300 MB ----

const fs::path& grep_tree() {
    static const fs::path root = [] {
        const fs::path r = scratch() / "grep";
        std::mt19937 rng(1);
        std::string line;
        for (int f = 0; f < 20000; ++f) {
            const fs::path dir = r / fmt::format("d{:02}/e{:02}", f % 50, (f / 50) % 20);
            fs::create_directories(dir);
            std::string body;
            while (body.size() < 15 * 1024) {
                body += fmt::format("{:08x} some ordinary text of a log line {}\n", rng(), rng() % 100000);
                if (rng() % 5000 == 0)
                    body += "connection reset by peer: timeout 4242\n";
            }
            std::ofstream(dir / fmt::format("f{}.log", f)) << body;
        }
        fs::create_directories(r / "node_modules" / "big");
        std::ofstream(r / "node_modules" / "big" / "skip.log") << "timeout 4242\n";
        // Written back now, so the flush does not land in whichever side runs first.
        ::sync();
        return r;
    }();
    return root;
}

constexpr const char* kGrepPattern = "timeout [0-9]+";

void BM_GrepTool(benchmark::State& state) {
    run_tool(state, GrepTool(),
             {{"pattern", kGrepPattern}, {"path", grep_tree().string()}, {"head_limit", 1000000}},
             grep_tree());
}
BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GrepProgram(benchmark::State& state) {
    run_program(state, "grep",
                {"-RlE", "--exclude-dir=.*", "--exclude-dir=node_modules", "--exclude-dir=target",
                 "--exclude-dir=__pycache__", kGrepPattern, grep_tree().string()});
}
BENCHMARK(BM_GrepProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Ripgrep(benchmark::State& state) {
    run_program(state, "rg", {"-L", "-l", "-j1", kGrepPattern, grep_tree().string()});
}
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- Read: the last page of a 1 GB log, and one 1 GB line ----

const fs::path& big_log(bool one_line) {
    static const fs::path lines_file = [] {
        const fs::path p = scratch() / "big.log";
        std::ofstream out(p, std::ios::binary);
        std::string block;
        for (int i = 0; i < 10000; ++i)
            block += fmt::format("2026-03-01 10:00:{:02}.{:03} INFO request {} served in {} ms\n", i % 60,
                                 i % 1000, i, i % 97);
        for (std::size_t written = 0; written < (1ull << 30); written += block.size())
            out << block;
        return p;
    }();
    static const fs::path one_line_file = [] {
        const fs::path p = scratch() / "oneline.log";
        std::ofstream out(p, std::ios::binary);
        const std::string block(1 << 20, 'q');
        for (int i = 0; i < 1024; ++i)
            out << block;
        return p;
    }();
    return one_line ? one_line_file : lines_file;
}

void BM_ReadLastPage(benchmark::State& state) {
    const fs::path log = big_log(false);
    // Count the lines once to ask for the last page, as a model following the trailers would.
    std::uint64_t lines = 0;
    {
        std::ifstream in(log, std::ios::binary);
        std::string l;
        while (std::getline(in, l))
            ++lines;
    }
    run_tool(state, FileReadTool(), {{"file_path", log.string()}, {"offset", lines - 100}}, scratch());
}
BENCHMARK(BM_ReadLastPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CatBigLog(benchmark::State& state) {
    run_program(state, "cat", {big_log(false).string()});
}
BENCHMARK(BM_CatBigLog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadOneGigabyteLine(benchmark::State& state) {
    run_tool(state, FileReadTool(), {{"file_path", big_log(true).string()}}, scratch());
}
BENCHMARK(BM_ReadOneGigabyteLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// ---- ApplyPatch: 50 commits ----

constexpr int kBenchCommits = 50;

const std::vector<std::string>& history_diffs() {
    static const std::vector<std::string> diffs = [] {
        const fs::path repo = scratch() / "repo";
        fs::create_directories(repo);
        std::string error;
        std::vector<std::string> out;
        if (!test::make_patch_history(repo, kBenchCommits, &error))
            return out;
        for (int c = 1; c <= kBenchCommits; ++c)
            out.push_back(test::history_diff(repo, kBenchCommits, c).value_or(""));
        return out;
    }();
    return diffs;
}

// A fresh copy of the first commit's tree for each iteration.
fs::path fresh_tree(const std::string& name) {
    const fs::path dir = scratch() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    test::extract_commit(scratch() / "repo", "HEAD~" + std::to_string(kBenchCommits), dir);
    return dir;
}

void BM_ApplyPatchHistory(benchmark::State& state) {
    const auto& diffs = history_diffs();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = fresh_tree("ours");
        const ToolContext ctx = context_in(dir);
        state.ResumeTiming();
        for (const auto& diff : diffs) {
            auto r = ApplyPatchTool().execute({{"patch", diff}}, ctx);
            if (r.is_error)
                state.SkipWithError(r.content.c_str());
        }
    }
}
BENCHMARK(BM_ApplyPatchHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitApplyHistory(benchmark::State& state) {
    const auto& diffs = history_diffs();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = fresh_tree("theirs");
        state.ResumeTiming();
        for (const auto& diff : diffs)
            if (!test::run_program_in(dir, "git", {"apply", "-"}, diff))
                state.SkipWithError("git apply failed");
    }
}
BENCHMARK(BM_GitApplyHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- this project's own sources: a 10 MB diff of its history, ten copies of its tree ----

// CPU time in milliseconds, user and system, of this process or of its waited-for children.
double cpu_ms(int who) {
    struct rusage r {};
    ::getrusage(who, &r);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(r.ru_utime) + ms(r.ru_stime);
}

const test::ProjectDiff& project_diff() {
    static const test::ProjectDiff diff = [] {
        std::string error;
        auto d = test::project_history_diff(TOLM_SOURCE_DIR, scratch() / "project", 10u << 20, 25, &error);
        if (!d) {
            std::fprintf(stderr, "project diff: %s\n", error.c_str());
            return test::ProjectDiff{};
        }
        std::size_t hunks = 0;
        for (std::size_t at = d->diff.find("\n@@ "); at != std::string::npos;
             at = d->diff.find("\n@@ ", at + 1))
            ++hunks;
        std::fprintf(stderr, "project diff: %zu bytes, %zu files, %zu hunks, from %s to HEAD\n",
                     d->diff.size(), d->files, hunks, d->from.c_str());
        return std::move(*d);
    }();
    return diff;
}

fs::path fresh_project_tree(const std::string& name) {
    const fs::path dir = scratch() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    test::extract_commit(scratch() / "project", project_diff().from, dir);
    return dir;
}

// Applies the project diff to a fresh tree each iteration with `apply` (which gives an error text or none),
// timing it and counting the CPU of this process or of its children.
template <class Apply>
void apply_project_diff(benchmark::State& state, const char* tree, int whose_cpu, Apply apply) {
    const auto& diff = project_diff();
    if (diff.diff.empty()) {
        state.SkipWithError("no project diff");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path dir = fresh_project_tree(tree);
        ::sync();
        state.ResumeTiming();
        const double before = cpu_ms(whose_cpu);
        const std::optional<std::string> error = apply(dir, diff.diff);
        cpu += cpu_ms(whose_cpu) - before;
        if (error)
            state.SkipWithError(error->c_str());
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

void BM_ApplyPatchProjectDiff(benchmark::State& state) {
    apply_project_diff(state, "project_ours", RUSAGE_SELF,
                       [](const fs::path& dir, const std::string& diff) -> std::optional<std::string> {
                           auto r = ApplyPatchTool().execute({{"patch", diff}}, context_in(dir));
                           if (r.is_error)
                               return r.content.substr(0, 500);
                           return std::nullopt;
                       });
}
BENCHMARK(BM_ApplyPatchProjectDiff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GitApplyProjectDiff(benchmark::State& state) {
    apply_project_diff(state, "project_theirs", RUSAGE_CHILDREN,
                       [](const fs::path& dir, const std::string& diff) -> std::optional<std::string> {
                           if (!test::run_program_in(dir, "git", {"apply", "--whitespace=nowarn", "-"}, diff))
                               return "git apply failed";
                           return std::nullopt;
                       });
}
BENCHMARK(BM_GitApplyProjectDiff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

const fs::path& project_copies() {
    static const fs::path root = [] {
        const fs::path r = scratch() / "copies";
        if (project_diff().diff.empty())
            return r;
        for (int i = 0; i < 10; ++i) {
            const fs::path dir = r / fmt::format("copy{}", i);
            fs::create_directories(dir);
            test::extract_commit(scratch() / "project", "HEAD", dir);
        }
        ::sync();
        return r;
    }();
    return root;
}

// A word after a literal, and Unicode word characters where no literal leads (each line of the tree is
// searched for them); words between Unicode word boundaries, which RE2 runs itself, and boundaries beside
// characters of either kind, which a line RE2 finds is then checked for.
constexpr const char* kProjectPatterns[] = {"return [a-z_]+\\(", "return \\w+\\(", "\\w+：\\w",
                                            "\\bconst\\b",       "\\b节点\\b",     "\\b\\S+@\\S+\\b"};

void BM_GrepCountProject(benchmark::State& state) {
    const fs::path& root = project_copies();
    const ToolContext ctx = context_in(root);
    const char* pattern = kProjectPatterns[state.range(0)];
    state.SetLabel(pattern);
    const nlohmann::json input{
        {"pattern", pattern}, {"path", root.string()}, {"output_mode", "count"}, {"head_limit", 1u << 30}};
    double cpu = 0;
    for (auto _ : state) {
        const double before = cpu_ms(RUSAGE_SELF);
        auto r = GrepTool().execute(input, ctx);
        cpu += cpu_ms(RUSAGE_SELF) - before;
        if (r.is_error)
            state.SkipWithError(r.content.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GrepCountProject)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RipgrepCountProject(benchmark::State& state) {
    const fs::path& root = project_copies();
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    o.stdout_cap = 0;
    o.timeout = 600s;
    if (!tolm::base::find_program("rg", o.search_path)) {
        state.SkipWithError("rg is not installed");
        return;
    }
    const char* pattern = kProjectPatterns[state.range(0)];
    state.SetLabel(pattern);
    double cpu = 0;
    for (auto _ : state) {
        const double before = cpu_ms(RUSAGE_CHILDREN);
        auto r = tolm::base::run("rg", {"-c", "-j1", pattern, root.string()}, o);
        cpu += cpu_ms(RUSAGE_CHILDREN) - before;
        if (!r)
            state.SkipWithError(r.error().message().c_str());
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RipgrepCountProject)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// ---- Glob: 200k files ----

const fs::path& glob_tree() {
    static const fs::path root = [] {
        const fs::path r = scratch() / "glob";
        for (int d = 0; d < 400; ++d) {
            const fs::path dir = r / fmt::format("p{:03}/q{}", d, d % 7);
            fs::create_directories(dir);
            for (int f = 0; f < 500; ++f)
                std::ofstream(dir / fmt::format("f{}.{}", f, f % 10 == 0 ? "rs" : "txt"));
        }
        ::sync();
        return r;
    }();
    return root;
}

void BM_GlobTool(benchmark::State& state) {
    run_tool(state, GlobTool(), {{"pattern", "**/*.rs"}, {"path", glob_tree().string()}}, glob_tree());
}
BENCHMARK(BM_GlobTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FindProgram(benchmark::State& state) {
    run_program(state, "find", {"-L", glob_tree().string(), "-name", "*.rs"});
}
BENCHMARK(BM_FindProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- write_atomic ----

void BM_WriteAtomic(benchmark::State& state) {
    const std::string bytes(static_cast<std::size_t>(state.range(0)), 'w');
    const fs::path target = scratch() / "atomic.bin";
    for (auto _ : state)
        if (!write_atomic(target, bytes))
            state.SkipWithError("write_atomic failed");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteAtomic)->Arg(4096)->Arg(1 << 20);

void BM_PlainWriteAndRename(benchmark::State& state) {
    const std::string bytes(static_cast<std::size_t>(state.range(0)), 'w');
    const fs::path target = scratch() / "plain.bin";
    const fs::path temp = scratch() / ".plain.bin.tmp";
    for (auto _ : state) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
        ::close(fd);
        ::rename(temp.c_str(), target.c_str());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainWriteAndRename)->Arg(4096)->Arg(1 << 20);

// ---- the edit matcher ----

void BM_ResolveEdit20MB(benchmark::State& state) {
    std::string text;
    for (int i = 0; text.size() < 20u * 1024 * 1024; ++i)
        text += fmt::format("    let value_{} = compute({}, \"{}\");\r\n", i, i * 7, i % 13);
    const std::string old_string = "    let value_400000 = compute(2800000, \"3\");\n";
    for (auto _ : state) {
        auto r = resolve_edit(text, old_string, "    let value_400000 = 0;\n", false);
        if (!r)
            state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ResolveEdit20MB)->Unit(benchmark::kMillisecond);

void BM_ClosestRegion100kLines(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += fmt::format("    fn handler_{}(request: Request) -> Response {{ respond({}) }}\n", i, i % 17);
    const std::string old_text =
        "    fn handler_77777(request: Request) -> Reply { respond(3) }\n    fn handler_77778(req: Request) "
        "{\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(closest_region(text, old_text));
}
BENCHMARK(BM_ClosestRegion100kLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::tools

BENCHMARK_MAIN();
