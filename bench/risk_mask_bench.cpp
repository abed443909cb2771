// The shell risk check and the three secret maskers on long hostile texts, each at 1, 4 and 16 MiB: the
// classifier on a find with many -exec words, substitutions inside each other, here-documents, pipes, find
// -exec pieces that run shells, function bodies, ssh behind many options, a pipeline of shells each reading
// what comes down it, shells running substitutions as their -c text, cd and rm -rf * in turn, xargs reading
// here-strings, printf's format over many arguments piped into a shell and into crontab, downloads saved
// down their pipe, copied and moved on, groups feeding crontab, files written and run later, find feeding
// xargs, one short command a line, git's settings, the shell calls and printed strings of other languages'
// code, awk's pipes, parallel's items, finds with tests and brackets, and an ordinary provisioning
// script; the log sink, the core's text and the report's redactor on
// private-key BEGIN lines, runs of secret keys, runs of URL credentials, Bearer values, home folders and
// secret options, keys chained in one word, one secret key repeated without a blank ("key=key=…",
// "密码：密码：…", "x-api-key:x-api-key:…", "?token=&?token=&…"), where every key stands inside the value of
// the one before, values apart from their keys (multi-line strings, named entries, logins, here-strings),
// and the opening of each of those repeated with nothing to close it. Goals: every shape under 0.5 s a MiB,
// and linear in the input, so that a MiB of the 16 MiB text costs about what one of the 1 MiB text does
// (kMostGrowth). After the runs the bench prints each shape's CPU time a MiB at each size, the worst shape,
// and each goal a shape misses.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/bash_classifier.hpp"
#include "src/logging/redact.hpp"
#include "src/reports/redact.hpp"

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kSizes[] = {kMiB, 4 * kMiB, 16 * kMiB};
// The goals: seconds a MiB at any size, and how much dearer a MiB of the largest text may be than one of the
// smallest before the cost counts as growing faster than the text: a cost that grows with the square of the
// text makes it sixteen times dearer; up to twice is what the memory's slower levels, which a 16 MiB text and
// its words reach, and a busy machine add.
constexpr double kMostSecondsPerMiB = 0.5;
constexpr double kMostGrowth = 2.0;

// `head`, then `unit` repeated to `bytes`.
std::string repeated(std::string_view head, std::string_view unit, std::size_t bytes) {
    std::string out(head);
    while (out.size() < bytes)
        out += unit;
    return out;
}

std::string find_with_execs(std::size_t bytes) {
    return repeated("find . -name x", " -exec", bytes);
}
std::string substitutions_inside_each_other(std::size_t bytes) {
    std::string out = "echo ";
    const std::size_t levels = (bytes - 10) / 3;
    for (std::size_t i = 0; i < levels; ++i)
        out += "$(";
    out += "ls";
    out.append(levels, ')');
    return out;
}
std::string here_documents(std::size_t bytes) {
    return repeated("", "bash <<EOF\necho hi there\nEOF\n", bytes);
}
std::string pipes(std::size_t bytes) {
    return repeated("cat f", " | grep -v x", bytes);
}
// find's -exec pieces each handing a text to a shell, functions each with a body, ssh behind many options.
std::string exec_shells(std::size_t bytes) {
    return repeated("find .", " -exec sh -c 'echo \"$1\"' _ {} \\;", bytes);
}
std::string function_bodies(std::size_t bytes) {
    return repeated("", "f(){ f | cat & }; ", bytes);
}
std::string ssh_options(std::size_t bytes) {
    return repeated("ssh", " -o ServerAliveInterval=5", bytes) + " host ls";
}
// What the check reads in order or hands on: shells at a pipe's end, substitutions run as shell text, the
// folder cd leaves, xargs's input, printf's output.
std::string pipes_into_shells(std::size_t bytes) {
    return repeated("cat f", " | tee g | sh", bytes);
}
std::string substituted_shell_text(std::size_t bytes) {
    return repeated("", "sh -c \"$(cat f)\"; ", bytes);
}
std::string cd_and_remove(std::size_t bytes) {
    return repeated("", "cd a; rm -rf *; ", bytes);
}
std::string xargs_here_strings(std::size_t bytes) {
    return repeated("", "xargs rm -f <<< a; ", bytes);
}
std::string printf_into_a_shell(std::size_t bytes) {
    return repeated("printf '%s\\n'", " ls", bytes) + " | sh";
}
std::string printf_into_crontab(std::size_t bytes) {
    return repeated("printf '* * * * * %s\\n'", " ls", bytes) + " | crontab -";
}
// What the check follows from a piece to what reads it: groups feeding crontab, files written and run later
// (one file appended to and run again and again, which the bound on what is handed on stops), find's names
// fed to xargs; and the plainest text, one short command a line.
std::string groups_into_crontab(std::size_t bytes) {
    return repeated("", "(crontab -l; echo '* * * * * ls') | crontab -; ", bytes);
}
std::string files_written_and_run(std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += fmt::format("printf 'ls\\n' > f{0}; sh f{0}; ", i);
    return out;
}
std::string file_appended_and_run(std::size_t bytes) {
    return repeated("", "echo ls >> f; sh f; ", bytes);
}
std::string find_into_xargs(std::size_t bytes) {
    return repeated("", "find . -name x | xargs rm -f; ", bytes);
}
std::string short_commands(std::size_t bytes) {
    return repeated("", "ls\n", bytes);
}
// Downloads saved down their pipe, copied and moved on, each file name a new one the check keeps.
std::string downloads_copied(std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += fmt::format("curl -s u | tee a{0}; cp a{0} b{0}; mv b{0} d/; ", i);
    return out;
}

// What programs hand to a shell: git's settings, the shell calls and the printed strings of other
// languages' code, awk's pipes, parallel's items; finds whose tests and brackets narrow what they remove,
// or do not; an ordinary provisioning script, as long as the size asked.
std::string git_settings(std::size_t bytes) {
    return repeated("", "git -c core.pager='less -R' -c alias.l='!git log' config core.editor vim; ", bytes);
}
std::string code_calls(std::size_t bytes) {
    return repeated("python3 -c 'import os, subprocess\n",
                    "os.system(\"ls\" + \" -la\"); subprocess.run([\"git\", \"status\"])\n", bytes) +
           "'";
}
std::string awk_pipes(std::size_t bytes) {
    return repeated("awk 'BEGIN {", " print \"date\" | \"sh\"; \"uptime\" | getline x;", bytes) + " }'";
}
std::string code_printed_into_a_shell(std::size_t bytes) {
    return repeated("perl -e '", "print \"echo hi\\n\"; ", bytes) + "' | sh";
}
std::string parallel_items(std::size_t bytes) {
    return repeated("parallel gzip -9 {} :::", " a.log", bytes);
}
std::string find_tests(std::size_t bytes) {
    return repeated("", "find ~ \\( -name '*.swp' -o -name '*~' \\) -mtime +7 ! -path '*/.git/*' -delete; ",
                    bytes);
}
std::string find_brackets(std::size_t bytes) {
    return repeated("", "find ~ \\( \\( \\( -name x -o -name y \\) \\) \\) -exec rm {} +; ", bytes);
}
std::string provisioning(std::size_t bytes) {
    std::string out = "#!/bin/bash\nset -euo pipefail\n";
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += fmt::format(
            "id -u svc{0} >/dev/null 2>&1 || useradd --system --home /srv/svc{0} svc{0}\n"
            "mkdir -p /srv/svc{0}/log && chown -R svc{0}:svc{0} /srv/svc{0}\n"
            "curl -fsSL -o /tmp/svc{0}.tgz https://downloads.example.com/svc{0}.tgz\n"
            "tar -xzf /tmp/svc{0}.tgz -C /srv/svc{0}\n"
            "cat > /etc/systemd/system/svc{0}.service <<'EOF'\n[Service]\nExecStart=/srv/svc{0}/run\nEOF\n"
            "find /srv/svc{0}/log -name '*.gz' -mtime +14 -delete\n"
            "systemctl enable --now svc{0}.service\n",
            i);
    return out;
}

// The maskers' shapes: a unit repeated to the size asked.
struct MaskShape {
    const char* name;
    std::string_view unit;
};
constexpr MaskShape kMaskShapes[] = {
    {"BeginLines", "-----BEGIN PRIVATE KEY-----\n"},
    {"KeyRuns", "password=hunter2 \"token\": \"abc\", api_key=k1 密码：x "},
    {"CredentialRuns", "Bearer x http://u:p@h/a /Users/a sshpass -p x "},
    {"ChainedKeys", "a="},
    // YAML values on the lines after their keys, quoted keys over blocks, options with quoted values.
    {"YamlValues", "password:\n  x\n\"token\": |\n  y\nkey: z\n"},
    {"QuotedOptions", "mysql -p'x' db; curl -su bob:x; "},
    // One secret key without a blank: each stands inside the value of the one before.
    {"RepeatedKey", "key="},
    {"RepeatedChineseKey", "密码："},
    {"RepeatedHeader", "x-api-key:"},
    {"RepeatedQueryKey", "?token=&"},
    // Values apart from their keys: multi-line strings, named entries, logins, here-strings; and each form's
    // opening repeated without what closes it.
    {"ApartValues",
     "secret = \"\"\"\nx\n\"\"\"\n- name: DB_PASSWORD\n  value: y\naz login -u b -p z; gh x <<< w\n"},
    {"RepeatedTripleQuote", "password=\"\"\""},
    {"RepeatedEntryName", "name: API_TOKEN "},
    {"RepeatedHereString", "<<<"},
};

using Shape = std::string (*)(std::size_t bytes);
using Check = void (*)(const std::string& text);

void classify(const std::string& text) {
    benchmark::DoNotOptimize(ostrel::core::bash_classifier::classify_shell_text(text));
}
void log_sink(const std::string& text) {
    benchmark::DoNotOptimize(tolm::logging::mask_log_line(text));
}
void core_text(const std::string& text) {
    benchmark::DoNotOptimize(tolm::logging::mask_core_text(text));
}
void report(const std::string& text) {
    tolm::reports::Redactor redactor =
        tolm::reports::Redactor(false).with_aliases({"203.0.113.50"}, {"HK Fast"}, {"Home"});
    benchmark::DoNotOptimize(redactor.redact_text(text));
}

// One check on one text, again and again.
void BM_Check(benchmark::State& state, const std::string& text, Check check) {
    for (auto _ : state)
        check(text);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// One check on one shape of text, of the size the benchmark's argument gives.
void BM_Check(benchmark::State& state, Shape shape, Check check) {
    BM_Check(state, shape(static_cast<std::size_t>(state.range(0))), check);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : kSizes)
        b->Arg(size);
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_Check, ClassifyFindExecs, find_with_execs, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyNestedSubstitutions, substitutions_inside_each_other, classify)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyHereDocuments, here_documents, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyPipes, pipes, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyExecShells, exec_shells, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyFunctionBodies, function_bodies, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifySshOptions, ssh_options, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyPipesIntoShells, pipes_into_shells, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifySubstitutedShellText, substituted_shell_text, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyCdAndRemove, cd_and_remove, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyXargsHereStrings, xargs_here_strings, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyPrintfIntoAShell, printf_into_a_shell, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyPrintfIntoCrontab, printf_into_crontab, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyDownloadsCopied, downloads_copied, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyGroupsIntoCrontab, groups_into_crontab, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyFilesWrittenAndRun, files_written_and_run, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyFileAppendedAndRun, file_appended_and_run, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyFindIntoXargs, find_into_xargs, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyShortCommands, short_commands, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyGitSettings, git_settings, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyCodeCalls, code_calls, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyAwkPipes, awk_pipes, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyCodePrintedIntoAShell, code_printed_into_a_shell, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyParallelItems, parallel_items, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyFindTests, find_tests, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyFindBrackets, find_brackets, classify)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Check, ClassifyProvisioningScript, provisioning, classify)->Apply(sizes);

// Each masker on each of the maskers' shapes: BM_Check/<masker><shape>/<bytes>.
const bool kMaskersRegistered = [] {
    const std::pair<const char*, Check> maskers[] = {
        {"LogSink", log_sink}, {"CoreText", core_text}, {"Report", report}};
    for (const MaskShape& shape : kMaskShapes)
        for (const auto& [masker, check] : maskers)
            benchmark::RegisterBenchmark(
                fmt::format("BM_Check/{}{}", masker, shape.name).c_str(),
                [unit = shape.unit, check = check](benchmark::State& state) {
                    BM_Check(state, repeated("", unit, static_cast<std::size_t>(state.range(0))), check);
                })
                ->Apply(sizes);
    return true;
}();

// The console's rows, and each shape's seconds a MiB at each size kept for the summary.
class GoalReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            // "BM_Check/<shape>/<bytes>".
            const std::string name = run.benchmark_name();
            const std::size_t first = name.find('/');
            const std::size_t last = name.rfind('/');
            if (first == std::string::npos || last <= first)
                continue;
            const double bytes = std::stod(name.substr(last + 1));
            // The check's own CPU time: on a shared machine the wall clock also counts the time other
            // processes had the CPU.
            const double seconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
            per_mib_[name.substr(first + 1, last - first - 1)][bytes] = seconds * kMiB / bytes;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The summary: each shape's seconds a MiB at each size and its growth, the worst shape, the goals missed.
    // Answers whether every goal was met.
    bool summarise() const {
        std::printf("\n%-34s", "shape: CPU seconds a MiB at");
        for (std::int64_t size : kSizes)
            std::printf(" %7lld MiB", static_cast<long long>(size / kMiB));
        std::printf("   growth\n");
        std::string worst;
        double worst_cost = 0;
        std::vector<std::string> missed;
        for (const auto& [shape, costs] : per_mib_) {
            std::printf("%-34s", shape.c_str());
            double most = 0;
            for (const auto& [bytes, cost] : costs) {
                std::printf(" %11.3f", cost);
                most = std::max(most, cost);
            }
            const double growth = costs.rbegin()->second / costs.begin()->second;
            std::printf("   %6.2f\n", growth);
            if (most > worst_cost) {
                worst_cost = most;
                worst = shape;
            }
            if (most > kMostSecondsPerMiB)
                missed.push_back(
                    fmt::format("{}: {:.3f} s a MiB, over {} s", shape, most, kMostSecondsPerMiB));
            if (costs.size() > 1 && growth > kMostGrowth)
                missed.push_back(
                    fmt::format("{}: a MiB of the largest text costs {:.2f} times one of the smallest, "
                                "over {}",
                                shape, growth, kMostGrowth));
        }
        std::printf("\nworst shape: %s, %.3f s a MiB\n", worst.c_str(), worst_cost);
        for (const std::string& m : missed)
            std::printf("goal missed: %s\n", m.c_str());
        if (missed.empty())
            std::printf("every goal met: under %.1f s a MiB, linear to %lld MiB\n", kMostSecondsPerMiB,
                        static_cast<long long>(kSizes[std::size(kSizes) - 1] / kMiB));
        return missed.empty();
    }

  private:
    std::map<std::string, std::map<double, double>> per_mib_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.summarise() ? 0 : 1;
}
