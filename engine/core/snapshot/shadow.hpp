// Shadow snapshots: a private git repository per workspace, kept under the user's data directory, whose
// work tree is the workspace itself. track() stages the workspace into the shadow index and writes a tree;
// patch() stages again and lists the files whose staged content differs from that tree. The user's own
// repository is only read (its ignore rules and exclude file). Everything runs the real `git` found through
// the PATH; a git command that runs longer than two minutes is killed and counts as failed. No failure
// reaches the caller: they end in no hash or a patch without files, and are logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/snapshot/types.hpp"

namespace ostrel::core::snapshot {

inline constexpr std::uint64_t kMaxStagedNewFileBytes = 2'097'152;
inline constexpr std::chrono::seconds kGitTimeout{120};

struct GitResult {
    std::string stdout_text;  // invalid UTF-8 replaced
    std::string stderr_text;  // or the error text when git could not be run
    int exit_code = 1;        // 1 also for a signal, a time-out or a failure to start
};

// 16 lower-case hex characters: the first 8 bytes of SHA-256 over the canonical path (as given when that
// fails) as UTF-8 text.
std::string path_hash(const std::filesystem::path& path);
// base joined with the relative path as UTF-8 text (backslashes are name characters and stay).
std::string to_abs_fwd(const std::filesystem::path& base, std::string_view relative);
// Each text followed by a NUL byte.
std::string nul_list(const std::vector<std::string>& texts);
// The pieces between NULs, empty ones dropped.
std::vector<std::string> split_nul(std::string_view text);
// One line of a git exclude file that matches exactly the file at `relative` from the top: "/" and the path
// with the pattern characters (\ * ? [) and trailing blanks escaped. Nothing for a name with a line break,
// which no exclude line can hold.
std::optional<std::string> exclude_line_for(std::string_view relative);

class ShadowSnapshot {
  public:
    // For the workspace under the user's data directory ("ostrel/snapshot"); nothing when that directory
    // is unknown, git is not on the PATH or the workspace lies in no git work tree.
    static std::shared_ptr<ShadowSnapshot> for_session(const std::filesystem::path& workspace);
    static std::shared_ptr<ShadowSnapshot> for_session_in(const std::filesystem::path& workspace,
                                                          const std::filesystem::path& base_dir);

    ShadowSnapshot(std::filesystem::path git_dir, std::filesystem::path work_tree)
        : git_dir_(std::move(git_dir)), work_tree_(std::move(work_tree)) {}
    ShadowSnapshot(const ShadowSnapshot&) = delete;
    ShadowSnapshot& operator=(const ShadowSnapshot&) = delete;

    // The tree hash of the staged workspace; nothing when the repository cannot be made or written.
    std::optional<std::string> track();
    // The files whose staged content differs from `tree_hash` (absolute paths, git's order, the user's
    // ignored files left out); no files when git fails.
    Patch patch(const std::string& tree_hash);

    const std::filesystem::path& git_dir() const { return git_dir_; }
    const std::filesystem::path& work_tree() const { return work_tree_; }

    // The steps, for callers that hold the instance's lock (and tests).
    std::vector<std::string> shadow_prefix() const;
    GitResult raw_git(const std::vector<std::string>& args,
                      const std::optional<std::string>& input = std::nullopt,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) const;
    GitResult shadow(const std::vector<std::string>& args) const;
    GitResult shadow_stdin(const std::vector<std::string>& args, const std::string& input) const;
    std::optional<std::string> read_user_exclude() const;
    void sync_excludes(const std::vector<std::string>& extra) const;
    std::set<std::string> check_ignore_user(const std::vector<std::string>& paths) const;
    void init_shadow() const;
    void stage() const;
    // Stages exactly these paths (relative, "dir/" for an embedded repository): each is added, refreshed
    // or, when missing, taken out of the index.
    GitResult stage_paths(const std::vector<std::string>& paths) const;

  private:
    std::optional<std::string> do_track();
    Patch do_patch(const std::string& tree_hash);

    std::filesystem::path git_dir_;
    std::filesystem::path work_tree_;  // as the caller gave it
    std::mutex lock_;                  // held by track and patch across all their git commands
};

}  // namespace ostrel::core::snapshot
