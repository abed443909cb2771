/*
 * Gathers the skills a user can call from Markdown files on disk and from those built into the
 * program. discover_skills turns project, config, home, configured and cloned repository locations
 * into root directories and hands them in turn to one SkillCollector, which reads files through
 * parse_skill_file and keeps the first skill of each name. The order of those calls is therefore
 * the order of precedence. SkillRegistry::discover then adds the bundled skills whose names are
 * still free and sorts the result for lookup by name or alias. Locations and files that fail are
 * logged or passed over, so the rest still load.
 */
#include "engine/core/skill_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/settings.hpp"

namespace ostrel::core::skill_discovery {

namespace {

constexpr std::string_view kSkillLog = "ostrel_core::skill_discovery";
// Counts the start directory too, so a repository root is found at most 15 levels above it.
constexpr std::size_t kMaxProjectLevels = 16;
// A clone that takes longer is given up (its whole process group killed).
constexpr auto kCloneTimeout = std::chrono::seconds(120);

// Removes every leading and trailing `c`.
std::string_view strip_all(std::string_view text, char c) {
    while (!text.empty() && text.front() == c)
        text.remove_prefix(1);
    while (!text.empty() && text.back() == c)
        text.remove_suffix(1);
    return text;
}

// The name for a skill file that gives none: "deploy.md" yields "deploy", while "deploy/SKILL.md"
// takes its directory's name, since the stem "SKILL" would be the same for all such files. A stem
// that is not UTF-8 becomes "unnamed".
std::string name_from_path(const fs::path& path) {
    const auto stem = tolm::base::path_file_stem(path);
    if (!stem || stem->empty() || !tolm::base::utf8::is_valid(*stem))
        return "unnamed";
    if (tolm::base::utf8::equals_ignore_ascii_case(*stem, "skill")) {
        const auto dir = tolm::base::path_file_name(path.parent_path());
        if (dir && tolm::base::utf8::is_valid(*dir))
            return *dir;
    }
    return *stem;
}

// Takes what follows the last slash and drops each trailing ".git", so "team/tools.git" gives
// "tools". A URL that ends in a slash leaves an empty name and gives nothing.
std::optional<std::string> repo_name_from_url(std::string_view url) {
    std::string_view name = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
    while (name.ends_with(".git"))
        name.remove_suffix(4);
    // "." or ".." would put the clone outside the cache directory.
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return std::string(name);
}

// Relative entries are taken from the working directory, "~" and "~/x" from the home directory.
// Other text that starts with a tilde, such as "~name", or "~/x" when no home is known, is
// returned as written and not joined to the working directory.
fs::path expand_configured_path(std::string_view entry, const fs::path& working_dir) {
    const std::string_view text = tolm::base::utf8::trim(entry);
    const auto home = tolm::base::home_dir();
    if (home && text == "~")
        return *home;
    if (home && text.starts_with("~/"))
        return *home / std::string(text.substr(2));
    const fs::path path{std::string(text)};
    if (text.starts_with("~") || path.is_absolute())
        return path;
    return working_dir / path;
}

// Clones into a temporary sibling first, so that an interrupted or failed clone never stands in for the
// repository on the next discovery.
bool clone_repository(std::string_view url, const fs::path& target) {
    tolm::base::log::info(kSkillLog, "skill_discovery: cloning skills repo; url={} dir={}", url,
                          target.string());
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        tolm::base::log::warn(kSkillLog, "skill_discovery: could not create cache dir; dir={} error={}",
                              target.parent_path().string(), ec.message());
        return false;
    }
    // A sibling of the target, so that the final rename does not have to move data between file
    // systems. The random suffix keeps two discoveries that clone at the same time out of each
    // other's directory.
    const fs::path staging = target.parent_path() / fmt::format(".{}.clone-{}", target.filename().string(),
                                                                tolm::base::random_u64());
    tolm::base::ProcessOptions options;
    options.search_path = tolm::base::search_path_from_env();
    // Makes git fail when it would ask for credentials at the terminal, where discovery would
    // otherwise wait until the timeout.
    options.set_env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    options.stdout_mode = tolm::base::Output::null;
    options.stderr_mode = tolm::base::Output::null;
    options.timeout = kCloneTimeout;
    // The "--" ends the options, so a URL that begins with a dash is still read as the repository.
    // The depth of 1 fetches only the latest commit, as the history is not needed.
    auto run =
        tolm::base::run("git", {"clone", "--depth=1", "--", std::string(url), staging.string()}, options);
    auto discard = [&] { fs::remove_all(staging, ec); };
    // No result at all means that git did not start or ran out of time; a git that ran and
    // reported failure is handled by the exit status below. Both ways remove the partial clone.
    if (!run) {
        discard();
        if (run.error().kind == tolm::base::ProcessErrorKind::timed_out)
            tolm::base::log::warn(kSkillLog, "skill_discovery: git clone failed; url={} error={}", url,
                                  run.error().message());
        else
            tolm::base::log::warn(kSkillLog, "skill_discovery: could not spawn git; error={}",
                                  run.error().message());
        return false;
    }
    if (!run->status.success()) {
        discard();
        tolm::base::log::warn(kSkillLog, "skill_discovery: git clone failed; url={} exit_code={}", url,
                              run->status.exited ? std::to_string(run->status.code) : run->status.text());
        return false;
    }
    // Renaming onto a directory that already has content fails, which is how a clone finished
    // meanwhile by another process shows up here.
    fs::rename(staging, target, ec);
    if (ec) {
        // Another discovery finished the same clone first; use that one.
        discard();
        if (!fs::is_directory(target))
            return false;
    }
    tolm::base::log::info(kSkillLog, "skill_discovery: clone succeeded; dir={}", target.string());
    return true;
}

// Holds the state shared by all roots of one discovery: the directories already searched, the
// skills kept so far and the warnings about duplicates. Call search_root for the most important
// root first and finish once at the end.
class SkillCollector {
  public:
    // Looks one level deep: the root's own skill file, the skill file of each direct subdirectory,
    // and loose ".md" files in the root. Hidden entries are skipped, and a root that does not
    // exist is passed over silently.
    void search_root(const fs::path& root) {
        std::error_code ec;
        // The resolved path is the key, so a directory reached twice, through a symbolic link or
        // because the working directory is also the home directory, is searched once. Otherwise
        // its skills would be reported as duplicates of themselves.
        fs::path canonical = fs::canonical(root, ec);
        if (ec)
            canonical = root;
        if (!searched_.insert(canonical.string()).second)
            return;
        if (!fs::is_directory(canonical, ec))
            return;
        if (auto own = skill_file_in(canonical))
            add_file(*own);
        fs::directory_iterator it(canonical, ec);
        if (ec) {
            tolm::base::log::debug(kSkillLog, "skill_discovery: read_dir failed; path={} error={}",
                                   canonical.string(), ec.message());
            return;
        }
        // The type checks in the loop write to the same ec, but increment resets it before it is
        // tested again, so a failed check on one entry does not end the search.
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec)
                break;
            const fs::path& entry = it->path();
            const std::string name = entry.filename().string();
            if (name.starts_with("."))
                continue;
            if (it->is_directory(ec)) {
                if (auto file = skill_file_in(entry))
                    add_file(*file);
            } else if (it->is_regular_file(ec) && tolm::base::path_extension(entry) == "md" &&
                       !tolm::base::utf8::equals_ignore_ascii_case(name, "skill.md")) {
                // The root's own skill file was added before the loop, which is why that name is
                // excluded here.
                add_file(entry);
            }
        }
    }

    // Moves the map out, so the collector must not be used afterwards.
    std::map<std::string, DiscoveredSkill> finish() {
        for (const auto& w : duplicates_)
            tolm::base::log::warn(kSkillLog, "skill_discovery: {}", w);
        return std::move(skills_);
    }

  private:
    static std::optional<fs::path> skill_file_in(const fs::path& dir) {
        std::error_code ec;
        for (const char* name : {"SKILL.md", "skill.md"})
            if (fs::is_regular_file(dir / name, ec))
                return dir / name;
        return std::nullopt;
    }

    // A file that cannot be read or is not UTF-8 is logged at debug level and left out; one that
    // parses to no skill is dropped without a message.
    void add_file(const fs::path& file) {
        auto text = tolm::base::read_file(file);
        if (!text) {
            tolm::base::log::debug(kSkillLog, "skill_discovery: read failed; path={} error={}", file.string(),
                                   text.error().message());
            return;
        }
        if (!tolm::base::utf8::is_valid(*text)) {
            tolm::base::log::debug(kSkillLog, "skill_discovery: read failed; path={} error=not UTF-8",
                                   file.string());
            return;
        }
        auto skill = parse_skill_file(*text, file);
        if (!skill)
            return;
        // try_emplace leaves an existing entry untouched, so the earlier root wins. It is given a
        // copy because the name is needed again for the warning.
        auto [at, inserted] = skills_.try_emplace(skill->name, *skill);
        if (!inserted)
            duplicates_.push_back(fmt::format("Duplicate skill '{}' found at {} (keeping {})", skill->name,
                                              file.string(), at->second.path.string()));
    }

    std::set<std::string> searched_;
    std::map<std::string, DiscoveredSkill> skills_;
    std::vector<std::string> duplicates_;
};

}  // namespace

std::string_view RegisteredSkill::name() const {
    if (const auto* b = bundled())
        return b->name;
    return std::get<DiscoveredSkill>(skill_).name;
}

std::string_view RegisteredSkill::description() const {
    if (const auto* b = bundled())
        return b->description;
    return std::get<DiscoveredSkill>(skill_).description;
}

// Null tells the other accessors that the variant holds a DiscoveredSkill, which they then take
// with std::get. A null pointer stored as the bundled alternative would make that std::get throw.
const bundled_skills::BundledSkill* RegisteredSkill::bundled() const {
    auto* b = std::get_if<const bundled_skills::BundledSkill*>(&skill_);
    return b ? *b : nullptr;
}

// For a skill from a file, each "$ARGUMENTS" in the body is replaced; a body without it comes back
// unchanged. The search resumes behind the inserted text, so arguments that contain the
// placeholder are not expanded again. With the body "Fix $ARGUMENTS now" and 12 characters of
// arguments, the match at 4 is followed by a search from 16.
std::string RegisteredSkill::expand(std::string_view arguments) const {
    if (const auto* b = bundled())
        return bundled_skills::expand_prompt(*b, arguments);
    std::string text = std::get<DiscoveredSkill>(skill_).body;
    constexpr std::string_view kPlaceholder = "$ARGUMENTS";
    for (std::size_t at = text.find(kPlaceholder); at != std::string::npos;
         at = text.find(kPlaceholder, at + arguments.size()))
        text.replace(at, kPlaceholder.size(), arguments);
    return text;
}

std::optional<fs::path> RegisteredSkill::base_dir() const {
    if (bundled())
        return std::nullopt;
    return std::get<DiscoveredSkill>(skill_).path.parent_path();
}

std::optional<fs::path> RegisteredSkill::file_path() const {
    if (bundled())
        return std::nullopt;
    return std::get<DiscoveredSkill>(skill_).path;
}

SkillRegistry SkillRegistry::discover(const fs::path& working_dir, const SkillsConfig& config) {
    SkillRegistry registry;
    auto found = discover_skills(working_dir, config);
    // A skill file with the name of a bundled skill replaces it. Aliases are not compared here, so
    // a file skill named like an alias stands beside the bundled one.
    for (const auto& b : bundled_skills::all())
        if (!found.count(std::string(b.name)))
            registry.skills_.emplace_back(b);
    for (auto& [name, skill] : found)
        registry.skills_.emplace_back(std::move(skill));
    std::stable_sort(registry.skills_.begin(), registry.skills_.end(),
                     [](const RegisteredSkill& a, const RegisteredSkill& b) { return a.name() < b.name(); });
    return registry;
}

// All names are tried before any alias, so a skill's own name beats another skill's alias. The
// pointer leads into skills_ and is valid only as long as that vector is unchanged.
const RegisteredSkill* SkillRegistry::get(std::string_view name) const {
    for (const auto& s : skills_)
        if (s.name() == name)
            return &s;
    for (const auto& s : skills_) {
        const auto* b = s.bundled();
        if (b && std::find(b->aliases.begin(), b->aliases.end(), name) != b->aliases.end())
            return &s;
    }
    return nullptr;
}

// Climbs from the start to the nearest directory with a ".git" entry and returns the path walked,
// nearest first: from /r/a/b with /r/.git it gives /r/a/b, /r/a and /r.
std::vector<fs::path> project_search_dirs(const fs::path& start) {
    std::vector<fs::path> dirs;
    fs::path dir = start;
    for (std::size_t level = 0; level < kMaxProjectLevels; ++level) {
        dirs.push_back(dir);
        std::error_code ec;
        // Any kind of entry counts, since in a worktree or submodule ".git" is a file and not a
        // directory.
        if (fs::exists(fs::symlink_status(dir / ".git", ec)))
            return dirs;
        const fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir)
            break;
        dir = parent;
    }
    // With no repository root in reach, the parents have no known tie to the project, so only the
    // start itself is searched.
    return {start};
}

// Splits the text into front matter and body. The front matter is read line by line for two keys
// and not as full YAML, and a later line with the same key wins.
std::optional<DiscoveredSkill> parse_skill_file(std::string_view content, const fs::path& path) {
    const std::string_view text = tolm::base::utf8::trim(content);
    std::string_view front;
    std::string_view body = text;
    if (text.starts_with("---")) {
        const std::string_view after = text.substr(3);
        // Without a closing marker the whole text, opening dashes included, stays the body. In
        // "---\nname: a\n---\nHi" the marker is found at 8 of the text after the first dashes, and
        // the body starts 4 further on, behind the newline and three dashes.
        if (const auto close = after.find("\n---"); close != std::string_view::npos) {
            front = after.substr(0, close);
            body = after.substr(close + 4);
            while (!body.empty() && (body.front() == '\r' || body.front() == '\n'))
                body.remove_prefix(1);
        }
    }
    std::optional<std::string> name;
    std::optional<std::string> description;
    for (std::size_t start = 0; start < front.size();) {
        const std::size_t nl = front.find('\n', start);
        std::string_view line = front.substr(start, nl == std::string_view::npos ? front.npos : nl - start);
        start = nl == std::string_view::npos ? front.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = tolm::base::utf8::trim(line);
        // Blanks go first, then double quotes, then single ones, so blanks inside the quotes are
        // kept.
        auto value_of = [&](std::string_view key) {
            return std::string(
                strip_all(strip_all(tolm::base::utf8::trim(line.substr(key.size())), '"'), '\''));
        };
        if (line.starts_with("name:"))
            name = value_of("name:");
        else if (line.starts_with("description:"))
            description = value_of("description:");
    }
    // A file with nothing to follow and no name of its own (an empty file, say) is no skill.
    if (body.empty() && (!name || name->empty()))
        return std::nullopt;
    return DiscoveredSkill{name ? *name : name_from_path(path), description.value_or("Custom skill"),
                           std::string(body), path};
}

// The place of a repository's clone, for instance "ostrel/skills/tools" under the cache directory
// for "team/tools.git". Gives nothing when the URL yields no name or no cache directory is known.
std::optional<fs::path> clone_dir_for(std::string_view url) {
    const auto name = repo_name_from_url(url);
    const auto cache = tolm::base::cache_dir();
    if (!name || !cache)
        return std::nullopt;
    return *cache / "ostrel" / "skills" / *name;
}

std::map<std::string, DiscoveredSkill> discover_skills(const fs::path& working_dir,
                                                       const SkillsConfig& config) {
    SkillCollector collector;
    if (!config.skip_project_dirs) {
        // Nearest directory first, so a skill in a subproject hides one of the same name at the
        // repository root.
        for (const auto& dir : project_search_dirs(working_dir)) {
            collector.search_root(dir / ".ostrel" / "skills");
            collector.search_root(dir / ".agents" / "skills");
        }
    }
    collector.search_root(Settings::config_dir() / "skills");
    if (const auto home = tolm::base::home_dir())
        collector.search_root(*home / ".agents" / "skills");
    for (const auto& entry : config.paths)
        collector.search_root(expand_configured_path(entry, working_dir));
    for (const auto& url : config.urls) {
        // Checked apart from clone_dir_for, whose empty result does not tell a bad URL from a
        // missing cache directory; only the bad URL is warned about.
        if (!repo_name_from_url(url)) {
            tolm::base::log::warn(kSkillLog, "skill_discovery: cannot derive repo name from git URL; url={}",
                                  url);
            continue;
        }
        const auto dir = clone_dir_for(url);
        if (!dir)
            continue;
        std::error_code ec;
        // A clone that already exists is used as it is and not updated; removing its directory
        // makes the next discovery clone it again.
        if (!fs::exists(*dir, ec) && !clone_repository(url, *dir))
            continue;
        // Since a search goes only one level down, skills kept as "skills/x/SKILL.md" in the
        // repository need the second call.
        collector.search_root(*dir);
        collector.search_root(*dir / "skills");
    }
    return collector.finish();
}

}  // namespace ostrel::core::skill_discovery
