/*
 * Creates, keeps or removes a git worktree by running git as a child process, around one
 * process-wide record of the active worktree. Entering asks permission, checks the repository and
 * the path, adds the worktree on a new branch, sets the record and only then runs the optional
 * set-up command. Exiting works from a copy of that record: it refuses a removal that would lose
 * work it has counted, unless told to discard it, then clears the record and locks or removes the
 * worktree. Failures after the record is set or cleared become notes in a successful answer.
 */
#include "engine/tools/tasks/worktree.hpp"

#include <fmt/format.h>
#include <time.h>

#include <mutex>
#include <shared_mutex>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/bash_classifier.hpp"
#include "engine/tools/tasks/tool_text.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::tasks {

namespace {

namespace utf8 = tolm::base::utf8;
using tolm::base::CancellationToken;

// The record and the lock that guards it: readers share the lock, and a writer holds it alone.
struct WorktreeSlot {
    std::shared_mutex mu;
    std::optional<WorktreeSession> session;
};

// A function-local static is built once, on the first call, even when several threads make that
// call together.
WorktreeSlot& worktree_slot() {
    static WorktreeSlot slot;
    return slot;
}

// Replaces the whole record under the exclusive lock, so a reader never sees fields of two
// sessions mixed; std::nullopt clears it.
void set_active_worktree(std::optional<WorktreeSession> session) {
    auto& slot = worktree_slot();
    std::unique_lock lock(slot.mu);
    slot.session = std::move(session);
}

std::string lowered(std::string_view text) {
    return utf8::to_ascii_lower(text);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The note the set-up command adds to EnterWorktree's answer.
std::string run_setup_command(const std::string& command, const fs::path& worktree, const ToolContext& ctx) {
    using core::bash_classifier::BashRiskLevel;
    // The risk check comes before the permission request, so a text that is too long or Critical
    // is turned down without asking anyone.
    const auto level = core::bash_classifier::classify_shell_input(command);
    // No level means the text was too long to classify. The note gives its size instead of
    // repeating it.
    if (!level)
        return "\nPost-create command was BLOCKED: " +
               core::bash_classifier::too_long_to_check(command.size()) +
               ", and it was never executed. Re-create the worktree without it, or run a shorter command.";
    if (*level == BashRiskLevel::Critical)
        return "\nPost-create command '" + command +
               "' was BLOCKED: classified as Critical risk and never executed. Re-create the worktree "
               "without "
               "it, or run a safer command.";
    // A second request, apart from the one for creating the worktree. By now the worktree exists,
    // and a denial here only adds a note.
    auto request = ctx.build_permission_request("EnterWorktree",
                                                "Run post-create command in the new worktree: " + command,
                                                std::nullopt, path_text(worktree), false);
    if (auto granted = ctx.request_permission_inner(std::move(request)); !granted)
        return "\nPost-create command '" + command + "' was not run: " + granted.error().display();
    tolm::base::ProcessOptions options;
    options.search_path = tolm::base::search_path_from_env();
    options.cwd = worktree.string();
    options.timeout = kSetupCommandTimeout;
    options.cancel = ctx.cancel_token;
    // The whole command is one argument to sh -c, so pipes, && and redirections work as typed.
    auto ran = tolm::base::run("sh", {"-c", command}, options);
    // No result means that the command didn't run to its own end: a time-out or a cancel reads
    // "was stopped", and other kinds, such as a shell that can't be started, read "Could not run".
    if (!ran) {
        const auto kind = ran.error().kind;
        if (kind == tolm::base::ProcessErrorKind::timed_out ||
            kind == tolm::base::ProcessErrorKind::cancelled)
            return "\nPost-create command '" + command + "' was stopped: " + ran.error().message();
        return "\nCould not run post-create command '" + command + "': " + ran.error().message();
    }
    if (!ran->status.success())
        return "\nPost-create command '" + command +
               "' exited with error.\nStderr: " + std::string(utf8::trim(utf8::lossy(ran->stderr_bytes)));
    std::string note = "\nPost-create command '" + command + "' completed successfully.";
    // The trimmed text gets a string of its own, because the decoded text it is cut from is a
    // temporary that ends with this statement.
    const std::string out(utf8::trim(utf8::lossy(ran->stdout_bytes)));
    if (!out.empty())
        note += "\nOutput: " + out;
    return note;
}

// "\n(git {verb} failed: {stderr})" when the clean-up command failed, else nothing.
std::string git_failure_note(std::string_view verb, const tolm::base::Result<std::string, std::string>& r) {
    // Success gives an empty string, so callers can append the note without a test. The error is
    // trimmed below because run_git hands over git's text with its line break.
    if (r)
        return {};
    return fmt::format("\n(git {} failed: {})", verb, utf8::trim(r.error()));
}

}  // namespace

// Both kinds of failure, git not run to its end and git exiting with an error, come back as plain
// text. Callers that treat them differently have to look for words in it.
tolm::base::Result<std::string, std::string> run_git(const fs::path& cwd,
                                                     const std::vector<std::string>& args,
                                                     const CancellationToken& cancel) {
    tolm::base::ProcessOptions options;
    options.search_path = tolm::base::search_path_from_env();
    options.cwd = cwd.string();
    options.timeout = kGitTimeout;
    options.cancel = cancel;
    // The arguments go to git as separate words with no shell between, so a path or branch with
    // spaces needs no quoting.
    auto ran = tolm::base::run("git", args, options);
    if (!ran)
        return tolm::base::err(ran.error().message());
    if (!ran->status.success())
        return tolm::base::err(utf8::lossy(ran->stderr_bytes));
    return utf8::lossy(ran->stdout_bytes);
}

std::string default_worktree_branch(std::int64_t unix_secs) {
    // Times before the epoch count as 0, which gives ostrel-19700101-000000.
    const time_t t = static_cast<time_t>(unix_secs < 0 ? 0 : unix_secs);
    struct tm parts {};
    // Fills the caller's own struct, where gmtime would use a buffer shared between threads.
    gmtime_r(&t, &parts);
    // tm_year counts from 1900 and tm_mon from 0: 1704110400 gives 124 and 0, printed as 2024 and
    // 01 in ostrel-20240101-120000.
    return fmt::format("ostrel-{:04}{:02}{:02}-{:02}{:02}{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Returns a copy taken under the shared lock, so ExitWorktree can go on using its session after
// clearing the record.
std::optional<WorktreeSession> active_worktree() {
    auto& slot = worktree_slot();
    std::shared_lock lock(slot.mu);
    return slot.session;
}

// Forgets the record only; the worktree and its branch stay on disk.
void clear_active_worktree() {
    set_active_worktree(std::nullopt);
}

JsonStatus json_read(const tolm::base::JsonNode& node, EnterWorktreeInput& out) {
    return JsonRecord("EnterWorktreeInput")
        .defaulted("branch", out.branch)
        .defaulted("path", out.path)
        .defaulted("post_create_command", out.post_create_command)
        .read(node);
}

// Without an action the struct's initial "keep" stands, so an empty object leaves the worktree on
// disk. A null action is refused as a wrong type.
JsonStatus json_read(const tolm::base::JsonNode& node, ExitWorktreeInput& out) {
    return JsonRecord("ExitWorktreeInput")
        .defaulted("action", out.action)
        .defaulted("discard_changes", out.discard_changes)
        .read(node);
}

// ---- EnterWorktree ----

std::string EnterWorktreeTool::description() const {
    return "Create a new git worktree and switch the session's working directory to it. This gives you an "
           "isolated environment to experiment or work on a feature without affecting the main working tree. "
           "Use ExitWorktree to return to the original directory.";
}

// There is no "required" list, because execute has a fallback for each of the three fields.
nlohmann::json EnterWorktreeTool::input_schema() const {
    auto text = [](std::string_view description) {
        return nlohmann::json{{"type", "string"}, {"description", description}};
    };
    return {
        {"type", "object"},
        {"properties",
         {
             {"branch",
              text("Branch name to create. Defaults to a timestamped name like ostrel-20240101-120000.")},
             {"path", text("Optional path for the worktree directory. Defaults to .worktrees/<branch>.")},
             {"post_create_command", text("Optional command to run inside the new worktree after creation "
                                          "(e.g. 'npm install').")},
         }},
    };
}

ToolResult EnterWorktreeTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<EnterWorktreeInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    // Comes before the permission request, so nobody is asked about a call that can't go ahead.
    // The record has room for one session.
    if (active_worktree())
        return ToolResult::error("Already in a worktree session. Call ExitWorktree first.");
    const fs::path& wd = ctx.working_dir;
    const std::string branch =
        parsed->branch ? *parsed->branch : default_worktree_branch(tolm::base::now_ms() / 1000);
    // Joining with an absolute path yields that path alone, so "/tmp/wt" is used as it stands
    // while "wt" lands under the working directory. A branch "a/b" gives the nested folder
    // .worktrees/a/b.
    const fs::path path = parsed->path ? wd / *parsed->path : wd / ".worktrees" / branch;

    auto request =
        ctx.build_permission_request("EnterWorktree", "Create a git worktree on branch '" + branch + "'",
                                     std::nullopt, path_text(path), false);
    if (auto granted = ctx.request_permission_inner(std::move(request)); !granted)
        return ToolResult::error(granted.error().display());

    // The commit the new branch starts from, read before the branch exists; ExitWorktree counts
    // new commits from it and skips that count when it is empty.
    std::optional<std::string> base_commit;
    auto head = run_git(wd, {"rev-parse", "HEAD"}, ctx.cancel_token);
    if (!head) {
        const std::string why = lowered(head.error());
        // Git begins its fatal errors with "fatal", so a repository without a first commit, where
        // HEAD names nothing, ends here too.
        if (contains(why, "not a git repository") || contains(why, "fatal"))
            return ToolResult::error("Cannot create worktree: the current directory '" + path_text(wd) +
                                     "' is not inside a git repository.");
    } else {
        // rev-parse ends its output with a line break, which must go because the hash is later
        // joined to "..HEAD".
        base_commit = std::string(utf8::trim(*head));
    }
    std::error_code ec;
    // With an error code passed in, exists answers false instead of throwing when the path can't
    // be examined, and git then judges the path.
    if (fs::exists(path, ec))
        return ToolResult::error("Cannot create worktree: the path '" + path_text(path) +
                                 "' already exists.                  Provide a different 'path' argument or "
                                 "remove the existing directory.");
    auto added = run_git(wd, {"worktree", "add", "-b", branch, path_text(path)}, ctx.cancel_token);
    if (!added) {
        const std::string why(utf8::trim(added.error()));
        // The lower-case copy serves only the matching; the last message shows git's own spelling.
        // An existing path was already turned away above, so "already exists" is reported as a
        // matter of the branch.
        const std::string lower = lowered(why);
        if (contains(lower, "already exists"))
            return ToolResult::error(
                "Failed to create worktree: branch '" + branch +
                "' already exists.                          Use a different branch name or "
                "delete the existing branch first.");
        if (contains(lower, "not a git repository"))
            return ToolResult::error("Failed to create worktree: '" + path_text(wd) +
                                     "' is not inside a git repository.");
        return ToolResult::error("Failed to create worktree: " + why);
    }
    tolm::base::log::debug("ostrel_tools::worktree", "Created worktree; branch={} path={}", branch,
                           path_text(path));
    // Recorded before the set-up command runs, so that whatever becomes of the command,
    // ExitWorktree can still end the session.
    set_active_worktree(WorktreeSession{wd, path, branch, base_commit});

    // Stays empty without a command. Each note starts with its own line break, so it can follow
    // the last sentence directly.
    std::string note;
    if (parsed->post_create_command)
        note = run_setup_command(*parsed->post_create_command, path, ctx);
    nlohmann::json metadata = {
        {"branch", branch}, {"original_cwd", path_text(wd)}, {"worktree_path", path_text(path)}};
    return ToolResult::success(
               fmt::format("Created worktree at {0} on branch '{1}'.\nThe working directory is now "
                           "{0}.\nUse ExitWorktree to return to {2}.{3}",
                           path_text(path), branch, path_text(wd), note))
        .with_metadata(std::move(metadata));
}

// ---- ExitWorktree ----

std::string ExitWorktreeTool::description() const {
    return "Exit the current worktree session created by EnterWorktree and restore the original working "
           "directory. Use action='keep' to preserve the worktree on disk, or action='remove' to delete it. "
           "Only operates on worktrees created by EnterWorktree in this session.";
}

nlohmann::json ExitWorktreeTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", nlohmann::json::array({"action"})},
        {"properties",
         {
             {"action",
              {{"type", "string"},
               {"enum", nlohmann::json::array({"keep", "remove"})},
               {"description",
                "\"keep\" leaves the worktree on disk; \"remove\" deletes it and its branch."}}},
             {"discard_changes",
              {{"type", "boolean"},
               {"description",
                "Set true when action=remove and the worktree has uncommitted/unmerged work to discard."}}},
         }},
    };
}

ToolResult ExitWorktreeTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<ExitWorktreeInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    auto session = active_worktree();
    if (!session)
        return ToolResult::error(
            "No-op: there is no active EnterWorktree session to exit. This tool only operates on worktrees "
            "created by EnterWorktree in the current session.");
    const std::string& action = parsed->action;
    // The match is exact, so "Remove" is refused, and the session stays active for another try.
    if (action != "keep" && action != "remove")
        return ToolResult::error("Unknown action '" + action + "'. Use 'keep' or 'remove'.");
    const std::string worktree = path_text(session->worktree_path);
    // Only a removal can lose work, so "keep" skips the counting, as does a caller who has agreed
    // to discard.
    if (action == "remove" && !parsed->discard_changes) {
        std::uint64_t files = 0;
        if (auto status = run_git(session->worktree_path, {"status", "--porcelain"}, ctx.cancel_token))
            for (std::size_t start = 0; start <= status->size();) {
                const std::size_t end = std::min(status->find('\n', start), status->size());
                if (!utf8::trim(std::string_view(*status).substr(start, end - start)).empty())
                    ++files;
                start = end + 1;
            }
        std::uint64_t commits = 0;
        // base..HEAD covers the commits reachable from the worktree's HEAD but not from the
        // starting commit. Two new commits print "2\n", which is trimmed and parsed to 2; text
        // that doesn't parse counts as 0.
        if (session->base_commit)
            if (auto count =
                    run_git(session->worktree_path, {"rev-list", "--count", *session->base_commit + "..HEAD"},
                            ctx.cancel_token)) {
                commits = tolm::base::parse_decimal(utf8::trim(*count), UINT64_MAX).value_or(0);
            }
        if (files > 0 || commits > 0) {
            std::vector<std::string> parts;
            if (files > 0)
                parts.push_back(std::to_string(files) + " uncommitted file(s)");
            if (commits > 0)
                parts.push_back(std::to_string(commits) + " commit(s) on the worktree branch");
            // Returns with the record untouched, so the repeated call with discard_changes=true
            // still finds the session.
            return ToolResult::error(fmt::format(
                "Worktree has {}. Removing will discard this work permanently. Confirm with the user, then "
                "re-invoke with discard_changes=true \u2014 or use action=\"keep\" to preserve the worktree.",
                fmt::join(parts, " and ")));
        }
    }
    // Cleared before the git commands, so a failure in them can't hold the session open and block
    // the next EnterWorktree.
    clear_active_worktree();
    // The commands below run from the original directory, since the worktree's own folder may be
    // about to disappear.
    const fs::path& original = session->original_cwd;
    if (action == "keep") {
        // A locked worktree isn't pruned by git, and git asks for extra force before it moves or
        // removes one.
        auto locked = run_git(original, {"worktree", "lock", "--reason", "kept by ExitWorktree", worktree},
                              ctx.cancel_token);
        return ToolResult::success(fmt::format(
            "Exited worktree. Work preserved at {} on branch {}. Session is now back in {}.{}", worktree,
            session->branch, path_text(original), git_failure_note("worktree lock", locked)));
    }
    // The removals run to their end even when the call is cancelled: the record is already gone.
    auto removed = run_git(original, {"worktree", "remove", "--force", worktree});
    // Must follow the removal, because git refuses to delete a branch that is checked out in a
    // worktree. -D deletes it even when unmerged. It is tried even if the removal failed, and each
    // failure adds its own note.
    auto deleted = run_git(original, {"branch", "-D", session->branch});
    return ToolResult::success(fmt::format(
        "Exited and removed worktree at {}. Session is now back in {}.{}{}", worktree, path_text(original),
        git_failure_note("worktree remove", removed), git_failure_note("branch -D", deleted)));
}

}  // namespace ostrel::tools::tasks
