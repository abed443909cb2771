// The sub-agent tool and the engine's task tools in real conversation runs: a local Anthropic SSE server
// answers each request by what it carries (the parent's requests and a sub-agent's are told apart by their
// system prompt), answers can be held until a test releases them, and every run keeps its files in a
// temporary engine home and HOME.
#include "engine/query/agent_tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/tasks.hpp"
#include "engine/query/auto_dream.hpp"
#include "engine/query/engine_tools.hpp"
#include "engine/query/query.hpp"
#include "engine/query/query_test_support.hpp"
#include "engine/tools/tasks/cron.hpp"
#include "engine/tools/tasks/send_message.hpp"
#include "engine/tools/tasks/team_tool.hpp"
#include "engine/tools/tasks/worktree.hpp"
#include "engine/tools/tool_test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

using namespace std::chrono_literals;
using test::AnswerSpec;
using tolm::testing::eventually;
using tolm::testing::RecordedRequest;
using tolm::testing::ScopedEnv;
using tolm::testing::ScriptedHttpServer;
using tolm::testing::ScriptedResponse;
using tolm::testing::TempDir;

// Meant for JSON the test expects to be well formed; a parse failure is not handled but surfaces
// through value().
nlohmann::json j(std::string_view text) {
    return tolm::base::parse_json(text).value();
}

// Opened once; waits give up after a while so that a broken test fails instead of hanging.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        // Wakes every waiter, since several server threads may be held at the same gate. The gate
        // never closes again, so later waits return at once.
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mu_);
        // The predicate covers a gate opened before the wait began as well as spurious wake-ups.
        // The result is false when the time ran out.
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The Messages endpoint of a model service; `pick` chooses each answer from the request body (and may
// block to hold it back). Bodies are kept in arrival order.
class ModelServer {
  public:
    using Pick = std::function<AnswerSpec(const nlohmann::json& body)>;

    // The handler records a body before it asks `pick_` for the answer. A test can therefore wait
    // for a request to show up in bodies() while its answer is still held back.
    explicit ModelServer(Pick pick) : pick_(std::move(pick)) {
        server_.on("POST", "/v1/messages", [this](const RecordedRequest& r) {
            auto body = j(r.body);
            {
                // The inner scope releases the lock before `pick_` runs. If it were held while
                // `pick_` blocks on a gate, bodies() would block too and the test could not see
                // the request it waits for.
                std::lock_guard lock(mu_);
                bodies_.push_back(body);
            }
            return ScriptedResponse::text(200, test::anthropic_answer(pick_(body)), "text/event-stream");
        });
    }
    // Stops the server while the members its handler uses still exist.
    ~ModelServer() { server_.stop(); }

    std::string base_url() const { return server_.base_url(); }
    std::vector<nlohmann::json> bodies() const {
        std::lock_guard lock(mu_);
        // Returns a copy, so a test can go through the list while further requests arrive.
        return bodies_;
    }
    // Bodies whose system prompt holds `marker` (or, with `without`, does not).
    std::vector<nlohmann::json> bodies_with(std::string_view marker, bool without = false) const {
        std::vector<nlohmann::json> out;
        for (const auto& b : bodies())
            if ((b.value("system", nlohmann::json()).dump().find(marker) != std::string::npos) != without)
                out.push_back(b);
        return out;
    }

  private:
    Pick pick_;
    mutable std::mutex mu_;
    std::vector<nlohmann::json> bodies_;
    // Declared last, so it is destroyed first, before the state its handler refers to.
    ScriptedHttpServer server_;
};

// Searches the serialised value, so it does not matter whether "system" is a string or a list of
// blocks. A marker must not contain characters that JSON escapes, such as quotes or line breaks,
// or it would not be found.
bool system_has(const nlohmann::json& body, std::string_view marker) {
    return body.value("system", nlohmann::json()).dump().find(marker) != std::string::npos;
}

// The number of requests so far that satisfy `pred`, counting this one.
std::size_t nth(std::atomic<std::size_t>& counter) {
    // The atomic increment gives each request its own number, starting at 1, even when requests
    // arrive on several threads.
    return ++counter;
}

// The texts of the tool results in the body's last message, by tool-use id.
std::map<std::string, std::string> tool_results(const nlohmann::json& body) {
    std::map<std::string, std::string> out;
    // Looks at the last message alone, because the body carries the whole history and older
    // results would come up again.
    for (const auto& block : body.at("messages").back().at("content")) {
        if (block.value("type", "") != "tool_result")
            continue;
        const auto& content = block.at("content");
        std::string text;
        // A result's content may be one string or a list of parts; the parts' texts are joined
        // without a separator.
        if (content.is_string())
            text = content.get<std::string>();
        else
            for (const auto& part : content)
                text += part.value("text", "");
        out[block.at("tool_use_id")] = text;
    }
    return out;
}

std::vector<std::string> offered_tools(const nlohmann::json& body) {
    std::vector<std::string> names;
    // A request without "tools" gives an empty list.
    for (const auto& t : body.value("tools", nlohmann::json::array()))
        names.push_back(t.at("name"));
    return names;
}

// The model name and the limit of 1000 differ from what a sub-agent gets (the context's model and
// 32000), so a mix-up of the two configurations shows in the recorded bodies. Retries are off, so
// a failed request is not repeated.
QueryConfig parent_config() {
    QueryConfig q;
    q.model = "parent-model";
    q.max_tokens = 1000;
    q.retry.base_delay = 1ms;
    q.retry.max_delay = 5ms;
    q.retry.max_retries = 0;
    return q;
}

// A conversation's surroundings: HOME, the engine home, a workspace, and a context whose engine
// configuration sends sub-agents to `server`.
class EngineRun {
  public:
    // The initialiser reads `engine_`, which works because `engine_` is declared before `env_`.
    explicit EngineRun(const ModelServer& server) : env_("OSTREL_HOME", engine_.path().c_str()) {
        install_engine_tools();
        handler = std::make_shared<tools::test::ScriptedHandler>();
        ctx.working_dir = workspace_.path();
        ctx.session_id = "sess-main";
        ctx.permission_handler = handler;
        ctx.pending_permissions = std::make_shared<tools::PendingPermissionStore>();
        ctx.config.api_key = "test-key";
        ctx.config.model = "claude-sonnet-4-5";
        // AgentTool builds its own client from this configuration, so the local address has to be
        // set here; the parent's client gets it separately in run().
        ctx.config.provider_configs["anthropic"].api_base = server.base_url();
        ctx.config.max_retries = 0;
        ctx.config.sandbox.mode = core::SandboxMode::Off;
    }

    // Works on the caller's `history`, so consecutive calls with the same vector continue one
    // conversation. `pending` carries the notices that arrive between turns; no cost tracker is
    // used.
    QueryOutcome run(const ModelServer& server, std::vector<core::Message>& history,
                     const tools::ToolList& tools, std::shared_ptr<PendingMessages> pending = nullptr,
                     QueryConfig config = parent_config()) {
        auto client = test::no_retry_client(server.base_url());
        return run_query_loop(client, history, tools, ctx, config, nullptr, std::nullopt, ctx.cancel_token,
                              std::move(pending));
    }

    const fs::path& engine() const { return engine_.path(); }
    const fs::path& workspace() const { return workspace_.path(); }

    tools::ToolContext ctx;
    std::shared_ptr<tools::test::ScriptedHandler> handler;

  private:
    tolm::testing::TempHome home_;
    // Destruction runs in reverse, so the environment variable is restored before the directory it
    // names is removed.
    TempDir engine_;
    ScopedEnv env_;
    TempDir workspace_;
};

// Adds the sub-agent tool by hand because all_tools() does not contain it. The list is taken by
// value since its tools are moved out.
tools::ToolList agent_and(tools::ToolList more = {}) {
    tools::ToolList list;
    list.push_back(std::make_unique<AgentTool>());
    for (auto& t : more)
        list.push_back(std::move(t));
    return list;
}

// ---- the sub-agent in the foreground ----

TEST(AgentToolTest, AForegroundSubAgentRunsItsOwnLoopAndAnswersTheParent) {
    // Atomic because the server's handler increments them on threads other than the test's.
    std::atomic<std::size_t> parent{0}, sub{0};
    ModelServer server([&](const nlohmann::json& body) -> AnswerSpec {
        // The input gives no system prompt, so the nested run carries the default one and can be
        // recognised by it.
        if (system_has(body, kDefaultSubagentPrompt)) {
            // The sub-agent's first reply calls a tool and its second ends the turn, which makes
            // two nested requests; the parent's exchange has the same shape around it.
            if (nth(sub) == 1)
                return {"",
                        {{"tu_s1", "TodoWrite",
                          j(R"({"todos":[{"id":"1","content":"plan","status":"pending"}]})")}},
                        "tool_use"};
            return test::text_answer("the list is made");
        }
        if (nth(parent) == 1)
            return {"",
                    {{"tu_p1", "Agent",
                      j(R"({"description":"make a list","prompt":"list it","tools":["TodoWrite","Nope"]})")}},
                    "tool_use"};
        return test::text_answer("all done");
    });
    EngineRun run(server);
    std::vector<core::Message> history{core::Message::user("please")};
    auto outcome = run.run(server, history, agent_and());
    ASSERT_TRUE(outcome.is<QueryOutcome::EndTurn>());
    EXPECT_EQ(outcome.get_if<QueryOutcome::EndTurn>()->message.get_all_text(), "all done");

    const auto subs = server.bodies_with(kDefaultSubagentPrompt);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].at("max_tokens"), 32000);
    EXPECT_EQ(subs[0].at("model"), "claude-sonnet-4-5");
    EXPECT_EQ(offered_tools(subs[0]), (std::vector<std::string>{"TodoWrite"}));
    // A single message shows that the nested conversation starts afresh, without the parent's
    // history.
    EXPECT_EQ(subs[0].at("messages").size(), 1u);
    // The file bears the parent's session id, because the nested tools run with the caller's
    // context.
    EXPECT_TRUE(tolm::base::read_file(run.engine() / "todos" / "sess-main.json").ok());
    const auto parents = server.bodies_with(kDefaultSubagentPrompt, true);
    ASSERT_EQ(parents.size(), 2u);
    // The sub-agent's final text comes back to the parent as the result of its Agent call.
    EXPECT_EQ(tool_results(parents[1]).at("tu_p1"), "the list is made");
}

TEST(AgentToolTest, CancellingTheCallerStopsTheNestedStream) {
    // Declared before the server, so it still exists while the server shuts down.
    Gate held;
    ModelServer server([&](const nlohmann::json&) {
        held.wait();
        return test::text_answer("too late");
    });
    EngineRun run(server);
    std::jthread cancel([&] {
        // Cancelling waits for the request to arrive, so it hits a nested run that is already
        // waiting for its answer and not one that has yet to start.
        ASSERT_TRUE(eventually([&] { return !server.bodies().empty(); }));
        run.ctx.cancel_token.cancel();
    });
    auto r = AgentTool().execute(j(R"({"description":"d","prompt":"p","tools":[]})"), run.ctx);
    cancel.join();
    // Opened after execute() has returned, which proves that the cancellation ended the call and
    // not the answer. Without this line the handler would sit out its 30 seconds.
    held.open();
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "Sub-agent was cancelled");
}

TEST(AgentToolTest, InputModelPromptAndOutcomeTexts) {
    // A default context is enough, because the missing prompt is refused before any of the context
    // is used.
    EXPECT_EQ(AgentTool().execute(j(R"({"description":"d"})"), tools::ToolContext{}).content,
              "Invalid input: missing field `prompt`");
    AgentInput in;
    tools::ToolContext ctx;
    ctx.config.provider = "deepseek";
    in.model = "deepseek-chat";
    EXPECT_EQ(AgentTool::resolve_subagent_model(in, ctx), "deepseek/deepseek-chat");
    in.model = "anthropic/claude-sonnet-4";
    EXPECT_EQ(AgentTool::resolve_subagent_model(in, ctx), "anthropic/claude-sonnet-4");
    // An empty model is treated as none, so the executor model is next in line and gets the
    // provider prefix.
    in.model = "";
    ctx.managed_agents = core::ManagedAgentConfig{};
    ctx.managed_agents->executor_model = "exec";
    EXPECT_EQ(AgentTool::resolve_subagent_model(in, ctx), "deepseek/exec");
    // With neither a provider nor managed agents set, the configured model is used and stays
    // without a prefix.
    ctx.config.provider.reset();
    ctx.config.model = "claude-x";
    ctx.managed_agents.reset();
    EXPECT_EQ(AgentTool::resolve_subagent_model(in, ctx), "claude-x");

    TempDir agents;
    // The surrounding blanks must be trimmed, the file with the upper-case extension ignored and
    // the directory that does not exist passed over without an error.
    ASSERT_TRUE(tolm::base::write_file_atomic(agents.path() / "reviewer.md", "  \n Reviews code. \n\n").ok());
    ASSERT_TRUE(tolm::base::write_file_atomic(agents.path() / "notes.MD", "ignored").ok());
    EXPECT_EQ(subagent_system_prompt(std::nullopt, {agents.path(), agents.path() / "missing"}),
              std::string(kDefaultSubagentPrompt) +
                  "\n\nThe following specialized agents are available:\n\n## Agent: reviewer\nReviews code.");
    // An empty prompt is still a given prompt: neither the default text nor the definitions
    // replace it.
    EXPECT_EQ(subagent_system_prompt(std::string(), {agents.path()}), "");
    EXPECT_EQ(subagent_system_prompt(std::nullopt, {}), kDefaultSubagentPrompt);

    const auto text = [](QueryOutcome::Variant v) { return format_outcome(QueryOutcome{std::move(v)}); };
    auto answer = core::Message::assistant({core::ContentBlock::text("done")});
    EXPECT_EQ(text(QueryOutcome::EndTurn{{}, answer}), "done");
    EXPECT_EQ(text(QueryOutcome::MaxTokens{{}, answer}), "done\n\n[Note: Agent hit max_tokens limit]");
    EXPECT_EQ(text(QueryOutcome::Cancelled{}), "[Agent was cancelled]");
    EXPECT_EQ(text(QueryOutcome::Error{core::EngineError::other("boom")}), "[Agent error: boom]");
    // 1.23456 is rounded to 1.2346, and the limit is padded to four decimals.
    EXPECT_EQ(text(QueryOutcome::BudgetExceeded{1.23456, 1.0}),
              "[Agent stopped: budget $1.2346 exceeded (limit $1.0000)]");
}

// ---- in the background ----

TEST(AgentToolTest, ConsolidationLaunchesABackgroundSubAgentThatReportsWhileTheParentTalks) {
    Gate release;
    std::atomic<std::size_t> parent{0}, sub{0};
    // Part of the system prompt that the consolidation hands to its sub-agent; it tells those
    // requests from the parent's.
    const std::string marker = "automatic memory consolidation";
    ModelServer server([&](const nlohmann::json& body) -> AnswerSpec {
        if (system_has(body, marker)) {
            // Just the first nested request is held, which keeps the background run open while the
            // parent goes on. After the release it makes a tool call and then finishes.
            if (nth(sub) == 1) {
                release.wait();
                return {"",
                        {{"tu_c1", "TaskCreate", j(R"({"subject":"tidy","description":"memory"})")}},
                        "tool_use"};
            }
            return test::text_answer("consolidated three files");
        }
        // Parent request 1 ends the first run. Request 2 calls TaskList and 3 answers "answer 3",
        // which together form the second run; request 4 is the third run.
        switch (nth(parent)) {
            case 2:
                return {"", {{"tu_e1", "TaskList", nlohmann::json::object()}}, "tool_use"};
            default:
                return test::text_answer("answer " + std::to_string(parent.load()));
        }
    });
    EngineRun run(server);
    ASSERT_TRUE(tolm::base::ensure_dir(run.engine() / "conversations").ok());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(tolm::base::write_file_atomic(
                        run.engine() / "conversations" / (std::to_string(i) + ".jsonl"), "{}")
                        .ok());
    // The task registry is shared by the whole process, so the tasks other tests left behind are
    // noted in order to recognise the new one.
    std::set<std::string> earlier;
    for (const auto& t : core::tasks::global_registry().list())
        earlier.insert(t.id);
    auto pending = std::make_shared<PendingMessages>();
    auto notices = std::make_shared<std::atomic<int>>(0);
    // The message is queued before the counter rises, so a count above zero means the notice is
    // ready for the next run. Both are held by shared pointers because copies of the notifier
    // travel into the background run.
    run.ctx.completion_notifier = tools::CompletionNotifier{[pending, notices](std::string n) {
        pending->push(std::move(n));
        ++*notices;
    }};
    tools::ToolList tools = tools::all_tools();

    std::vector<core::Message> history{core::Message::user("first")};
    ASSERT_TRUE(run.run(server, history, tools, pending).is<QueryOutcome::EndTurn>());
    // The sub-agent's first request is held while the parent goes on for two turns.
    ASSERT_TRUE(eventually([&] { return !server.bodies_with(marker).empty(); }));
    const auto consolidation = server.bodies_with(marker)[0];
    EXPECT_EQ(consolidation.at("max_tokens"), 32000);
    const auto names = offered_tools(consolidation);
    EXPECT_NE(std::find(names.begin(), names.end(), "TaskCreate"), names.end());
    // A sub-agent is not offered the tool that would start another one.
    EXPECT_EQ(std::find(names.begin(), names.end(), "Agent"), names.end());
    // Counted from the launch: the state is written and the lock gone while the sub-agent still waits.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(run.engine() / "memory" / ".consolidation_state.json") &&
               !fs::exists(run.engine() / "memory" / ".consolidation_lock");
    }));

    history.push_back(core::Message::user("second"));
    ASSERT_TRUE(run.run(server, history, tools, pending).is<QueryOutcome::EndTurn>());
    // The second run starts no further consolidation while the first is still held.
    EXPECT_EQ(server.bodies_with(marker).size(), 1u);

    release.open();
    std::string id;
    ASSERT_TRUE(eventually([&] {
        // Matches on the description and on the completed state, leaving out the tasks noted
        // earlier, so the id found belongs to this launch.
        for (const auto& t : core::tasks::global_registry().list())
            if (!earlier.count(t.id) && t.description == "subagent: memory consolidation" &&
                t.status.is_completed())
                id = t.id;
        return !id.empty();
    }));
    const auto task = core::tasks::global_registry().get(id);
    EXPECT_EQ(task->output_lines, (std::vector<std::string>{"consolidated three files"}));
    // The task reads as completed a moment before its notice is handed on.
    ASSERT_TRUE(eventually([&] { return notices->load() > 0; }));

    // The notice was queued between two runs, so it takes another turn of the parent to deliver it
    // to the model.
    history.push_back(core::Message::user("third"));
    ASSERT_TRUE(run.run(server, history, tools, pending).is<QueryOutcome::EndTurn>());
    // dump() serialises the body again, so quotes and line breaks inside the notice appear
    // escaped; the expected text is written in that form.
    const auto last = server.bodies_with(marker, true).back().dump();
    EXPECT_NE(
        last.find(
            "<subagent id=\\\"" + id +
            "\\\" state=\\\"completed\\\" description=\\\"memory consolidation\\\">\\nconsolidated three "
            "files\\n</subagent>"),
        std::string::npos)
        << last;
}

TEST(AgentToolTest, WithoutWakeUpsTheLaunchPointsAtTheMonitorAndNoNoticeFollows) {
    ModelServer server([](const nlohmann::json&) { return test::text_answer("quiet result"); });
    EngineRun run(server);
    std::atomic<int> notices{0};
    run.ctx.completion_notifier = tools::CompletionNotifier{[&](std::string) { ++notices; }};
    // The first field is the setting for sub-agents. A notifier is present as well, so the test
    // shows that the setting wins.
    run.ctx.config.completion_wakeups = core::CompletionWakeups{false, std::nullopt};
    // The empty tool list offers no tools, and the server's first answer ends the nested run.
    auto r = AgentTool().execute(
        j(R"({"description":"quiet","prompt":"p","run_in_background":true,"tools":[]})"), run.ctx);
    ASSERT_FALSE(r.is_error) << r.content;
    const auto answer = j(r.content);
    const std::string id = answer.at("agent_id");
    // Compared as text and not as JSON, which also pins the key order: the serialised object has
    // its keys sorted.
    EXPECT_EQ(
        r.content,
        R"({"agent_id":")" + id +
            R"(","message":"Agent 'quiet' started in background. Use monitor with action=status/output and task_id=')" +
            id + R"('.","status":"running"})");
    // The launch returns while the agent may still be running, so the final state has to be waited
    // for.
    ASSERT_TRUE(eventually([&] { return !core::tasks::global_registry().get(id)->status.is_running(); }));
    EXPECT_TRUE(core::tasks::global_registry().get(id)->status.is_completed());
    EXPECT_EQ(core::tasks::global_registry().get(id)->description, "subagent: quiet");
    EXPECT_EQ(notices, 0);
}

// Runs git with a fixed identity in `dir`.
void git(const fs::path& dir, std::vector<std::string> args) {
    // The identity is passed with -c, ahead of the subcommand as git requires, because the
    // temporary HOME has no git configuration and a commit needs an author.
    std::vector<std::string> full = {"-c", "user.name=Tester", "-c", "user.email=t@example.com"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = tools::tasks::run_git(dir, full);
    ASSERT_TRUE(r.ok()) << r.error();
}

TEST(AgentToolTest, ACancelledIsolatedBackgroundSubAgentLeavesNoWorktreeAndSendsNoNotice) {
    Gate release;
    ModelServer server([&](const nlohmann::json&) {
        release.wait();
        return test::text_answer("never read");
    });
    EngineRun run(server);
    // Keeps the machine's system-wide git settings from influencing the test.
    ScopedEnv no_system_config("GIT_CONFIG_NOSYSTEM", "1");
    TempDir tmp;
    // create_worktree() reads TMPDIR, so the worktree lands in a directory the test knows.
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    git(run.workspace(), {"init", "-q"});
    ASSERT_TRUE(tolm::base::write_file_atomic(run.workspace() / "f", "x").ok());
    git(run.workspace(), {"add", "f"});
    // The worktree is made from HEAD, so the repository needs at least one commit.
    git(run.workspace(), {"commit", "-q", "-m", "one"});
    fs::create_directories(run.workspace() / "deep" / "er");
    // Two levels below the repository, so the root has to be found by climbing.
    run.ctx.working_dir = run.workspace() / "deep" / "er";
    std::atomic<int> notices{0};
    run.ctx.completion_notifier = tools::CompletionNotifier{[&](std::string) { ++notices; }};

    auto r = AgentTool().execute(
        j(R"({"description":"iso","prompt":"p","run_in_background":true,"isolation":"worktree","tools":[]})"),
        run.ctx);
    ASSERT_FALSE(r.is_error) << r.content;
    const std::string id = j(r.content).at("agent_id");
    const fs::path worktree = tmp.path() / ("ostrel-agent-" + id);
    ASSERT_TRUE(eventually([&] { return !server.bodies().empty(); }));
    // The committed file proves that HEAD was checked out into the worktree.
    EXPECT_TRUE(fs::exists(worktree / "f"));
    EXPECT_NE(
        tools::tasks::run_git(run.workspace(), {"worktree", "list"}).value_or("").find(worktree.string()),
        std::string::npos);
    // The nested system prompt names the worktree and not the caller's directory.
    EXPECT_NE(server.bodies()[0].at("system").dump().find(worktree.string()), std::string::npos);

    // Cancels through the registry, which reaches the run by the token stored in its task; the
    // caller's own token stays untouched.
    core::tasks::global_registry().cancel(id);
    // The output is stored after the worktree has been removed, so once it appears the checks on
    // the directory below need no further waiting.
    ASSERT_TRUE(eventually([&] { return !core::tasks::global_registry().get(id)->output_lines.empty(); }));
    release.open();
    const auto task = core::tasks::global_registry().get(id);
    EXPECT_EQ(task->output_lines, (std::vector<std::string>{"[Agent was cancelled]"}));
    // The finished run must not replace the cancelled status with one of its own.
    EXPECT_TRUE(task->status.is_cancelled());
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_EQ(
        tools::tasks::run_git(run.workspace(), {"worktree", "list"}).value_or("").find(worktree.string()),
        std::string::npos);
    // An event that must not happen cannot be waited for, so a short pause gives an unwanted
    // notice time to arrive.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notices, 0);
}

// ---- the task tools through the loop ----

// The runner of this test binary: it waits for its member's token, then answers.
std::atomic<int> g_runner_calls{0};
// Counts before it waits, so the counter tells how many members are under way. The 30-second limit
// keeps a member from waiting for ever if its token is never cancelled.
void install_waiting_runner() {
    (void)tools::tasks::install_agent_runner(
        [](std::string, std::string, std::optional<std::vector<std::string>>, std::string, std::uint32_t,
           std::uint32_t, std::shared_ptr<const tools::ToolContext>, tolm::base::CancellationToken stop) {
            ++g_runner_calls;
            stop.wait_for(30s);
            return std::string("runner finished");
        });
}

TEST(EngineToolsThroughTheLoop, TaskScheduleTeamMessageAndTodoToolsKeepTheirState) {
    std::atomic<std::size_t> n{0};
    std::string task_id;
    ModelServer server([&](const nlohmann::json& body) -> AnswerSpec {
        // The script goes by request number: five tool calls in one reply, then an update, then a
        // stop, then the final answer, four requests in all.
        switch (nth(n)) {
            case 1:
                return {
                    "",
                    {{"t1", "TaskCreate", j(R"({"subject":"ship","description":"release"})")},
                     {"t2", "TodoWrite",
                      j(R"({"todos":[{"id":"a","content":"done","status":"completed"},{"id":"b","content":"next","status":"pending","priority":"high"}]})")},
                     {"t3", "CronCreate", j(R"({"cron":"0 9 * * *","prompt":"standup","durable":true})")},
                     {"t4", "TeamCreate", j(R"({"team_name":"crew","task":"build","agents":[]})")},
                     {"t5", "SendMessage", j(R"({"to":"crew-lead","message":"hello"})")}},
                    "tool_use"};
            case 2:
                // The id is generated when TaskCreate runs, so it can be learnt only from the
                // results in the second request; the replies for cases 2 and 3 are built with it.
                task_id = j(tool_results(body).at("t1")).at("task_id");
                return {"",
                        {{"t6", "TaskUpdate", {{"task_id", task_id}, {"status", "in_progress"}}}},
                        "tool_use"};
            case 3:
                return {"", {{"t7", "TaskStop", {{"task_id", task_id}}}}, "tool_use"};
            default:
                return test::text_answer("all set");
        }
    });
    EngineRun run(server);
    // The schedule is kept in a store shared by the process, so entries from other tests are
    // cleared first.
    tools::tasks::reset_cron_store_for_tests();
    std::vector<core::Message> history{core::Message::user("set things up")};
    ASSERT_TRUE(run.run(server, history, tools::all_tools()).is<QueryOutcome::EndTurn>());

    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(j(tool_results(bodies[3]).at("t7")),
              j(R"({"message":"Task stopped","task_id":")" + task_id + "\"}"));
    std::vector<std::string> asked;
    for (const auto& q : run.handler->requests())
        asked.push_back(q.tool_name + ": " + q.description);
    std::sort(asked.begin(), asked.end());  // the calls of one reply run side by side
    // The full list is compared, so a tool that starts or stops asking for permission makes the
    // test fail.
    EXPECT_EQ(asked,
              (std::vector<std::string>{
                  "CronCreate: Install durable scheduled task (daily at 09:00) that will run prompt: standup",
                  "TaskStop: Run tool 'TaskStop' with input: {\"task_id\":\"" + task_id + "\"}",
                  "TeamCreate: Run tool 'TeamCreate' with input: "
                  "{\"agents\":[],\"task\":\"build\",\"team_name\":\"crew\"}"}))
        << "TaskCreate, TodoWrite, SendMessage and TaskUpdate ask nothing";

    // The stored text is compared exactly: "priority" appears just for the item that was given
    // one.
    EXPECT_EQ(tolm::base::read_file(run.engine() / "todos" / "sess-main.json").value(),
              "[\n  {\n    \"content\": \"done\",\n    \"id\": \"a\",\n    \"status\": \"completed\"\n  },\n"
              "  {\n    \"content\": \"next\",\n    \"id\": \"b\",\n    \"priority\": \"high\",\n"
              "    \"status\": \"pending\"\n  }\n]");
    const std::string schedule = tolm::base::read_file(run.engine() / "scheduled_tasks.json").value();
    // The id and the creation time change from run to run, so they are read back from the file;
    // everything else, including key order and indentation, must match.
    const auto entry = j(schedule)[0];
    EXPECT_EQ(schedule,
              "[\n  {\n    \"id\": \"" + entry.at("id").get<std::string>() +
                  "\",\n    \"cron\": \"0 9 * * *\",\n    \"prompt\": \"standup\",\n    \"recurring\": "
                  "true,\n    \"durable\": true,\n    \"created_at\": " +
                  std::to_string(entry.at("created_at").get<std::uint64_t>()) + "\n  }\n]");
    const std::string team = tolm::base::read_file(run.engine() / "teams" / "crew" / "config.json").value();
    EXPECT_EQ(team, "{\n  \"name\": \"crew\",\n  \"task\": \"build\",\n  \"created_at\": " +
                        std::to_string(j(team).at("created_at").get<std::uint64_t>()) +
                        ",\n  \"lead_agent_id\": \"team-lead@crew\",\n  \"lead_session_id\": \"sess-main\",\n"
                        "  \"parallel\": true,\n  \"members\": []\n}");
    // A team without agents still gets its results file, holding an empty list.
    EXPECT_EQ(tolm::base::read_file(run.engine() / "teams" / "crew" / "results.json").value(), "[]");
    const auto inbox = tools::tasks::inbox_messages("crew-lead");
    ASSERT_FALSE(inbox.empty());
    EXPECT_EQ(inbox.back().sender, "sess-main");
    EXPECT_EQ(inbox.back().text, "hello");

    // Another process sees the durable schedule and the stored to-do list, not the task list.
    tolm::base::ProcessOptions options;
    // The environment carries the task id and the engine home over; without the id the second test
    // skips itself.
    options.set_env = {{"OSTREL_SECOND_PROCESS_TASK", task_id},
                       {"OSTREL_SECOND_PROCESS_HOME", run.engine().string()}};
    // Starts this same binary again through /proc/self/exe, filtered down to the one test below.
    auto second = tolm::base::run(fs::read_symlink("/proc/self/exe").string(),
                                  {"--gtest_filter=EngineToolsSecondProcess.*"}, options);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->status.success()) << second->stdout_bytes;
    // A zero exit status is not enough, since a skipped test or a filter that matches nothing
    // gives one too. The OK line proves that the test really ran.
    EXPECT_NE(second->stdout_bytes.find("[       OK ] EngineToolsSecondProcess"), std::string::npos)
        << second->stdout_bytes;
}

// Run by the test above as a process of its own.
TEST(EngineToolsSecondProcess, SeesTheScheduleAndTheTodoRulesButNoTasks) {
    const char* task_id = std::getenv("OSTREL_SECOND_PROCESS_TASK");
    // In an ordinary run of the whole binary the variable is unset, so nothing is checked here.
    if (task_id == nullptr)
        GTEST_SKIP() << "started by TaskScheduleTeamMessageAndTodoToolsKeepTheirState";
    // Uses the directory the first process wrote to, and is set before the tools are installed and
    // used.
    ScopedEnv home("OSTREL_HOME", std::getenv("OSTREL_SECOND_PROCESS_HOME"));
    install_engine_tools();
    tools::ToolContext ctx;
    ctx.session_id = "sess-main";
    // Moves the tool out of a freshly returned list. An unknown name gives a null pointer, which
    // the calls below do not check.
    auto find = [](const std::string& name) {
        for (auto& t : tools::all_tools())
            if (t->name() == name)
                return std::move(t);
        return std::unique_ptr<tools::Tool>();
    };
    const auto list = find("CronList")->execute(nlohmann::json::object(), ctx);
    // Exactly one entry is expected: the durable schedule made by the first process, read back
    // from disk.
    EXPECT_TRUE(list.content.starts_with("Scheduled tasks (1):\n\n")) << list.content;
    EXPECT_TRUE(list.content.ends_with(
        " | 0 9 * * * | daily at 09:00 | recurring=true | durable=true | prompt: standup"));
    const auto todo =
        find("TodoWrite")->execute(j(R"({"todos":[{"id":"a","content":"done","status":"pending"}]})"), ctx);
    EXPECT_TRUE(todo.is_error);
    EXPECT_EQ(
        todo.content,
        "Task \"a\": cannot change status of a completed task (currently \"completed\" \u2192 \"pending\").");
    // The task list lives in the memory of the process that made it, so the id is unknown here and
    // the answer is "null".
    EXPECT_EQ(find("TaskGet")->execute({{"task_id", task_id}}, ctx).content, "null");
}

TEST(EngineToolsThroughTheLoop, TeamDeleteStopsEveryMemberOfARunningTeam) {
    install_waiting_runner();
    std::atomic<std::size_t> n{0};
    ModelServer server([&](const nlohmann::json&) -> AnswerSpec {
        if (nth(n) == 1)
            return {
                "",
                {{"tc", "TeamCreate",
                  j(R"({"team_name":"busy","task":"wait","agents":[{"name":"a"},{"name":"b"},{"name":"c"}]})")}},
                "tool_use"};
        return test::text_answer("team over");
    });
    EngineRun run(server);
    // Other tests may have raised the counter, so the test compares the difference: 3 more calls
    // for 3 members.
    const int before = g_runner_calls.load();
    std::vector<core::Message> history{core::Message::user("start a team")};
    std::optional<QueryOutcome> outcome;
    // TeamCreate does not return while its members wait, so the conversation needs a thread of its
    // own and the test can delete the team meanwhile.
    std::jthread conversation([&] { outcome = run.run(server, history, tools::all_tools()); });
    // Deleting before all three members have started could give a lower number of cancelled
    // agents.
    ASSERT_TRUE(eventually([&] { return g_runner_calls.load() - before == 3; }));
    auto deleted = tools::tasks::TeamDeleteTool().execute({{"team_name", "busy"}}, run.ctx);
    // `outcome` is written by that thread, so it may be read only after the join.
    conversation.join();
    ASSERT_FALSE(deleted.is_error) << deleted.content;
    EXPECT_EQ(j(deleted.content).at("cancelled_agents"), 3);
    ASSERT_TRUE(outcome && outcome->is<QueryOutcome::EndTurn>());
    // The last request carries the result of TeamCreate, which came back once its members had been
    // stopped.
    const std::string result = tool_results(server.bodies().back()).at("tc");
    ASSERT_TRUE(tolm::base::parse_json(result).ok()) << result;
    const auto created = j(result);
    // Each member's own text, "runner finished", must be replaced by the cancellation text.
    EXPECT_EQ(created.at("results"), j(R"([{"agent":"a","output":"[Agent cancelled by TeamDelete]"},
                    {"agent":"b","output":"[Agent cancelled by TeamDelete]"},
                    {"agent":"c","output":"[Agent cancelled by TeamDelete]"}])"));
    EXPECT_FALSE(fs::exists(run.engine() / "teams" / "busy"));
}

TEST(EngineToolsThroughTheLoop, TheRegisteredToolsMatchTheBuiltinTable) {
    install_engine_tools();
    const auto all = tools::all_tools();
    for (const auto& entry : tools::builtin_tool_table()) {
        auto it =
            std::find_if(all.begin(), all.end(), [&](const auto& t) { return t->name() == entry.name; });
        // The table may list tools that are not registered; those are passed over here, and the
        // names that have to be present are checked separately below.
        if (it == all.end())
            continue;
        EXPECT_EQ((*it)->permission_level(), entry.level) << entry.name;
        EXPECT_EQ((*it)->self_gates(), entry.self_gates) << entry.name;
    }
    for (const char* name : {"TaskCreate", "TaskGet", "TaskUpdate", "TaskList", "TaskStop", "TaskOutput",
                             "TodoWrite", "CronCreate", "CronDelete", "CronList", "EnterWorktree",
                             "ExitWorktree", "SendMessage", "TeamCreate", "TeamDelete", "RemoteTrigger"})
        EXPECT_NE(std::find_if(all.begin(), all.end(), [&](const auto& t) { return t->name() == name; }),
                  all.end())
            << name;
    // The sub-agent tool stays out of the registry, so a model is not offered it through
    // all_tools().
    EXPECT_EQ(std::find_if(all.begin(), all.end(), [](const auto& t) { return t->name() == "Agent"; }),
              all.end());
}

TEST(EngineToolsThroughTheLoop, ConsolidationGetsItsFixedInput) {
    nlohmann::json seen;
    // Takes the place of the sub-agent tool and records its input, so no model or server is
    // needed.
    test::FnTool agent("Agent", tools::PermissionLevel::Execute,
                       [&](const nlohmann::json& in, const tools::ToolContext&) {
                           seen = in;
                           return tools::ToolResult::success("started");
                       });
    TempDir memory;
    ConsolidationTask task{"the prompt", memory.path(), memory.path() / "state.json", memory.path() / "lock"};
    // The lock exists beforehand, so its absence at the end proves that run_consolidation()
    // removed it.
    ASSERT_TRUE(tolm::base::write_file_atomic(task.lock_path, "1").ok());
    run_consolidation(agent, task, tools::ToolContext{});
    // The whole input is compared, so an added or changed field shows up; "isolation" is passed
    // explicitly as null.
    EXPECT_EQ(seen, j(R"({"description":"memory consolidation","prompt":"the prompt","max_turns":20,
        "system_prompt":"You are performing automatic memory consolidation. Complete the task and return a brief summary.",
        "run_in_background":true,"isolation":null})"));
    // The state is written and the lock released although the tool has merely reported a start,
    // not a finished consolidation.
    EXPECT_TRUE(fs::exists(task.state_path));
    EXPECT_FALSE(fs::exists(task.lock_path));
}

}  // namespace
}  // namespace ostrel::query
