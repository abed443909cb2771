// Problem reports: a whole collection (four 2 MiB logs, one of them a single line, and 1,000 nodes to hide)
// beside `cp` of the same four files, with the peak resident size of the collection; the mail body cut from
// a 256 KiB report; and the report's redactor beside the log masker on the same lines.
// Goals: generation under 1 s and 64 MiB resident; the mail body under 50 ms; the redactor within ten times
// the log masker's time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/time.hpp"
#include "src/logging/log_paths.hpp"
#include "src/logging/redact.hpp"
#include "src/reports/generate.hpp"
#include "src/reports/mail.hpp"
#include "src/reports/redact.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using tolm::testing::TempDir;

constexpr std::size_t kLogBytes = 2 * 1024 * 1024;
constexpr std::size_t kNodes = 1000;

// A log line as the application writes them, with a little of everything the redactor looks for.
std::string sample_line(std::size_t i) {
    return fmt::format(
        "2026-01-10T09:30:{:02}.{:03}+08:00 INFO tolm_lib::runtime::manager 节点 node-{} 连接 "
        "edge-{}.nodes.example.net:8388 经 127.0.0.1:7890 访问 https://api.example.com/v1/items/{} 出口 "
        "93.184.{}.{} 耗时 {} ms token=abcdef{:08x}",
        i % 60, i % 1000, i % kNodes, i % kNodes, i, i % 250, i % 200, i % 900, i * 2654435761u);
}

std::string lines_of_size(std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += sample_line(i) + "\n";
    out.resize(bytes);
    return out;
}

// Four day logs of 2 MiB each (the core's is one line) and a context naming 1,000 nodes.
struct ReportFixture {
    TempDir dir;
    fs::path data_dir = dir.path() / "data";
    fs::path root = dir.path() / "reports";
    std::vector<fs::path> logs;
    tolm::reports::ReportContext context;

    ReportFixture() {
        fs::create_directories(data_dir / "logs");
        fs::create_directories(data_dir / "helper-logs");
        const auto today = tolm::base::SystemClock::instance().local_date();
        logs = {tolm::logging::dated_log_path(data_dir / "logs", "app", today),
                data_dir / "logs" / "runtime-bench.log", data_dir / "helper-logs" / "helper.log",
                data_dir / "helper-logs" / "sing-box.log"};
        const std::string body = lines_of_size(kLogBytes);
        std::string single = body;
        std::replace(single.begin(), single.end(), '\n', ' ');
        for (std::size_t i = 0; i < logs.size(); ++i)
            std::ofstream(logs[i], std::ios::binary) << (i == 1 ? single : body);

        context.data_dir = data_dir;
        context.app_version = "1.1.5";
        context.platform = "linux";
        context.arch = "x86_64";
        context.node_protocols = {"shadowsocks"};
        for (std::size_t i = 0; i < kNodes; ++i) {
            context.node_servers.push_back(fmt::format("edge-{}.nodes.example.net", i));
            context.node_names.push_back(fmt::format("node-{}", i));
        }
        context.config_names = {"默认配置"};
        context.node_count = kNodes;
        context.config_count = 1;
        context.runtime = nlohmann::json{{"state", "running"}, {"mode", "system_proxy"}};
    }
};

std::uint64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6));
    return 0;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_GenerateReport(benchmark::State& state) {
    ReportFixture f;
    std::uint64_t peak = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak_rss();
        state.ResumeTiming();
        auto made = tolm::reports::generate(fmt::format("bench-{}", n++), tolm::reports::ReportInput{},
                                            f.context, f.root);
        state.PauseTiming();
        if (!made) {
            state.SkipWithError(made.error().message.c_str());
            break;
        }
        peak = std::max(peak, peak_rss_kib());
        fs::remove_all(f.root);
        state.ResumeTiming();
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_GenerateReport)->Unit(benchmark::kMillisecond);

// The floor: copying the same four files with `cp`.
void BM_CopyLogsWithCp(benchmark::State& state) {
    ReportFixture f;
    tolm::base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    std::vector<std::string> args;
    for (const auto& log : f.logs)
        args.push_back(log.string());
    args.push_back((f.dir.path() / "copy").string());
    for (auto _ : state) {
        fs::create_directories(f.dir.path() / "copy");
        auto ran = tolm::base::run("cp", args, o);
        if (!ran || !ran->status.success()) {
            state.SkipWithError("cp failed");
            break;
        }
        state.PauseTiming();
        fs::remove_all(f.dir.path() / "copy");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CopyLogsWithCp)->Unit(benchmark::kMillisecond);

// A report of 256 KiB in its five sections, cut down to a mail link.
void BM_MailBody(benchmark::State& state) {
    std::string text = "# 问题报告\n\n";
    std::size_t section_end = 0;
    for (const char* section : {"现象", "环境", "已做检查", "可能原因", "建议"}) {
        text += fmt::format("## {}\n", section);
        section_end += 262'144 / 5;
        for (std::size_t i = 0; text.size() < section_end; ++i)
            text += fmt::format("- 第 {} 条：连接 edge.example.net 失败，错误码 PROXY_DOWN\n", i);
    }
    text.resize(262'144);
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::reports::mail_body(text));
}
BENCHMARK(BM_MailBody)->Unit(benchmark::kMillisecond);

std::vector<std::string> sample_lines() {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 1000; ++i)
        lines.push_back(sample_line(i));
    return lines;
}

// The argument: how many nodes (addresses and names) the redactor hides besides the general masks.
void BM_ReportRedactorLines(benchmark::State& state) {
    const auto lines = sample_lines();
    std::vector<std::string> servers, names;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        servers.push_back(fmt::format("edge-{}.nodes.example.net", i));
        names.push_back(fmt::format("node-{}", i));
    }
    auto redactor = tolm::reports::Redactor(false).with_aliases(servers, names, {"默认配置"});
    for (auto _ : state)
        for (const auto& line : lines)
            benchmark::DoNotOptimize(redactor.redact_text(line));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_ReportRedactorLines)->Arg(0)->Arg(kNodes)->Unit(benchmark::kMillisecond);

// The same lines through the log masker, the redactor's yardstick.
void BM_MaskLogLines(benchmark::State& state) {
    const auto lines = sample_lines();
    for (auto _ : state)
        for (const auto& line : lines)
            benchmark::DoNotOptimize(tolm::logging::mask_log_line(line));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_MaskLogLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
