/*
 * Runs a bash command in a terminal for a session whose shell state carries over between calls,
 * with a sandbox when a profile applies. A command that is really an apply_patch heredoc leaves
 * early for the patch code. Everything else passes the permission question and then the risk
 * classifier before it is started in the background or the foreground. A sandboxed run that looks
 * blocked can be repeated outside the sandbox if the user agrees; otherwise its result is returned
 * with a note on the sandbox.
 */
#include "engine/tools/pty_bash.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/bash_classifier.hpp"
#include "engine/core/log_mask.hpp"
#include "engine/core/settings.hpp"
#include "engine/tools/apply_patch_envelope.hpp"
#include "engine/tools/apply_patch_text.hpp"
#include "engine/tools/background_shell.hpp"
#include "engine/tools/pty_runner.hpp"
#include "engine/tools/sandbox.hpp"
#include "engine/tools/shell_state.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;

namespace {

constexpr const char* kPtyBashLog = "ostrel_tools::pty_bash";

constexpr std::string_view kDescription =
    "Executes a given bash command in a real terminal (PTY) and returns its output. The working directory "
    "and "
    "exported variables persist between commands. Pagers are disabled, so git and man never wait for input. "
    "Large output is cut to its first and last lines and the full output is saved to a file named in a "
    "trailing "
    "`Full output: <path>` line; read that file with offset/limit instead of piping through `| head` or "
    "`| tail`. Do not chain unrelated commands with separators like `echo \"====\"`; run them as separate "
    "calls. "
    "Use for running shell commands, scripts, git operations, and system tasks.";

// Stands in when the model sends no description or a blank one.
constexpr std::string_view kDefaultQuestion = "This will execute a shell command.";
constexpr std::string_view kRetryQuestion =
    "The sandbox likely blocked this command. Run it again outside the sandbox?";

// Declined is the user's own no; Unavailable means that nobody could be asked or that no answer
// came. The note added to the result words the two differently.
enum class RetryAnswer { Allowed, Declined, Unavailable };

// Asks the user, through the pending-question store, whether to run a sandbox-blocked command again
// outside the sandbox.
RetryAnswer request_unsandboxed_retry(const ToolContext& ctx, const std::string& command) {
    // Has to return before anything is queued: the wait below has no time limit, and with nobody
    // to answer it would hold up the run.
    if (ctx.non_interactive || !ctx.pending_permissions)
        return RetryAnswer::Unavailable;
    core::PermissionRequest request;
    request.tool_name = "SandboxEscalation";
    request.description = std::string(kRetryQuestion);
    // The `path` field carries the command text here, not a file path.
    request.path = command;
    request.working_dir = ctx.working_dir;
    request.extra = std::string();
    // The reply end travels with the queued request to whoever answers it, and this function waits
    // on the other end.
    auto [reply, answer] = tolm::base::oneshot<core::PermissionDecision>();
    {
        // The lock covers only the numbering and the push. It must be released before the wait,
        // because the answering side needs the same mutex to reach the queue.
        std::lock_guard lock(ctx.pending_permissions->mu);
        // fetch_add returns the value before the increment, so requests that draw 7 and 8 get ids
        // ending in "-7" and "-8" and can be told apart within a session.
        const std::uint64_t number = ctx.turn_counter->fetch_add(1);
        ctx.pending_permissions->queue.push_back(
            PendingPermissionRequest{"sandbox-" + ctx.session_id + "-" + std::to_string(number),
                                     std::move(request), std::move(reply)});
    }
    // A cancel ends the wait without an answer, which counts as Unavailable and not as a no.
    auto got = answer.recv(tolm::base::kForever, ctx.cancel_token);
    if (!got)
        return RetryAnswer::Unavailable;
    return got->allows() ? RetryAnswer::Allowed : RetryAnswer::Declined;
}

}  // namespace

// A missing command is the one absence that fails; the timeout is stored as sent and limited in
// execute.
JsonStatus json_read(const JsonNode& node, BashInput& out) {
    return JsonRecord("BashInput")
        .required("command", out.command)
        .defaulted("description",
                   [&](const JsonNode& n) { return tolm::base::json_read(n, out.description); })
        .defaulted("timeout", out.timeout)
        .defaulted("run_in_background", out.run_in_background)
        .defaulted("notify", [&](const JsonNode& n) { return tolm::base::json_read(n, out.notify); })
        .read(node);
}

std::string PtyBashTool::description() const {
    return std::string(kDescription);
}

// The timeout limits in this text are only words to the model. The limit that counts is
// kBashMaxTimeoutMs in execute, so the two have to be changed together.
nlohmann::json PtyBashTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"command", {{"type", "string"}, {"description", "The bash command to execute"}}},
          {"description",
           {{"type", "string"},
            {"description",
             "Shown to the user as the approval question: a short question about what this command does, "
             "e.g. "
             "\"Install the project's npm dependencies?\""}}},
          {"timeout",
           {{"type", "number"},
            {"description", "Optional timeout in milliseconds (max 600000, default 120000)"}}},
          {"run_in_background",
           {{"type", "boolean"}, {"description", "Set to true to run command in the background"}}},
          {"notify",
           {{"type", "boolean"},
            {"description",
             "With run_in_background: set to true to be sent the command's output automatically when it "
             "finishes, instead of checking with the monitor tool. Use it for builds and tests you are "
             "waiting "
             "on; leave it off for servers and watchers."}}}}},
        {"required", {"command"}},
    };
}

// Builds the text added after the output of a run that was likely blocked, so the model can tell
// the sandbox from an ordinary failure. Mode and network access come from the current settings,
// and `declined` picks the last sentence: the user's refusal, or the ways to get the command run
// outside.
std::string sandbox_note(const ToolContext& ctx, bool declined) {
    const auto& settings = ctx.config.sandbox;
    const std::string writes =
        settings.mode == core::SandboxMode::ReadOnly
            ? "it allows no writes"
            : "writes are limited to the workspace, --add-dir directories and the temp "
              "directories, with .git and .ostrel read-only";
    const std::string follow_up =
        declined ? "The user chose not to rerun it outside the sandbox."
                 : "Rerunning it outside the sandbox needs the user's approval in the interactive TUI, a "
                   "`sandbox.unsandboxedPrefixes` entry or `sandbox.mode: \"off\"` in the global settings.";
    return "\n\n[sandbox] This command ran in the macOS Seatbelt sandbox (" +
           std::string(core::to_string(settings.mode)) + ") and was likely blocked by it: " + writes +
           "; network access is " + (settings.network ? "on" : "off") + ". " + follow_up;
}

ToolResult PtyBashTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<BashInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    BashInput in = std::move(*parsed);
    auto state = session_shell_state(ctx.session_id);
    // An empty profile means a run without the sandbox. It is worked out before the patch check
    // because it also decides which stored directory applies.
    const auto profile = profile_for(ctx, in.command);

    // An apply_patch heredoc goes to the file tools' patch path instead of a shell.
    if (auto patch = apply_patch::envelope::parse_heredoc_invocation(in.command)) {
        // The directory this command would have run in; the file tools ask for every path themselves, so a
        // sandboxed run's directory gives the patch no more reach than a path typed out in full.
        fs::path base;
        {
            // The directory is copied out under the lock, so the mutex is not held while the patch
            // is applied. Until the state has a directory of its own, the context's working
            // directory is used.
            std::lock_guard lock(state->mu);
            base = state->of(profile.has_value()).cwd.value_or(ctx.working_dir);
        }
        if (patch->workdir)
            base /= *patch->workdir;  // an absolute directory replaces the base
        return apply_patch::apply_patch_text(patch->patch, base, ctx, false);
    }

    // Trimmed first, so that a description of blanks falls back to the default question instead of
    // showing an empty one.
    const std::string_view asked = in.description ? utf8::trim(*in.description) : std::string_view();
    auto request = ctx.build_permission_request(
        "Bash", asked.empty() ? std::string(kDefaultQuestion) : std::string(asked), std::nullopt, in.command,
        false);
    if (auto granted = ctx.request_permission_inner(std::move(request)); !granted)
        return ToolResult::error(granted.error().display());

    // Runs after the question, so a granted permission does not let a Critical command through. No
    // level at all means the command was too long to check, and that is refused as well.
    const auto level = core::bash_classifier::classify_shell_input(in.command);
    if (!level)
        return ToolResult::error(
            "Command blocked: " + core::bash_classifier::too_long_to_check(in.command.size()) +
            ".\nRefusing to execute it.");
    if (*level == core::bash_classifier::BashRiskLevel::Critical) {
        return ToolResult::error(
            "Command blocked: classified as Critical risk by the bash security classifier.\nRefusing to "
            "execute: " +
            in.command);
    }

    // Values above the limit are lowered to it, and smaller ones pass unchanged.
    const std::chrono::milliseconds timeout(std::min(in.timeout, kBashMaxTimeoutMs));
    const fs::path output_dir = core::paths::tool_output_dir();

    // Reported as a success because only the start is known at this point; the command may still
    // fail later.
    if (in.run_in_background)
        return ToolResult::success(
            start_background_run(in.command, timeout, *state, output_dir, ctx, in.notify));

    tolm::base::log::debug(kPtyBashLog, "Executing bash command via PTY command={}",
                           core::mask_for_log(in.command));
    // Without a sandbox there is no denial to look for, so the foreground runner's result is
    // returned directly.
    if (!profile)
        return run_pty_foreground(timeout, in.command, *state, ctx.working_dir, output_dir, ctx.cancel_token);

    // This runner hands back the exit code and output before they are made into a tool result,
    // because both are needed to judge whether the sandbox got in the way.
    auto run =
        run_pty_once(timeout, in.command, *state, ctx.working_dir, output_dir, profile, ctx.cancel_token);
    if (!run)
        return std::move(run).error();
    if (!is_likely_sandbox_denied(run->exit_code, run->output, ctx.config.sandbox.network))
        return finish_pty_run(std::move(*run), in.command, *state);

    const RetryAnswer answer = request_unsandboxed_retry(ctx, in.command);
    if (answer == RetryAnswer::Allowed) {
        tolm::base::log::debug(kPtyBashLog, "Rerunning a sandbox-denied command outside the sandbox");
        // Starts the command again from the beginning. The output of the first run is dropped, but
        // what that run changed before it was blocked is not undone.
        return run_pty_foreground(timeout, in.command, *state, ctx.working_dir, output_dir, ctx.cancel_token);
    }
    // Declined and Unavailable both end here with the first run's output. The run is moved out of,
    // so it can be finished only once on each path.
    ToolResult result = finish_pty_run(std::move(*run), in.command, *state);
    result.content += sandbox_note(ctx, answer == RetryAnswer::Declined);
    return result;
}

}  // namespace ostrel::tools
