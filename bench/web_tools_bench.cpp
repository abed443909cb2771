// The web tools against the programs a user would reach for: strip_html on 1, 10 and 50 MB pages beside
// Debian's html2text on the same files (goals: linear in the page, at least html2text's MB/s, peak memory
// under three times the page), and one WebFetch of a 10 MB loopback page beside `curl -s` fetching the same
// bytes followed by strip_html (goal: within 20%). Children and fetches are timed by the wall clock.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <map>

#include "base/process.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "engine/tools/web/html_text.hpp"
#include "engine/tools/web/web_fetch.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace {

// A page of about `bytes`: a head with a script and a style, then articles of paragraphs with links,
// entities, lists and tables.
std::string html_page(std::size_t bytes) {
    std::string page =
        "<!DOCTYPE html><html><head><title>Bench</title><script>var a = 2 > 1;</script>"
        "<style>p { margin: 0 }</style></head><body><article>";
    const std::string block =
        "<h2>Section</h2><p class=\"text\">Proxy nodes &amp; routing rules keep the connection "
        "<a href=\"https://example.com/doc?x=1&amp;y=2\">working</a> &quot;well&quot;.</p>\n"
        "<ul><li>first item</li><li>second&nbsp;item</li></ul><table><tr><td>cell</td><td>42</td></tr>"
        "</table><div>   indented text   </div>\n";
    while (page.size() + block.size() < bytes)
        page += block;
    return page + "</article></body></html>";
}

struct BenchPage {
    std::string html;
    std::filesystem::path file;
};

const BenchPage& page_of(std::size_t megabytes) {
    static tolm::testing::TempDir dir;
    static std::map<std::size_t, BenchPage> pages;
    auto it = pages.find(megabytes);
    if (it == pages.end()) {
        BenchPage p{html_page(megabytes * 1'000'000), dir.path() / (std::to_string(megabytes) + "mb.html")};
        std::ofstream(p.file, std::ios::binary) << p.html;
        it = pages.emplace(megabytes, std::move(p)).first;
    }
    return it->second;
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return 0;
}

void BM_StripHtml(benchmark::State& state) {
    const auto& page = page_of(static_cast<std::size_t>(state.range(0)));
    // The peak resident size of one call, over the page's own size (the page itself counts once). Freed
    // heap goes back to the system first, so that memory the call reuses counts as the call's.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS:");
    const auto text_bytes = ostrel::tools::web::strip_html(page.html).size();
    const long peak = status_kb("VmHWM:");
    state.counters["peak_rss_per_page"] =
        1.0 + static_cast<double>(peak - before) * 1024.0 / static_cast<double>(page.html.size());
    state.counters["text_per_page"] = static_cast<double>(text_bytes) / static_cast<double>(page.html.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(ostrel::tools::web::strip_html(page.html));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.html.size()));
}
BENCHMARK(BM_StripHtml)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_Html2Text(benchmark::State& state) {
    const auto& page = page_of(static_cast<std::size_t>(state.range(0)));
    tolm::base::ProcessOptions options;
    options.search_path = tolm::base::search_path_from_env();
    options.stdout_mode = tolm::base::Output::null;
    if (!tolm::base::find_program("html2text", options.search_path)) {
        state.SkipWithError("html2text is not installed (scripts/setup installs it)");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::base::run("html2text", {"-nobs", page.file.string()}, options));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.html.size()));
}
BENCHMARK(BM_Html2Text)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 10 MB page on a loopback server, and an engine home for the page cache.
struct FetchBench {
    FetchBench() {
        server.on("GET", "/page", tolm::testing::ScriptedResponse::text(200, page_of(10).html, "text/html"));
    }
    tolm::testing::TempDir home;
    tolm::testing::ScopedEnv engine_home{"OSTREL_HOME", home.path().c_str()};
    tolm::testing::ScriptedHttpServer server;
};

void BM_WebFetch10MB(benchmark::State& state) {
    FetchBench bench;
    ostrel::tools::web::WebFetchTool tool;
    ostrel::tools::ToolContext ctx;
    ctx.permission_handler = std::make_shared<ostrel::tools::test::ScriptedHandler>();
    int n = 0;
    for (auto _ : state) {
        // A new query each time, so that the cache never answers.
        auto result = tool.execute({{"url", bench.server.url("/page?i=" + std::to_string(n++))}}, ctx);
        if (result.is_error) {
            state.SkipWithError(result.content.c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_of(10).html.size()));
}
BENCHMARK(BM_WebFetch10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlThenStripHtml10MB(benchmark::State& state) {
    FetchBench bench;
    tolm::base::ProcessOptions options;
    options.search_path = tolm::base::search_path_from_env();
    options.stdout_cap = 64 * 1024 * 1024;
    for (auto _ : state) {
        auto fetched = tolm::base::run("curl", {"-s", bench.server.url("/page")}, options);
        if (!fetched) {
            state.SkipWithError("curl failed");
            break;
        }
        benchmark::DoNotOptimize(ostrel::tools::web::strip_html(fetched->stdout_bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_of(10).html.size()));
}
BENCHMARK(BM_CurlThenStripHtml10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
