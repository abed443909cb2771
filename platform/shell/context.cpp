/*
 * Parses three-part versions, matches globs and decides whether a window may run a plugin command.
 * The decision looks up the command's denied entries first and its allowed ones second, using the
 * glob matcher on the window label. An allowed command yields its scope, and each refusal carries
 * the same text, whatever the reason.
 */
#include "platform/shell/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tolm::shell {

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    std::uint64_t parts[3] = {};
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        const std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
        // "0" is accepted but "01" is not, and "1.2" fails because its second part has no dot
        // after it.
        if (part.empty() || (part.size() > 1 && part.front() == '0') ||
            (i < 2 && dot == std::string_view::npos))
            return std::nullopt;
        // Unsigned parsing takes no sign or space, and a number too large for 64 bits sets `ec`.
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        if (ec != std::errc() || end != part.data() + part.size())
            return std::nullopt;
        if (i < 2)
            rest = rest.substr(dot + 1);
    }
    return SemanticVersion{parts[0], parts[1], parts[2]};
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one back-track point for the last "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // After a mismatch the last star takes one more character and matching resumes behind
            // it. With "a*bc" on "abbc", the star first takes nothing, "c" fails against the
            // second "b", then the star takes the first "b" and the rest fits.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over match the empty rest, as in "main*" on "main".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string not_allowed_by_acl_text(std::string_view key) {
    return fmt::format("Command {} not allowed by ACL", key);
}

base::Result<ScopeRecord, std::string> CommandAuthority::check(std::string_view key,
                                                               std::string_view window_label,
                                                               bool local) const {
    // An entry without window patterns applies to no window.
    auto applies = [&](const ResolvedEntry& e) {
        if (e.local != local)
            return false;
        return std::any_of(e.window_patterns.begin(), e.window_patterns.end(),
                           [&](const std::string& p) { return glob_match(p, window_label); });
    };
    // Checked first, so that an applicable denial wins over any allowed entry.
    const auto denied_it = denied.find(std::string(key));
    if (denied_it != denied.end() && std::any_of(denied_it->second.begin(), denied_it->second.end(), applies))
        return base::err(not_allowed_by_acl_text(key));
    const auto it = allowed.find(std::string(key));
    if (it == allowed.end())
        return base::err(not_allowed_by_acl_text(key));
    // The first entry that applies decides; the scopes of later ones are not merged in.
    for (const auto& entry : it->second) {
        if (!applies(entry))
            continue;
        if (!entry.scope_id)
            return ScopeRecord{};
        const auto scope = scopes.find(*entry.scope_id);
        return scope == scopes.end() ? ScopeRecord{} : scope->second;
    }
    return base::err(not_allowed_by_acl_text(key));
}

}  // namespace tolm::shell
