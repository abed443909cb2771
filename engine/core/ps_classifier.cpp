/*
 * Rates a command by the first pattern group that matches, so the order of the tests decides the
 * result and a broad pattern must stay below the stricter ones it overlaps. Most tests read the
 * whole command after normalise has lower-cased it and reduced white space to single spaces. The
 * bare "iex" and URL tests read the lower-cased command with its spacing kept, and several Medium
 * tests read it line by line. Patterns must be written in lower case to match at all.
 */
#include "engine/core/ps_classifier.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/utf8.hpp"

namespace ostrel::core::ps_classifier {

namespace utf8 = tolm::base::utf8;

namespace {

using L = PsRiskLevel;
using Patterns = std::initializer_list<std::string_view>;

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool has(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}

bool has_any(std::string_view s, Patterns ps) {
    return std::any_of(ps.begin(), ps.end(), [&](std::string_view p) { return has(s, p); });
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "iex" standing as a word of its own: no ASCII letter right before or after it.
bool has_iex_word(std::string_view lower) {
    // Moves on one character after a rejected hit, so "iexplore; iex" fails at the first "iex",
    // where a letter follows, and succeeds at the second.
    for (std::size_t at = lower.find("iex"); at != std::string_view::npos; at = lower.find("iex", at + 1)) {
        const bool before_ok = at == 0 || !is_ascii_letter(lower[at - 1]);
        const bool after_ok = at + 3 >= lower.size() || !is_ascii_letter(lower[at + 3]);
        if (before_ok && after_ok)
            return true;
    }
    return false;
}

// Holds each line normalised on its own, so a pattern cannot match across a line break. In "echo
// del\nx" the whole normalised text contains " del ", but neither line does.
class Lines {
  public:
    explicit Lines(std::string_view command) {
        std::size_t start = 0;
        // Using <= lets an empty command give one empty line, and a command ending in a newline
        // give an empty last line.
        while (start <= command.size()) {
            std::size_t end = command.find('\n', start);
            std::string_view line =
                command.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (end != std::string_view::npos && line.ends_with('\r'))
                line.remove_suffix(1);
            normalised_.push_back(normalise(line));
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
    }
    bool any_contains(std::string_view p) const {
        return std::any_of(normalised_.begin(), normalised_.end(),
                           [&](const std::string& l) { return has(l, p); });
    }
    // One pattern found in one line is enough.
    bool any_contains_any(Patterns ps) const {
        return std::any_of(ps.begin(), ps.end(), [&](std::string_view p) { return any_contains(p); });
    }

  private:
    std::vector<std::string> normalised_;
};

}  // namespace

std::string_view to_string(PsRiskLevel level) {
    switch (level) {
        case L::Low:
            return "Low";
        case L::Medium:
            return "Medium";
        case L::High:
            return "High";
        case L::Critical:
            return "Critical";
    }
    // Reached only for a value outside the enum.
    return "Low";
}

std::string normalise(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    std::size_t i = 0;
    // A space is added only before a second or later word, so none is left at either end: "
    // Remove-Item \t -Recurse\n" becomes "remove-item -recurse". A pattern ending in a space
    // therefore needs another word after it.
    while (i < text.size()) {
        while (i < text.size() && ascii_space(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !ascii_space(text[i]))
            ++i;
        if (i > start) {
            if (!joined.empty())
                joined.push_back(' ');
            joined.append(text.substr(start, i - start));
        }
    }
    return utf8::lower_for_match(joined);
}

bool contains_url(std::string_view command) {
    const std::string lower = utf8::lower_for_match(command);
    return has(lower, "http://") || has(lower, "https://");
}

PsRiskLevel classify_ps_command(std::string_view command) {
    // Single spacing lets a two-word pattern such as "net user" match however much white space the
    // command has between the words.
    const std::string n = normalise(command);

    // Critical
    if (has_any(n, {"invoke-expression", "iex ", "iex(", "[iex]"}) &&
        has_any(n, {"http://", "https://", "invoke-webrequest", "(new-object", "webclient", "downloadstring",
                    "downloadfile"})) {
        return L::Critical;
    }
    // The client class alone is not enough; one of its download or read methods must appear as
    // well.
    if (has(n, "net.webclient") && has_any(n, {"downloadstring", "downloadfile", "openread"}))
        return L::Critical;
    if (has_any(n, {"format-volume", "clear-disk"}))
        return L::Critical;
    // All three groups must match: recursion, a delete command and a system location. "Remove-Item
    // C:\Temp" has no recursion, so it passes this test and ends as Medium.
    if (has_any(n, {"-recurse", "-r "}) && has_any(n, {"remove-item", " ri ", " del ", " rd ", " rmdir "}) &&
        has_any(n, {"c:\\", "c:/", "$env:systemroot", "$env:windir", "%systemroot%", "%windir%"})) {
        return L::Critical;
    }
    // Needs -Force and one of the listed services; "Stop-Service Spooler" without -Force is
    // Medium.
    if (has(n, "stop-service") && has(n, "-force") &&
        has_any(n,
                {"windefend", "wscsvc", "mpssvc", "wuauserv", "eventlog", "lsass", "svchost", "spooler"})) {
        return L::Critical;
    }
    // Running text as code is Critical even when no download is visible.
    if (has(n, "invoke-expression"))
        return L::Critical;
    // Catches forms the spaced patterns miss, such as "$x | iex" at the end of a command. The word
    // check looks at the neighbouring characters itself, so it needs no normalised text.
    if (has_iex_word(utf8::lower_for_match(command)))
        return L::Critical;
    if (has(n, "remove-item") && has_any(n, {"windowsdefender", "windows defender", "mpengine", "msmpeng"}))
        return L::Critical;

    // High
    if (has_any(n, {"set-executionpolicy", "set-mppreference", "disable-windowsoptionalfeature"}))
        return L::High;
    if (has(n, "set-service") && has(n, "windefend"))
        return L::High;
    // Only the machine-wide registry hive counts here; changes under the current user's hive are
    // tested further down as Medium.
    if (has_any(n, {"set-itemproperty", "new-item", "remove-item"}) &&
        has_any(n, {"hklm:", "hkey_local_machine"}))
        return L::High;
    if (has(n, "net user") && has(n, "/add"))
        return L::High;
    if (has(n, "netsh") && has(n, "firewall"))
        return L::High;
    if (has_any(n, {"sc.exe", "sc "}) && has(n, "delete"))
        return L::High;
    if (has_any(n, {"remove-service", "new-localuser", "add-localgroupmember", "set-localuser"}))
        return L::High;
    // A download is High when it is saved to a file and the URL is written out; without either it
    // falls through to the Medium test for the same commands.
    if (has_any(n, {"invoke-webrequest", "invoke-restmethod"}) &&
        has_any(n, {"-outfile", "| out-file", "| set-content"}) && contains_url(command)) {
        return L::High;
    }
    if (has(n, "start-process") && has(n, "runas"))
        return L::High;

    // Medium
    const Lines lines(command);
    if (lines.any_contains_any({"remove-item", " del ", " rd ", "start-service", "stop-service",
                                "suspend-service", "register-scheduledtask", "new-scheduledtask",
                                "set-scheduledtask", "set-netadapter", "new-netfirewallrule",
                                "remove-netfirewallrule", "set-dnsserversearchorder", "set-netipaddress"})) {
        return L::Medium;
    }
    // Both halves are looked for in the whole text, so the command and the registry path may stand
    // on different lines.
    if (has_any(n, {"set-itemproperty", "new-itemproperty"}) && has_any(n, {"hkcu:", "hkey_current_user"}))
        return L::Medium;
    if (lines.any_contains_any({"invoke-webrequest", "invoke-restmethod"}))
        return L::Medium;
    // Needs a URL in the command, so "curl --version" stays Low.
    if ((lines.any_contains("curl ") || lines.any_contains("wget ")) && contains_url(command))
        return L::Medium;
    if (lines.any_contains_any({"set-acl", "icacls", "winget ", "choco ", "scoop ", "stop-process", "kill "}))
        return L::Medium;
    // Low means only that no pattern matched, which is also the result for an empty command.
    return L::Low;
}

}  // namespace ostrel::core::ps_classifier
