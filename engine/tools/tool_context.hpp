// Everything one tool call gets from its run: where it runs, the configuration in force, whom to ask for
// permission, the session's shared handles (cost, file history, questions, cancellation) and the tool-use
// id of the call. Copying a context copies its own fields and shares every handle; the loop makes one copy
// per reply (with a fresh BatchRejection) and one per call (with the call's tool-use id).
//
// The permission helpers here are the one path every self-gating tool goes through: protected engine files
// are refused, the handler decides, and questions for the user are queued in the pending store and waited
// for (blocking the calling thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/channel.hpp"
#include "base/guard.hpp"
#include "base/result.hpp"
#include "engine/core/config.hpp"
#include "engine/core/cost.hpp"
#include "engine/core/error.hpp"
#include "engine/core/permissions.hpp"

namespace ostrel::core {
class FileHistory;
}
namespace ostrel::mcp {
class McpManager;
}

namespace ostrel::tools {

class ProtectedPaths;

// Set once the user denies a question during a batch of tool calls; shared by the calls of that batch.
class BatchRejection {
  public:
    BatchRejection() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    bool is_rejected() const { return flag_->load(); }
    void reject() const { flag_->store(true); }

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// A question waiting for the user. Whoever shows it answers through `reply` (dropping it counts as a denial
// that does not reject the batch).
struct PendingPermissionRequest {
    std::string id;
    core::PermissionRequest request;
    tolm::base::OneshotSender<core::PermissionDecision> reply;
};

// Questions for the user, oldest first. The front end takes them from the front; `by_id` is the front end's
// to use. Hold `mu` while touching either.
struct PendingPermissionStore {
    std::mutex mu;
    std::deque<PendingPermissionRequest> queue;
    std::map<std::string, PendingPermissionRequest> by_id;
};

// A question of the AskUserQuestion tool.
struct UserQuestionEvent {
    std::string question;
    std::optional<std::vector<std::string>> options;
    tolm::base::OneshotSender<std::string> reply;
};

// How a background run reports its end to the conversation; the callback belongs to whoever built the
// context.
struct CompletionNotifier {
    std::function<void(std::string notice)> callback;
    void notify(std::string notice) const {
        if (callback)
            callback(std::move(notice));
    }
};

// The conversation's file history behind its lock (its record type belongs to the session store).
struct SharedFileHistory {
    std::mutex mu;
    std::shared_ptr<core::FileHistory> history;
};

struct SharedPermissionManager {
    std::mutex mu;
    core::PermissionManager manager;
};

// What an allowed request gives: whether the user was asked and said yes.
struct PermissionGrant {
    bool interactive = false;
};

class ToolContext {
  public:
    std::filesystem::path working_dir;
    core::PermissionMode permission_mode = core::PermissionMode::Default;
    std::shared_ptr<core::PermissionHandler> permission_handler;
    std::shared_ptr<core::CostTracker> cost_tracker;
    std::string session_id;
    std::shared_ptr<SharedFileHistory> file_history;
    std::shared_ptr<std::atomic<std::uint64_t>> turn_counter =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    bool non_interactive = false;
    std::shared_ptr<mcp::McpManager> mcp_manager;
    core::Config config;
    std::optional<core::ManagedAgentConfig> managed_agents;
    std::optional<CompletionNotifier> completion_notifier;
    std::shared_ptr<PendingPermissionStore> pending_permissions;
    std::shared_ptr<SharedPermissionManager> permission_manager;
    std::optional<tolm::base::Sender<UserQuestionEvent>> question_sender;
    tolm::base::CancellationToken cancel_token;
    BatchRejection batch_rejection;
    // The tool_use id of the call this copy serves; results and displays are parked under it.
    std::optional<std::string> tool_use_id;

    // A copy for one batch of calls: everything shared, with a fresh rejection flag.
    ToolContext for_batch() const;
    // A copy for one call of a batch.
    ToolContext for_call(std::string tool_use_id) const;

    // ---- paths ----

    // The text itself when absolute, else the working directory joined with it (no normalisation).
    std::filesystem::path resolve_path(const std::string& path) const;
    // The working directory, then the configured workspace paths and additional directories, each
    // canonicalised where possible.
    std::vector<std::filesystem::path> workspace_roots() const;
    // Whether the path (its deepest existing ancestor canonicalised, the rest appended; a ".." in that rest
    // is refused) lies below one of the workspace roots.
    bool path_is_within_workspace(const std::filesystem::path& path) const;

    // For files met while walking a directory: the open file, nothing ("skip") when it cannot be opened or
    // placed, or the refusal's text when it lies outside `allowed_roots` and permission was refused.
    tolm::base::Result<std::optional<tolm::base::UniqueFd>, std::string> open_walked_file(
        const std::string& tool_name, const std::string& description, const std::filesystem::path& path,
        const std::vector<std::filesystem::path>& allowed_roots) const;
    // After a tool opened `requested`: the file's real location, asking again when it is not where the
    // request said (or the request itself was not allowed); else the refusal's text. `protected_paths`, when
    // given, is what the engine's own files are checked against instead of resolving them again.
    tolm::base::Result<std::filesystem::path, std::string> confirm_opened_path(
        const std::string& tool_name, const std::string& description, const std::filesystem::path& requested,
        int fd, bool requested_allowed, bool read_only,
        const ProtectedPaths* protected_paths = nullptr) const;

    // Before writing `requested` inside the directory open as `dir_fd`: where the file will really be (the
    // directory's real location joined with the name), asked again like confirm_opened_path when that is
    // not where the request said; else the refusal's text.
    tolm::base::Result<std::filesystem::path, std::string> confirm_opened_directory(
        const std::string& tool_name, const std::string& description, const std::filesystem::path& requested,
        int dir_fd, const std::string& name, bool requested_allowed,
        const ProtectedPaths* protected_paths = nullptr) const;
    // The same for a directory whose real location the caller knows already (opened_file_location of the
    // open directory, checked since), told whether `name` in it is a symbolic link.
    tolm::base::Result<std::filesystem::path, std::string> confirm_in_directory(
        const std::string& tool_name, const std::string& description, const std::filesystem::path& requested,
        const std::filesystem::path& dir_location, const std::string& name, bool name_is_link,
        bool requested_allowed, const ProtectedPaths* protected_paths = nullptr) const;

    // The engine's own files as they are now, resolved once for checking many requests against.
    ProtectedPaths protected_paths() const;

    // Adds a change a tool wrote to the conversation's file history, under the current turn; nothing when the
    // context carries no history.
    void record_file_change(const std::filesystem::path& path, std::string_view before,
                            std::string_view after, std::string_view tool_name) const;

    // Whether the configured permission rules deny the tool outright.
    bool tool_is_disallowed(const std::string& tool_name) const;

    // ---- permissions ----

    core::PermissionRequest build_permission_request(const std::string& tool_name,
                                                     const std::string& description,
                                                     std::optional<std::string> details,
                                                     std::optional<std::string> path, bool read_only) const;
    // Allowed, or a permission-denied engine error (Cancelled when the run is cancelled while the user is
    // being asked). A writing tool's path is refused when it is one of the engine's own files, checked
    // against `protected_paths` when given (else against them resolved now); `real_path`, when given, is
    // where the request's path really leads, known to the caller already, so it is not resolved again.
    tolm::base::Result<PermissionGrant, core::EngineError> request_permission_inner(
        core::PermissionRequest request, const ProtectedPaths* protected_paths = nullptr,
        const std::filesystem::path* real_path = nullptr) const;

    // A request without details and path (or with the path, or with details and an optional path) decided as
    // above: nothing when allowed, else the refusal; the last one passes a refusal through
    // denial_with_details.
    std::optional<core::EngineError> check_permission(const std::string& tool_name,
                                                      const std::string& description, bool read_only) const;
    std::optional<core::EngineError> check_permission_for_path(const std::string& tool_name,
                                                               const std::string& description,
                                                               const std::string& path, bool read_only) const;
    std::optional<core::EngineError> check_permission_with_details_and_path(const std::string& tool_name,
                                                                            const std::string& description,
                                                                            const std::string& details,
                                                                            std::optional<std::string> path,
                                                                            bool read_only) const;

  private:
    tolm::base::Result<std::filesystem::path, std::string> confirm_location(
        const std::string& tool_name, const std::string& description, const std::filesystem::path& requested,
        std::filesystem::path location, bool requested_allowed, bool read_only,
        const ProtectedPaths* protected_paths, bool location_is_real) const;

  public:
    // Keeps `error` with `keep` set, for a user's denial and for the batch refusal; rewrites any other
    // refusal to "Permission denied for tool '{tool}': {details}".
    static core::EngineError denial_with_details(bool keep, core::EngineError error,
                                                 const std::string& tool_name, const std::string& details);
};

// The refusal texts of the permission path.
inline constexpr std::string_view kProtectedFileRefusal =
    "File tools cannot modify Ostrel settings, permission rules, or credentials. Use the settings or "
    "authentication commands.";
inline constexpr std::string_view kDeniedByUser = "Permission denied by user";
inline constexpr std::string_view kBatchRefusal =
    "Not run: the user denied another tool call in this batch. Wait for the user's direction before "
    "retrying.";

}  // namespace ostrel::tools
