/*
 * Compiles glob patterns into tokens and expands them against the file system.
 * GlobPathPattern::compile cuts a pattern at its slashes into one GlobPattern per component;
 * expand_glob then walks down from the base or the root, one component per level, passing each hit
 * to the caller's emit. The walk functions return false only once emit has returned false, and
 * each caller passes that up at once, so an entry that is missing or does not match must yield
 * true. The ancestors list holds the device and inode of the directories on the current branch and
 * is pushed and popped in step with the recursion.
 */
#include "engine/tools/glob_match.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/tools/file_walk.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;
using Kind = GlobPattern::Token::Kind;

namespace {

// The position is a zero-based byte offset, not a character count: compile takes it from
// Scalars::offsets, so it stays right after multi-byte characters.
std::string glob_syntax_error(std::size_t pos, std::string_view message) {
    return fmt::format("Pattern syntax error near position {}: {}", pos, message);
}

struct Scalars {
    std::vector<char32_t> chars;
    std::vector<std::size_t> offsets;  // byte offset of each character
};

Scalars scalars_of(std::string_view text) {
    Scalars s;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode_at(text, i);
        // An invalid byte stands for itself, in the private range above U+10FFFF, so it matches only itself.
        s.chars.push_back(d.valid ? d.scalar
                                  : static_cast<char32_t>(0x110000 + static_cast<unsigned char>(text[i])));
        s.offsets.push_back(i);
        i += d.valid ? d.length : 1;
    }
    return s;
}

bool class_matches(const GlobPattern::Token& t, char32_t c) {
    bool in = false;
    for (const auto& [lo, hi] : t.ranges) {
        if (c >= lo && c <= hi) {
            in = true;
            break;
        }
    }
    // Inequality flips the result for a negated class: for [!a] and 'b', in is false and negated
    // is true, so 'b' matches.
    return in != t.negated;
}

bool token_matches_one(const GlobPattern::Token& t, char32_t c) {
    switch (t.kind) {
        case Kind::Char:
            return t.ch == c;
        case Kind::AnyChar:
            return true;
        case Kind::Class:
            return class_matches(t, c);
        // The star kinds can take any number of characters, so matches handles them before it asks
        // here about a single one.
        default:
            return false;
    }
}

}  // namespace

// There is no escape character: a backslash is an ordinary character, and a literal star is
// written [*].
tolm::base::Result<GlobPattern, std::string> GlobPattern::compile(std::string_view text) {
    GlobPattern p;
    p.text_ = std::string(text);
    const Scalars s = scalars_of(text);
    const auto& c = s.chars;
    std::size_t i = 0;
    while (i < c.size()) {
        Token t;
        if (c[i] == '?') {
            t.kind = Kind::AnyChar;
            ++i;
        } else if (c[i] == '*') {
            std::size_t run = 0;
            while (i + run < c.size() && c[i + run] == '*')
                ++run;
            // The error points at the third star, the first one too many: "a***" reports position
            // 3.
            if (run > 2)
                return err(glob_syntax_error(s.offsets[i + 2],
                                             "wildcards are either regular `*` or recursive `**`"));
            if (run == 2) {
                const bool starts = i == 0 || c[i - 1] == '/';
                const bool ends = i + 2 == c.size() || c[i + 2] == '/';
                if (!starts || !ends)
                    return err(glob_syntax_error(s.offsets[i],
                                                 "recursive wildcards must form a single path component"));
                t.kind = Kind::Recursive;
            } else {
                t.kind = Kind::AnySequence;
            }
            i += run;
        } else if (c[i] == '[') {
            const std::size_t open = i;
            std::size_t j = i + 1;
            t.kind = Kind::Class;
            if (j < c.size() && c[j] == '!') {
                t.negated = true;
                ++j;
            }
            // A ']' in this first place is a member, not the end, so "[]a]" matches ']' or 'a' and
            // "[]" is unclosed. A closed class therefore has at least one range.
            const std::size_t first = j;
            bool closed = false;
            while (j < c.size()) {
                if (c[j] == ']' && j > first) {
                    closed = true;
                    break;
                }
                // A '-' right before the closing bracket is an ordinary member: "[a-]" matches 'a'
                // or '-', while "[a-c]" becomes one range and moves j by 3.
                if (j + 2 < c.size() && c[j + 1] == '-' && c[j + 2] != ']') {
                    if (c[j + 2] < c[j])
                        return err(glob_syntax_error(s.offsets[j], "invalid range pattern"));
                    t.ranges.emplace_back(c[j], c[j + 2]);
                    j += 3;
                } else {
                    t.ranges.emplace_back(c[j], c[j]);
                    ++j;
                }
            }
            if (!closed)
                return err(glob_syntax_error(s.offsets[open], "unclosed character class"));
            i = j + 1;
        } else {
            t.ch = c[i];
            ++i;
        }
        p.tokens_.push_back(std::move(t));
    }
    return p;
}

// The whole text must match, and slashes get no special treatment: a star would run across them.
// The expansion below keeps components apart by passing single entry names only.
bool GlobPattern::matches(std::string_view text) const {
    const auto& t = tokens_;
    // One character of the text at byte `at`: its scalar (an invalid byte stands for itself) and length.
    auto char_at = [&](std::size_t at) -> std::pair<char32_t, std::size_t> {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x80)
            return {b, 1};
        const auto d = utf8::decode_at(text, at);
        return d.valid ? std::pair{d.scalar, d.length}
                       : std::pair{static_cast<char32_t>(0x110000 + b), std::size_t{1}};
    };
    // Greedy matching with one backtrack point per star, which is enough for patterns of this kind.
    std::size_t ti = 0;
    std::size_t ci = 0;
    std::size_t star_t = SIZE_MAX;
    std::size_t star_c = 0;
    while (ci < text.size()) {
        if (ti < t.size() && (t[ti].kind == Kind::AnySequence || t[ti].kind == Kind::Recursive)) {
            star_t = ti++;
            star_c = ci;
            continue;
        }
        const auto [c, len] = char_at(ci);
        if (ti < t.size() && token_matches_one(t[ti], c)) {
            ++ti;
            ci += len;
        } else if (star_t != SIZE_MAX) {
            // The latest star takes one more character and matching resumes behind it. "*ab" on
            // "aab" first pairs 'a' with index 0, fails on 'b' at index 1, then restarts with
            // star_c = 1 and succeeds. Stepping by the character's length keeps ci off the middle
            // of a UTF-8 sequence.
            ti = star_t + 1;
            star_c += char_at(star_c).second;
            ci = star_c;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "a*" accepts "a"; any other token left over means the text
    // was too short.
    while (ti < t.size() && (t[ti].kind == Kind::AnySequence || t[ti].kind == Kind::Recursive))
        ++ti;
    return ti == t.size();
}

bool GlobPattern::is_literal() const {
    for (const auto& t : tokens_)
        if (t.kind != Kind::Char)
            return false;
    return true;
}

bool GlobPattern::is_recursive() const {
    return tokens_.size() == 1 && tokens_[0].kind == Kind::Recursive;
}

// Empty parts are dropped, so "a//b/" gives the components a and b, and "/" gives none with
// absolute set. A class cannot span a slash: "[a/b]" compiles whole, but its part "[a" is then
// rejected.
tolm::base::Result<GlobPathPattern, std::string> GlobPathPattern::compile(std::string_view pattern) {
    GlobPathPattern out;
    out.absolute = !pattern.empty() && pattern.front() == '/';
    // Compiled whole first, so positions in errors are those of the pattern as given.
    if (auto whole = GlobPattern::compile(pattern); !whole)
        return err(std::move(whole).error());
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string_view::npos)
            end = pattern.size();
        const std::string_view part = pattern.substr(start, end - start);
        if (!part.empty()) {
            auto compiled = GlobPattern::compile(part);
            if (!compiled)
                return err(std::move(compiled).error());
            // "**/**" matches what "**" alone matches.
            if (!(compiled->is_recursive() && !out.components.empty() &&
                  out.components.back().is_recursive()))
                out.components.push_back(std::move(*compiled));
        }
        start = end + 1;
    }
    return out;
}

namespace {

class Expansion {
  public:
    Expansion(const GlobPathPattern& pattern, const std::function<bool(const GlobMatch&)>& emit)
        : parts_(pattern.components), emit_(emit) {}

    // Matches component `index` onwards below `dir`; false once emitting was stopped.
    bool expand(const std::string& dir, std::size_t index, WalkAncestors& ancestors) {
        // Reached only for a pattern without components, which names the starting directory
        // itself.
        if (index == parts_.size())
            return emit_(GlobMatch{dir, nullptr, {}});
        const GlobPattern& part = parts_[index];
        const bool last = index + 1 == parts_.size();
        if (part.is_recursive())
            return last ? emit_all_below(dir, ancestors) : recurse(dir, index, ancestors);
        if (part.is_literal()) {
            const std::string next = join_path(dir, part.text());
            if (last) {
                struct stat st {};
                // lstat does not follow a final link, so a dangling link still counts as a match.
                // A missing name returns true, letting the search go on elsewhere.
                return ::lstat(next.c_str(), &st) != 0 || emit_(GlobMatch{next, nullptr, {}});
            }
            // A literal component is looked up by path without listing dir, which also works where
            // a directory may be searched but not read.
            const WalkedEntry e = walked_entry_for(next, part.text());
            return !e.is_dir || descend(e, e.path, index + 1, ancestors);
        }
        return expand_listed(dir, list_directory(dir, ancestors, wants_time(index)), index, ancestors);
    }

    // Component `index` onwards below `dir`, whose entries are already listed.
    bool expand_listed(const std::string& dir, const std::vector<WalkedEntry>& entries, std::size_t index,
                       WalkAncestors& ancestors) {
        // These cases make no use of the listing. The two functions cannot bounce between each
        // other, since expand sends only wildcard components here.
        if (index == parts_.size() || parts_[index].is_literal() || parts_[index].is_recursive())
            return expand(dir, index, ancestors);
        const GlobPattern& part = parts_[index];
        const bool last = index + 1 == parts_.size();
        std::string path;
        for (const auto& e : entries) {
            if (!part.matches(e.name))
                continue;
            path = join_path(dir, e.name);
            if (last) {
                // The match points into the listing, which is gone after the walk of this
                // directory, so emit must copy whatever it wants to keep of the entry.
                if (!emit_(GlobMatch{path, &e, dir}))
                    return false;
            } else if (e.is_dir && !descend(e, path, index + 1, ancestors)) {
                return false;
            }
        }
        return true;
    }

  private:
    // The listing of a directory matched against component `index` reads the time of the entries that
    // component emits: one status call relative to the directory now instead of one by path later.
    WantsTime wants_time(std::size_t index) const {
        if (index + 1 != parts_.size() || parts_[index].is_literal() || parts_[index].is_recursive())
            return {};
        const GlobPattern* part = &parts_[index];
        return [part](std::string_view name) { return part->matches(name); };
    }

    // Only the current branch is compared, so a directory reachable by two separate routes is
    // still entered by both.
    bool descend(const WalkedEntry& e, const std::string& path, std::size_t index, WalkAncestors& ancestors) {
        for (const auto& a : ancestors)
            if (a == std::make_pair(e.dev, e.ino))
                return true;  // a loop back up: nothing new below it
        ancestors.emplace_back(e.dev, e.ino);
        const bool go_on = expand(path, index, ancestors);
        ancestors.pop_back();
        return go_on;
    }

    // "**" followed by more components: those components below `dir` and below each directory under it.
    // Each directory is listed once for both.
    bool recurse(const std::string& dir, std::size_t index, WalkAncestors& ancestors) {
        const auto entries = list_directory(dir, ancestors, wants_time(index + 1));
        if (!expand_listed(dir, entries, index + 1, ancestors))
            return false;
        for (const auto& e : entries) {
            if (!e.is_dir)
                continue;
            ancestors.emplace_back(e.dev, e.ino);
            const bool go_on = recurse(join_path(dir, e.name), index, ancestors);
            ancestors.pop_back();
            if (!go_on)
                return false;
        }
        return true;
    }

    bool emit_all_below(const std::string& dir, WalkAncestors& ancestors) {
        const WantsTime every = [](std::string_view) { return true; };
        std::string path;
        for (const auto& e : list_directory(dir, ancestors, every)) {
            path = join_path(dir, e.name);
            if (!emit_(GlobMatch{path, &e, dir}))
                return false;
            if (!e.is_dir)
                continue;
            ancestors.emplace_back(e.dev, e.ino);
            const bool go_on = emit_all_below(path, ancestors);
            ancestors.pop_back();
            if (!go_on)
                return false;
        }
        return true;
    }

    // Both members are references, so the pattern and the callback must outlive the Expansion.
    const std::vector<GlobPattern>& parts_;
    const std::function<bool(const GlobMatch&)>& emit_;
};

}  // namespace

void expand_glob(const fs::path& base, const GlobPathPattern& pattern,
                 const std::function<bool(const GlobMatch&)>& emit) {
    const std::string start = pattern.absolute ? std::string("/") : base.native();
    WalkAncestors ancestors;
    const WalkedEntry top = walked_entry_for(start, "");
    if (top.is_dir)
        ancestors.emplace_back(top.dev, top.ino);
    // With two "**" apart ("**/a/**/*.txt") a path can be reached in several ways (a/a/x.txt: the first one
    // matching nothing or "a"): each path goes out once, the first time.
    const auto recursive = std::count_if(pattern.components.begin(), pattern.components.end(),
                                         [](const GlobPattern& p) { return p.is_recursive(); });
    // Compiling has already merged neighbouring "**", so this counts only separated ones. With
    // fewer than two, no set of paths needs to be kept.
    if (recursive < 2) {
        Expansion(pattern, emit).expand(start, 0, ancestors);
        return;
    }
    std::unordered_set<std::string> emitted;
    const std::function<bool(const GlobMatch&)> once = [&](const GlobMatch& m) {
        // A path seen before returns true, which skips it without stopping the walk; only emit can
        // stop it.
        return !emitted.insert(m.path).second || emit(m);
    };
    Expansion(pattern, once).expand(start, 0, ancestors);
}

}  // namespace ostrel::tools
