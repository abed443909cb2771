#include "engine/core/bash_classifier.hpp"

#include <algorithm>
#include <array>
#include <span>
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

// ---- commands read word by word ----

using shell_scan::program_name;
using shell_scan::Word;

// The first simple command of a text as the shell's words: its program's base name, the words after it
// that are neither redirection operators nor their targets, and its redirection operators.
struct Command {
    std::vector<Word> words;
    std::string_view program;
    std::vector<std::size_t> args;
    std::vector<std::size_t> redirections;  // each operator's index; its target follows it

    explicit Command(std::string_view text) : words(shell_scan::first_command_words(text)) {
        const bool named = !words.empty() && !words[0].op;
        if (named)
            program = program_name(words[0].text);
        for (std::size_t k = named ? 1 : 0; k < words.size(); ++k) {
            if (words[k].op)
                redirections.push_back(k++);
            else
                args.push_back(k);
        }
    }
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    const Word& arg(std::size_t a) const { return words[args[a]]; }
};

// A command's options, read letter by letter up to "--", and its operands. Letters of `valued` and the long
// options of `valued_long` take a value: the rest of the word or the next word (a long one's after "=").
struct Options {
    std::string letters;
    std::vector<std::string_view> longs;  // without their "=value"
    std::vector<std::size_t> operands;    // indices into Command::args

    Options(const Command& c, std::string_view valued = {},
            std::span<const std::string_view> valued_long = {}) {
        bool options_end = false;
        for (std::size_t a = 0; a < c.args.size(); ++a) {
            const std::string_view w = c.arg(a).text;
            if (options_end || w.size() < 2 || w[0] != '-') {
                operands.push_back(a);
            } else if (w == "--") {
                options_end = true;
            } else if (w[1] == '-') {
                const std::string_view name = w.substr(0, w.find('='));
                longs.push_back(name);
                if (name.size() == w.size() &&
                    std::find(valued_long.begin(), valued_long.end(), name) != valued_long.end())
                    ++a;
            } else {
                for (std::size_t k = 1; k < w.size(); ++k) {
                    letters.push_back(w[k]);
                    if (valued.find(w[k]) != std::string_view::npos) {
                        a += k + 1 == w.size() ? 1 : 0;
                        break;
                    }
                }
            }
        }
    }

    bool letter(std::string_view any) const { return letters.find_first_of(any) != std::string::npos; }
    // A long option given whole or by a prefix of at least `least` characters, as getopt takes it.
    bool long_option(std::string_view name, std::size_t least) const {
        return std::any_of(longs.begin(), longs.end(), [&](std::string_view given) {
            return given.size() >= least && name.starts_with(given);
        });
    }
};

bool has_glob(std::string_view part) {
    return part.find_first_of("*?[") != std::string_view::npos;
}

// A path as the shell hands it over: from the root, from the home folder (an expanded ~ or $HOME), or from
// neither; its parts with "." and ".." taken away, and whether ".." went above the home folder.
struct Path {
    enum class From : std::uint8_t { Elsewhere, Root, Home };
    From from = From::Elsewhere;
    std::vector<std::string_view> parts;
    bool above = false;

    Path(std::string_view text, bool expands_home) {
        if (expands_home) {
            from = From::Home;
            text.remove_prefix(text.starts_with("$HOME") ? 5 : std::min(text.find('/'), text.size()));
        } else if (text.starts_with('/')) {
            from = From::Root;
        } else {
            return;
        }
        while (!text.empty()) {
            const std::size_t slash = std::min(text.find('/'), text.size());
            const std::string_view part = text.substr(0, slash);
            text.remove_prefix(std::min(slash + 1, text.size()));
            if (part == "..") {
                if (parts.empty())
                    above = above || from == From::Home;
                else
                    parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
        }
    }
    // An unquoted ~ expands to a home folder (~name to that user's); ~+ and ~- are the working folders.
    explicit Path(const Word& w)
        : Path(w.text, w.home || (!w.quoted && w.text.starts_with('~') && !w.text.starts_with("~+") &&
                                  !w.text.starts_with("~-"))) {}

    // The root, a folder right under it (/usr, /home, /etc...), the home folder, all that is in it (~/*) or
    // what lies above it.
    bool is_tree() const {
        if (from == From::Root)
            return parts.size() <= 1;
        return from == From::Home && (parts.empty() || above || (parts.size() == 1 && has_glob(parts[0])));
    }
    bool in_system_dir() const {
        static constexpr std::array<std::string_view, 5> kSystemTrees = {"etc", "bin", "usr", "lib", "boot"};
        return from == From::Root && !parts.empty() && in(parts[0], kSystemTrees);
    }
    // A disk, a partition or a volume: /dev/sda, /dev/nvme0n1p2, /dev/mapper/root...
    bool is_block_device() const {
        if (from != From::Root || parts.size() < 2 || parts[0] != "dev")
            return false;
        struct Family {
            std::string_view prefix;
            bool letter;  // the name goes on with a letter (sda), else with a digit (nvme0n1)
        };
        static constexpr std::array<Family, 15> kDisks = {{{"sd", true},
                                                           {"hd", true},
                                                           {"vd", true},
                                                           {"xvd", true},
                                                           {"nvme", false},
                                                           {"mmcblk", false},
                                                           {"md", false},
                                                           {"dm-", false},
                                                           {"loop", false},
                                                           {"sr", false},
                                                           {"nbd", false},
                                                           {"zd", false},
                                                           {"rbd", false},
                                                           {"mtdblock", false},
                                                           {"bcache", false}}};
        const std::string_view name = parts[1];
        if (parts.size() >= 3 && (name == "mapper" || name == "disk"))
            return true;
        return std::any_of(kDisks.begin(), kDisks.end(), [&](const Family& f) {
            if (name.size() <= f.prefix.size() || !name.starts_with(f.prefix))
                return false;
            const char next = name[f.prefix.size()];
            return f.letter ? next >= 'a' && next <= 'z' : next >= '0' && next <= '9';
        });
    }
};

// The output redirections of a command and their targets; `appending` says whether >> and &>> count.
template <class Test>
bool redirects_into(const Command& c, bool appending, Test&& test) {
    return std::any_of(c.redirections.begin(), c.redirections.end(), [&](std::size_t r) {
        const std::string_view op = c.words[r].text;
        const bool output = op.find('>') != std::string_view::npos;
        return output && (appending || op.find(">>") == std::string_view::npos) && r + 1 < c.words.size() &&
               test(Path(c.words[r + 1]));
    });
}

// The files a command writes by its operands: cp's and ln's last, each of tee's, each of mv's (a move takes
// its sources away too).
template <class Test>
bool writes_operand(const Command& c, Test&& test) {
    static constexpr std::array<std::string_view, 2> kValued = {"--suffix", "--target-directory"};
    const bool last_only = c.program == "cp" || c.program == "ln";
    if (!last_only && c.program != "tee" && c.program != "mv")
        return false;
    const Options o(c, c.program == "tee" ? "" : "St", kValued);
    if (last_only)
        return o.operands.size() >= 2 && test(Path(c.arg(o.operands.back())));
    return std::any_of(o.operands.begin(), o.operands.end(),
                       [&](std::size_t a) { return test(Path(c.arg(a))); });
}

bool writes_a_block_device(const Command& c) {
    const auto device = [](const Path& p) { return p.is_block_device(); };
    if (redirects_into(c, true, device) || writes_operand(c, device))
        return true;
    // dd's operands are key=value words; it writes only its of=.
    return c.program == "dd" && std::any_of(c.args.begin(), c.args.end(), [&](std::size_t k) {
               const std::string_view w = c.words[k].text;
               return w.starts_with("of=") && Path(w.substr(3), false).is_block_device();
           });
}

// The tools that make a file system or swap, discard a disk's blocks, or erase its signatures or its
// partition tables (unless told only to show what they would do).
bool wipes_a_disk(const Command& c) {
    if (c.program.starts_with("mkfs") || c.program == "mke2fs" || c.program == "mkswap" ||
        c.program == "blkdiscard")
        return true;
    if (c.program == "wipefs") {
        const Options o(c, "oOt");
        return (o.letter("ao") || o.long_option("--all", 3) || o.long_option("--offset", 4)) &&
               !(o.letter("n") || o.long_option("--no-act", 4));
    }
    if (c.program == "sgdisk") {
        const Options o(c);
        return o.letter("Zzo") || o.long_option("--zap-all", 6) || o.long_option("--zap", 5) ||
               o.long_option("--clear", 4);
    }
    return false;
}

// rm removing recursively and by force (options read letter by letter, before and after the operands, as
// rm reads them) an operand that begins with the root, ~ or $HOME or a substitution, holds "/*" or "~/", or
// ends in "/" with more after it.
bool removes_a_tree(const Command& c) {
    if (c.program != "rm")
        return false;
    const Options o(c);
    if (!(o.letter("rR") || o.long_option("--recursive", 3)) ||
        !(o.letter("f") || o.long_option("--force", 3)))
        return false;
    return std::any_of(o.operands.begin(), o.operands.end(), [&](std::size_t a) {
        const Word& w = c.arg(a);
        const std::string_view t = w.text;
        return t.starts_with('/') || t.starts_with('`') || w.home || contains(t, "/*") || contains(t, "$(") ||
               (!w.quoted && (t.starts_with('~') || contains(t, "~/"))) ||
               (t.ends_with('/') && c.args[a] + 1 < c.words.size());
    });
}

// find deleting what it finds (-delete, or rm run by -exec and its kin) from a starting point that is a
// tree: its starting points come after its own options and a "--", up to the first word of its expression.
bool find_deletes_a_tree(const Command& c) {
    if (c.program != "find")
        return false;
    std::size_t a = 0;
    for (; a < c.args.size(); ++a) {
        const std::string_view w = c.arg(a).text;
        if (w == "-D")
            ++a;
        else if (w != "-H" && w != "-L" && w != "-P" && !w.starts_with("-O"))
            break;
    }
    if (a < c.args.size() && c.arg(a).text == "--")
        ++a;
    bool from_a_tree = false;
    for (; a < c.args.size(); ++a) {
        const std::string_view w = c.arg(a).text;
        if (w.starts_with('-') || w == "(" || w == ")" || w == "!" || w == ",")
            break;
        from_a_tree = from_a_tree || Path(c.arg(a)).is_tree();
    }
    bool after_exec = false;
    for (; a < c.args.size() && from_a_tree; ++a) {
        const std::string_view w = c.arg(a).text;
        if (w == "-delete" || (after_exec && program_name(w) == "rm"))
            return true;
        after_exec = w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir";
    }
    return false;
}

// rsync --delete (any of its --del kinds) into a tree, recursively: the destination is its last operand.
bool rsync_deletes_a_tree(const Command& c) {
    if (c.program != "rsync")
        return false;
    static constexpr std::array<std::string_view, 27> kValued = {
        "--exclude",    "--include",     "--exclude-from", "--include-from",  "--files-from",
        "--filter",     "--rsh",         "--rsync-path",   "--chmod",         "--chown",
        "--backup-dir", "--suffix",      "--temp-dir",     "--compare-dest",  "--copy-dest",
        "--link-dest",  "--partial-dir", "--log-file",     "--password-file", "--bwlimit",
        "--timeout",    "--max-size",    "--min-size",     "--max-delete",    "--port",
        "--out-format", "--info"};
    const Options o(c, "eBfMT@", kValued);
    const bool deletes = std::any_of(o.longs.begin(), o.longs.end(), [](std::string_view l) {
        return l == "--del" || l.starts_with("--delete");
    });
    const bool recursive = o.letter("ard") || o.long_option("--archive", 3) ||
                           o.long_option("--recursive", 5) || o.long_option("--dirs", 4);
    return deletes && recursive && o.operands.size() >= 2 && Path(c.arg(o.operands.back())).is_tree();
}

// Writes into the system directories (/etc, /bin, /usr, /lib, /boot): a redirection that replaces a file
// there, cp, ln, tee or mv onto a file there, mv taking one away.
bool writes_into_a_system_dir(const Command& c) {
    const auto system = [](const Path& p) { return p.in_system_dir(); };
    return redirects_into(c, false, system) || writes_operand(c, system);
}

bool world_writable_system_path(std::string_view t) {
    if (!t.starts_with("chmod "))
        return false;
    const std::string_view rest = t.substr(6);
    return (contains(rest, "777") || contains(rest, "a+rwx")) && (contains(rest, " /") || t.ends_with("/"));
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
    const Command cmd(t);
    if (writes_a_block_device(cmd))
        return L::Critical;
    if (t.starts_with("mkfs") || wipes_a_disk(cmd))
        return L::Critical;
    if (t == "shred" || t.starts_with("shred "))
        return L::Critical;
    if (removes_a_tree(cmd) || find_deletes_a_tree(cmd) || rsync_deletes_a_tree(cmd))
        return L::Critical;
    if (world_writable_system_path(t))
        return L::Critical;
    // What runs a command as root.
    for (std::string_view root : {"sudo", "doas", "pkexec"}) {
        if (t == root || (t.starts_with(root) && t.size() > root.size() && t[root.size()] == ' '))
            return L::High;
    }
    if (t.starts_with("su "))
        return L::High;
    const std::string lower = utf8::lower_for_match(t);
    if (starts_with_any(std::string_view(lower), std::array<std::string_view, 3>{"curl ", "wget ", "fetch "}))
        return L::High;
    if (starts_with_any(t, std::array<std::string_view, 5>{"nc ", "ncat ", "netcat ", "gpg ", "ssh-keygen "}))
        return L::High;
    if (starts_with_any(t, kMediumPrefixes) || t == "rm" || t == "kill" || cmd.program == "setfacl")
        return L::Medium;
    if (writes_into_a_system_dir(cmd))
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
    // deeper; nothing written by hand nests this deep, so deeper text is refused rather than guessed at. So
    // is text that hands on more than that many times its own length in all: only hostile text does (each
    // word behind a wrapper that may be a shell or ssh hands on its text again), and the check stays linear.
    constexpr std::size_t kMaxNesting = 16;
    std::size_t handed_on = 0;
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
        if (pieces.unjudged || pieces.fork_bomb)
            return L::Critical;
        for (const auto& piece : pieces.commands)
            level = std::max(level, classify_piece(piece));
        for (const auto& pipeline : pieces.pipelines)
            level = std::max(level, classify_bash_command(pipeline));
        // A shell running what a command prints as its script runs a download as one piped into it; what
        // else the command prints is the shell's script file, whose level running it already has.
        for (const auto& source : pieces.script_sources) {
            if (classify_bash_command(source + " | sh") == L::Critical)
                return L::Critical;
        }
        if (!pieces.nested.empty() && next.depth == kMaxNesting)
            return L::Critical;
        for (auto& inner : pieces.nested) {
            handed_on += inner.size();
            if (handed_on > kMaxNesting * text.size())
                return L::Critical;
            work.push_back({std::move(inner), next.depth + 1});
        }
    }
    return level;
}

}  // namespace ostrel::core::bash_classifier
