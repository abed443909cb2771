/*
 * Turns one tool call into a nested run of the conversation loop. The input is parsed, then a
 * client, provider registry, tool list and query configuration are built from the caller's
 * context. A foreground call runs the loop itself and answers with its text. A background call
 * registers a task, moves what the run needs into a spawned job and answers at once; the job later
 * writes its result to that task. One generated id names the task, the worktree directory and the
 * agent in the answer. A worktree is created before the loop starts and removed as soon as it
 * ends, on both paths.
 */
#include "engine/query/agent_tool.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/registry.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/tasks.hpp"
#include "engine/query/registry_catalogue.hpp"
#include "engine/tools/shell_state.hpp"
#include "engine/tools/tasks/worktree.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::query {

namespace {

namespace log = tolm::base::log;
namespace utf8 = tolm::base::utf8;
using tolm::base::CancellationToken;

constexpr std::string_view kAgentLog = "ostrel_query::agent_tool";

// Goes through the lossy conversion because the result is stored as text in the query
// configuration, while a path may hold bytes that are not valid UTF-8. Use it for text, not to
// open files.
std::string display_path(const fs::path& p) {
    return utf8::lossy(p.native());
}

// The agents directories of the loaded plugins: none until a plugin registry is installed.
std::vector<fs::path> plugin_agent_dirs() {
    // With no directories, a call that brings no system prompt of its own gets exactly
    // kDefaultSubagentPrompt.
    return {};
}

fs::path subagent_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. With TMPDIR=/scratch and agent id 42, create_worktree()
    // uses /scratch/ostrel-agent-42.
    return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

// The built-in tools the sub-agent may use, in registry order.
tools::ToolList chosen_tools(const std::optional<std::vector<std::string>>& names) {
    tools::ToolList out;
    for (auto& tool : tools::all_tools()) {
        const std::string name = tool->name();
        // With a list, names must match exactly; unknown names are dropped without an error, a
        // repeated name adds its tool once, and an empty list leaves the sub-agent with no tools.
        // "Agent" is filtered out just when no list is given.
        const bool wanted =
            names ? std::find(names->begin(), names->end(), name) != names->end() : name != "Agent";
        if (wanted)
            out.push_back(std::move(tool));
    }
    return out;
}

std::string budget_text(const QueryOutcome::BudgetExceeded& b) {
    // Rounds to four decimals: 1.23456 spent against a limit of 1.0 reads "budget $1.2346 exceeded
    // (limit $1.0000)".
    return fmt::format("budget ${:.4f} exceeded (limit ${:.4f})", b.spent_usd, b.limit_usd);
}

// The foreground call's result for a finished nested run.
tools::ToolResult foreground_result(const QueryOutcome& outcome) {
    if (const auto* end = outcome.get_if<QueryOutcome::EndTurn>())
        return tools::ToolResult::success(end->message.get_all_text());
    // Running out of tokens still counts as success, so the caller gets the partial text, with the
    // note telling it that the answer was cut short.
    if (const auto* max = outcome.get_if<QueryOutcome::MaxTokens>())
        return tools::ToolResult::success(max->message.get_all_text() +
                                          "\n\n[Note: Agent hit max_tokens limit]");
    if (outcome.is<QueryOutcome::Cancelled>())
        return tools::ToolResult::error("Sub-agent was cancelled");
    if (const auto* failed = outcome.get_if<QueryOutcome::Error>())
        return tools::ToolResult::error("Sub-agent error: " + failed->error.display());
    // Relies on BudgetExceeded being the one kind left here, as the pointer is dereferenced
    // unchecked. A new kind of outcome needs its own branch above, and another in
    // format_outcome().
    return tools::ToolResult::error("Sub-agent stopped: " +
                                    budget_text(*outcome.get_if<QueryOutcome::BudgetExceeded>()));
}

// What a background sub-agent needs after its launch; it owns copies of everything.
struct BackgroundAgent {
    // Also the id of the task in the registry, under which the output and the final status are
    // stored.
    std::string agent_id;
    std::string description;
    std::string prompt;
    api::AnthropicClient client;
    tools::ToolList tools;
    tools::ToolContext ctx;
    QueryConfig config;
    std::shared_ptr<core::CostTracker> cost;
    // The same token is stored in the registered task, so cancelling the task stops this run.
    CancellationToken token;
    // Empty when the agent works in the shared directory; git_root matters only when this is set.
    std::optional<fs::path> worktree;
    fs::path git_root;
    // Empty when the caller has no notifier or its configuration switched sub-agent notices off;
    // the run then reports through the registry alone.
    std::optional<tools::CompletionNotifier> notifier;
};

// Blocks until the nested loop ends, so it runs in a spawned job. The steps after the loop are
// ordered for observers: worktree gone, then output, then status, then notice.
void run_background_agent(BackgroundAgent run) {
    std::vector<core::Message> messages{core::Message::user(run.prompt)};
    const QueryOutcome outcome = run_query_loop(run.client, messages, run.tools, run.ctx, run.config,
                                                run.cost, std::nullopt, run.token);
    // Comes before any registry update, so whoever sees the output or a final status can count on
    // the worktree removal having been attempted already.
    if (run.worktree)
        remove_worktree(run.git_root, *run.worktree);

    auto& registry = core::tasks::global_registry();
    const auto task = registry.get(run.agent_id);
    // The task may have been marked cancelled while the loop was running. That status must stay,
    // so it is read before anything is written; a task the registry no longer knows counts as not
    // cancelled.
    const bool cancelled_first = task && task->status.is_cancelled();
    const std::string text = format_outcome(outcome);
    // Stored even for a cancelled task, and ahead of the status, so that a reader who sees the
    // task completed or failed also finds its text.
    registry.append_output(run.agent_id, text);
    if (!cancelled_first) {
        // MaxTokens falls through to completed, because its partial text is a usable result;
        // errors and an exceeded budget are failures that carry the text as their reason.
        const auto status = outcome.is<QueryOutcome::Cancelled>() ? core::tasks::TaskStatus::cancelled()
                            : outcome.is<QueryOutcome::Error>() || outcome.is<QueryOutcome::BudgetExceeded>()
                                ? core::tasks::TaskStatus::failed(text)
                                : core::tasks::TaskStatus::completed();
        registry.update_status(run.agent_id, status);
        // Failures are announced as well as successes. A cancelled run sends nothing.
        if (run.notifier && !outcome.is<QueryOutcome::Cancelled>())
            run.notifier->notify(tools::completion_notice(
                "subagent",
                {{"id", run.agent_id}, {"state", status.display()}, {"description", run.description}}, text));
    }
    log::debug(kAgentLog, "Background agent completed; agent_id={} description={}", run.agent_id,
               run.description);
}

}  // namespace

// Lacking "description" or "prompt" fails the read, with a message such as "missing field
// `prompt`"; the other fields may be absent. The names are matched by hand with input_schema(), so
// a new field has to be added in both places.
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, AgentInput& out) {
    return tolm::base::JsonRecord("AgentInput")
        .required("description", out.description)
        .required("prompt", out.prompt)
        .defaulted("tools", out.tools)
        .defaulted("system_prompt", out.system_prompt)
        .defaulted("max_turns", out.max_turns)
        .defaulted("model", out.model)
        .defaulted("isolation", out.isolation)
        .defaulted("run_in_background", out.run_in_background)
        .read(node);
}

std::string AgentTool::description() const {
    return "Run a sub-agent: a nested conversation with its own prompt, tools, turn limit and model, in the "
           "foreground or in the background, optionally in a throwaway git worktree.";
}

// The schema's counterpart is json_read(). "isolation" is declared as a plain string, although
// execute() acts on no value but "worktree"; another string is accepted and gives no isolation.
nlohmann::json AgentTool::input_schema() const {
    auto typed = [](std::string_view type) { return nlohmann::json{{"type", type}}; };
    return {
        {"type", "object"},
        {"required", nlohmann::json::array({"description", "prompt"})},
        {"properties",
         {
             {"description", typed("string")},
             {"prompt", typed("string")},
             {"tools", {{"type", "array"}, {"items", typed("string")}}},
             {"system_prompt", typed("string")},
             {"max_turns", typed("integer")},
             {"model", typed("string")},
             {"isolation", typed("string")},
             {"run_in_background", typed("boolean")},
         }},
    };
}

std::string AgentTool::resolve_subagent_model(const AgentInput& input, const tools::ToolContext& ctx) {
    std::string model;
    // An empty string counts as no model, here and for the executor model, so it falls through to
    // the next source.
    if (input.model && !input.model->empty())
        model = *input.model;
    else if (ctx.managed_agents && !ctx.managed_agents->executor_model.empty())
        model = ctx.managed_agents->executor_model;
    else
        model = ctx.config.effective_model();
    const std::string provider = ctx.config.selected_provider_id();
    // A "/" anywhere means the provider is already named, which prevents a double prefix: under
    // "deepseek", "deepseek-chat" becomes "deepseek/deepseek-chat" while
    // "anthropic/claude-sonnet-4" stays as it is.
    if (model.find('/') != std::string::npos || provider == "anthropic")
        return model;
    return provider + "/" + model;
}

std::string subagent_system_prompt(const std::optional<std::string>& given,
                                   const std::vector<fs::path>& agent_dirs) {
    // Tests for presence, not content: an explicit empty string yields an empty prompt, and the
    // agent definitions are not added to a given prompt either.
    if (given)
        return *given;
    std::string definitions;
    for (const auto& dir : agent_dirs) {
        std::error_code ec;
        // The error-code forms keep a missing or unreadable directory from throwing; it adds
        // nothing and the next one is tried. The order of files within a directory is unspecified,
        // so the definitions may come in any order.
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& path = it->path();
            // The comparison is case-sensitive: "reviewer.md" is read, "notes.MD" is not.
            if (path.extension() != ".md")
                continue;
            auto text = tolm::base::read_file(path);
            // The text ends up in a JSON request, which has to be UTF-8, so one bad file is
            // skipped instead of spoiling the whole prompt.
            if (!text || !utf8::is_valid(*text))
                continue;
            const std::string stem = path.stem().string();
            definitions += "\n\n## Agent: " + (utf8::is_valid(stem) ? stem : std::string("agent")) + "\n" +
                           std::string(utf8::trim(*text));
        }
    }
    std::string prompt(kDefaultSubagentPrompt);
    // The heading is added just when a definition was found, so empty directories leave the
    // default prompt unchanged.
    if (!definitions.empty())
        prompt += "\n\nThe following specialized agents are available:" + definitions;
    return prompt;
}

std::optional<fs::path> find_git_root(const fs::path& start) {
    fs::path dir = start;
    while (true) {
        std::error_code ec;
        // Tests for existence, not for a directory, because in a linked worktree or a submodule
        // ".git" is a file. An entry that cannot be examined counts as absent. From /w/deep/er
        // with /w/.git, the loop climbs twice and returns /w.
        if (fs::exists(dir / ".git", ec))
            return dir;
        // Ends the climb: the root directory is its own parent, and a relative path runs out of
        // parents.
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            return std::nullopt;
        dir = dir.parent_path();
    }
}

std::optional<fs::path> create_worktree(const fs::path& git_root, const std::string& agent_id,
                                        const CancellationToken& cancel) {
    const fs::path path = subagent_temp_dir() / ("ostrel-agent-" + agent_id);
    const std::string path_arg = utf8::is_valid(path.native()) ? path.string() : std::string();
    // Without --detach git would create a branch named after the directory, which would outlive
    // the worktree. Checking out HEAD means that uncommitted changes of the caller are not in the
    // new tree.
    auto added = tools::tasks::run_git(git_root, {"worktree", "add", "--detach", path_arg, "HEAD"}, cancel);
    if (added)
        return path;
    // Separates a missing git from a git that failed, so that a log line with git's error is
    // written just for the second.
    if (!tolm::base::find_program("git", tolm::base::search_path_from_env()))
        return std::nullopt;  // no git: nothing to say beyond the caller's warning
    log::warn(kAgentLog, "git worktree add failed: {}", added.error());
    return std::nullopt;
}

void remove_worktree(const fs::path& git_root, const fs::path& worktree) {
    // --force is needed because git refuses to remove a worktree with modified or untracked files;
    // what the sub-agent left uncommitted is lost. No cancellation token is passed, so a cancelled
    // run does not cut the cleanup short.
    const std::string path_arg = utf8::is_valid(worktree.native()) ? worktree.string() : std::string();
    (void)tools::tasks::run_git(git_root, {"worktree", "remove", "--force", path_arg});
}

// Mirrors foreground_result(), but puts failures in brackets, since a task's output is plain text
// without an error flag.
std::string format_outcome(const QueryOutcome& outcome) {
    if (const auto* end = outcome.get_if<QueryOutcome::EndTurn>())
        return end->message.get_all_text();
    if (const auto* max = outcome.get_if<QueryOutcome::MaxTokens>())
        return max->message.get_all_text() + "\n\n[Note: Agent hit max_tokens limit]";
    if (outcome.is<QueryOutcome::Cancelled>())
        return "[Agent was cancelled]";
    if (const auto* failed = outcome.get_if<QueryOutcome::Error>())
        return "[Agent error: " + failed->error.display() + "]";
    return "[Agent stopped: " + budget_text(*outcome.get_if<QueryOutcome::BudgetExceeded>()) + "]";
}

tools::ToolResult AgentTool::execute(nlohmann::json input, const tools::ToolContext& ctx) const {
    // Bad input ends the call here, before a client, a worktree or a task exists.
    auto parsed = tools::read_tool_input<AgentInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    AgentInput& in = *parsed;
    log::info(kAgentLog, "Spawning sub-agent; description={}", in.description);

    api::ClientConfig client_config = api::ClientConfig::defaults();
    client_config.api_key = ctx.config.resolve_anthropic_api_key().value_or("");
    client_config.api_base = ctx.config.resolve_anthropic_api_base();
    auto client = api::AnthropicClient::create(client_config);
    if (!client)
        return tools::ToolResult::error("Failed to create client: " + client.error().display());
    api::ClientConfig registry_client = api::ClientConfig::defaults();
    registry_client.api_key = client_config.api_key;
    registry_client.api_base = ctx.config.resolve_anthropic_api_base();
    // Shared ownership lets the configuration carry the registry into a background run, which goes
    // on after this call has returned.
    auto providers = std::make_shared<const api::ProviderRegistry>(
        api::ProviderRegistry::from_config(ctx.config, registry_client));
    auto catalogue = catalogue_from_config(ctx.config);

    tools::ToolList tools = chosen_tools(in.tools);
    const std::string model = resolve_subagent_model(in, ctx);
    std::string system_prompt = subagent_system_prompt(in.system_prompt, plugin_agent_dirs());
    // A given limit is used as it stands, even 0; without one the managed-agent limit applies, and
    // without that 10.
    const std::uint32_t max_turns = in.max_turns         ? *in.max_turns
                                    : ctx.managed_agents ? ctx.managed_agents->executor_max_turns
                                                         : 10;
    // Any given string beats the managed default, so a value other than "worktree" turns executor
    // isolation off for this call.
    const std::optional<std::string> isolation =
        in.isolation ? in.isolation
                     : (ctx.managed_agents && ctx.managed_agents->executor_isolation
                            ? std::optional<std::string>("worktree")
                            : std::nullopt);
    // Made before the worktree, whose directory name contains it.
    const std::string agent_id = tolm::base::uuid_v4();

    std::optional<fs::path> worktree;
    fs::path git_root;
    if (isolation == "worktree") {
        if (auto root = find_git_root(ctx.working_dir)) {
            git_root = *root;
            // Isolation is best effort: on failure the optional stays empty, the run goes on in
            // the caller's directory and nothing is removed later.
            worktree = create_worktree(git_root, agent_id, ctx.cancel_token);
            if (!worktree)
                log::warn(kAgentLog,
                          "Worktree creation failed; running agent in shared working directory; agent_id={}",
                          agent_id);
        } else {
            log::warn(kAgentLog, "No git root found; isolation=worktree ignored; agent_id={}", agent_id);
        }
    }

    // Starts from the caller's engine configuration and then overrides what must differ for a
    // nested run.
    QueryConfig config = QueryConfig::from_config(ctx.config);
    config.model = model;
    config.max_tokens = 32000;
    config.max_turns = max_turns;
    config.custom_system_prompt = std::move(system_prompt);
    config.memory_section.clear();
    config.working_directory = display_path(worktree ? *worktree : ctx.working_dir);
    std::vector<std::string> names;
    for (const auto& tool : tools)
        names.push_back(tool->name());
    // Taken from the tools actually chosen, so unknown names in the input do not appear. It must
    // be filled before the list is moved into the background run.
    config.declared_tools = std::move(names);
    config.provider_registry = std::move(providers);
    config.model_registry = std::move(catalogue);
    // The managed-agent values needed here were already read from the context; clearing them keeps
    // the nested run from being a managed one itself.
    config.managed_agents.reset();
    config.effort.reset();
    config.auto_compact = true;
    config.is_subagent = true;

    if (in.run_in_background) {
        auto task = core::tasks::BackgroundTask::make("subagent: " + in.description);
        // Replaces the id the task came with, because run_background_agent() looks the task up by
        // the agent id. The task is registered before the job is spawned; otherwise a quick job
        // could end and find no task to update.
        task.id = agent_id;
        // A child token lets the task be cancelled without cancelling the caller.
        const CancellationToken token = ctx.cancel_token.child();
        task.cancel_token = token;
        (void)core::tasks::global_registry().register_task(std::move(task));
        std::optional<tools::CompletionNotifier> notifier;
        // Notices are off just for a setting that equals false; an absent section leaves them on.
        const bool wakeups_off =
            ctx.config.completion_wakeups && ctx.config.completion_wakeups->subagents == false;
        if (!wakeups_off && ctx.completion_notifier)
            notifier = ctx.completion_notifier;
        // Chosen while the notifier is still here, as it is moved away below. The model is told
        // either to wait for the notice or to poll the task, matching what will really happen.
        const std::string message =
            notifier ? "Agent '" + in.description +
                           "' started in background. Its result will be sent to you automatically when it "
                           "finishes; do not poll for it. Continue with independent work or end your turn."
                     : "Agent '" + in.description +
                           "' started in background. Use monitor with "
                           "action=status/output and task_id='" +
                           agent_id + "'.";
        // Initialised by position, so the order must follow the fields of BackgroundAgent. The
        // context is copied because the caller's reference may not outlive this call, and the cost
        // tracker is shared, so both runs use the same one. Client, tools and configuration are
        // moved from and must not be used below.
        BackgroundAgent run{agent_id,
                            in.description,
                            std::move(in.prompt),
                            std::move(*client),
                            std::move(tools),
                            ctx,
                            std::move(config),
                            ctx.cost_tracker,
                            token,
                            std::move(worktree),
                            std::move(git_root),
                            std::move(notifier)};
        (void)tolm::base::spawn([run = std::move(run)]() mutable { run_background_agent(std::move(run)); });
        nlohmann::json answer = {{"agent_id", agent_id}, {"message", message}, {"status", "running"}};
        return tools::ToolResult::success(tolm::base::to_json_text(answer));
    }

    std::vector<core::Message> messages{core::Message::user(std::move(in.prompt))};
    // Runs on the calling thread until the nested loop ends. The child token passes on the
    // caller's cancellation.
    const QueryOutcome outcome = run_query_loop(*client, messages, tools, ctx, config, ctx.cost_tracker,
                                                std::nullopt, ctx.cancel_token.child());
    // Done for every kind of outcome, before the result is built.
    if (worktree)
        remove_worktree(git_root, *worktree);
    if (const auto* end = outcome.get_if<QueryOutcome::EndTurn>())
        log::debug(kAgentLog, "Sub-agent completed; description={} output_tokens={}", in.description,
                   end->usage.output_tokens);
    return foreground_result(outcome);
}

}  // namespace ostrel::query
