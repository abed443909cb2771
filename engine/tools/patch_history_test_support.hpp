// Test and benchmark support for the patch tools: a git repository of generated commits (line edits, new and
// deleted files, a CRLF file and one with a byte-order mark, every file ending in a line break), a diff of
// this project's own history taken in a clone of its repository, the execute bits of a tree, and running
// programs in a directory with a fixed git identity and no user configuration.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/lines.hpp"
#include "base/process.hpp"

namespace ostrel::tools::test {

// Runs a program in `dir`; the output, or nothing when it could not run or failed (with its error text in
// `error` when given).
inline std::optional<std::string> run_program_in(const std::filesystem::path& dir, const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::optional<std::string>& input = std::nullopt,
                                                 std::string* error = nullptr) {
    tolm::base::ProcessOptions o;
    o.cwd = dir.string();
    o.search_path = tolm::base::search_path_from_env();
    o.set_env = {{"GIT_AUTHOR_NAME", "t"},           {"GIT_AUTHOR_EMAIL", "t@example.com"},
                 {"GIT_COMMITTER_NAME", "t"},        {"GIT_COMMITTER_EMAIL", "t@example.com"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    if (input)
        o.stdin_data = *input;
    auto r = tolm::base::run(program, args, o);
    if (!r || !r->status.success()) {
        if (error)
            *error = program + ": " + (r ? r->stderr_bytes : r.error().message());
        return std::nullopt;
    }
    return r->stdout_bytes;
}

// Creates a repository in `repo` (which must exist) with an initial commit and `commits` more; false when a
// git command failed (its text in `error`).
inline bool make_patch_history(const std::filesystem::path& repo, int commits, std::string* error) {
    using Lines = std::vector<std::string>;
    auto git = [&](const std::vector<std::string>& args) {
        return run_program_in(repo, "git", args, std::nullopt, error);
    };
    if (!git({"init", "-q"}))
        return false;
    std::mt19937 rng(2024);
    std::map<std::string, Lines> files;
    auto random_line = [&] { return fmt::format("line {} {}", rng() % 1000, std::string(rng() % 20, 'x')); };
    auto write_all = [&] {
        for (const auto& [name, lines] : files) {
            const bool crlf = name.starts_with("crlf");
            std::string text = name.starts_with("bom") ? "\xEF\xBB\xBF" : "";
            for (const auto& l : lines)
                text += l + (crlf ? "\r\n" : "\n");
            std::filesystem::create_directories((repo / name).parent_path());
            std::ofstream(repo / name, std::ios::binary | std::ios::trunc) << text;
        }
    };
    for (const char* name : {"a.txt", "src/b.cc", "src/deep/c.md", "crlf.txt", "bom.txt"}) {
        Lines lines;
        for (int i = 0; i < 40; ++i)
            lines.push_back(random_line());
        files[name] = lines;
    }
    write_all();
    if (!git({"add", "-A"}) || !git({"commit", "-qm", "c0"}))
        return false;
    for (int c = 1; c <= commits; ++c) {
        for (int n = 0; n < 3; ++n) {
            auto it = files.begin();
            std::advance(it, rng() % files.size());
            Lines& lines = it->second;
            const auto op = rng() % 3;
            const std::size_t at = lines.empty() ? 0 : rng() % lines.size();
            if (op == 0 || lines.empty())
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), random_line());
            else if (op == 1)
                lines[at] = random_line();
            else
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (c % 7 == 0)
            files["new" + std::to_string(c) + ".txt"] = Lines{random_line(), random_line()};
        if (c % 11 == 0) {
            for (auto it = files.begin(); it != files.end(); ++it) {
                if (it->first.starts_with("new") && it->first != "new" + std::to_string(c) + ".txt") {
                    std::filesystem::remove(repo / it->first);
                    files.erase(it);
                    break;
                }
            }
        }
        write_all();
        if (!git({"add", "-A"}) || !git({"commit", "-qm", "c" + std::to_string(c)}))
            return false;
    }
    return true;
}

// The diff from commit `c - 1` to commit `c` of a history of `commits`, as git writes it without renames.
inline std::optional<std::string> history_diff(const std::filesystem::path& repo, int commits, int c) {
    const std::string from = "HEAD~" + std::to_string(commits - c + 1);
    const std::string to = c == commits ? "HEAD" : "HEAD~" + std::to_string(commits - c);
    return run_program_in(repo, "git", {"diff", "--no-renames", "--no-color", from, to});
}

// Extracts the tree of `commit` into `dir` (which must exist).
inline bool extract_commit(const std::filesystem::path& repo, const std::string& commit,
                           const std::filesystem::path& dir) {
    auto tar = run_program_in(repo, "git", {"archive", "--format=tar", commit});
    return tar && run_program_in(dir, "tar", {"-xf", "-"}, *tar);
}

// The regular files below `root` that git would record as executable (their owner may run them), by their
// relative paths.
inline std::set<std::string> executable_files(const std::filesystem::path& root) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0)
            out.insert(std::filesystem::relative(e.path(), root).string());
    }
    return out;
}

// A diff of this project's own history as `git diff` writes it, from an ancestor `from` of the clone's HEAD
// to HEAD, left without binary files (which only git's binary patches carry).
struct ProjectDiff {
    std::string from;
    std::string diff;
    std::size_t files = 0;
};

// Clones the repository at `source` into `clone` (which must not exist) and walks back along the first
// parents of HEAD, `step` commits at a time, until the diff to HEAD is at least `min_bytes` long (or the
// first commit is reached). Nothing when `source` is no repository or a git command failed (the text in
// `error`).
inline std::optional<ProjectDiff> project_history_diff(const std::filesystem::path& source,
                                                       const std::filesystem::path& clone,
                                                       std::size_t min_bytes, int step, std::string* error) {
    if (!run_program_in(source.parent_path(), "git",
                        {"clone", "-q", "--no-checkout", source.string(), clone.string()}, std::nullopt,
                        error))
        return std::nullopt;
    auto git = [&](const std::vector<std::string>& args) {
        return run_program_in(clone, "git", args, std::nullopt, error);
    };
    const auto parents = git({"rev-list", "--first-parent", "HEAD"});
    if (!parents)
        return std::nullopt;
    const std::vector<std::string_view> chain = tolm::base::lines_of(*parents);
    for (std::size_t back = static_cast<std::size_t>(step);; back += static_cast<std::size_t>(step)) {
        ProjectDiff out;
        out.from = std::string(chain[std::min(back, chain.size() - 1)]);
        const auto numstat = git({"diff", "--no-renames", "--numstat", "-z", out.from, "HEAD"});
        if (!numstat)
            return std::nullopt;
        std::vector<std::string> args{"diff", "--no-renames", "--no-color", out.from, "HEAD", "--", "."};
        for (std::size_t at = 0; at < numstat->size();) {
            const std::size_t end = numstat->find('\0', at);
            const std::string entry = numstat->substr(at, end - at);
            at = end == std::string::npos ? numstat->size() : end + 1;
            const std::size_t tab = entry.find('\t', entry.find('\t') + 1);
            if (tab == std::string::npos)
                continue;
            const std::string counts = entry.substr(0, tab);
            if (counts == "-\t-")
                args.push_back(":(exclude,literal)" + entry.substr(tab + 1));
            else
                ++out.files;
        }
        auto diff = git(args);
        if (!diff)
            return std::nullopt;
        out.diff = std::move(*diff);
        if (out.diff.size() >= min_bytes || back >= chain.size() - 1)
            return out;
    }
}

}  // namespace ostrel::tools::test
