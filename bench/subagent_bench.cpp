// Costs of the sub-agent and task tools against plain baselines. Tasks: 8 threads each doing a TaskUpdate
// and a TaskList over 10,000 tasks, against the same update and listing over one std::mutex and one
// unordered_map (the task tools should keep at least its throughput). Sub-agent: a one-turn foreground
// sub-agent through the Agent tool against a bare run of the conversation loop on the same local model
// service answer (the difference is what the tool adds: its own client, catalogue, tools and system
// prompt). Isolation: a sub-agent's worktree made and removed on a repository of 20,000 files, against the
// same two git commands run from a shell script.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/process.hpp"
#include "base/time_nanos.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/query/agent_tool.hpp"
#include "engine/query/engine_tools.hpp"
#include "engine/query/query.hpp"
#include "engine/query/query_test_support.hpp"
#include "engine/tools/tasks/task_store.hpp"
#include "engine/tools/tasks/task_tools.hpp"
#include "engine/tools/tool_context.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

// Sub-agents read and write under the engine home and HOME: keep both temporary.
const tolm::testing::TempHome kSubagentBenchHome;
// Objects at namespace scope are constructed in the order of their declaration within a file, so
// this directory exists before the variable below takes its path.
const tolm::testing::TempDir kSubagentBenchEngineHome;
const tolm::testing::ScopedEnv kSubagentBenchEngineEnv("OSTREL_HOME",
                                                       kSubagentBenchEngineHome.path().c_str());

constexpr int kTaskCount = 10000;

// Filling and updating both build ids here, so every index from 0 to 9999 names a stored task,
// "task-0" to "task-9999".
std::string task_id(std::size_t i) {
    return "task-" + std::to_string(i);
}

// Both stores are filled from this function, so the two listings work on rows of the same content.
tools::tasks::Task bench_task(std::size_t i) {
    tools::tasks::Task task;
    task.id = task_id(i);
    task.subject = "subject " + std::to_string(i);
    task.description = "a task of the benchmark";
    task.status = tools::tasks::TaskStatus::Pending;
    task.created_at = tolm::base::now_utc_nanos();
    task.updated_at = task.created_at;
    return task;
}

// A cheap per-thread sequence of task indexes, so that threads touch different tasks.
std::size_t next_index(std::uint64_t& state) {
    // Unsigned arithmetic wraps modulo 2^64, which this step relies on. Multiplier and increment
    // are both odd, so the lowest bit of the state flips on every call; the callers use that bit
    // to alternate the status.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a sequence repeat after short periods, so the index comes from the top
    // 31 bits. The remainder keeps it within 0 to 9999.
    return static_cast<std::size_t>(state >> 33) % kTaskCount;
}

void BM_TaskToolsUpdateAndList(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count, and
    // on all 8 threads at once. The flag lets one call fill the store while the other threads
    // wait, so none meets a half-filled list.
    static std::once_flag filled;
    std::call_once(filled, [] {
        for (std::size_t i = 0; i < kTaskCount; ++i)
            tools::tasks::task_store().insert(bench_task(i));
    });
    const tools::tasks::TaskUpdateTool update;
    const tools::tasks::TaskListTool list;
    const tools::ToolContext ctx;
    // The seeds run from 1 for thread 0 to 8 for thread 7. Each thread owns its state, so drawing
    // an index needs no lock.
    std::uint64_t seq = static_cast<std::uint64_t>(state.thread_index()) + 1;
    for (auto _ : state) {
        // Read before next_index advances the state. Thread 0 starts at 1, so it sends
        // "in_progress" first, then "pending", and goes on alternating.
        const bool odd = (seq & 1) != 0;
        auto updated = update.execute(
            {{"task_id", task_id(next_index(seq))}, {"status", odd ? "in_progress" : "pending"}}, ctx);
        auto listed = list.execute(nlohmann::json::object(), ctx);
        if (updated.is_error || listed.is_error)
            state.SkipWithError("a task tool failed");
        benchmark::DoNotOptimize(listed.content);
    }
    // One item is an update together with a listing. Each thread reports its own iterations and
    // the library adds them up.
    state.SetItemsProcessed(state.iterations());
}
// Real time is needed for a fair throughput: a thread waiting for a lock uses hardly any CPU time,
// so CPU time would hide contention.
BENCHMARK(BM_TaskToolsUpdateAndList)->Threads(8)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

// The baseline: every call holds one lock over one map.
struct OneLockTasks {
    // Guards tasks. Only the filling goes without it, as call_once already keeps the other threads
    // out until that is done.
    std::mutex mu;
    std::unordered_map<std::string, tools::tasks::Task> tasks;
};

void BM_OneMutexMapUpdateAndList(benchmark::State& state) {
    static OneLockTasks store;
    static std::once_flag filled;
    std::call_once(filled, [] {
        for (std::size_t i = 0; i < kTaskCount; ++i)
            store.tasks.emplace(task_id(i), bench_task(i));
    });
    // The same seeds and the same steps as in the tool benchmark, so each thread updates the same
    // ids with the same statuses in the same order.
    std::uint64_t seq = static_cast<std::uint64_t>(state.thread_index()) + 1;
    for (auto _ : state) {
        const bool odd = (seq & 1) != 0;
        // Built before the lock is taken, so that making the string does not lengthen the time the
        // others wait.
        const std::string id = task_id(next_index(seq));
        {
            std::lock_guard lock(store.mu);
            auto& task = store.tasks.at(id);
            task.status = odd ? tools::tasks::TaskStatus::InProgress : tools::tasks::TaskStatus::Pending;
            task.updated_at = tolm::base::now_utc_nanos();
        }
        nlohmann::json rows = nlohmann::json::array();
        {
            // A second, separate lock: other threads may update between the two blocks, as they
            // may between two tool calls.
            std::lock_guard lock(store.mu);
            for (const auto& [key, task] : store.tasks)
                rows.push_back(task.to_summary_value());
        }
        // The rows are values of their own by now, so turning them into text needs no lock.
        std::string text = rows.dump(2);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneMutexMapUpdateAndList)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

// ---- one-turn sub-agent ----

class OneAnswerServer {
  public:
    OneAnswerServer() {
        // The fixed answer "done" ends the turn without a tool call, and the sub-agent benchmark
        // compares its result with that very text.
        server_.on(
            "POST", "/v1/messages",
            tolm::testing::ScriptedResponse::text(
                200, query::test::anthropic_answer(query::test::text_answer("done")), "text/event-stream"));
    }
    ~OneAnswerServer() { server_.stop(); }
    std::string base_url() const { return server_.base_url(); }

  private:
    tolm::testing::ScriptedHttpServer server_;
};

tools::ToolContext subagent_context(const std::string& base_url, const fs::path& workspace) {
    tools::ToolContext ctx;
    ctx.working_dir = workspace;
    ctx.session_id = "bench-session";
    ctx.config.api_key = "bench-key";
    ctx.config.model = "claude-sonnet-4-5";
    ctx.config.provider_configs["anthropic"].api_base = base_url;
    // Without retries a failed request shows up as an error instead of as a slow iteration.
    ctx.config.max_retries = 0;
    ctx.config.sandbox.mode = core::SandboxMode::Off;
    return ctx;
}

void BM_BareLoopOneTurn(benchmark::State& state) {
    OneAnswerServer server;
    api::ClientConfig cc;
    cc.api_key = "bench-key";
    cc.api_base = server.base_url();
    cc.retry.max_retries = 0;
    // Made once outside the loop, so the bare figure leaves out the cost of creating a client.
    auto client = api::AnthropicClient::create(cc).value();
    const tolm::testing::TempDir workspace;
    const auto ctx = subagent_context(server.base_url(), workspace.path());
    tools::ToolList tools;
    query::QueryConfig config;
    config.model = "claude-sonnet-4-5";
    config.max_tokens = 32000;
    for (auto _ : state) {
        // Made anew for each run, so that every conversation starts from this single message.
        std::vector<core::Message> history{core::Message::user("list it")};
        auto outcome = query::run_query_loop(client, history, tools, ctx, config, nullptr, std::nullopt,
                                             tolm::base::CancellationToken());
        if (!outcome.is<query::QueryOutcome::EndTurn>())
            state.SkipWithError("the run did not end its turn");
    }
}
BENCHMARK(BM_BareLoopOneTurn)->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_ForegroundSubagentOneTurn(benchmark::State& state) {
    query::install_engine_tools();
    OneAnswerServer server;
    const tolm::testing::TempDir workspace;
    const auto ctx = subagent_context(server.base_url(), workspace.path());
    const query::AgentTool agent;
    for (auto _ : state) {
        auto result = agent.execute({{"description", "bench"}, {"prompt", "list it"}}, ctx);
        if (result.is_error || result.content != "done")
            state.SkipWithError("the sub-agent did not answer");
    }
}
BENCHMARK(BM_ForegroundSubagentOneTurn)->MinTime(2.0)->Unit(benchmark::kMillisecond);

// ---- isolation on a large repository ----

bool sh(const std::string& script, const fs::path& cwd) {
    tolm::base::ProcessOptions options;
    options.search_path = tolm::base::search_path_from_env();
    options.cwd = cwd.string();
    auto out = tolm::base::run("sh", {"-c", script}, options);
    // False both when the shell could not be run and when the script ended with a non-zero status.
    return out && out->status.success();
}

// A repository of 20,000 small files in 200 directories, made once per process.
const fs::path& large_repository() {
    // Static, so the directory outlives both isolation benchmarks and the second one finds the
    // repository already made.
    static const tolm::testing::TempDir dir;
    static std::once_flag made;
    std::call_once(made, [] {
        for (int d = 0; d < 200; ++d) {
            const fs::path sub = dir.path() / ("dir" + std::to_string(d));
            fs::create_directories(sub);
            for (int f = 0; f < 100; ++f)
                std::ofstream(sub / ("file" + std::to_string(f) + ".txt")) << "line " << d * 100 + f << "\n";
        }
        // The worktree commands need a commit to check out. The identity is given on the command
        // line because the temporary HOME holds no git configuration.
        if (!sh("git init -q . && git -c user.name=b -c user.email=b@example.com add -A && "
                "git -c user.name=b -c user.email=b@example.com commit -qm files",
                dir.path()))
            std::abort();
    });
    return dir.path();
}

void BM_IsolationWorktreeThroughTheTool(benchmark::State& state) {
    // Called before the loop, so building the repository is not timed.
    const fs::path& repo = large_repository();
    int n = 0;
    for (auto _ : state) {
        auto worktree = query::create_worktree(repo, "bench" + std::to_string(++n),
                                               tolm::base::CancellationToken::none());
        if (!worktree) {
            state.SkipWithError("no worktree");
            // Leaves before the empty result would be dereferenced below.
            break;
        }
        query::remove_worktree(repo, *worktree);
    }
}
BENCHMARK(BM_IsolationWorktreeThroughTheTool)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_IsolationWorktreeFromAShellScript(benchmark::State& state) {
    const fs::path& repo = large_repository();
    const fs::path tmp = fs::temp_directory_path();
    int n = 0;
    for (auto _ : state) {
        const std::string path = (tmp / ("ostrel-agent-script" + std::to_string(++n))).string();
        // With --detach git creates no branch, which would otherwise remain after the worktree is
        // removed. The removal runs only if the add succeeded.
        if (!sh("git worktree add --detach '" + path + "' HEAD && git worktree remove --force '" + path + "'",
                repo)) {
            state.SkipWithError("the script failed");
            break;
        }
    }
}
BENCHMARK(BM_IsolationWorktreeFromAShellScript)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be a global function.
BENCHMARK_MAIN();
