#include "engine/tools/apply_patch_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/fs.hpp"
#include "base/lines.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/apply_patch_envelope.hpp"
#include "engine/tools/apply_patch_unified.hpp"
#include "engine/tools/atomic_write.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/path_names.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;

namespace {

constexpr std::string_view kPatchTarget = "ostrel_tools::apply_patch";

struct Change {
    enum class Kind : std::uint8_t { Add, Delete, Update, UnifiedUpdate } kind = Kind::Add;
    std::string path;  // as written
    std::optional<std::string> move_path;
    std::string contents;             // Add
    bool may_overwrite = false;       // Add; for a move: over a file at its destination
    bool deletes_whole_file = false;  // Delete: what the hunks leave (no hunk: the file) must be empty
    const std::vector<apply_patch::envelope::UpdateFileChunk>* chunks = nullptr;
    const std::vector<apply_patch::UnifiedHunk>* hunks = nullptr;
    // A unified diff's mode lines: the file ends up executable or plain; none keeps its permission bits.
    std::optional<bool> executable;
    // Earlier diffs of the same file in a unified patch (a series of mails, say), applied in order before
    // `hunks`.
    std::vector<const std::vector<apply_patch::UnifiedHunk>*> before;

    std::string_view verb() const {
        return kind == Kind::Add ? "add" : kind == Kind::Delete ? "delete" : "update";
    }
    char letter() const { return kind == Kind::Add ? 'A' : kind == Kind::Delete ? 'D' : 'M'; }
    std::string_view action() const {
        if (kind == Kind::Add)
            return "add";
        if (kind == Kind::Delete)
            return "delete";
        return move_path ? "move" : "update";
    }
};

struct Prepared {
    fs::path resolved;
    std::optional<fs::path> destination;
    std::string old_text;
    std::optional<std::string> new_text;
    std::string destination_old;
    std::optional<tolm::base::UniqueFd> file;
    fs::path location;
    std::size_t added = 0;
    std::size_t removed = 0;
};

// As many as apply_patch::file_lines gives, without listing them.
std::size_t text_line_count(std::string_view text) {
    const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return breaks + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The permission bits of a file made executable or plain, the others kept: execute goes with read (0644 and
// 0755, 0664 and 0775, 0600 and 0700), so whoever may read the program may run it and nobody else. The
// set-user, set-group and sticky bits go, as they do when git writes a file.
unsigned with_executable(unsigned mode, bool executable) {
    const unsigned perms = mode & 0777u;
    return executable ? perms | ((perms & 0444u) >> 2) : perms & ~0111u;
}

// As `git apply` does, a unified diff that takes away a directory's last file takes the directory away too,
// and each parent it empties, up to (not including) `top`, the workspace's real location. rmdir removes only
// an empty directory and never a link; a directory outside the workspace is left alone.
void remove_emptied_directories(const fs::path& removed, const fs::path& top) {
    for (fs::path dir = removed.parent_path(); dir.has_relative_path() && dir != top;
         dir = dir.parent_path()) {
        const auto [ends, _] = std::mismatch(top.begin(), top.end(), dir.begin(), dir.end());
        if (ends != top.end() || ::rmdir(dir.c_str()) != 0)
            return;
    }
}

// A path's components without "." and empty ones; ".." stays (nothing is resolved).
std::vector<std::string> lexical_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string s = part.string();
        if (s.empty() || s == ".")
            continue;
        out.push_back(s);
    }
    return out;
}

// Where targets lead, each directory resolved once: below a resolved directory a name leads elsewhere only
// when it is a link itself (which a caller may know already, from the target's lock key), and below one that
// is not there nothing is.
class DirectoryResolver {
  public:
    fs::path operator()(const fs::path& target, std::optional<bool> name_is_link = std::nullopt) {
        const auto split = split_path_name(target);
        if (!split.parent || split.parent->empty() || !split.name || *split.name == ".." ||
            target.native().ends_with('/'))
            return resolved(target);
        auto [at, fresh] = directories_.try_emplace(*split.parent);
        if (fresh) {
            at->second.path = resolved(*split.parent);
            struct stat st {};
            at->second.present = ::stat(at->second.path.c_str(), &st) == 0;
        }
        fs::path joined = at->second.path / *split.name;
        if (!at->second.present)
            return joined;
        if (!name_is_link) {
            struct stat st {};
            name_is_link = ::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        }
        if (*name_is_link)
            return resolved(target);
        return joined;
    }
    void forget() { directories_.clear(); }

  private:
    struct Directory {
        fs::path path;
        bool present = false;
    };
    std::map<fs::path, Directory> directories_;
};

// Writes whole new files (creating their directories) after checking that the directory each lands in is
// where the question said: a directory swapped for a link after the question is asked about again. A patch
// writes many files into one directory, so each directory is opened and placed once and used again while
// the open directory is still at that place; one moved or removed meanwhile is opened and placed afresh
// (the open one keeps a link swapped in for its path from redirecting a write).
class DirectoryWriter {
  public:
    // `mode`: the permission bits the file gets (a moved file keeps its own); none: those of what is there.
    // `executable` then makes them a program's or a plain file's; a new program is made as git makes one
    // (0777 less the umask).
    tolm::base::Result<void, std::string> write(const ToolContext& ctx, const fs::path& target,
                                                std::string_view bytes, bool interactive,
                                                const ProtectedPaths& protected_paths,
                                                std::optional<unsigned> mode = std::nullopt,
                                                std::optional<bool> executable = std::nullopt) {
        auto split = split_path_name(target);
        if (!split.name)
            return tolm::base::err(std::make_error_code(std::errc::is_a_directory).message());
        const std::string& name = *split.name;
        auto dir =
            directory(ctx, target, split.parent && !split.parent->empty() ? *split.parent : fs::path("."),
                      name, interactive, protected_paths);
        if (!dir)
            return tolm::base::err(std::move(dir).error());
        const int dir_fd = (*dir)->fd.get();
        // What the name is now: a link is followed for its mode, and placed where it leads by the question.
        auto status = tolm::base::file_calls().fstatat(dir_fd, name, false);
        const bool name_is_link = status && S_ISLNK(status->mode);
        if (name_is_link)
            status = tolm::base::file_calls().fstatat(dir_fd, name, true);
        auto confirmed = ctx.confirm_in_directory("ApplyPatch", "ApplyPatch:", target, (*dir)->location, name,
                                                  name_is_link, interactive, &protected_paths);
        if (!confirmed)
            return tolm::base::err(std::move(confirmed).error());
        if (!mode && status)
            mode = status->mode & 07777u;
        if (mode && executable)
            mode = with_executable(*mode, *executable);
        auto written = write_atomic_at(dir_fd, name, bytes, mode, executable.value_or(false) ? 0777 : 0666);
        if (!written)
            return tolm::base::err(written.error().message());
        return {};
    }

  private:
    struct Opened {
        tolm::base::UniqueFd fd;
        fs::path location;
    };

    tolm::base::Result<const Opened*, std::string> directory(const ToolContext& ctx, const fs::path& target,
                                                             const fs::path& dir, const std::string& name,
                                                             bool interactive,
                                                             const ProtectedPaths& protected_paths) {
        auto at = opened_.find(dir.native());
        if (at != opened_.end()) {
            if (still_at(at->second.fd.get(), at->second.location))
                return &at->second;
            opened_.erase(at);
        }
        auto start = open_directory_start(dir);
        if (!start)
            return tolm::base::err(std::move(start).error());
        Opened opened;
        if (start->missing.empty()) {
            opened = Opened{std::move(start->fd), std::move(start->location)};
        } else {
            // What is missing is made below the open part only once the place that gives is allowed, so that
            // a directory swapped for a link since the question makes nothing elsewhere.
            opened.location = start->destination();
            auto placed = ctx.confirm_in_directory("ApplyPatch", "ApplyPatch:", target, opened.location, name,
                                                   false, interactive, &protected_paths);
            if (!placed)
                return tolm::base::err(std::move(placed).error());
            auto made = make_missing_directories(std::move(*start));
            if (!made)
                return tolm::base::err(std::move(made).error());
            opened.fd = std::move(*made);
        }
        return &opened_.insert_or_assign(dir.native(), std::move(opened)).first->second;
    }

    std::unordered_map<std::string, Opened> opened_;
};
}  // namespace

namespace apply_patch {

ToolResult apply_patch_text(const std::string& patch, const fs::path& base, const ToolContext& ctx,
                            bool dry_run) {
    if (utf8::trim(patch).empty())
        return ToolResult::error("patch must not be empty");

    // ---- parse into changes ----
    const bool is_env = envelope::is_envelope(patch);
    std::vector<envelope::Hunk> env_hunks;
    std::vector<FilePatch> file_patches;
    std::vector<Change> changes;
    if (is_env) {
        auto parsed = envelope::parse_patch(patch);
        if (!parsed)
            return ToolResult::error(parsed.error());
        env_hunks = std::move(*parsed);
        for (const auto& h : env_hunks) {
            Change c;
            c.path = h.path;
            if (h.kind == envelope::Hunk::Kind::Add) {
                c.kind = Change::Kind::Add;
                c.contents = h.contents;
                c.may_overwrite = true;
            } else if (h.kind == envelope::Hunk::Kind::Delete) {
                c.kind = Change::Kind::Delete;
            } else {
                c.kind = Change::Kind::Update;
                c.chunks = &h.chunks;
                c.move_path = h.move_path;
                c.may_overwrite = true;
            }
            changes.push_back(std::move(c));
        }
        if (changes.empty())
            return ToolResult::error("No files were modified.");
    } else {
        auto parsed = parse_unified_diff(patch);
        if (!parsed)
            return ToolResult::error("Failed to parse patch: " + parsed.error());
        file_patches = std::move(*parsed);
        // A part it cannot do refuses the whole patch, before anything is asked or written.
        for (const auto& fp : file_patches)
            if (fp.refusal)
                return ToolResult::error(*fp.refusal);
        // Where each path's change stands, to add a later diff of the same file to it.
        std::map<std::vector<std::string>, std::size_t> change_of;
        for (const auto& fp : file_patches) {
            Change c;
            c.executable = fp.executable;
            if (!fp.old_path && !fp.new_path)
                return ToolResult::error("Failed to parse patch: both the --- and +++ headers are /dev/null");
            if (!fp.old_path) {
                auto created = apply_unified(*fp.new_path, "", fp.hunks);
                if (!created)
                    return ToolResult::error(created.error());
                c.kind = Change::Kind::Add;
                c.path = *fp.new_path;
                c.contents = std::move(created->text);
            } else if (!fp.new_path) {
                c.kind = Change::Kind::Delete;
                c.path = *fp.old_path;
                c.hunks = &fp.hunks;
                c.deletes_whole_file = fp.deletes_whole_file;
            } else if (fp.rename && *fp.old_path != *fp.new_path) {
                // As git applies a rename: the old file's text, changed by the hunks, goes to a new file.
                c.kind = Change::Kind::UnifiedUpdate;
                c.path = *fp.old_path;
                c.move_path = *fp.new_path;
                c.hunks = &fp.hunks;
            } else {
                c.kind = Change::Kind::UnifiedUpdate;
                c.path = *fp.new_path;
                c.hunks = &fp.hunks;
            }
            // A file the patch changes again, as git applies a series: a created or updated file takes the
            // later updates in order, and an updated one a deletion after them. Anything else stays two
            // operations on one file.
            const auto key = lexical_components(c.path);
            if (const auto at = change_of.find(key); at != change_of.end() && !c.move_path) {
                Change& first = changes[at->second];
                if (!first.move_path && first.kind == Change::Kind::Add &&
                    c.kind == Change::Kind::UnifiedUpdate) {
                    auto updated = apply_unified(c.path, first.contents, *c.hunks);
                    if (!updated)
                        return ToolResult::error(updated.error());
                    first.contents = std::move(updated->text);
                    first.executable = c.executable ? c.executable : first.executable;
                    continue;
                }
                if (!first.move_path && first.kind == Change::Kind::UnifiedUpdate &&
                    (c.kind == Change::Kind::UnifiedUpdate || c.kind == Change::Kind::Delete)) {
                    first.before.push_back(first.hunks);
                    first.hunks = c.hunks;
                    first.kind = c.kind;
                    first.deletes_whole_file = c.deletes_whole_file;
                    first.executable = c.executable ? c.executable : first.executable;
                    continue;
                }
            }
            change_of.emplace(key, changes.size());
            changes.push_back(std::move(c));
        }
        if (changes.empty())
            return ToolResult::error("No file diffs found in patch (expected --- / +++ headers)");
        // git quotes such names and writes them; here they would put lines of their own into the questions
        // and the summary.
        for (const auto& c : changes)
            for (const auto* name : {&c.path, c.move_path ? &*c.move_path : nullptr})
                if (name != nullptr && std::any_of(name->begin(), name->end(), [](char ch) {
                        return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
                    }))
                    return ToolResult::error(
                        fmt::format("Cannot apply the patch: ApplyPatch does not write file names with "
                                    "control characters "
                                    "({})",
                                    tolm::base::debug_quote(*name)));
    }

    // ---- resolve and refuse two operations on one file ----
    std::vector<Prepared> prepared(changes.size());
    std::set<std::vector<std::string>> seen_lexical;
    std::set<fs::path> seen_keys;
    LockKeys lock_keys_of;
    // Whether each target's name is a link, as its lock key found: where it leads is asked next.
    std::vector<std::optional<bool>> target_links(changes.size());
    std::vector<std::optional<bool>> destination_links(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        prepared[i].resolved = base / changes[i].path;
        if (changes[i].move_path)
            prepared[i].destination = base / *changes[i].move_path;
        auto unique = [&](const fs::path& target, std::optional<bool>& name_is_link) {
            return seen_lexical.insert(lexical_components(target)).second &&
                   seen_keys.insert(lock_keys_of.key_of(target, name_is_link)).second;
        };
        if (!unique(prepared[i].resolved, target_links[i]))
            return ToolResult::error("invalid patch: multiple operations target " +
                                     display_path(prepared[i].resolved));
        if (prepared[i].destination && !unique(*prepared[i].destination, destination_links[i]))
            return ToolResult::error("invalid patch: multiple operations target " +
                                     display_path(*prepared[i].destination));
    }

    // ---- permissions ----
    std::vector<PermissionGrant> grants(changes.size());
    std::vector<PermissionGrant> move_grants(changes.size());
    // The engine's own files and the targets' directories are resolved once for all the patch's checks,
    // and again after a question somebody answered (which can take a while).
    std::optional<ProtectedPaths> protected_paths;
    if (!dry_run)
        protected_paths.emplace(ctx.protected_paths());
    DirectoryResolver resolve;
    bool answered = false;  // by somebody, which can take a while: what was found before may be stale
    auto ask = [&](std::string description, const fs::path& target, std::optional<bool> name_is_link) {
        const fs::path real = resolve(target, answered ? std::nullopt : name_is_link);
        auto granted = ctx.request_permission_inner(
            ctx.build_permission_request("ApplyPatch", std::move(description), std::nullopt,
                                         display_path(target), false),
            &*protected_paths, &real);
        if (granted && granted->interactive) {
            protected_paths.emplace(ctx.protected_paths());
            resolve.forget();
            answered = true;
        }
        return granted;
    };
    if (!dry_run) {
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const std::string shown = display_path(prepared[i].resolved);
            auto granted = ask(fmt::format("ApplyPatch: {} {}", changes[i].verb(), shown),
                               prepared[i].resolved, target_links[i]);
            if (!granted)
                return ToolResult::error(granted.error().display());
            grants[i] = *granted;
            if (prepared[i].destination) {
                const std::string dest = display_path(*prepared[i].destination);
                auto moved = ask(fmt::format("ApplyPatch: move {} to {}", shown, dest),
                                 *prepared[i].destination, destination_links[i]);
                if (!moved)
                    return ToolResult::error(moved.error().display());
                move_grants[i] = *moved;
            }
        }
    }

    auto locks = lock_keys(std::vector<fs::path>(seen_keys.begin(), seen_keys.end()), ctx.cancel_token);
    if (!locks)
        return ToolResult::error("Cancelled");

    // ---- prepare every change before writing anything ----
    // A file's text after the patch's earlier diffs of it, their lines counted into `counts` when given.
    auto after_earlier = [](const Change& c, std::string text,
                            Prepared* counts) -> tolm::base::Result<std::string, std::string> {
        for (const auto* hunks : c.before) {
            auto step = apply_unified(c.path, text, *hunks);
            if (!step)
                return tolm::base::err(std::move(step).error());
            text = std::move(step->text);
            if (counts != nullptr) {
                counts->added += step->added;
                counts->removed += step->removed;
            }
        }
        return text;
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        Prepared& p = prepared[i];
        tolm::base::log::debug(kPatchTarget, "ApplyPatch processing file path={}", c.path);
        if (c.kind == Change::Kind::Add) {
            // A file the diff creates is only looked for once: nothing there, no old text.
            bool absent = false;
            if (!c.may_overwrite) {
                struct stat st {};
                if (::lstat(p.resolved.c_str(), &st) == 0)
                    return ToolResult::error(
                        fmt::format("Cannot create {}: the file already exists", display_path(p.resolved)));
                absent = errno == ENOENT;
            }
            if (!absent) {
                auto old = existing_content(p.resolved, c.path);
                if (!old)
                    return ToolResult::error(old.error());
                p.old_text = std::move(*old);
            }
            p.added = text_line_count(c.contents);
            p.new_text = std::move(changes[i].contents);  // not read again
        } else {
            auto opened = open_regular_file(p.resolved);
            if (!opened)
                return ToolResult::error(
                    fmt::format("Failed to {} {}: {}",
                                c.kind == Change::Kind::Delete ? "delete file" : "read file to update",
                                c.path, opened.error()));
            p.location = p.resolved;
            if (!dry_run) {
                auto location =
                    ctx.confirm_opened_path("ApplyPatch", "ApplyPatch:", p.resolved, opened->get(),
                                            grants[i].interactive, false, &*protected_paths);
                if (!location)
                    return ToolResult::error(location.error());
                p.location = std::move(*location);
            }
            auto text = read_text_file(opened->get());
            if (!text)
                return ToolResult::error(fmt::format("Failed to read {}: {}", c.path, text.error()));
            p.old_text = std::move(*text);
            p.file = std::move(*opened);
            if (c.kind == Change::Kind::Update) {
                auto updated = envelope::apply_chunks(p.old_text, c.path, *c.chunks);
                if (!updated)
                    return ToolResult::error(updated.error());
                p.new_text = std::move(*updated);
                for (const auto& chunk : *c.chunks) {
                    p.added += chunk.replacement_lines.size() - chunk.context_pairs.size();
                    p.removed += chunk.expected_lines.size() - chunk.context_pairs.size();
                }
            } else if (c.kind == Change::Kind::UnifiedUpdate) {
                auto text = after_earlier(c, p.old_text, &p);
                if (!text)
                    return ToolResult::error(text.error());
                auto updated = apply_unified(c.path, *text, *c.hunks);
                if (!updated)
                    return ToolResult::error(updated.error());
                p.new_text = std::move(updated->text);
                p.added += updated->added;
                p.removed += updated->removed;
            } else {
                auto before_text = after_earlier(c, p.old_text, nullptr);
                if (!before_text)
                    return ToolResult::error(before_text.error());
                if ((c.hunks && !c.hunks->empty()) || c.deletes_whole_file) {
                    std::string left_text = *before_text;
                    if (c.hunks && !c.hunks->empty()) {
                        auto left = apply_unified(c.path, *before_text, *c.hunks);
                        if (!left)
                            return ToolResult::error(left.error());
                        left_text = std::move(left->text);
                    }
                    if (const std::size_t n = text_line_count(left_text); n > 0)
                        return ToolResult::error(
                            fmt::format("Cannot delete {}: the patch removes it (+++ /dev/null) but its "
                                        "hunks leave {} line(s) "
                                        "in place",
                                        c.path, n));
                }
                p.removed = text_line_count(p.old_text);
            }
            if (p.destination && !c.may_overwrite) {
                struct stat st {};
                if (::lstat(p.destination->c_str(), &st) == 0)
                    return ToolResult::error(fmt::format("Cannot create {}: the file already exists",
                                                         display_path(*p.destination)));
            }
            if (p.destination) {
                auto old = existing_content(*p.destination, *c.move_path);
                if (!old)
                    return ToolResult::error(old.error());
                p.destination_old = std::move(*old);
            }
        }
    }

    std::size_t total_added = 0;
    std::size_t total_removed = 0;
    nlohmann::json files = nlohmann::json::array();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        total_added += prepared[i].added;
        total_removed += prepared[i].removed;
        files.push_back({{"path", changes[i].path},
                         {"action", changes[i].action()},
                         {"lines_added", prepared[i].added},
                         {"lines_removed", prepared[i].removed}});
    }
    auto metadata = [&](bool dry) {
        return nlohmann::json{{"dry_run", dry},
                              {"files", files},
                              {"total_lines_added", total_added},
                              {"total_lines_removed", total_removed}};
    };
    if (dry_run)
        return ToolResult::success(fmt::format("Dry run: patch would modify {} file(s) (+{} -{} lines).",
                                               changes.size(), total_added, total_removed))
            .with_metadata(metadata(true));

    // ---- write ----
    std::vector<std::pair<char, std::string>> applied;
    auto failed = [&](const std::string& message, const std::string& error) {
        std::string text = message + ": " + error;
        if (!applied.empty()) {
            std::vector<std::string> lines;
            for (const auto& [letter, path] : applied)
                lines.push_back(fmt::format("{} {}", letter, path));
            text += "\nThese changes were applied before the failure:\n" + tolm::base::join_lines(lines);
        }
        return ToolResult::error(std::move(text));
    };
    DirectoryWriter writer;
    std::optional<fs::path> real_base;  // looked up at the first deletion of a unified diff
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        Prepared& p = prepared[i];
        if (c.kind == Change::Kind::Add) {
            if (auto w = writer.write(ctx, p.resolved, *p.new_text, grants[i].interactive, *protected_paths,
                                      std::nullopt, c.executable);
                !w)
                return failed("Failed to write file " + c.path, w.error());
            ctx.record_file_change(p.resolved, p.old_text, *p.new_text, "ApplyPatch");
            applied.emplace_back('A', c.path);
        } else if (c.kind == Change::Kind::Delete) {
            if (auto r = remove_bound(p.file->get(), p.location); !r)
                return failed("Failed to delete file " + c.path, r.error());
            if (!is_env && !real_base) {
                std::error_code ec;
                if (fs::path real = fs::weakly_canonical(base, ec); !ec)
                    real_base = std::move(real);
            }
            if (!is_env && real_base)
                remove_emptied_directories(p.location, *real_base);
            ctx.record_file_change(p.resolved, p.old_text, "", "ApplyPatch");
            applied.emplace_back('D', c.path);
        } else if (!p.destination) {
            std::optional<unsigned> mode;
            if (c.executable) {
                auto status = tolm::base::file_calls().fstat(p.file->get());
                if (!status)
                    return failed("Failed to write file " + c.path, status.error().message());
                mode = with_executable(status->mode, *c.executable);
            }
            // Only the mode changes: the file the question was about gets it, its text is not written again.
            if (mode && *p.new_text == p.old_text) {
                if (auto w = chmod_bound(p.file->get(), p.location, *mode); !w)
                    return failed("Failed to write file " + c.path, w.error());
            } else if (auto w = write_atomic_bound(p.file->get(), p.location, *p.new_text, mode); !w) {
                return failed("Failed to write file " + c.path, w.error());
            }
            ctx.record_file_change(p.resolved, p.old_text, *p.new_text, "ApplyPatch");
            applied.emplace_back('M', c.path);
        } else {
            struct stat source {};
            std::optional<unsigned> mode;
            if (::fstat(p.file->get(), &source) == 0)
                mode = source.st_mode & 07777u;
            if (auto w = writer.write(ctx, *p.destination, *p.new_text, move_grants[i].interactive,
                                      *protected_paths, mode, c.executable);
                !w)
                return failed("Failed to write file " + display_path(*p.destination), w.error());
            ctx.record_file_change(*p.destination, p.destination_old, *p.new_text, "ApplyPatch");
            if (auto r = remove_bound(p.file->get(), p.location); !r)
                return failed("Failed to remove original " + c.path, r.error());
            ctx.record_file_change(p.resolved, p.old_text, "", "ApplyPatch");
            applied.emplace_back('M', *c.move_path);
        }
    }

    std::string text;
    if (is_env) {
        text = "Success. Updated the following files:\n";
        for (const char letter : {'A', 'M', 'D'})
            for (const auto& [l, path] : applied)
                if (l == letter)
                    text += fmt::format("{} {}\n", l, path);
    } else {
        text = fmt::format("Applied patch to {} file(s) (+{} -{} lines).", changes.size(), total_added,
                           total_removed);
    }
    return ToolResult::success(std::move(text)).with_metadata(metadata(false));
}

}  // namespace apply_patch

}  // namespace ostrel::tools
