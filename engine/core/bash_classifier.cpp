#include "engine/core/bash_classifier.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/utf8.hpp"
#include "engine/core/shell_scan.hpp"
#include "engine/core/shell_scan_names.hpp"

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

constexpr std::array<std::string_view, 4> kDownloaders = {"curl", "wget", "fetch", "lwp-request"};

// The programs a command beginning with the name and a blank is Medium for.
constexpr std::array<std::string_view, 37> kMediumPrograms = {
    "rm",        "kill",         "pkill",    "killall",  "systemctl", "service", "ufw",    "iptables",
    "ip6tables", "firewall-cmd", "chown",    "chmod",    "chgrp",     "crontab", "at",     "useradd",
    "userdel",   "usermod",      "groupadd", "groupdel", "passwd",    "mount",   "umount", "fdisk",
    "parted",    "apt",          "apt-get",  "yum",      "dnf",       "pacman",  "brew",   "snap",
    "flatpak",   "dpkg",         "rpm",      "mktemp",   "truncate"};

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

// A download among the words: what step 2 looks for in a text piped into a shell.
bool downloads(std::string_view text) {
    return contains_any(utf8::lower_for_match(text), kDownloaders);
}

// Step 2: the text after the first "|" runs a shell: it begins with a shell's name and then a blank or its
// end, or a "/" stands right before one and a space or the end.
bool pipes_into_shell(std::string_view t) {
    const std::size_t bar = t.find('|');
    if (bar == std::string_view::npos)
        return false;
    const std::string_view rest = utf8::trim(t.substr(bar + 1));
    const std::string_view first = rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size()));
    if (shell_scan::is_shell(first))
        return true;
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos;
         slash = rest.find('/', slash + 1)) {
        const std::string_view after = rest.substr(slash + 1);
        const std::string_view name = after.substr(0, std::min(after.find_first_of(" /"), after.size()));
        if (name.size() == after.size() || after[name.size()] == ' ') {
            if (shell_scan::is_shell(name))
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

    // An empty text reads as no command at all.
    explicit Command(std::string_view text)
        : words(text.empty() ? std::vector<Word>() : shell_scan::first_command_words(text)) {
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

// A command's words, read when a rule first asks for them, once for all the rules that read them.
class LazyCommand {
  public:
    explicit LazyCommand(std::string_view text) : text_(text) {}
    const Command& get() const {
        if (!command_)
            command_.emplace(text_);
        return *command_;
    }

  private:
    std::string_view text_;
    mutable std::optional<Command> command_;
};

// A command's options, read letter by letter up to "--", and its operands. Letters of `valued` and the long
// options of `valued_long` take a value: the rest of the word or the next word (a long one's after "=").
struct Options {
    std::string letters;
    std::vector<std::string_view> longs;  // without their "=value"
    std::vector<std::size_t> operands;    // indices into Command::args
    // Each value given, after its option: a letter (as a view of one character) or a long name.
    std::vector<std::pair<std::string_view, std::string_view>> values;

    Options(const Command& c, std::string_view valued = {},
            std::span<const std::string_view> valued_long = {}) {
        bool options_end = false;
        const auto next_word = [&](std::size_t& a) {
            return ++a < c.args.size() ? std::string_view(c.arg(a).text) : std::string_view();
        };
        for (std::size_t a = 0; a < c.args.size(); ++a) {
            const std::string_view w = c.arg(a).text;
            if (options_end || w.size() < 2 || w[0] != '-') {
                operands.push_back(a);
            } else if (w == "--") {
                options_end = true;
            } else if (w[1] == '-') {
                const std::size_t eq = w.find('=');
                const std::string_view name = w.substr(0, eq);
                longs.push_back(name);
                if (eq != std::string_view::npos)
                    values.emplace_back(name, w.substr(eq + 1));
                else if (std::find(valued_long.begin(), valued_long.end(), name) != valued_long.end())
                    values.emplace_back(name, next_word(a));
            } else {
                for (std::size_t k = 1; k < w.size(); ++k) {
                    letters.push_back(w[k]);
                    if (valued.find(w[k]) != std::string_view::npos) {
                        values.emplace_back(w.substr(k, 1),
                                            k + 1 == w.size() ? next_word(a) : w.substr(k + 1));
                        break;
                    }
                }
            }
        }
    }

    // The values given to the letter or the long option named.
    std::vector<std::string_view> values_of(char letter, std::string_view name) const {
        std::vector<std::string_view> out;
        for (const auto& [option, value] : values)
            if (option == std::string_view(&letter, 1) || option == name)
                out.push_back(value);
        return out;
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

// The options of cp, mv and ln that take a value.
constexpr std::string_view kCopyValued = "St";
constexpr std::array<std::string_view, 2> kCopyValuedLong = {"--suffix", "--target-directory"};

// The copiers that write files named by their operands: cp's and ln's last, each of tee's, each of mv's (a
// move takes its sources away too); ddrescue's and dd_rescue's second (the first is what they read, a third
// ddrescue's map).
struct Copier {
    std::string_view program;
    enum class Writes : std::uint8_t { Last, Second, Each } writes;
    std::string_view valued;  // the letters of its options that take a value
};
constexpr std::array<Copier, 6> kCopiers = {{{"cp", Copier::Writes::Last, kCopyValued},
                                             {"ln", Copier::Writes::Last, kCopyValued},
                                             {"mv", Copier::Writes::Each, kCopyValued},
                                             {"tee", Copier::Writes::Each, ""},
                                             {"ddrescue", Copier::Writes::Second, "abceEFHiKmorsTxZ"},
                                             {"dd_rescue", Copier::Writes::Second, "sSbBmeylo"}}};
// The copiers whose operands are key=value words and which write their of= (dc3dd its hof= too).
constexpr std::array<std::string_view, 5> kKeyCopiers = {"dd", "dcfldd", "dc3dd", "sg_dd", "ddpt"};

template <class Test>
bool writes_operand(const Command& c, Test&& test) {
    const auto copier = std::find_if(kCopiers.begin(), kCopiers.end(),
                                     [&](const Copier& k) { return k.program == c.program; });
    if (copier == kCopiers.end())
        return false;
    const Options o(c, copier->valued, kCopyValuedLong);
    switch (copier->writes) {
        case Copier::Writes::Last:
            return o.operands.size() >= 2 && test(Path(c.arg(o.operands.back())));
        case Copier::Writes::Second:
            return o.operands.size() >= 2 && test(Path(c.arg(o.operands[1])));
        case Copier::Writes::Each:
            break;
    }
    return std::any_of(o.operands.begin(), o.operands.end(),
                       [&](std::size_t a) { return test(Path(c.arg(a))); });
}

bool writes_a_block_device(const Command& c) {
    const auto device = [](const Path& p) { return p.is_block_device(); };
    if (redirects_into(c, true, device) || writes_operand(c, device))
        return true;
    return in(c.program, kKeyCopiers) && std::any_of(c.args.begin(), c.args.end(), [&](std::size_t k) {
               const std::string_view w = c.words[k].text;
               const std::size_t eq = w.find('=');
               return eq != std::string_view::npos && (w.substr(0, eq) == "of" || w.substr(0, eq) == "hof") &&
                      Path(w.substr(eq + 1), false).is_block_device();
           });
}

// parted's commands that write: a new table, a partition removed or resized.
constexpr std::array<std::string_view, 4> kPartedWrites = {"mklabel", "mktable", "rm", "resizepart"};

// Whether a command takes its input from a redirection: a file, a here-string or a here-document.
bool input_redirected(const Command& c) {
    return std::any_of(c.redirections.begin(), c.redirections.end(), [&](std::size_t r) {
        const std::string_view op = c.words[r].text;
        return op.find('<') != std::string_view::npos && op.find('&') == std::string_view::npos &&
               op.find('>') == std::string_view::npos;
    });
}

// The tools that make a file system or swap, discard a disk's blocks, erase its signatures, write or delete
// its partition tables, write an encryption header over it, test it by writing, or have the drive erase,
// format or sanitise itself (unless told only to show or read what is there). The partition editors that read
// their commands take them from their input when it is fed (`fed`: a pipe), or redirected.
bool wipes_a_disk(const Command& c, bool fed = false) {
    static constexpr std::array<std::string_view, 6> kMakers = {"mke2fs", "mkswap",  "blkdiscard",
                                                                "mkntfs", "mkdosfs", "mkexfatfs"};
    const std::string_view p = c.program;
    if (p.starts_with("mkfs") || in(p, kMakers))
        return true;
    if (p == "wipefs") {
        const Options o(c, "oOt");
        return (o.letter("ao") || o.long_option("--all", 3) || o.long_option("--offset", 4)) &&
               !(o.letter("n") || o.long_option("--no-act", 4));
    }
    if (p == "sgdisk") {
        const Options o(c);
        return o.letter("Zzo") || o.long_option("--zap-all", 6) || o.long_option("--zap", 5) ||
               o.long_option("--clear", 4);
    }
    if (p == "sfdisk") {
        // It writes the table it reads (or deletes, or changes a partition) unless asked to list, dump,
        // show, verify or do nothing.
        static constexpr std::array<std::string_view, 7> kValued = {
            "--output", "--backup-file",     "--label", "--label-nested",
            "--wipe",   "--wipe-partitions", "--color"};
        static constexpr std::array<std::string_view, 11> kReading = {
            "--list",   "--list-free",  "--dump",   "--json",    "--show-size", "--show-geometry",
            "--verify", "--list-types", "--no-act", "--version", "--help"};
        const Options o(c, "oOXYNwW", kValued);
        return !(o.letter("ldJsgVFTvhn") ||
                 std::any_of(kReading.begin(), kReading.end(),
                             [&](std::string_view l) { return o.long_option(l, l.size()); }));
    }
    if (p == "fdisk" || p == "gdisk" || p == "parted") {
        const bool parted = p == "parted";
        const Options o(c, parted ? "a" : "bCHSoOtwW");
        if (o.letter(parted ? "lvh" : "lxsvVh") || o.long_option("--list", 6) ||
            o.long_option("--list-details", 7) || o.long_option("--version", 5) || o.long_option("--help", 4))
            return false;
        if (fed || input_redirected(c))
            return true;
        // parted's own commands after the device.
        return parted && std::any_of(o.operands.begin(), o.operands.end(), [&](std::size_t a) {
                   return in(std::string_view(c.arg(a).text), kPartedWrites);
               });
    }
    if (p == "nvme") {
        // The action is its first operand.
        static constexpr std::array<std::string_view, 3> kActions = {"format", "sanitize", "write-zeroes"};
        const Options o(c);
        return !o.operands.empty() && in(std::string_view(c.arg(o.operands[0]).text), kActions);
    }
    if (p == "cryptsetup") {
        // The action is a word of its own among the options and their values.
        static constexpr std::array<std::string_view, 3> kActions = {"luksFormat", "erase", "luksErase"};
        return std::any_of(c.args.begin(), c.args.end(),
                           [&](std::size_t k) { return in(std::string_view(c.words[k].text), kActions); });
    }
    if (p == "badblocks") {
        const Options o(c, "bcdeioptz");
        return o.letter("w");
    }
    if (p == "hdparm") {
        // The drive's own erase, and the options that write over its sectors or its firmware.
        static constexpr std::array<std::string_view, 5> kWrites = {"--security-erase",
                                                                    "--trim-sector-ranges", "--write-sector",
                                                                    "--make-bad-sector", "--fwdownload"};
        const Options o(c);
        return std::any_of(o.longs.begin(), o.longs.end(), [](std::string_view given) {
            return std::any_of(kWrites.begin(), kWrites.end(),
                               [&](std::string_view w) { return given.starts_with(w); });
        });
    }
    if (p == "sg_format" || p == "sg_sanitize") {
        // SCSI disks formatted or sanitised: sg_format only with --format, sg_sanitize unless it only shows.
        const Options o(c);
        if (p == "sg_format")
            return o.letter("F") || o.long_option("--format", 5);
        return !(o.letter("hV") || o.long_option("--help", 3) || o.long_option("--version", 3));
    }
    return false;
}

// The folder a text's own cd commands leave the shell in, as far as a tree is concerned: where it stands
// below the root, the home folder or the working folder the text was started in (whose own place is not
// known), by how many folders. A folder the text does not show (a substitution, a variable, "-", another
// user's home folder, above the working folder or the home folder) counts as the home folder itself: the
// worst a reader can assume of it.
struct Folder {
    enum class From : std::uint8_t { Here, Root, Home };
    From from = From::Here;
    std::size_t depth = 0;

    static Folder unknown() { return {From::Home, 0}; }

    // The folder `path` leads to from this one, read part by part.
    Folder then(std::string_view path) const {
        Folder out = *this;
        while (!path.empty()) {
            const std::size_t slash = std::min(path.find('/'), path.size());
            const std::string_view part = path.substr(0, slash);
            path.remove_prefix(std::min(slash + 1, path.size()));
            if (part == "..") {
                if (out.depth > 0)
                    --out.depth;
                else if (out.from != From::Root)
                    out = unknown();
            } else if (!part.empty() && part != ".") {
                ++out.depth;
            }
        }
        return out;
    }
    // The root, a folder right under it, or the home folder.
    bool is_tree() const { return from == From::Root ? depth <= 1 : from == From::Home && depth == 0; }
};

// Where cd (or pushd, popd) leaves the shell that stood in `folder`.
Folder folder_after(const Command& c, const Folder& folder) {
    const Options o(c);
    if (c.program != "popd" && o.operands.empty())
        return {Folder::From::Home, 0};
    if (c.program == "popd")
        return Folder::unknown();
    const Word& w = c.arg(o.operands[0]);
    const std::string_view t = w.text;
    if (w.home)
        return Folder{Folder::From::Home, 0}.then(t.substr(5));
    if (t == "-" || contains(t, "$") || contains(t, "`") ||
        (c.program == "pushd" && t.find_first_of("+-") == 0))
        return Folder::unknown();
    if (!w.quoted && t.starts_with('~')) {
        if (t.starts_with("~+"))
            return folder.then(t.substr(2));
        if (t != "~" && !t.starts_with("~/"))
            return Folder::unknown();
        return Folder{Folder::From::Home, 0}.then(t.substr(1));
    }
    if (t.starts_with('/'))
        return Folder{Folder::From::Root, 0}.then(t);
    return folder.then(t);
}

// A word that names a path from where the shell stands: not from the root or the home folder, and not made
// by a substitution.
bool is_relative(const Word& w) {
    const std::string_view t = w.text;
    return !t.empty() && !t.starts_with('/') && !w.home && !(!w.quoted && t.starts_with('~')) &&
           !contains(t, "$(") && !t.starts_with('`');
}

// A glob that matches every name in a folder, or every hidden one ("*", ".*", ".[!.]*").
bool matches_everything(const Word& w) {
    return !w.quoted && has_glob(w.text) && w.text.find_first_not_of("*?[]!.") == std::string::npos;
}

// rm removing recursively and by force (options read letter by letter, before and after the operands, as
// rm reads them) an operand that begins with the root, ~ or $HOME or a substitution, holds "/*" or "~/", or
// ends in "/" with more after it; or, in the folder the text's own cd left the shell in (`folder`), a
// relative operand that is a tree there (a glob right in the home folder is all in it), or a glob that
// empties a folder that is a tree.
bool removes_a_tree(const Command& c, const Folder* folder = nullptr) {
    if (c.program != "rm")
        return false;
    const Options o(c);
    if (!(o.letter("rR") || o.long_option("--recursive", 3)) ||
        !(o.letter("f") || o.long_option("--force", 3)))
        return false;
    return std::any_of(o.operands.begin(), o.operands.end(), [&](std::size_t a) {
        const Word& w = c.arg(a);
        const std::string_view t = w.text;
        if (t.starts_with('/') || t.starts_with('`') || w.home || contains(t, "/*") || contains(t, "$(") ||
            (!w.quoted && (t.starts_with('~') || contains(t, "~/"))) ||
            (t.ends_with('/') && c.args[a] + 1 < c.words.size()))
            return true;
        if (folder == nullptr || !is_relative(w))
            return false;
        const Folder there = folder->then(t);
        const bool glob_in_home = folder->from == Folder::From::Home && folder->depth == 0 &&
                                  there.from == Folder::From::Home && there.depth == 1 && has_glob(t);
        return there.is_tree() || glob_in_home || (matches_everything(w) && folder->is_tree());
    });
}

// Whether a chmod mode gives others the right to write: an octal mode whose last digit has the write bit,
// or a clause for o or a that adds or sets w (or copies the rights of u or g, which hold it).
bool grants_others_write(std::string_view mode) {
    if (!mode.empty() && mode.find_first_not_of("01234567") == std::string_view::npos)
        return ((mode.back() - '0') & 2) != 0;
    for (std::string_view rest = mode; !rest.empty();) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        const std::string_view clause = rest.substr(0, comma);
        rest.remove_prefix(std::min(comma + 1, rest.size()));
        const std::size_t ops = std::min(clause.find_first_of("+-="), clause.size());
        const std::string_view who = clause.substr(0, ops);
        if (who.find_first_of("oa") == std::string_view::npos)
            continue;
        // Each operator and the rights after it: "o+r-x=w".
        for (std::size_t i = ops; i < clause.size();) {
            const char op = clause[i];
            const std::size_t end = std::min(clause.find_first_of("+-=", i + 1), clause.size());
            const std::string_view rights = clause.substr(i + 1, end - i - 1);
            if (op != '-' && rights.find_first_of("wug") != std::string_view::npos)
                return true;
            i = end;
        }
    }
    return false;
}

// chmod letting others write to a tree (the root, a folder right under it, the home folder).
bool world_writes_a_tree(const Command& c) {
    static constexpr std::array<std::string_view, 1> kValued = {"--reference"};
    if (c.program != "chmod")
        return false;
    const Options o(c, "", kValued);
    if (o.long_option("--reference", 5) || o.operands.size() < 2 ||
        !grants_others_write(c.arg(o.operands[0]).text))
        return false;
    return std::any_of(o.operands.begin() + 1, o.operands.end(),
                       [&](std::size_t a) { return Path(c.arg(a)).is_tree(); });
}

// What a find removes or lets others write to: its actions that delete (-delete, or rm run by -exec and its
// kin) or run chmod with a mode that lets others write, each with whether a test before it narrows it.
struct FindChanges {
    bool from_a_tree = false;  // a starting point is a tree
    bool removes = false;
    bool destroys_unnarrowed = false;
};

FindChanges find_changes(const Command& c) {
    FindChanges out;
    if (c.program != "find")
        return out;
    const auto words = std::span<const Word>(c.words).subspan(1);
    const shell_scan::FindCommand find = shell_scan::read_find(words);
    out.from_a_tree = std::any_of(find.starts.begin(), find.starts.end(),
                                  [&](std::size_t a) { return Path(words[a]).is_tree(); });
    // The word at `at` unless it stands beyond the command, is a redirection or is what -exec ends at.
    const auto word = [&](std::size_t at) {
        return at < words.size() && !words[at].op && words[at].text != ";" && words[at].text != "+"
                   ? std::string_view(words[at].text)
                   : std::string_view();
    };
    for (const auto& action : find.actions) {
        const bool deletes = words[action.at].text == "-delete";
        const std::string_view program = deletes ? std::string_view() : program_name(word(action.at + 1));
        const bool removes = deletes || program == "rm";
        bool opens = false;
        if (program == "chmod") {
            // Its mode is its first word that is no option.
            for (std::size_t m = action.at + 2; !word(m).empty(); ++m) {
                if (!word(m).starts_with('-')) {
                    opens = grants_others_write(word(m));
                    break;
                }
            }
        }
        out.removes = out.removes || removes;
        out.destroys_unnarrowed = out.destroys_unnarrowed || ((removes || opens) && !action.narrowed);
    }
    return out;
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
    if (shell_scan::named<kLowPrograms>(program)) {
        if (program == "git" && starts_with_any(rest, kReadOnlyGit))
            return L::Safe;
        return L::Low;
    }
    if (shell_scan::named<kSafePrograms>(program))
        return L::Safe;
    return L::Low;
}

// The programs whose rules read the command word by word (the disk tools, rm, find, rsync, chmod, the
// copiers and dd's kin, setfacl); any command with a redirection is read so too. The rest need not be split
// into words.
constexpr std::array<std::string_view, 35> kReadWordByWord = {
    "rm",        "find",       "rsync",      "chmod",     "dd",     "cp",        "ln",
    "tee",       "mv",         "setfacl",    "mke2fs",    "mkswap", "mkntfs",    "mkdosfs",
    "mkexfatfs", "blkdiscard", "wipefs",     "sgdisk",    "sfdisk", "fdisk",     "gdisk",
    "parted",    "nvme",       "cryptsetup", "badblocks", "hdparm", "sg_format", "sg_sanitize",
    "shred",     "ddrescue",   "dd_rescue",  "dcfldd",    "dc3dd",  "sg_dd",     "ddpt"};

// The grouping words a command may begin with.
constexpr std::array<std::string_view, 15> kGrouping = {"if",    "fi",    "do",     "for",    "then",
                                                        "else",  "elif",  "done",   "case",   "esac",
                                                        "while", "until", "select", "coproc", "function"};

// Whether a command's words are needed to judge it: unless its first word is plain (no quote, escape or
// expansion the reading of words would undo but the "$()" a piece writes for a substitution, no grouping word
// before it) and names none of kReadWordByWord, and it has no redirection.
bool needs_words(std::string_view t) {
    if (t.find('>') != std::string_view::npos)
        return true;
    const std::string_view word(t.begin(), std::find_if(t.begin(), t.end(), ascii_space));
    // A substitution stands in a piece as "$()": it names no program the rules know.
    bool plain = !word.empty();
    for (std::size_t i = 0; i < word.size() && plain; ++i) {
        const char c = word[i];
        if (word.substr(i).starts_with("$()"))
            i += 2;
        else
            plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_.+-/=:,@%").find(c) != std::string_view::npos;
    }
    if (!plain || shell_scan::named<kGrouping>(word))
        return true;
    const std::string_view program = program_name(word);
    return program.starts_with("mkfs") || shell_scan::named<kReadWordByWord>(program);
}

}  // namespace

std::pair<std::string_view, std::string_view> split_command(std::string_view command) {
    static constexpr std::array<std::string_view, 6> kWrappers = {"sudo ", "su -c ", "env ",
                                                                  "nice ", "nohup ", "time "};
    std::string_view s = utf8::trim(command);
    // Each wrapper begins with one of these letters.
    for (bool dropped = !s.empty() && std::string_view("sent").find(s[0]) != std::string_view::npos;
         dropped;) {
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

namespace {

// classify_bash_command of a trimmed text, whose words `words` reads.
BashRiskLevel judge(std::string_view t, const LazyCommand& words) {
    // A fork bomb's text holds each of ":(){|&}".
    if (std::all_of(std::begin(":(){|&}"), std::end(":(){|&}") - 1,
                    [&](char c) { return t.find(c) != std::string_view::npos; })) {
        std::string compact;
        compact.reserve(t.size());
        for (char c : t) {
            if (!ascii_space(c))
                compact.push_back(c);
        }
        if (contains(compact, ":(){:|:&}"))
            return L::Critical;
    }

    if (pipes_into_shell(t))
        return downloads(t) ? L::Critical : L::High;

    if (t == "su")
        return L::High;
    static const Command kNoWords{std::string_view()};
    const Command& cmd = needs_words(t) ? words.get() : kNoWords;
    const bool read = !cmd.words.empty();
    if (read && writes_a_block_device(cmd))
        return L::Critical;
    if (t.starts_with("mkfs") || (read && wipes_a_disk(cmd)))
        return L::Critical;
    if (t == "shred" || t.starts_with("shred "))
        return L::Critical;
    const FindChanges find = read ? find_changes(cmd) : FindChanges{};
    if (read &&
        (removes_a_tree(cmd) || (find.from_a_tree && find.destroys_unnarrowed) || rsync_deletes_a_tree(cmd)))
        return L::Critical;
    if (world_writable_system_path(t) || (read && world_writes_a_tree(cmd)))
        return L::Critical;
    // What runs a command as root.
    for (std::string_view root : {"sudo", "doas", "pkexec"}) {
        if (t == root || (t.starts_with(root) && t.size() > root.size() && t[root.size()] == ' '))
            return L::High;
    }
    if (t.starts_with("su "))
        return L::High;
    // Only how the text begins counts here: its first characters lower-cased are enough, and only a text
    // that begins with one of the letters (or a character of another script, which may lower-case to one).
    if (!t.empty() && (static_cast<unsigned char>(t[0]) >= 0x80 ||
                       std::string_view("cCwWfF").find(t[0]) != std::string_view::npos)) {
        const std::string lower = utf8::lower_for_match(t.substr(0, utf8::floor_char_boundary(t, 32)));
        if (starts_with_any(std::string_view(lower),
                            std::array<std::string_view, 3>{"curl ", "wget ", "fetch "}))
            return L::High;
    }
    if (starts_with_any(t, std::array<std::string_view, 5>{"nc ", "ncat ", "netcat ", "gpg ", "ssh-keygen "}))
        return L::High;
    const std::size_t blank = t.find(' ');
    if ((blank != std::string_view::npos && shell_scan::named<kMediumPrograms>(t.substr(0, blank))) ||
        t == "rm" || t == "kill" || cmd.program == "setfacl" || find.removes)
        return L::Medium;
    if (writes_into_a_system_dir(cmd))
        return L::Medium;
    return by_program(t);
}

}  // namespace

BashRiskLevel classify_bash_command(std::string_view command) {
    const std::string_view t = utf8::trim(command);
    return judge(t, LazyCommand(t));
}

namespace {

// The class of one piece (trimmed, its words read by `words`; `judged`: its text was judged already), its
// program word also read by its base name ("/bin/rm" as "rm").
BashRiskLevel classify_piece(std::string_view t, const LazyCommand& words, bool judged) {
    const BashRiskLevel level = judged ? L::Safe : judge(t, words);
    const std::string_view program(t.begin(), std::find_if(t.begin(), t.end(), ascii_space));
    const std::size_t slash = program.rfind('/');
    if (level == L::Critical || slash == std::string_view::npos || slash + 1 == program.size())
        return level;
    return std::max(level, classify_bash_command(t.substr(slash + 1)));
}

// A partition editor taking its commands from a pipe, unless what comes down it is known (an echo's or a
// printf's) and holds no command that writes: fdisk's and gdisk's "w", parted's commands that make, remove
// or resize.
bool edits_partitions_from(std::string_view text, const std::optional<std::string>& input) {
    const std::string_view program = program_name(text.substr(0, std::min(text.find(' '), text.size())));
    if (program != "fdisk" && program != "gdisk" && program != "parted")
        return false;
    const Command c(text);
    if (!wipes_a_disk(c, true))
        return false;
    if (!input)
        return true;
    for (std::string_view rest = *input; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = utf8::trim(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::string_view command = line.substr(0, std::min(line.find(' '), line.size()));
        if (program == "parted" ? in(command, kPartedWrites) : line == "w")
            return true;
    }
    return false;
}

// The name a URL gives the file it is saved under: its last path segment, without query or fragment.
std::string_view url_file_name(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = url.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
}

// A file name as the shell resolves it from where it stands: "./a" is "a".
std::string_view plain_file(std::string_view file) {
    while (file.starts_with("./"))
        file.remove_prefix(2);
    return file;
}

// The long options of curl and wget that take a value as the next word, so that it is no URL.
constexpr std::array<std::string_view, 28> kCurlValued = {
    "--output",         "--url",        "--header",     "--data",       "--data-raw",        "--data-binary",
    "--data-urlencode", "--form",       "--user",       "--user-agent", "--proxy",           "--request",
    "--cookie",         "--cookie-jar", "--referer",    "--max-time",   "--connect-timeout", "--retry",
    "--output-dir",     "--cacert",     "--cert",       "--key",        "--config",          "--write-out",
    "--range",          "--resolve",    "--limit-rate", "--upload-file"};
constexpr std::array<std::string_view, 8> kWgetValued = {
    "--output-document", "--directory-prefix", "--output-file", "--user-agent",
    "--tries",           "--timeout",          "--header",      "--input-file"};

// A program that runs a file named as its first operand as its script: a shell, source.
bool runs_a_script(std::string_view program) {
    return shell_scan::is_shell(program) || program == "source" || program == ".";
}

// What the pieces of one text do in turn that a piece alone does not show: where its own cd commands leave
// the shell (for rm's relative operands), and which files hold a download (saved by the downloader, by tee
// or a redirection further down its pipe, or copied or moved from such a file), so that running one of them
// as a script (by a shell or source, or as the command itself) is running a download.
class TextInOrder {
  public:
    // The class the piece (trimmed, its words read by `words`) adds, Critical or nothing (Safe).
    // `after_pipe`: the piece reads what the one before it prints.
    BashRiskLevel next(std::string_view t, bool after_pipe, const LazyCommand& words) {
        const std::string_view word(t.begin(), std::find_if(t.begin(), t.end(), ascii_space));
        const std::string_view program = program_name(word);
        // What a pipe carries from a download stays a download down the pipe, whatever reads it.
        const bool reads_download = after_pipe && pipe_downloads_;
        if (!after_pipe)
            pipe_downloads_ = false;
        const bool runs_a_file =
            !downloaded_.empty() && (word.find('/') != std::string_view::npos || runs_a_script(program));
        const bool copies = !downloaded_.empty() && (program == "cp" || program == "mv");
        if (program != "cd" && program != "pushd" && program != "popd" && program != "rm" &&
            !in(program, kDownloaders) && !runs_a_file && !copies && !reads_download)
            return L::Safe;
        const Command& c = words.get();
        if (reads_download)
            saves_what_it_reads(c);
        if (c.program == "cd" || c.program == "pushd" || c.program == "popd") {
            folder_ = folder_after(c, folder_);
            moved_ = true;
        } else if (c.program == "rm")
            return removes_a_tree(c, moved_ ? &folder_ : nullptr) ? L::Critical : L::Safe;
        else if (in(c.program, kDownloaders))
            pipe_downloads_ = saves(c) || pipe_downloads_;
        else if (runs_a_file && runs_downloaded(c))
            return L::Critical;
        else if (copies)
            copies_downloads(c);
        return L::Safe;
    }

    // Where the pieces so far left the shell; nothing before a cd.
    std::optional<Folder> folder() const { return moved_ ? std::optional(folder_) : std::nullopt; }
    void start_in(std::optional<Folder> folder) {
        moved_ = folder.has_value();
        folder_ = folder.value_or(Folder{});
    }

  private:
    // The files a downloader writes: curl's -o (or, with -O, each URL's own name), wget's -O (else each
    // URL's own name, under -P's folder), fetch's -o; and any file it is redirected into. True when it
    // prints the download (curl with neither, wget -O -, fetch -o -).
    bool saves(const Command& c) {
        bool prints = false;
        // The names of the URLs among the operands, in `folder` when one is given.
        const auto url_names = [&](const Options& o, std::string_view folder) {
            for (std::size_t a : o.operands)
                if (const std::string_view name = url_file_name(c.arg(a).text); !name.empty())
                    downloaded_.emplace(plain_file(
                        folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name)));
        };
        if (c.program == "curl") {
            const Options o(c, "AbcCdDeEFHKmoPQrtTuUwxXyYz", kCurlValued);
            const auto outputs = o.values_of('o', "--output");
            for (std::string_view file : outputs)
                if (file != "-")
                    downloaded_.emplace(plain_file(file));
            const bool named =
                o.letter("O") || o.long_option("--remote-name", 10) || o.long_option("--remote-name-all", 15);
            if (named)
                url_names(o, {});
            prints = !named &&
                     (outputs.empty() || std::find(outputs.begin(), outputs.end(), "-") != outputs.end());
        } else if (c.program == "wget") {
            const Options o(c, "oaOPeUtTwQlDARIXiB", kWgetValued);
            const auto documents = o.values_of('O', "--output-document");
            for (std::string_view file : documents)
                if (file != "-")
                    downloaded_.emplace(plain_file(file));
            const auto prefixes = o.values_of('P', "--directory-prefix");
            if (documents.empty())
                url_names(o, prefixes.empty() ? std::string_view() : prefixes.back());
            prints = std::find(documents.begin(), documents.end(), "-") != documents.end();
        } else if (c.program == "fetch") {
            const Options o(c, "o");
            for (std::string_view file : o.values_of('o', "--output")) {
                downloaded_.emplace(plain_file(file));
                prints = prints || file == "-";
            }
        }
        saves_redirected(c);
        return prints;
    }

    // Any file the command is redirected into.
    void saves_redirected(const Command& c) {
        for (std::size_t r : c.redirections) {
            const std::string_view op = c.words[r].text;
            if (op.find('>') != std::string_view::npos && op.find('&') == std::string_view::npos &&
                r + 1 < c.words.size())
                downloaded_.emplace(plain_file(c.words[r + 1].text));
        }
    }

    // A command reading a download from a pipe: each file tee writes, and any it is redirected into.
    void saves_what_it_reads(const Command& c) {
        saves_redirected(c);
        if (c.program != "tee")
            return;
        const Options o(c, "");
        for (std::size_t a : o.operands)
            downloaded_.emplace(plain_file(c.arg(a).text));
    }

    // cp and mv of a downloaded file: the copy, whether the last operand names it or the folder it goes
    // into (as a file of the same name there).
    void copies_downloads(const Command& c) {
        const Options o(c, kCopyValued, kCopyValuedLong);
        if (o.operands.size() < 2)
            return;
        const std::string_view to = c.arg(o.operands.back()).text;
        for (std::size_t i = 0; i + 1 < o.operands.size(); ++i) {
            const std::string_view from = c.arg(o.operands[i]).text;
            if (!was_downloaded(from))
                continue;
            const std::size_t slash = from.rfind('/');
            const std::string_view name = slash == std::string_view::npos ? from : from.substr(slash + 1);
            downloaded_.emplace(plain_file(to));
            std::string inside(to);
            if (!inside.ends_with('/'))
                inside.push_back('/');
            downloaded_.emplace(plain_file(inside + std::string(name)));
        }
    }

    bool was_downloaded(std::string_view file) const {
        return downloaded_.count(std::string(plain_file(file))) != 0;
    }

    // A shell or source running a downloaded file as its script, or the file run as the command (named by a
    // path, as the shell finds a file that is no program on its search path).
    bool runs_downloaded(const Command& c) const {
        const std::string_view word = c.words.empty() || c.words[0].op ? std::string_view() : c.words[0].text;
        if (word.find('/') != std::string_view::npos && was_downloaded(word))
            return true;
        if (!runs_a_script(c.program))
            return false;
        static constexpr std::array<std::string_view, 2> kValued = {"--rcfile", "--init-file"};
        const Options o(c, "oO", kValued);
        return !o.letter("c") && !o.operands.empty() && was_downloaded(c.arg(o.operands[0]).text);
    }

    Folder folder_;
    bool moved_ = false;
    bool pipe_downloads_ = false;                 // the pipe of the pipeline being read carries a download
    std::unordered_set<std::string> downloaded_;  // as plain_file writes them
};

}  // namespace

std::optional<BashRiskLevel> classify_shell_input(std::string_view text) {
    if (text.size() > kMaxCheckedBytes)
        return std::nullopt;
    return classify_shell_text(text);
}

std::string too_long_to_check(std::size_t bytes) {
    return "it is too long for the bash security classifier to check (" + std::to_string(bytes) +
           " bytes; it checks at most " + std::to_string(kMaxCheckedBytes) + ")";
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
        std::optional<Folder> folder;  // where the text around it left the shell
    };
    std::vector<Pending> work;
    work.push_back({std::string(text), 0, {}});
    BashRiskLevel level = L::Safe;
    while (!work.empty() && level != L::Critical) {
        const Pending next = std::move(work.back());
        work.pop_back();
        // The whole text, its simple commands and its pieces are often the same text: each is judged once.
        const std::string_view whole = utf8::trim(next.text);
        const LazyCommand whole_words(whole);
        level = std::max(level, judge(whole, whole_words));
        if (auto commands = shell_scan::scan(next.text)) {
            for (const auto& c : *commands) {
                const std::string text = c.text();
                if (text != whole)
                    level = std::max(level, classify_bash_command(text));
            }
        }
        // What the text shows of its commands, each piece taken alone as written (the scanner's text
        // quotes a ~ or $HOME that the shell expands), whether the scanner could split it or not, so that
        // grouping, substitutions, assignments and wrappers hide nothing.
        auto pieces = shell_scan::split_loosely(next.text);
        if (pieces.unjudged || pieces.fork_bomb)
            return L::Critical;
        TextInOrder in_order;
        in_order.start_in(next.folder);
        for (std::size_t i = 0; i < pieces.commands.size(); ++i) {
            const std::string_view piece = utf8::trim(pieces.commands[i]);
            const LazyCommand own(piece);
            const LazyCommand& words = piece == whole ? whole_words : own;
            level = std::max({level, classify_piece(piece, words, piece == whole),
                              in_order.next(piece, pieces.after_pipe[i], words)});
        }
        for (const auto& pipeline : pieces.pipelines)
            level = std::max(level, classify_bash_command(pipeline));
        // A shell running what a command prints as its script runs a download as one piped into it; what
        // else the command prints is the shell's script file, whose level running it already has.
        for (const auto& source : pieces.script_sources) {
            if (downloads(source))
                return L::Critical;
        }
        // A partition editor reading a pipe takes its commands from it.
        for (const auto& reader : pieces.piped_into) {
            if (edits_partitions_from(pieces.commands[reader.command], reader.input))
                return L::Critical;
        }
        if (!pieces.nested.empty() && next.depth == kMaxNesting)
            return L::Critical;
        for (auto& inner : pieces.nested) {
            handed_on += inner.size();
            if (handed_on > kMaxNesting * text.size())
                return L::Critical;
            work.push_back({std::move(inner), next.depth + 1, in_order.folder()});
        }
    }
    return level;
}

}  // namespace ostrel::core::bash_classifier
