/*
 * Records the state of a workspace as git tree objects in a separate git directory, leaving the
 * index of the user's repository alone. track() and patch() take the instance's lock and then run
 * stage(), which brings the shadow index in line with the work tree. After that, track() writes
 * the index as a tree and returns its hash, while patch() lists the files whose index entries
 * differ from such a tree. A hash from track() is thus what patch() expects, and track() is also
 * the one that creates the git directory.
 */
#include "engine/core/snapshot/shadow.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"

namespace ostrel::core::snapshot {

namespace utf8 = tolm::base::utf8;

namespace {

constexpr std::string_view kLogTarget = "ostrel_core::snapshot::shadow";

// An empty element of PATH means the current directory, so "/bin::/usr/bin" gives "/bin", "." and
// "/usr/bin". An unset PATH gives no directories at all, while one set to the empty string gives
// ".".
std::vector<std::string> path_dirs() {
    std::vector<std::string> dirs;
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return dirs;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        dirs.emplace_back(dir.empty() ? "." : dir);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return dirs;
}

std::string text_of(const fs::path& p) {
    return utf8::lossy(p.native());
}

std::string trimmed(std::string_view s) {
    return std::string(utf8::trim(s));
}

// stat follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// examined.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// The first 8 bytes of the SHA-256 digest, as 16 hex digits. Resolving the path first gives two
// spellings of one directory the same hash; if that fails, the path is hashed as given. The result
// names directories on disk, so a change here would cut workspaces off from their existing
// snapshots.
std::string path_hash(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    const std::string text = text_of(ec ? path : canonical);
    const auto digest = tolm::base::sha256(text);
    return tolm::base::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string to_abs_fwd(const fs::path& base, std::string_view relative) {
    return text_of(base / fs::path(std::string(relative)));
}

// Every text is terminated, not just separated: "a" and "b" become a, NUL, b, NUL, the form git
// reads with its NUL options.
std::string nul_list(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        out += t;
        out.push_back('\0');
    }
    return out;
}

// Empty pieces are dropped, so the NUL after the last name adds nothing, and a last piece without
// a NUL is still taken.
std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nul = text.find('\0', pos);
        if (nul == std::string_view::npos)
            nul = text.size();
        if (nul > pos)
            out.emplace_back(text.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return out;
}

std::optional<std::string> exclude_line_for(std::string_view relative) {
    if (relative.find_first_of("\n\r") != std::string_view::npos)
        return std::nullopt;
    std::size_t end = relative.size();
    while (end > 0 && relative[end - 1] == ' ')
        --end;
    std::string line = "/";
    for (std::size_t i = 0; i < relative.size(); ++i) {
        const char c = relative[i];
        if (c == '\\' || c == '*' || c == '?' || c == '[' || (c == ' ' && i >= end))
            line.push_back('\\');
        line.push_back(c);
    }
    return line;
}

// ---- finding the repository ----

std::shared_ptr<ShadowSnapshot> ShadowSnapshot::for_session(const fs::path& workspace) {
    auto data = tolm::base::data_dir();
    if (!data)
        return nullptr;
    return for_session_in(workspace, *data / "ostrel" / "snapshot");
}

// Looks for ".git" from the workspace upwards and gives nothing when git or a repository is
// lacking. The repository found only contributes a directory name: the work tree stays the
// workspace itself, so two subdirectories of one repository get separate shadows under a common
// parent.
std::shared_ptr<ShadowSnapshot> ShadowSnapshot::for_session_in(const fs::path& workspace,
                                                               const fs::path& base_dir) {
    if (!tolm::base::find_program("git", path_dirs())) {
        tolm::base::log::warn(kLogTarget, "snapshot: git not on PATH, disabled");
        return nullptr;
    }
    fs::path candidate = workspace;
    std::optional<fs::path> root;
    while (true) {
        // Existence is enough, because in a linked worktree or a submodule ".git" is a file.
        if (path_exists(candidate / ".git")) {
            root = candidate;
            break;
        }
        // Ends the walk at the root, and for relative paths too: "a/b" goes to "a" and then to the
        // empty path, which is still checked once.
        if (!candidate.has_relative_path() || candidate.parent_path() == candidate)
            break;
        candidate = candidate.parent_path();
    }
    if (!root)
        return nullptr;
    return std::make_shared<ShadowSnapshot>(base_dir / path_hash(*root) / path_hash(workspace), workspace);
}

// ---- running git ----

std::vector<std::string> ShadowSnapshot::shadow_prefix() const {
    // Naming both directories keeps git from searching for a repository itself, which would lead
    // it to the user's.
    return {"--git-dir", text_of(git_dir_), "--work-tree", text_of(work_tree_)};
}

// Folds every outcome into one result: a run that yields no process result gives exit code 1 with
// the error as its stderr text, and a process that did not exit normally also gives 1. Callers
// therefore need to look only at the exit code.
GitResult ShadowSnapshot::raw_git(const std::vector<std::string>& args,
                                  const std::optional<std::string>& input,
                                  const std::vector<std::pair<std::string, std::string>>& env) const {
    tolm::base::ProcessOptions options;
    options.search_path = path_dirs();
    options.cwd = work_tree_.string();
    options.set_env = env;
    options.stdin_data = input;
    options.stdout_cap = 512u * 1024 * 1024;
    options.timeout = kGitTimeout;
    auto out = tolm::base::run("git", args, options);
    if (!out)
        return GitResult{"", out.error().message(), 1};
    GitResult r;
    r.stdout_text = utf8::lossy(out->stdout_bytes);
    r.stderr_text = utf8::lossy(out->stderr_bytes);
    r.exit_code = out->status.exited ? out->status.code : 1;
    return r;
}

// The prefix comes first because git accepts these options only before the subcommand. For the
// same reason `args` may itself begin with global options such as "-c".
GitResult ShadowSnapshot::shadow(const std::vector<std::string>& args) const {
    std::vector<std::string> all = shadow_prefix();
    all.insert(all.end(), args.begin(), args.end());
    return raw_git(all);
}

GitResult ShadowSnapshot::shadow_stdin(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> all = shadow_prefix();
    all.insert(all.end(), args.begin(), args.end());
    return raw_git(all, input);
}

// ---- the steps ----

void ShadowSnapshot::init_shadow() const {
    (void)raw_git({"init"}, std::nullopt,
                  {{"GIT_DIR", text_of(git_dir_)}, {"GIT_WORK_TREE", text_of(work_tree_)}});
    // Settings in the repository override the user's global ones. With autocrlf off, file contents
    // are stored byte for byte, and with symlinks on, a link is stored as a link.
    for (auto [key, value] : {std::pair{"core.autocrlf", "false"}, std::pair{"core.longpaths", "true"},
                              std::pair{"core.symlinks", "true"}, std::pair{"core.fsmonitor", "false"}})
        (void)raw_git({"--git-dir", text_of(git_dir_), "config", key, value});
    tolm::base::log::info(kLogTarget, "snapshot: init at {}", tolm::base::debug_quote(text_of(git_dir_)));
}

std::optional<std::string> ShadowSnapshot::read_user_exclude() const {
    // git is asked for the location because it is not always below the work tree's ".git": a
    // linked worktree takes the file from the main repository. If the command fails, its output is
    // empty and nothing is returned.
    GitResult r = raw_git(
        {"-C", text_of(work_tree_), "rev-parse", "--path-format=absolute", "--git-path", "info/exclude"});
    const std::string path = trimmed(r.stdout_text);
    if (path.empty())
        return std::nullopt;
    auto text = tolm::base::read_file(path);
    if (!text || !utf8::is_valid(*text))
        return std::nullopt;
    return std::move(*text);
}

// Rewrites the whole exclude file: the user's own rules first, then one line per extra path. With
// "*.log" as the user's rule and "a.bin" as an extra, it holds "*.log" and "/a.bin". Extras from
// an earlier call do not survive, which stage() relies on.
void ShadowSnapshot::sync_excludes(const std::vector<std::string>& extra) const {
    std::vector<std::string> blocks;
    if (auto user = read_user_exclude()) {
        std::string_view kept = utf8::trim_end(*user);
        if (!kept.empty())
            blocks.emplace_back(kept);
    }
    for (const auto& path : extra)
        if (auto line = exclude_line_for(path))
            blocks.push_back(std::move(*line));
    std::string content;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0)
            content.push_back('\n');
        content += blocks[i];
    }
    if (!blocks.empty())
        content.push_back('\n');
    std::error_code ec;
    fs::create_directories(git_dir_ / "info", ec);
    std::ofstream out(git_dir_ / "info" / "exclude", std::ios::binary | std::ios::trunc);
    out << content;
}

// Asks the user's repository, not the shadow, which of the paths its ignore rules match.
// "--no-index" matters because check-ignore otherwise leaves out files the user has tracked, even
// when a rule matches them.
std::set<std::string> ShadowSnapshot::check_ignore_user(const std::vector<std::string>& paths) const {
    std::set<std::string> ignored;
    if (paths.empty())
        return ignored;
    GitResult r = raw_git({"-c", "core.quotepath=false", "--git-dir", text_of(work_tree_ / ".git"),
                           "--work-tree", text_of(work_tree_), "check-ignore", "--no-index", "--stdin", "-z"},
                          nul_list(paths));
    // check-ignore exits with 1 when no path is ignored, which is an ordinary answer; higher codes
    // are errors, and then nothing counts as ignored.
    if (r.exit_code >= 2)
        return ignored;
    std::vector<std::string> pieces = split_nul(r.stdout_text);
    std::set<std::string> reported(pieces.begin(), pieces.end());
    for (const auto& p : paths)
        if (reported.contains(p))
            ignored.insert(p);
    return ignored;
}

// Starts by clearing the large-file lines of the previous pass, so that a file which has shrunk
// since is listed again. The candidates are then split three ways: ignored ones leave the index,
// large new ones are excluded, and the rest are staged.
void ShadowSnapshot::stage() const {
    sync_excludes({});
    auto listed = [this](std::vector<std::string> args) {
        GitResult r = shadow(args);
        return r.exit_code == 0 ? split_nul(r.stdout_text) : std::vector<std::string>{};
    };
    // Paths in the shadow index whose file has been modified or deleted.
    std::vector<std::string> changed =
        listed({"-c", "core.quotepath=false", "diff-files", "--name-only", "-z", "--", "."});
    // Paths not yet in the shadow index and not excluded. On the first pass the index is empty, so
    // that is every file the rules let through.
    std::vector<std::string> fresh =
        listed({"-c", "core.quotepath=false", "ls-files", "--others", "--exclude-standard", "-z", "--", "."});
    std::vector<std::string> all = changed;
    all.insert(all.end(), fresh.begin(), fresh.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    if (all.empty())
        return;

    const std::set<std::string> ignored = check_ignore_user(all);
    std::vector<std::string> unstage;
    for (const auto& p : all)
        if (ignored.contains(p))
            unstage.push_back(p);
    // A file staged earlier may have become ignored since; "--cached" takes it out of the index
    // and leaves it on disk. New ignored files were never in the index, and without
    // "--ignore-unmatch" one of them would make the whole command fail. "-f" lifts git's refusal
    // to drop an entry whose content differs from the file.
    if (!unstage.empty())
        (void)shadow_stdin(
            {"rm", "--cached", "-f", "--ignore-unmatch", "--pathspec-from-file=-", "--pathspec-file-nul"},
            nul_list(unstage));

    // The binary search below needs this order.
    std::sort(fresh.begin(), fresh.end());
    std::vector<std::string> large;
    std::vector<std::string> add;
    for (const auto& p : all) {
        if (ignored.contains(p))
            continue;
        // The size limit applies to new files only: one already in the index stays there however
        // much it grows. A file of exactly the limit is still added, and one that vanished since
        // the listing goes on to stage_paths(), which copes with missing files.
        if (std::binary_search(fresh.begin(), fresh.end(), p)) {
            struct stat st {};
            if (::stat((work_tree_ / p).c_str(), &st) == 0 &&
                static_cast<std::uint64_t>(st.st_size) > kMaxStagedNewFileBytes) {
                large.push_back(p);
                continue;
            }
        }
        add.push_back(p);
    }
    // This replaces the file written at the start of the pass, so it holds the user's rules and
    // this pass's large files.
    if (!large.empty())
        sync_excludes(large);
    // A failure is only logged; the caller goes on with the index as it then stands.
    if (!add.empty()) {
        GitResult r = stage_paths(add);
        if (r.exit_code != 0)
            tolm::base::log::warn(kLogTarget, "snapshot stage failed: {}", trimmed(r.stderr_text));
    }
}

// `git add --all` with one pathspec per path matches every file against every pathspec, which grows with
// the square of the paths: a first track of 50,000 files took 45 s. `update-index` takes the same list and
// handles each path in its turn, with the same result: a present file is added or refreshed, a missing one
// leaves the index, a file that replaces a directory (or the reverse) replaces its entries, and an embedded
// repository, which ls-files lists as "dir/", is added by its directory name as a link to its commit.
GitResult ShadowSnapshot::stage_paths(const std::vector<std::string>& paths) const {
    std::string input;
    for (const auto& p : paths) {
        input += p.ends_with('/') ? std::string_view(p).substr(0, p.size() - 1) : std::string_view(p);
        input.push_back('\0');
    }
    std::vector<std::string> args = shadow_prefix();
    for (const char* a : {"update-index", "--add", "--remove", "--replace", "-z", "--stdin"})
        args.emplace_back(a);
    // update-index frees its compression buffers after every file, and with glibc's default trim threshold
    // each free hands the memory back to the kernel only to fault it in again for the next file: 19 page
    // faults a file, 30 times the CPU time. A higher threshold keeps the memory; nothing else changes.
    std::string tunables = "glibc.malloc.trim_threshold=4194304";
    // Settings already in the environment are kept and ours is appended after a colon, the
    // separator glibc expects: "glibc.malloc.check=1" becomes
    // "glibc.malloc.check=1:glibc.malloc.trim_threshold=4194304".
    if (const char* own = std::getenv("GLIBC_TUNABLES"); own != nullptr && *own != '\0')
        tunables = std::string(own) + ":" + tunables;
    return raw_git(args, input, {{"GLIBC_TUNABLES", tunables}});
}

std::optional<std::string> ShadowSnapshot::track() {
    // Staging takes several git commands on one index, so the lock covers the whole sequence. The
    // do_ methods take no lock themselves and must be called with it held.
    std::lock_guard lock(lock_);
    return do_track();
}

std::optional<std::string> ShadowSnapshot::do_track() {
    // Has to be read before the directory is created, or a new repository would look like an
    // existing one and never be initialised.
    const bool existed = path_exists(git_dir_);
    std::error_code ec;
    fs::create_directories(git_dir_, ec);
    if (ec) {
        tolm::base::log::warn(kLogTarget, "snapshot: cannot create gitdir: {}", ec.message());
        return std::nullopt;
    }
    if (!existed)
        init_shadow();
    stage();
    // Writes the index as a tree object without making a commit. The hash depends on content
    // alone, so two calls with no change between them return the same one.
    GitResult r = shadow({"write-tree"});
    if (r.exit_code != 0) {
        tolm::base::log::warn(kLogTarget, "snapshot write-tree failed: {}", trimmed(r.stderr_text));
        return std::nullopt;
    }
    std::string hash = trimmed(r.stdout_text);
    tolm::base::log::info(kLogTarget, "snapshot track → {}", hash);
    return hash;
}

Patch ShadowSnapshot::patch(const std::string& tree_hash) {
    std::lock_guard lock(lock_);
    return do_patch(tree_hash);
}

Patch ShadowSnapshot::do_patch(const std::string& tree_hash) {
    // The diff below compares the tree with the index, not with the files, so changes since the
    // last pass show up only once they are staged.
    stage();
    // NUL-separated names: git quotes a name with a backslash, a quote or a control character otherwise.
    GitResult r = shadow({"-c", "core.quotepath=false", "diff", "--cached", "--no-ext-diff", "--name-only",
                          "-z", tree_hash, "--", "."});
    if (r.exit_code != 0) {
        tolm::base::log::warn(kLogTarget, "snapshot patch({}) failed: {}", tree_hash, trimmed(r.stderr_text));
        // The file list is empty here just as it is when nothing changed; only the log tells the
        // two apart.
        return Patch{tree_hash, {}};
    }
    std::vector<std::string> lines = split_nul(r.stdout_text);
    // A file that was in the tree but has become ignored was dropped from the index by stage() and
    // would now be reported as deleted.
    const std::set<std::string> ignored = check_ignore_user(lines);
    Patch patch{tree_hash, {}};
    for (const auto& line : lines)
        if (!ignored.contains(line))
            patch.files.push_back(to_abs_fwd(work_tree_, line));
    return patch;
}

}  // namespace ostrel::core::snapshot
