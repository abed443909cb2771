// The shell risk check and the three secret maskers on long hostile texts, each at 100 KiB and 1 MiB: the
// classifier on a find with many -exec words, substitutions inside each other, here-documents, pipes, find
// -exec pieces that run shells, function bodies, ssh behind many options, a pipeline of shells each reading
// what comes down it, shells running substitutions as their -c text, cd and rm -rf * in turn, xargs reading
// here-strings, printf's format over many arguments piped into a shell and into crontab, and downloads saved
// down their pipe, copied and moved on; the log sink, the core's text and the report's redactor on
// private-key BEGIN lines, runs of secret keys, runs of URL credentials, Bearer values, home folders and
// secret options, keys chained in one word, and one secret key repeated without a blank ("key=key=…",
// "密码：密码：…", "x-api-key:x-api-key:…", "?token=&?token=&…"), where every key stands inside the value of
// the one before. Goal: linear in the input, so the 1 MiB figure is about ten times the 100 KiB one (compare
// the two rows of a shape); bytes_per_second is the figure per MB.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <utility>

#include "engine/core/bash_classifier.hpp"
#include "src/logging/redact.hpp"
#include "src/reports/redact.hpp"

namespace {

constexpr std::int64_t kSmall = 100 << 10;
constexpr std::int64_t kLarge = 1 << 20;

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
// Downloads saved down their pipe, copied and moved on, each file name a new one the check keeps.
std::string downloads_copied(std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += fmt::format("curl -s u | tee a{0}; cp a{0} b{0}; mv b{0} d/; ", i);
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
    b->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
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

}  // namespace

BENCHMARK_MAIN();
