/*
 * Reads and rewrites a project's memory files as whole texts. append_auto_memories is the main
 * writer: under the store lock it turns each entry's name into a slug, looks for numbered topic
 * files of that slug, creates or extends one, and has append_to_index list it. On the reading side
 * build_memory_prompt_content loads the index, and truncate_entrypoint_content cuts it to the
 * prompt's limits. Failed writes come back as MemdirError, while an index that cannot be loaded
 * just gives no prompt text.
 */
#include "engine/core/memdir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/settings.hpp"

namespace ostrel::core::memdir {

namespace {

namespace utf8 = tolm::base::utf8;
using tolm::base::FileLock;

constexpr std::string_view kLog = "ostrel_core::memdir";

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !utf8::is_valid(v))
        return std::nullopt;
    return std::string(v);
}

MemdirError io_error(std::error_code code, const fs::path& path) {
    return MemdirError{code, tolm::base::io_error_text(path, code.message())};
}

// Lines split at "\n" with a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    if (text.empty())
        return lines;
    std::size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (nl == std::string_view::npos) {
            if (!line.empty())
                lines.push_back(line);
            break;
        }
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

// Counts line feeds plus one, so "a\nb" is 2, but a closing line feed would add a line; the caller
// passes trimmed text.
std::size_t count_lines(std::string_view text) {
    return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The sequence number of "<number>-<slug>.md": decimal digits with an optional leading "+", within u32.
std::optional<std::uint32_t> topic_number(std::string_view file_name, std::string_view slug) {
    const auto dash = file_name.find('-');
    // Only the first dash separates the number, as slugs contain dashes themselves:
    // "0-build---test.md" belongs to the slug "build---test".
    if (dash == std::string_view::npos || file_name.substr(dash + 1) != fmt::format("{}.md", slug))
        return std::nullopt;
    std::string_view digits = file_name.substr(0, dash);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n never exceeds UINT32_MAX before the next multiplication
        // and the 64-bit sum cannot overflow, however long the name is.
        if (n > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::vector<std::pair<std::uint32_t, fs::path>> numbered_topic_files(const fs::path& auto_dir,
                                                                     std::string_view slug) {
    std::vector<std::pair<std::uint32_t, fs::path>> out;
    std::error_code ec;
    fs::directory_iterator it(auto_dir, ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (auto n = topic_number(utf8::lossy(it->path().filename().string()), slug))
            out.emplace_back(*n, it->path());
    }
    // Sorted by value, so 3 comes before 10; equal numbers, such as "4-" and "+4-", stay in
    // directory order. The front element is the file append_auto_memories extends.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

Result<FileLock, MemdirError> lock_in(const fs::path& dir, std::string_view file) {
    if (auto made = tolm::base::ensure_dir(dir); !made)
        return err(io_error(made.error(), dir));
    const fs::path path = dir / file;
    auto lock = FileLock::acquire(path, FileLock::Wait::NoWait);
    if (!lock)
        return err(io_error(lock.error(), path));
    return std::move(*lock);
}

}  // namespace

std::string_view to_string(MemoryType type) {
    switch (type) {
        case MemoryType::User:
            return "user";
        case MemoryType::Feedback:
            return "feedback";
        case MemoryType::Project:
            return "project";
        case MemoryType::Reference:
            return "reference";
    }
    return "project";
}

std::string project_path_key(const fs::path& project) {
    std::error_code ec;
    // Resolving symlinks and dots lets different spellings of one directory share a key. A path
    // that does not exist is hashed as given, so its key can change once it exists, for instance
    // when it leads through a symlink.
    fs::path canonical = fs::canonical(project, ec);
    if (ec)
        canonical = project;
    return tolm::base::sha256_hex(utf8::lossy(canonical.string())).substr(0, 16);
}

void ensure_memory_dir_exists(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        tolm::base::log::debug(kLog, "ensureMemoryDirExists failed; dir={} error={}", dir.string(),
                               ec.message());
}

fs::path memory_store_dir(const fs::path& project) {
    const fs::path base = env_text("OSTREL_REMOTE_MEMORY_DIR").value_or(Settings::config_dir().string());
    fs::path dir = base / "projects" / project_path_key(project) / "memory";
    ensure_memory_dir_exists(dir);
    return dir;
}

bool is_auto_memory_enabled(std::optional<bool> configured) {
    if (auto disable = env_text("OSTREL_DISABLE_AUTO_MEMORY")) {
        // The variable disables, so a negative word in it switches memory on: "FALSE" gives true
        // even when the setting says false, and "1" gives false. The value is not trimmed, so " 0"
        // counts as a request to disable.
        const std::string v = utf8::to_ascii_lower(*disable);
        return v.empty() || v == "0" || v == "no" || v == "off" || v == "false";
    }
    // Presence alone counts here: "OSTREL_SIMPLE=0" and an empty value turn memory off too.
    if (env_text("OSTREL_SIMPLE"))
        return false;
    if (env_text("OSTREL_REMOTE") && !env_text("OSTREL_REMOTE_MEMORY_DIR"))
        return false;
    return configured.value_or(true);
}

EntrypointContent truncate_entrypoint_content(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    EntrypointContent out;
    out.line_count = count_lines(trimmed);
    out.byte_count = trimmed.size();
    out.line_truncated = out.line_count > kIndexPromptLines;
    out.byte_truncated = out.byte_count > kIndexPromptBytes;
    if (!out.line_truncated && !out.byte_truncated) {
        out.content = std::string(trimmed);
        return out;
    }
    std::string kept(trimmed);
    if (out.line_truncated) {
        // Steps past 200 line feeds and drops the last one. find cannot fail here, because more
        // than 200 lines means at least 200 line feeds; without line_truncated, npos + 1 would
        // wrap to 0.
        std::size_t pos = 0;
        for (std::size_t i = 0; i < kIndexPromptLines; ++i)
            pos = kept.find('\n', pos) + 1;
        kept.resize(pos - 1);
    }
    // The byte limit is tested again on what the line cut left. With 300 lines of 99 bytes plus a
    // line feed, the trimmed text has 29999 bytes and both flags are set, yet the first 200 lines
    // are 19999 bytes and need no second cut.
    if (kept.size() > kIndexPromptBytes) {
        // Prefers to end on a whole line; a first line longer than the limit is cut at a character
        // boundary so that the text stays valid UTF-8.
        const auto nl = std::string_view(kept).substr(0, kIndexPromptBytes).rfind('\n');
        kept.resize(nl != std::string_view::npos ? nl : utf8::floor_char_boundary(kept, kIndexPromptBytes));
    }
    std::string reason;
    if (out.line_truncated && out.byte_truncated)
        reason = fmt::format("{} lines and {} bytes", out.line_count, out.byte_count);
    else if (out.line_truncated)
        reason = fmt::format("{} lines (limit: {})", out.line_count, kIndexPromptLines);
    else
        reason = fmt::format("{} bytes (limit: {}) — index entries are too long", out.byte_count,
                             kIndexPromptBytes);
    out.content = kept + fmt::format(
                             "\n\n> WARNING: {} is {}. Only part of it was loaded. Keep index entries to one "
                             "line under ~200 chars; move detail into topic files.",
                             kIndexFile, reason);
    return out;
}

std::optional<EntrypointContent> load_memory_index(const fs::path& dir) {
    auto text = tolm::base::read_file(dir / kIndexFile);
    if (!text || !utf8::is_valid(*text) || utf8::trim(*text).empty())
        return std::nullopt;
    return truncate_entrypoint_content(*text);
}

std::string build_memory_prompt_content(const fs::path& dir) {
    auto index = load_memory_index(dir);
    if (!index)
        return {};
    return fmt::format("## Memory Index (MEMORY.md)\n{}", index->content);
}

Result<void, MemdirError> atomic_write(const fs::path& path, std::string_view bytes) {
    if (path.filename().empty())
        return err(MemdirError{std::make_error_code(std::errc::invalid_argument),
                               "atomic_write: path has no file name"});
    if (auto written = tolm::base::write_file_atomic(path, bytes); !written)
        return err(io_error(written.error().code, written.error().path));
    return {};
}

Result<void, MemdirError> append_to_index(const fs::path& dir, std::string_view link,
                                          std::string_view description) {
    const fs::path index = dir / kIndexFile;
    const std::string entry = fmt::format("- [{0}]({0})", link);
    const std::string line = utf8::count(description) > kIndexDescriptionChars
                                 ? entry
                                 : fmt::format("{} — {}", entry, description);
    std::string text;
    // Only a missing index starts out empty. Any other read error ends the call, because going on
    // would replace the existing index with this single line.
    if (auto read = tolm::base::read_file(index)) {
        text = std::move(*read);
    } else if (read.error() != std::errc::no_such_file_or_directory) {
        return err(io_error(read.error(), index));
    }
    // The link may stand in any line, hand-written ones included. Its description is then not
    // updated and the file is not rewritten.
    if (text.find(fmt::format("({})", link)) != std::string::npos)
        return {};
    std::vector<std::string> lines;
    for (auto l : split_lines(text))
        if (!utf8::trim(l).empty())
            lines.emplace_back(l);
    lines.push_back(line);
    // The search starts at the top, where the oldest entries are, since new lines go to the end.
    // Lines without "](auto/" are never dropped, so an index with more than 200 of them stays over
    // the limit.
    while (lines.size() > kIndexFileLines) {
        auto it = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.find("](auto/") != std::string::npos; });
        if (it == lines.end())
            break;
        lines.erase(it);
    }
    return atomic_write(index, fmt::format("{}\n", fmt::join(lines, "\n")));
}

// The topic file's header holds one field per line, so a line break inside a name would begin a
// new field; "\r\n" becomes two spaces.
std::string escape_frontmatter(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    return out;
}

// Yields only a-z, 0-9 and dashes, which keeps path separators out of file names. Different names
// can share a slug: "Build & Test" and "Build + Test" both give "build---test" and so end up in
// the same topic file.
std::string slug_for(std::string_view name) {
    const std::string_view trimmed = utf8::trim(name);
    std::string slug;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const auto d = utf8::decode_at(trimmed, pos);
        const char32_t c = d.scalar;
        if (c >= 'A' && c <= 'Z')
            slug += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            slug += static_cast<char>(c);
        else
            slug += '-';
        pos += std::max<std::size_t>(d.length, 1);
    }
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos)
        return "memory";
    slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
    if (slug.size() > kSlugChars)
        slug.resize(kSlugChars);
    return slug;
}

std::vector<fs::path> matching_topic_files(const fs::path& auto_dir, std::string_view slug) {
    std::vector<fs::path> out;
    for (auto& [n, path] : numbered_topic_files(auto_dir, slug))
        out.push_back(std::move(path));
    return out;
}

// The lock is held until return, which covers the reading of topic files as well as the writes
// based on it. An error midway leaves earlier entries stored and returns no list; the batch can be
// repeated, as content and links already present are not added twice.
Result<std::vector<fs::path>, MemdirError> append_auto_memories(const fs::path& dir,
                                                                const std::vector<AutoMemoryEntry>& entries) {
    std::vector<fs::path> written;
    // Returns before the lock, so an empty batch succeeds even while another writer is busy.
    if (entries.empty())
        return written;
    auto lock = lock_in(dir, ".memdir.lock");
    if (!lock) {
        if (FileLock::is_held_elsewhere(lock.error().code))
            return err(
                MemdirError{std::make_error_code(std::errc::operation_would_block), "memdir store busy"});
        return err(std::move(lock.error()));
    }
    const fs::path auto_dir = dir / "auto";
    for (const auto& entry : entries) {
        if (auto made = tolm::base::ensure_dir(auto_dir); !made)
            return err(io_error(made.error(), auto_dir));
        const std::string slug = slug_for(entry.name);
        const auto files = numbered_topic_files(auto_dir, slug);
        fs::path target;
        if (!files.empty()) {
            bool duplicate = false;
            std::string first_text;
            // Every file of the slug is searched, but only the first one's text is kept, because
            // only that file is extended. The match is by substring: "run make" counts as present
            // in "run make check", and empty content is found everywhere.
            for (std::size_t i = 0; i < files.size(); ++i) {
                auto text = tolm::base::read_file(files[i].second);
                if (!text)
                    return err(io_error(text.error(), files[i].second));
                duplicate = duplicate || text->find(entry.content) != std::string::npos;
                if (i == 0)
                    first_text = std::move(*text);
            }
            target = files.front().second;
            if (!duplicate) {
                if (auto w = atomic_write(target,
                                          fmt::format("{}\n{}\n", utf8::trim_end(first_text), entry.content));
                    !w)
                    return err(std::move(w.error()));
                // A file extended by two entries of a batch is listed twice.
                written.push_back(target);
            }
            const std::string file_name = target.filename().string();
            if (!utf8::is_valid(file_name))
                continue;
            // Runs for a duplicate too, which puts back an index line that was lost.
            if (auto i = append_to_index(dir, "auto/" + file_name, entry.description); !i)
                return err(std::move(i.error()));
            continue;
        }
        // A slug's first topic file carries the number 0.
        const std::string file_name = "0-" + slug + ".md";
        target = auto_dir / file_name;
        const std::string text = fmt::format(
            "---\nname: {}\ndescription: {}\ntype: {}\n---\n\n{}\n", escape_frontmatter(entry.name),
            escape_frontmatter(entry.description), to_string(entry.type), entry.content);
        // The file is written before its index line, so a failure between them leaves an unlisted
        // file rather than a dangling link; a later entry with the same slug lists it.
        if (auto w = atomic_write(target, text); !w)
            return err(std::move(w.error()));
        if (auto i = append_to_index(dir, "auto/" + file_name, entry.description); !i)
            return err(std::move(i.error()));
        written.push_back(target);
    }
    return written;
}

// Being held elsewhere is an expected outcome, not an error. The lock file differs from the
// store's, so its holder can still call append_auto_memories.
Result<std::optional<FileLock>, MemdirError> try_lock_extraction(const fs::path& dir) {
    auto lock = lock_in(dir, ".extraction.lock");
    if (!lock) {
        if (FileLock::is_held_elsewhere(lock.error().code))
            return std::optional<FileLock>();
        return err(std::move(lock.error()));
    }
    return std::optional<FileLock>(std::move(*lock));
}

fs::path extraction_cursor_path(const fs::path& dir, std::string_view key) {
    return dir / ".extraction-cursors" / (tolm::base::sha256_hex(key) + ".json");
}

}  // namespace ostrel::core::memdir
