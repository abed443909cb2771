/*
 * Decides where a tool call may reach and whether it may run. A check builds a request and hands
 * it to request_permission_inner, which tries the protected-file test, then the handler, then the
 * user, and stops at the first that settles it. The confirm functions work on files or directories
 * already open: they compare where the descriptor really leads with the path asked for, and send a
 * new request down the same route when the two differ. Calls copied from one batch share its
 * rejection flag, so a user's denial in one stops later questions from the others.
 */
#include "engine/tools/tool_context.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/fs.hpp"
#include "base/sync.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/file_history.hpp"
#include "engine/core/hooks.hpp"
#include "engine/core/settings.hpp"
#include "engine/tools/file_guard.hpp"

namespace ostrel::tools {

using core::EngineError;

namespace {

// Exact, case-sensitive names. Only these tools have their path tested against the protected files
// in request_permission_inner, so a new tool that writes files through a path must be added here
// to get that test.
bool is_file_writing_tool(std::string_view name) {
    return name == "Edit" || name == "Write" || name == "BatchEdit" || name == "ApplyPatch" ||
           name == "NotebookEdit";
}

// Read from the environment on every call, so a change of the variable shows in the next
// ProtectedPaths that is built. With the variable unset there is no token directory to protect.
std::optional<fs::path> mcp_tokens_dir() {
    const char* v = std::getenv("OSTREL_MCP_TOKENS_DIR");
    if (v == nullptr)
        return std::nullopt;
    return fs::path(v);
}

EngineError denied_for_tool(const std::string& tool_name, const std::optional<std::string>& details) {
    if (details)
        return EngineError::permission_denied(
            fmt::format("Permission denied for tool '{}': {}", tool_name, *details));
    return EngineError::permission_denied(fmt::format("Permission denied for tool '{}'", tool_name));
}

}  // namespace

ToolContext ToolContext::for_batch() const {
    // The copy still points at the same rejection flag as this context, so the flag object itself
    // has to be replaced; clearing it would also clear it for the calls of the earlier batch.
    ToolContext copy = *this;
    copy.batch_rejection = BatchRejection();
    // A batch serves several calls, so no single call's id may stay on it; for_call sets one
    // later.
    copy.tool_use_id.reset();
    return copy;
}

ToolContext ToolContext::for_call(std::string id) const {
    // The rejection flag is left shared here on purpose: a denial recorded through one call's copy
    // must be visible to the other calls of the same batch.
    ToolContext copy = *this;
    copy.tool_use_id = std::move(id);
    return copy;
}

fs::path ToolContext::resolve_path(const std::string& path) const {
    fs::path p(path);
    // With working_dir "/w", "src/a.rs" becomes "/w/src/a.rs" while "/etc/hosts" stays as it is.
    return p.is_absolute() ? p : working_dir / p;
}

std::vector<fs::path> ToolContext::workspace_roots() const {
    std::vector<fs::path> roots;
    // A root that cannot be canonicalised is kept as given, so a configured directory that does
    // not exist yet still counts as a root. Resolving links here matters because the paths
    // compared with these roots have their links resolved too.
    roots.push_back(tolm::base::canonical_or_given(working_dir));
    for (const auto& p : config.workspace_paths)
        roots.push_back(tolm::base::canonical_or_given(p));
    for (const auto& p : config.additional_dirs)
        roots.push_back(tolm::base::canonical_or_given(p));
    return roots;
}

bool ToolContext::path_is_within_workspace(const fs::path& path) const {
    // A relative path is joined to the working directory first, so the answer does not depend on
    // the process's own current directory. A path that cannot be placed counts as outside.
    const auto placed = anchored(path.is_absolute() ? path : working_dir / path);
    if (!placed)
        return false;
    for (const auto& root : workspace_roots()) {
        if (is_within(*placed, root))
            return true;
    }
    return false;
}

tolm::base::Result<std::optional<tolm::base::UniqueFd>, std::string> ToolContext::open_walked_file(
    const std::string& tool_name, const std::string& description, const fs::path& path,
    const std::vector<fs::path>& allowed_roots) const {
    // The file is opened first and judged afterwards. The descriptor that passes the checks is the
    // one handed back, so the caller reads the very file that was judged, even if the name is
    // pointed elsewhere in between.
    auto fd = open_regular_file(path);
    if (!fd)
        return std::optional<tolm::base::UniqueFd>();
    auto location = opened_file_location(fd->get(), path);
    if (!location)
        return std::optional<tolm::base::UniqueFd>();
    for (const auto& root : allowed_roots) {
        if (is_within(*location, root))
            return std::optional<tolm::base::UniqueFd>(std::move(*fd));
    }
    // The request names the real location, not the walked path, so a link inside an allowed root
    // that leads outside is asked about under its target. Being read-only, it skips the
    // protected-file test.
    auto request = build_permission_request(tool_name, fmt::format("{} {}", description, location->string()),
                                            std::nullopt, location->string(), true);
    if (auto r = request_permission_inner(std::move(request)); !r)
        return err(r.error().display());
    return std::optional<tolm::base::UniqueFd>(std::move(*fd));
}

tolm::base::Result<fs::path, std::string> ToolContext::confirm_opened_path(
    const std::string& tool_name, const std::string& description, const fs::path& requested, int fd,
    bool requested_allowed, bool read_only, const ProtectedPaths* protected_paths) const {
    auto location = opened_file_location(fd, requested);
    if (!location) {
        // Without a known location there is nothing to compare or ask about, so this fails instead
        // of falling back to the requested path.
        return err(fmt::format("Refusing to use {}: could not verify the opened file: {}", requested.string(),
                               location.error()));
    }
    // The location comes from the open descriptor, so it is passed on as real and the
    // protected-file test need not resolve it again.
    return confirm_location(tool_name, description, requested, std::move(*location), requested_allowed,
                            read_only, protected_paths, true);
}

tolm::base::Result<fs::path, std::string> ToolContext::confirm_opened_directory(
    const std::string& tool_name, const std::string& description, const fs::path& requested, int dir_fd,
    const std::string& name, bool requested_allowed, const ProtectedPaths* protected_paths) const {
    // A bare name such as "a.txt" has an empty parent path; "." stands in for it.
    const fs::path parent = requested.parent_path().empty() ? fs::path(".") : requested.parent_path();
    auto location = opened_file_location(dir_fd, parent);
    if (!location) {
        return err(fmt::format("Refusing to use {}: could not verify the opened file: {}", requested.string(),
                               location.error()));
    }
    struct stat st {};
    // The check does not follow the link, since the question is about the name itself. A name that
    // does not exist yet makes fstatat fail and counts as no link, which suits a file about to be
    // created.
    const bool name_is_link =
        ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return confirm_in_directory(tool_name, description, requested, *location, name, name_is_link,
                                requested_allowed, protected_paths);
}

tolm::base::Result<fs::path, std::string> ToolContext::confirm_in_directory(
    const std::string& tool_name, const std::string& description, const fs::path& requested,
    const fs::path& dir_location, const std::string& name, bool name_is_link, bool requested_allowed,
    const ProtectedPaths* protected_paths) const {
    // The directory is where it really is; the name too unless it is a link.
    return confirm_location(tool_name, description, requested, dir_location / name, requested_allowed, false,
                            protected_paths, !name_is_link);
}

ProtectedPaths ToolContext::protected_paths() const {
    return ProtectedPaths(core::paths::ostrel_home(), mcp_tokens_dir());
}

// Shared end of the confirm functions. It returns the location to use, or the refusal's text.
// location_is_real must be false when the last component may still be a link, because true makes
// the protected-file test take the location as it stands.
tolm::base::Result<fs::path, std::string> ToolContext::confirm_location(
    const std::string& tool_name, const std::string& description, const fs::path& requested,
    fs::path location, bool requested_allowed, bool read_only, const ProtectedPaths* protected_paths,
    bool location_is_real) const {
    // An earlier permission carries over only if the file is where the request said. The request
    // is normalised first, so "/w/./a.txt" matches the location "/w/a.txt" and nobody is asked
    // twice, while a link to another place fails the comparison and leads to a new request.
    if (requested_allowed && location == lexically_normalised(requested))
        return location;
    auto request = build_permission_request(tool_name, fmt::format("{} {}", description, location.string()),
                                            std::nullopt, location.string(), read_only);
    // The pointer refers to the local location, which outlives the call; the request holds its own
    // string copy of it.
    if (auto r = request_permission_inner(std::move(request), protected_paths,
                                          location_is_real ? &location : nullptr);
        !r)
        return err(r.error().display());
    return location;
}

void ToolContext::record_file_change(const fs::path& path, std::string_view before, std::string_view after,
                                     std::string_view tool_name) const {
    if (!file_history)
        return;
    // Calls that share this history can record at the same time, so both the creation on first use
    // and the append happen under the lock.
    std::lock_guard lock(file_history->mu);
    if (!file_history->history)
        file_history->history = std::make_shared<core::FileHistory>();
    file_history->history->record_modification(path, before, after, turn_counter ? turn_counter->load() : 0,
                                               tool_name);
}

bool ToolContext::tool_is_disallowed(const std::string& tool_name) const {
    if (!permission_manager)
        return false;
    // The manager sits behind a lock because other holders of the shared pointer may use it. A
    // context without a manager denies nothing here.
    std::lock_guard lock(permission_manager->mu);
    return permission_manager->manager.denies_tool(tool_name);
}

core::PermissionRequest ToolContext::build_permission_request(const std::string& tool_name,
                                                              const std::string& description,
                                                              std::optional<std::string> details,
                                                              std::optional<std::string> path,
                                                              bool read_only) const {
    core::PermissionRequest r;
    r.tool_name = tool_name;
    r.description = description;
    // The configured directories go in as written, not canonicalised. The working directory is not
    // among them; it travels in its own field, so a request can have an empty root list and still
    // name where it runs.
    r.allowed_roots.insert(r.allowed_roots.end(), config.workspace_paths.begin(),
                           config.workspace_paths.end());
    r.allowed_roots.insert(r.allowed_roots.end(), config.additional_dirs.begin(),
                           config.additional_dirs.end());
    // Reading may also reach the tool-output directory; a request that writes does not get it as
    // an allowed root.
    if (read_only)
        r.allowed_roots.push_back(core::paths::tool_output_dir());
    r.details = std::move(details);
    r.path = std::move(path);
    r.working_dir = working_dir;
    r.read_only = read_only;
    return r;
}

tolm::base::Result<PermissionGrant, EngineError> ToolContext::request_permission_inner(
    core::PermissionRequest request, const ProtectedPaths* protected_paths, const fs::path* real_path) const {
    if (!request.read_only && request.path && is_file_writing_tool(request.tool_name)) {
        // Declared outside the inner branch because protected_paths may point into it until the
        // test below is done.
        std::optional<ProtectedPaths> now;
        if (!protected_paths)
            protected_paths = &now.emplace(this->protected_paths());
        // A real path known to the caller is tested as it stands; otherwise the request's own path
        // goes through covers. Either way the test comes before the handler, so an allowing rule
        // cannot open these files to the writing tools.
        if (real_path ? protected_paths->covers_real(*real_path) : protected_paths->covers(*request.path))
            return err(EngineError::permission_denied(std::string(kProtectedFileRefusal)));
    }

    // A context without a handler denies, so forgetting to set one cannot let a tool run.
    const core::PermissionDecision decision = permission_handler
                                                  ? permission_handler->request_permission(request)
                                                  : core::PermissionDecision::deny();
    if (decision.allows())
        return PermissionGrant{false};
    if (decision.denies())
        return err(denied_for_tool(request.tool_name, request.details));

    // The handler wants the user asked.
    if (non_interactive) {
        // Asking would block forever with nobody there, so the refusal tells the model how to go
        // on. It quotes the request's details, or the handler's reason when there are none.
        return err(EngineError::permission_denied(
            fmt::format("Permission denied for tool '{}': {}. This run is non-interactive, so the request "
                        "needed approval that "
                        "nobody can give and it was rejected. Do not retry the same call. Continue with "
                        "actions that need no "
                        "approval, or finish and report what could not be done and why. To allow it, the "
                        "operator can add a "
                        "permission rule or rerun with a less restrictive --permission-mode.",
                        request.tool_name, request.details.value_or(decision.reason))));
    }
    // Tested after the handler, so calls that need no question still run once the user has denied
    // another call of the batch.
    if (batch_rejection.is_rejected())
        return err(EngineError::permission_denied(std::string(kBatchRefusal)));
    if (!pending_permissions)
        return err(denied_for_tool(request.tool_name, std::nullopt));

    // Sent only once a question is certain to be queued; the outcomes settled above raise no
    // notification. It must come before the request is moved into the queue, as it reads the tool
    // name.
    core::notify(config.hooks, session_id, working_dir,
                 "Ostrel needs your permission to use " + request.tool_name);

    auto [reply, answer] = tolm::base::oneshot<core::PermissionDecision>();
    {
        // The scope ends the lock before the wait below. Holding it while waiting would keep the
        // front end from taking the question, and the answer could never come.
        std::lock_guard lock(pending_permissions->mu);
        // fetch_add returns the value before the increment: with the counter at 7, the first id
        // ends in "-7" and the next in "-8".
        const std::uint64_t number = turn_counter->fetch_add(1);
        pending_permissions->queue.push_back(PendingPermissionRequest{
            fmt::format("perm-{}-{}", session_id, number), std::move(request), std::move(reply)});
    }
    // There is no time limit. The wait ends with an answer, with the sender being dropped, or with
    // cancellation, and only cancellation gives an error of its own kind.
    auto got = answer.recv(tolm::base::kForever, cancel_token);
    if (!got) {
        if (got.error().kind == tolm::base::RecvErrorKind::cancelled)
            return err(EngineError::cancelled());
        return err(EngineError::permission_denied(std::string(kDeniedByUser)));
    }
    if (got->allows())
        return PermissionGrant{true};
    if (got->denies()) {
        // Set before returning, so calls of this batch that reach the flag test afterwards are
        // refused without a question. Questions already queued are not withdrawn.
        batch_rejection.reject();
        if (got->kind == core::PermissionDecision::Kind::DenyWithReason)
            return err(EngineError::permission_denied(
                fmt::format("{}. The user said: {}", kDeniedByUser, got->reason)));
        return err(EngineError::permission_denied(std::string(kDeniedByUser)));
    }
    // The user's side answered with another "ask", which settles nothing. It counts as a denial
    // but leaves the batch flag alone.
    return err(EngineError::permission_denied(std::string(kDeniedByUser)));
}

std::optional<EngineError> ToolContext::check_permission(const std::string& tool_name,
                                                         const std::string& description,
                                                         bool read_only) const {
    auto r = request_permission_inner(
        build_permission_request(tool_name, description, std::nullopt, std::nullopt, read_only));
    if (!r)
        return std::move(r).error();
    return std::nullopt;
}

std::optional<EngineError> ToolContext::check_permission_for_path(const std::string& tool_name,
                                                                  const std::string& description,
                                                                  const std::string& path,
                                                                  bool read_only) const {
    auto r = request_permission_inner(
        build_permission_request(tool_name, description, std::nullopt, path, read_only));
    if (!r)
        return std::move(r).error();
    return std::nullopt;
}

std::optional<EngineError> ToolContext::check_permission_with_details_and_path(
    const std::string& tool_name, const std::string& description, const std::string& details,
    std::optional<std::string> path, bool read_only) const {
    auto r = request_permission_inner(
        build_permission_request(tool_name, description, details, std::move(path), read_only));
    // In a non-interactive run the error is kept, because its text already carries the details and
    // the advice on how to continue; rewriting would lose that advice.
    if (!r)
        return denial_with_details(non_interactive, std::move(r).error(), tool_name, details);
    return std::nullopt;
}

EngineError ToolContext::denial_with_details(bool keep, EngineError error, const std::string& tool_name,
                                             const std::string& details) {
    if (keep)
        return error;
    // The user's denial is matched by its beginning because the user's own words may follow it;
    // the batch refusal is a fixed text and is compared whole. Both tell the model something the
    // details would not.
    if (error.kind() == EngineError::Kind::PermissionDenied &&
        (error.message().starts_with(kDeniedByUser) || error.message() == kBatchRefusal)) {
        return error;
    }
    return EngineError::permission_denied(
        fmt::format("Permission denied for tool '{}': {}", tool_name, details));
}

}  // namespace ostrel::tools
