// The engine's context code against the tools a user would reach for: one hook run against a bare
// `sh -c true`, the system prompt built for a turn (goal: under 5 ms), bound_head_tail over 100 MB against
// `wc -l` reading the same bytes (goal: 1 GB/s; past its byte bound it reads only its two windows), and one
// MCP tool call over streamable HTTP against `curl` posting the same JSON-RPC message to the same server.
// Whatever runs a child is timed by the wall clock.
#include <benchmark/benchmark.h>

#include <fstream>

#include "base/process.hpp"
#include "engine/core/hooks.hpp"
#include "engine/core/system_prompt.hpp"
#include "engine/core/truncate.hpp"
#include "engine/mcp/http_transport.hpp"
#include "engine/mcp/mcp_session.hpp"
#include "testing/mcp/mcp_fixture.hpp"
#include "testing/temp_home.hpp"

namespace {

// Setup such as options, input text, servers and sessions is built ahead of the timing loops, so
// the figures cover the operation alone. The child programs sh, wc and curl are looked up on the
// search path taken from the environment, through one shared helper. The two text benchmarks work
// on the same static string, one in memory and the other from a file written out of it. The two
// MCP benchmarks each start their own fixture server and complete the session handshake before the
// loop, because a tool call needs an open session.
tolm::base::ProcessOptions on_path() {
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    return o;
}

void BM_HookRun(benchmark::State& state) {
    ostrel::core::HookMap hooks;
    // The hook is filed under Stop, the same event the loop passes to run_hooks; under another key
    // the lookup for Stop would have nothing to run.
    hooks[ostrel::core::HookEvent::Stop].push_back(
        {std::nullopt, {ostrel::core::HookCommand{ostrel::core::HookType::Command, "true", 10, {}}}});
    tolm::testing::TempDir dir;
    for (auto _ : state)
        benchmark::DoNotOptimize(ostrel::core::run_hooks(
            hooks, {"bench", dir.path(), ostrel::core::HookEvent::Stop, ostrel::core::hook_fields::Stop{}}));
}
BENCHMARK(BM_HookRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShTrue(benchmark::State& state) {
    const auto options = on_path();
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::base::run("sh", {"-c", "true"}, options));
}
BENCHMARK(BM_ShTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildSystemPrompt(benchmark::State& state) {
    ostrel::core::system_prompt::SystemPromptOptions o;
    o.declared_tools = std::vector<std::string>{"Read", "Glob",  "Grep",  "AskUserQuestion", "Bash",
                                                "Edit", "Write", "Skill", "vpn_connect"};
    o.working_directory = "/tmp";
    o.permission_mode = ostrel::core::PermissionMode::Default;
    o.memory = std::string(4000, 'm');
    // Forty listed skills and 4000 bytes of memory give the builder variable-length sections to
    // assemble, and the options are reused unchanged by every iteration.
    for (int i = 0; i < 40; ++i)
        o.skills.push_back({"skill-" + std::to_string(i), "Does thing number " + std::to_string(i) + "."});
    for (auto _ : state)
        benchmark::DoNotOptimize(ostrel::core::system_prompt::build_system_prompt(o));
}
BENCHMARK(BM_BuildSystemPrompt)->Unit(benchmark::kMicrosecond);

// 100 MB of 80-byte lines.
const std::string& hundred_megabytes() {
    // Built on the first call and kept for the life of the process, so callers that touch it
    // before their loop keep the building out of the timing.
    static const std::string text = [] {
        std::string line(79, 'x');
        line.push_back('\n');
        std::string t;
        t.reserve(100'000'000);
        // Appends whole lines only: the last one goes in at 99,999,920 bytes, giving exactly
        // 100,000,000 bytes in 1,250,000 lines, which fits the reserved capacity without a
        // reallocation.
        while (t.size() + line.size() <= 100'000'000)
            t += line;
        return t;
    }();
    return text;
}

void BM_BoundHeadTail100MB(benchmark::State& state) {
    const auto& text = hundred_megabytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(ostrel::core::truncate::bound_head_tail(text));
    // Counts the full input for each iteration, whatever part of it was read: 10 iterations report
    // 1,000,000,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoundHeadTail100MB)->Unit(benchmark::kMillisecond);

void BM_WcLines100MB(benchmark::State& state) {
    tolm::testing::TempDir dir;
    const auto file = dir.path() / "text";
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before wc opens it.
    std::ofstream(file, std::ios::binary) << hundred_megabytes();
    const auto options = on_path();
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::base::run("wc", {"-l", file.string()}, options));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hundred_megabytes().size()));
}
BENCHMARK(BM_WcLines100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McpToolCallHttp(benchmark::State& state) {
    // Declared ahead of the session so that it is destroyed after it, and the session never
    // outlives its server.
    tolm::testing::mcp::McpFixtureHttpServer server;
    auto transport =
        ostrel::mcp::HttpTransport::create({"bench", server.url(), std::nullopt, std::nullopt, {}});
    auto session = ostrel::mcp::McpSession::initialize(std::move(*transport), {}, {},
                                                       tolm::base::CancellationToken::none());
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(
            (*session)->call_tool("echo", {{"text", "hi"}}, tolm::base::CancellationToken::none()));
}
BENCHMARK(BM_McpToolCallHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CurlToolCallHttp(benchmark::State& state) {
    tolm::testing::mcp::McpFixtureHttpServer server;
    auto transport =
        ostrel::mcp::HttpTransport::create({"bench", server.url(), std::nullopt, std::nullopt, {}});
    // Taken before the transport is moved into the session: the move hands over ownership but
    // leaves the object at its address, so the pointer stays usable while the session lives.
    auto* http = transport->get();
    auto session = ostrel::mcp::McpSession::initialize(std::move(*transport), {}, {},
                                                       tolm::base::CancellationToken::none());
    // The order matters: when initialization failed, the session test short-circuits and the raw
    // pointer, whose owner may be gone, is not followed.
    if (!session || !http->session_id()) {
        state.SkipWithError("no session");
        return;
    }
    const std::string body =
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
    // The request joins the session opened above by sending its id. The content type is set by
    // hand because --data alone would declare a form, and Accept names both reply kinds that
    // streamable HTTP may use.
    const std::vector<std::string> args = {"-s",
                                           "-X",
                                           "POST",
                                           "-H",
                                           "Content-Type: application/json",
                                           "-H",
                                           "Accept: application/json, text/event-stream",
                                           "-H",
                                           "Mcp-Session-Id: " + *http->session_id(),
                                           "-H",
                                           "MCP-Protocol-Version: 2025-11-25",
                                           "--data",
                                           body,
                                           server.url()};
    const auto options = on_path();
    // Every iteration starts a new curl process with its own connection, so both costs are part of
    // the figure, while the handshake is not.
    for (auto _ : state)
        benchmark::DoNotOptimize(tolm::base::run("curl", args, options));
}
BENCHMARK(BM_CurlToolCallHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
