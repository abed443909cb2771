#include "engine/core/bash_classifier.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "engine/core/shell_scan.hpp"

namespace ostrel::core::bash_classifier {

namespace utf8 = tolm::base::utf8;

namespace {

using L = BashRiskLevel;

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return s.find(n) != std::string_view::npos; });
}

template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return s.starts_with(p); });
}

template <std::size_t N>
bool in(std::string_view s, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

bool contains(std::string_view s, std::string_view needle) {
    return s.find(needle) != std::string_view::npos;
}

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr std::array<std::string_view, 8> kShells = {"bash", "sh",  "zsh",  "fish",
                                                     "dash", "ksh", "tcsh", "csh"};
constexpr std::array<std::string_view, 4> kDownloaders = {"curl", "wget", "fetch", "lwp-request"};

constexpr std::array<std::string_view, 37> kMediumPrefixes = {
    "rm ",        "kill ",         "pkill ",    "killall ",  "systemctl ", "service ", "ufw ",    "iptables ",
    "ip6tables ", "firewall-cmd ", "chown ",    "chmod ",    "chgrp ",     "crontab ", "at ",     "useradd ",
    "userdel ",   "usermod ",      "groupadd ", "groupdel ", "passwd ",    "mount ",   "umount ", "fdisk ",
    "parted ",    "apt ",          "apt-get ",  "yum ",      "dnf ",       "pacman ",  "brew ",   "snap ",
    "flatpak ",   "dpkg ",         "rpm ",      "mktemp ",   "truncate "};

constexpr std::array<std::string_view, 5> kSystemDirs = {"/etc/", "/bin/", "/usr/", "/lib/", "/boot/"};
constexpr std::array<std::string_view, 5> kSpacedSystemDirs = {" /etc/", " /bin/", " /usr/", " /lib/",
                                                               " /boot/"};

constexpr std::array<std::string_view, 101> kLowPrograms = {
    "git",    "npm",     "npx",    "yarn",      "pnpm",    "cargo",    "rustup", "rustc",
    "pip",    "pip3",    "python", "python3",   "node",    "deno",     "bun",    "go",
    "mvn",    "gradle",  "make",   "cmake",     "meson",   "ninja",    "docker", "docker-compose",
    "podman", "kubectl", "helm",   "terraform", "ansible", "ssh",      "scp",    "rsync",
    "tar",    "zip",     "unzip",  "gzip",      "gunzip",  "7z",       "touch",  "mkdir",
    "cp",     "ln",      "tee",    "wc",        "sort",    "uniq",     "head",   "tail",
    "sed",    "awk",     "cut",    "tr",        "xargs",   "parallel", "jq",     "yq",
    "tomlq",  "less",    "more",   "man",       "env",     "export",   "source", ".",
    "printf", "date",    "uname",  "hostname",  "which",   "whereis",  "type",   "du",
    "df",     "free",    "uptime", "top",       "htop",    "ps",       "lsof",   "strace",
    "ltrace", "diff",    "patch",  "openssl",   "base64",  "xxd",      "od",     "sleep",
    "wait",   "true",    "false",  "exit",      "test",    "[",        "[[",     "read",
    "bc",     "expr",    "tput",   "clear",     "reset"};

constexpr std::array<std::string_view, 45> kSafePrograms = {
    "ls",    "ll",       "la",      "dir",       "cat",      "bat",     "grep",       "rg",       "ag",
    "ack",   "find",     "locate",  "fd",        "echo",     "pwd",     "whoami",     "id",       "groups",
    "cal",   "file",     "stat",    "command",   "printenv", "pgrep",   "lsblk",      "lscpu",    "lspci",
    "lsusb", "ifconfig", "ip",      "ss",        "netstat",  "ping",    "traceroute", "nslookup", "dig",
    "host",  "md5sum",   "sha1sum", "sha256sum", "strings",  "objdump", "nm",         "readelf",  "tree"};

constexpr std::array<std::string_view, 17> kReadOnlyGit = {
    "status",  "log",      "diff",       "show",          "branch",       "remote",
    "fetch",   "tag",      "stash list", "config --list", "config --get", "ls-files",
    "ls-tree", "cat-file", "rev-parse",  "describe",      "shortlog"};

// Step 2: the text after the first "|" runs a shell.
bool pipes_into_shell(std::string_view t) {
    const std::size_t bar = t.find('|');
    if (bar == std::string_view::npos)
        return false;
    const std::string_view rest = utf8::trim(t.substr(bar + 1));
    for (std::string_view s : kShells) {
        const std::string spaced = std::string(s) + " ";
        const std::string tabbed = std::string(s) + "\t";
        const std::string slashed = "/" + std::string(s);
        if (rest == s || rest.starts_with(spaced) || rest.starts_with(tabbed) || rest.ends_with(slashed) ||
            contains(rest, slashed + " ")) {
            return true;
        }
    }
    return false;
}

bool recursive_forced_removal_of_a_tree(std::string_view t) {
    if (!t.starts_with("rm "))
        return false;
    const std::string_view rest = t.substr(3);
    const bool recursive = contains_any(rest, std::array<std::string_view, 4>{"-r", "-R", "-fr", "-fR"});
    const bool forced = contains_any(rest, std::array<std::string_view, 3>{"-f", "-rf", "-Rf"});
    return recursive && forced &&
           contains_any(rest, std::array<std::string_view, 9>{" /", "/ ", "/*", " ~", "~/", " $HOME",
                                                              " ${HOME}", "$(", " `"});
}

// The first word of `rest` (words being split at ASCII white space), which then starts after it.
std::string_view take_word(std::string_view& rest) {
    while (!rest.empty() && ascii_space(rest.front()))
        rest.remove_prefix(1);
    const std::string_view word(rest.begin(), std::find_if(rest.begin(), rest.end(), ascii_space));
    rest.remove_prefix(word.size());
    return word;
}

// find deleting what it finds (-delete, or rm run by -exec and its kin) under the root or the home folder.
bool find_deletes_a_root_tree(std::string_view t) {
    if (!t.starts_with("find "))
        return false;
    static constexpr std::array<std::string_view, 10> kTrees = {
        "/", "//", "/.", "/*", "~", "~/", "$HOME", "$HOME/", "${HOME}", "${HOME}/"};
    bool from_a_tree = false;
    bool deletes = false;
    bool in_starting_points = true;
    bool after_exec = false;
    std::string_view rest = t.substr(5);
    for (std::string_view word = take_word(rest); !word.empty(); word = take_word(rest)) {
        if (in_starting_points) {
            // The options find takes before its starting points: -H, -L, -P, -O<level>, -D <what>.
            if (word == "-H" || word == "-L" || word == "-P" || word.starts_with("-O"))
                continue;
            if (word == "-D") {
                (void)take_word(rest);
                continue;
            }
            in_starting_points = !word.starts_with("-") && !word.starts_with("(") && !word.starts_with("!") &&
                                 !word.starts_with("'");
            from_a_tree = from_a_tree || (in_starting_points && in(word, kTrees));
        }
        const std::size_t slash = word.rfind('/');
        const std::string_view program = slash == std::string_view::npos ? word : word.substr(slash + 1);
        deletes = deletes || word == "-delete" || (after_exec && program == "rm");
        after_exec = word == "-exec" || word == "-execdir" || word == "-ok" || word == "-okdir";
    }
    return from_a_tree && deletes;
}

bool world_writable_system_path(std::string_view t) {
    if (!t.starts_with("chmod "))
        return false;
    const std::string_view rest = t.substr(6);
    return (contains(rest, "777") || contains(rest, "a+rwx")) && (contains(rest, " /") || t.ends_with("/"));
}

bool redirects_into_system_dir(std::string_view t) {
    if (!contains(t, " > ") || contains(t, ">>"))
        return false;
    const std::size_t last = t.rfind(" > ");
    const std::string_view target = utf8::trim(t.substr(last + 3));
    return target.size() >= 5 && starts_with_any(target, kSystemDirs);
}

BashRiskLevel by_program(std::string_view t) {
    const auto [program, rest] = split_command(t);
    if (in(program, kLowPrograms)) {
        if (program == "git" && starts_with_any(rest, kReadOnlyGit))
            return L::Safe;
        return L::Low;
    }
    if (in(program, kSafePrograms))
        return L::Safe;
    return L::Low;
}

}  // namespace

std::pair<std::string_view, std::string_view> split_command(std::string_view command) {
    static constexpr std::array<std::string_view, 6> kWrappers = {"sudo ", "su -c ", "env ",
                                                                  "nice ", "nohup ", "time "};
    std::string_view s = utf8::trim(command);
    for (bool dropped = true; dropped;) {
        dropped = false;
        for (std::string_view w : kWrappers) {
            if (s.starts_with(w)) {
                s = utf8::trim(s.substr(w.size()));
                dropped = true;
                break;
            }
        }
    }
    const auto space = std::find_if(s.begin(), s.end(), ascii_space);
    if (space == s.end())
        return {s, {}};
    const std::size_t at = static_cast<std::size_t>(space - s.begin());
    return {s.substr(0, at), utf8::trim(s.substr(at + 1))};
}

BashRiskLevel classify_bash_command(std::string_view command) {
    const std::string_view t = utf8::trim(command);

    std::string compact;
    compact.reserve(t.size());
    for (char c : t) {
        if (!ascii_space(c))
            compact.push_back(c);
    }
    if (contains(compact, ":(){:|:&}"))
        return L::Critical;

    if (pipes_into_shell(t))
        return contains_any(utf8::lower_for_match(t), kDownloaders) ? L::Critical : L::High;

    if (t == "su")
        return L::High;
    if (t.starts_with("dd ") && contains(t, "if="))
        return L::Critical;
    if (t.starts_with("mkfs"))
        return L::Critical;
    if (t == "shred" || t.starts_with("shred "))
        return L::Critical;
    if (recursive_forced_removal_of_a_tree(t) || find_deletes_a_root_tree(t))
        return L::Critical;
    if (world_writable_system_path(t))
        return L::Critical;
    if (t.starts_with("sudo ") || t == "sudo" || t.starts_with("su "))
        return L::High;
    const std::string lower = utf8::lower_for_match(t);
    if (starts_with_any(std::string_view(lower), std::array<std::string_view, 3>{"curl ", "wget ", "fetch "}))
        return L::High;
    if (starts_with_any(t, std::array<std::string_view, 5>{"nc ", "ncat ", "netcat ", "gpg ", "ssh-keygen "}))
        return L::High;
    if (starts_with_any(t, kMediumPrefixes) || t == "rm" || t == "kill")
        return L::Medium;
    if (t.starts_with("mv ") && contains_any(t.substr(3), kSpacedSystemDirs))
        return L::Medium;
    if (redirects_into_system_dir(t))
        return L::Medium;
    return by_program(t);
}

namespace {

// The class of one piece, its program word also read by its base name ("/bin/rm" as "rm").
BashRiskLevel classify_piece(std::string_view piece) {
    const BashRiskLevel level = classify_bash_command(piece);
    const std::string_view t = utf8::trim(piece);
    const std::string_view program(t.begin(), std::find_if(t.begin(), t.end(), ascii_space));
    const std::size_t slash = program.rfind('/');
    if (level == L::Critical || slash == std::string_view::npos || slash + 1 == program.size())
        return level;
    return std::max(level, classify_bash_command(t.substr(slash + 1)));
}

}  // namespace

BashRiskLevel classify_shell_input(std::string_view text) {
    if (text.size() > shell_scan::kMaxLineBytes)
        return L::Critical;
    return classify_shell_text(text);
}

BashRiskLevel classify_shell_text(std::string_view text) {
    // Shell text inside shell text (sh -c, eval, here-documents) is judged as text of its own, each a level
    // deeper; nothing written by hand nests this deep, so deeper text is refused rather than guessed at.
    constexpr std::size_t kMaxNesting = 16;
    struct Pending {
        std::string text;
        std::size_t depth = 0;
    };
    std::vector<Pending> work;
    work.push_back({std::string(text), 0});
    BashRiskLevel level = L::Safe;
    while (!work.empty() && level != L::Critical) {
        const Pending next = std::move(work.back());
        work.pop_back();
        level = std::max(level, classify_bash_command(next.text));
        if (auto commands = shell_scan::scan(next.text)) {
            for (const auto& c : *commands)
                level = std::max(level, classify_bash_command(c.text()));
        }
        // What the text shows of its commands, each piece taken alone as written (the scanner's text
        // quotes a ~ or $HOME that the shell expands), whether the scanner could split it or not, so that
        // grouping, substitutions, assignments and wrappers hide nothing.
        auto pieces = shell_scan::split_loosely(next.text);
        if (pieces.unjudged)
            return L::Critical;
        for (const auto& piece : pieces.commands)
            level = std::max(level, classify_piece(piece));
        for (const auto& pipeline : pieces.pipelines)
            level = std::max(level, classify_bash_command(pipeline));
        if (!pieces.nested.empty() && next.depth == kMaxNesting)
            return L::Critical;
        for (auto& inner : pieces.nested)
            work.push_back({std::move(inner), next.depth + 1});
    }
    return level;
}

}  // namespace ostrel::core::bash_classifier
