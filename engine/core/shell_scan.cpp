#include "engine/core/shell_scan.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/shell_scan_code.hpp"
#include "engine/core/shell_scan_names.hpp"

namespace ostrel::core::shell_scan {

namespace utf8 = tolm::base::utf8;

namespace {

enum class Redirect : std::uint8_t { None, Input, Output, Duplicate };

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_assignment(std::string_view word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return false;
    const char first = word[0];
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_'))
        return false;
    return std::all_of(word.begin() + 1, word.begin() + static_cast<std::ptrdiff_t>(eq), is_name_char);
}

bool is_python_name(std::string_view name) {
    if (!name.starts_with("python"))
        return false;
    return std::all_of(name.begin() + 6, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::array<std::string_view, 18> kReserved = {
    "{",    "}",    "!",    "if",   "fi",    "do",    "for",    "then",   "else",
    "elif", "done", "case", "esac", "while", "until", "select", "coproc", "function"};
constexpr std::array<std::string_view, 18> kRunsOthers = {
    ".",       "su",      "eval", "exec",  "sudo", "doas", "xargs",   "source", "export",
    "command", "builtin", "env",  "nohup", "nice", "time", "timeout", "watch",  "parallel"};
// The shells by name.
constexpr std::array<std::string_view, 17> kShellNames = {"sh",   "bash",  "rbash", "dash",  "ash",  "zsh",
                                                          "ksh",  "ksh93", "mksh",  "pdksh", "oksh", "loksh",
                                                          "yash", "posh",  "fish",  "csh",   "tcsh"};
constexpr std::array<std::string_view, 8> kInterpreters = {"node", "nodejs", "deno", "bun",
                                                           "perl", "ruby",   "php",  "lua"};
constexpr std::array<std::string_view, 6> kEvalOptions = {"-c", "-e", "-E", "-p", "--eval", "--print"};
constexpr std::array<std::string_view, 4> kFindExec = {"-ok", "-exec", "-okdir", "-execdir"};

// The second pass: what the command word says about the command.
tolm::base::Result<void, ScanError> check_command(const SimpleCommand& cmd) {
    const auto& words = cmd.words;
    std::size_t first = 0;
    while (first < words.size() && is_assignment(words[first]))
        ++first;
    if (first == words.size())
        return {};
    const std::string_view word = words[first];
    if (named<kReserved>(word))
        return err(ScanError::CompoundCommand);
    if (word != "[" && word != "[[" && word.find_first_of("$*?[{}") != std::string_view::npos)
        return err(ScanError::IndirectCommand);
    const std::size_t slash = word.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (named<kRunsOthers>(name))
        return err(ScanError::IndirectCommand);
    const auto later = std::span(words).subspan(first + 1);
    if (is_shell(name)) {
        for (const auto& w : later) {
            if (w.starts_with("-") && w != "--" && w.find('c') != std::string::npos)
                return err(ScanError::IndirectCommand);
        }
    }
    if (one_of(name, kInterpreters) || is_python_name(name)) {
        for (const auto& w : words) {
            if (one_of(std::string_view(w), kEvalOptions))
                return err(ScanError::IndirectCommand);
        }
    }
    if (name == "find") {
        for (const auto& w : words) {
            if (one_of(std::string_view(w), kFindExec))
                return err(ScanError::IndirectCommand);
        }
    }
    return {};
}

class Scanner {
  public:
    explicit Scanner(std::u32string chars) : s_(std::move(chars)) {}

    tolm::base::Result<std::vector<SimpleCommand>, ScanError> run() {
        while (i_ < s_.size()) {
            if (auto r = step(); !r)
                return err(r.error());
        }
        finish_word();
        if (pending_ != Redirect::None)
            return err(ScanError::Malformed);
        push_command();
        for (const auto& cmd : done_) {
            if (auto r = check_command(cmd); !r)
                return err(r.error());
        }
        return std::move(done_);
    }

  private:
    char32_t at(std::size_t k) const { return k < s_.size() ? s_[k] : 0; }
    bool has(std::size_t k) const { return k < s_.size(); }

    void append(char32_t c) {
        utf8::append(word_, c);
        in_word_ = true;
    }

    void finish_word() {
        if (!in_word_)
            return;
        std::string w = std::move(word_);
        word_.clear();
        in_word_ = false;
        const Redirect r = pending_;
        pending_ = Redirect::None;
        switch (r) {
            case Redirect::None:
                cmd_.words.push_back(std::move(w));
                break;
            case Redirect::Input:
                break;
            case Redirect::Output:
                if (w != "/dev/null")
                    cmd_.writes_file = true;
                break;
            case Redirect::Duplicate:
                if (w != "-" && !all_digits(w) && w != "/dev/null")
                    cmd_.writes_file = true;
                break;
        }
    }

    void push_command() {
        if (!cmd_.words.empty() || cmd_.writes_file)
            done_.push_back(std::move(cmd_));
        cmd_ = SimpleCommand{};
    }

    tolm::base::Result<void, ScanError> end_command(std::size_t consumed) {
        finish_word();
        if (pending_ != Redirect::None)
            return err(ScanError::Malformed);
        push_command();
        i_ += consumed;
        return {};
    }

    tolm::base::Result<void, ScanError> redirect(Redirect kind, std::size_t consumed) {
        if (in_word_ && !word_.empty() && all_digits(word_)) {
            word_.clear();  // a descriptor number, as the 2 of 2>
            in_word_ = false;
        } else {
            finish_word();
        }
        if (pending_ != Redirect::None)
            return err(ScanError::Malformed);
        pending_ = kind;
        i_ += consumed;
        return {};
    }

    tolm::base::Result<void, ScanError> double_quoted() {
        ++i_;  // the opening quote
        for (;;) {
            if (!has(i_))
                return err(ScanError::UnterminatedQuote);
            const char32_t c = s_[i_];
            if (c == U'"') {
                ++i_;
                in_word_ = true;
                return {};
            }
            if (c == U'`' || (c == U'$' && at(i_ + 1) == U'('))
                return err(ScanError::CommandSubstitution);
            if (c == U'\\' && has(i_ + 1)) {
                const char32_t n = s_[i_ + 1];
                if (n == U'"' || n == U'$' || n == U'\\' || n == U'`') {
                    append(n);
                    i_ += 2;
                    continue;
                }
                if (n == U'\n') {
                    i_ += 2;
                    continue;
                }
            }
            append(c);
            ++i_;
        }
    }

    tolm::base::Result<void, ScanError> step() {
        const char32_t c = s_[i_];
        const char32_t next = at(i_ + 1);
        switch (c) {
            case U' ':
            case U'\t':
            case U'\r':
                finish_word();
                ++i_;
                return {};
            case U'\n':
            case U';':
                return end_command(1);
            case U'&':
                if (next == U'&')
                    return end_command(2);
                if (next == U'>')
                    return redirect(Redirect::Output, at(i_ + 2) == U'>' ? 3 : 2);
                return end_command(1);
            case U'|':
                return end_command(next == U'|' || next == U'&' ? 2 : 1);
            case U'#':
                if (in_word_)
                    break;
                while (has(i_) && s_[i_] != U'\n')
                    ++i_;
                return {};
            case U'\'': {
                std::size_t close = i_ + 1;
                while (has(close) && s_[close] != U'\'')
                    ++close;
                if (!has(close))
                    return err(ScanError::UnterminatedQuote);
                for (std::size_t k = i_ + 1; k < close; ++k)
                    utf8::append(word_, s_[k]);
                in_word_ = true;
                i_ = close + 1;
                return {};
            }
            case U'"':
                return double_quoted();
            case U'\\':
                if (!has(i_ + 1))
                    return err(ScanError::UnterminatedQuote);
                if (next != U'\n')
                    append(next);
                i_ += 2;
                return {};
            case U'$':
                if (next == U'(')
                    return err(ScanError::CommandSubstitution);
                break;
            case U'`':
                return err(ScanError::CommandSubstitution);
            case U'(':
            case U')':
                return err(ScanError::CompoundCommand);
            case U'<':
                if (next == U'(')
                    return err(ScanError::ProcessSubstitution);
                if (next == U'<') {
                    if (at(i_ + 2) == U'<')
                        return redirect(Redirect::Input, 3);
                    return err(ScanError::HereDocument);
                }
                if (next == U'>')
                    return redirect(Redirect::Output, 2);
                if (next == U'&')
                    return redirect(Redirect::Duplicate, 2);
                return redirect(Redirect::Input, 1);
            case U'>':
                if (next == U'(')
                    return err(ScanError::ProcessSubstitution);
                if (next == U'>' || next == U'|')
                    return redirect(Redirect::Output, 2);
                if (next == U'&')
                    return redirect(Redirect::Duplicate, 2);
                return redirect(Redirect::Output, 1);
            default:
                break;
        }
        append(c);
        ++i_;
        return {};
    }

    std::u32string s_;
    std::size_t i_ = 0;
    std::vector<SimpleCommand> done_;
    SimpleCommand cmd_;
    std::string word_;
    bool in_word_ = false;
    Redirect pending_ = Redirect::None;
};

// ---- settings that name a command

// The builtins that set variables, whose operands are assignments.
constexpr std::array<std::string_view, 5> kDeclarers = {"export", "declare", "typeset", "local", "readonly"};

// A variable whose value a program runs as a command line through a shell: the pagers, editors and
// commands that git, man, less, ssh and the shell itself read (GIT_PAGER, MANPAGER, VISUAL, SUDO_EDITOR,
// GIT_SSH_COMMAND, PROMPT_COMMAND, SSH_ASKPASS, LESSOPEN...).
bool variable_names_a_command(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kEndings = {"PAGER", "EDITOR", "_COMMAND", "ASKPASS"};
    static constexpr std::array<std::string_view, 8> kNames = {
        "VISUAL", "FCEDIT", "BROWSER", "LESSOPEN", "LESSCLOSE", "GIT_SSH", "GIT_EXTERNAL_DIFF", "RSYNC_RSH"};
    return std::any_of(kEndings.begin(), kEndings.end(),
                       [&](std::string_view e) { return name.ends_with(e); }) ||
           one_of(name, kNames);
}

// A git setting (its name lower-cased) whose value git runs as a command line: the aliases, the pagers
// (core.pager, pager.<command>), editors, commands and helpers (core.editor, sequence.editor,
// core.sshCommand, credential.helper, gpg.program, diff.<driver>.textconv and .command, filter.<driver>.clean
// and .smudge, merge.<driver>.driver, difftool.<tool>.cmd, sendemail.sendmailcmd...).
bool git_setting_names_a_command(std::string_view key) {
    static constexpr std::array<std::string_view, 16> kLastWords = {
        "pager",    "editor",          "askpass",    "fsmonitor",  "textconv", "driver",
        "clean",    "smudge",          "process",    "helper",     "program",  "gitproxy",
        "external", "packobjectshook", "uploadpack", "receivepack"};
    const std::string_view first = key.substr(0, key.find('.'));
    const std::size_t dot = key.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
    return first == "alias" || first == "pager" || last.ends_with("command") || last.ends_with("cmd") ||
           one_of(last, kLastWords);
}

// ---- what find does

// A pattern of find's that every name matches ("*", ".*", "*.*"): it narrows nothing.
bool matches_every_name(std::string_view pattern) {
    return pattern.find_first_not_of("*?[]!.") == std::string_view::npos;
}

// find's tests that narrow what it acts on to some of the entries it walks: a name or a path (unless every
// name matches it), an owner, a size, emptiness, a time, permissions, links, an inode. A type does not: all
// files of a tree are the tree's content (with another test, that test narrows).
bool narrowing_test(std::string_view test) {
    static constexpr std::array<std::string_view, 26> kNarrowing = {
        "-name",   "-iname", "-path",  "-ipath", "-wholename", "-iwholename", "-regex",   "-iregex", "-lname",
        "-ilname", "-user",  "-uid",   "-group", "-gid",       "-nouser",     "-nogroup", "-size",   "-empty",
        "-mtime",  "-mmin",  "-atime", "-amin",  "-ctime",     "-cmin",       "-used",    "-perm"};
    return named<kNarrowing>(test) || test.starts_with("-newer") || test == "-anewer" || test == "-cnewer" ||
           test == "-links" || test == "-inum" || test == "-samefile";
}

// find's primaries that take no argument; of the others, -fprintf takes two, -exec and its kin run to ";" or
// "+", and every other one takes one.
constexpr std::array<std::string_view, 28> kFindBare = {"-empty",
                                                        "-nouser",
                                                        "-nogroup",
                                                        "-readable",
                                                        "-writable",
                                                        "-executable",
                                                        "-true",
                                                        "-false",
                                                        "-prune",
                                                        "-quit",
                                                        "-delete",
                                                        "-print",
                                                        "-print0",
                                                        "-ls",
                                                        "-depth",
                                                        "-d",
                                                        "-xdev",
                                                        "-mount",
                                                        "-follow",
                                                        "-noleaf",
                                                        "-daystart",
                                                        "-nowarn",
                                                        "-warn",
                                                        "-help",
                                                        "-version",
                                                        "-ignore_readdir_race",
                                                        "-noignore_readdir_race",
                                                        "-H"};
constexpr std::array<std::string_view, 4> kFindPrinting = {"-printf", "-fprint", "-fprint0", "-fls"};

// ---- the loose split ----

// Commands that run the rest of their words as a command, after their own options and operands (busybox and
// toybox run an applet so; screen and xterm -e in a terminal of their own).
constexpr std::array<std::string_view, 38> kWrappers = {
    "sudo",     "doas",        "env",          "nohup",    "nice",     "time",     "timeout",     "exec",
    "command",  "builtin",     "xargs",        "watch",    "parallel", "stdbuf",   "setsid",      "ionice",
    "taskset",  "flock",       "chroot",       "runuser",  "busybox",  "toybox",   "pkexec",      "unshare",
    "setpriv",  "nsenter",     "chrt",         "strace",   "ltrace",   "valgrind", "systemd-run", "firejail",
    "torsocks", "proxychains", "proxychains4", "faketime", "screen",   "xterm"};
// The names under which a script a shell or source runs is its standard input.
constexpr std::array<std::string_view, 3> kStandardInput = {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"};
// The programs whose output a piece's reader is told of (Printed): the printers, the readers of names, and
// those that print what they read (cat of its files too; sed what its script adds besides).
constexpr std::array<std::string_view, 16> kPrinters = {"echo", "printf", "find",  "ls",   "cat",  "tac",
                                                        "tee",  "sed",    "sort",  "uniq", "head", "tail",
                                                        "grep", "egrep",  "fgrep", "tr"};
constexpr std::array<std::string_view, 1> kTee = {"tee"};
constexpr std::array<std::string_view, 2> kCopies = {"cp", "mv"};
// The words that open and close a group whose output is that of the pieces inside it (a subshell's
// parentheses besides).
constexpr std::array<std::string_view, 7> kGroupOpeners = {"{",   "if",     "while", "until",
                                                           "for", "select", "case"};
constexpr std::array<std::string_view, 4> kGroupClosers = {"}", "fi", "done", "esac"};
// Text made or handed on from what the text prints, as many times the text's length: more is only hostile.
constexpr std::size_t kMadePerByte = 16;
// The files a text writes and reads again, as many times its length in all (and a little for short texts).
constexpr std::size_t kReadsPerByte = 2;
constexpr std::size_t kReadsSlack = 64 << 10;
// Words behind the wrappers of one piece looked at as the command they run; a piece with more is not
// judged.
constexpr std::size_t kLooksPerPiece = 32;
constexpr std::size_t kMaxFrames = 256;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::uint32_t kNoRecord = static_cast<std::uint32_t>(-1);

// A quoted word is written back through quote_word.
struct LooseWord : Word {
    std::size_t input = kNone;     // the process substitution <(...) it stands for
    std::size_t document = kNone;  // the here-document a "<<" opens (an index into the splitter's)
    // The substitutions written in it, those inside them included: [from, to) of the splitter's records
    // (kNoRecord for none).
    std::uint32_t substitutions_from = kNoRecord;
    std::uint32_t substitutions_to = kNoRecord;
};

// The length of the $HOME the shell expands at the start of `rest`: "$HOME", "${HOME}", or "${HOME" with
// ":?", ":-", ":=", "?", "-" or "=" and a word up to its closing brace, which all give $HOME whenever it is
// set (the word is then never expanded, unless it holds a substitution, which is left to be read); 0 for
// anything else.
std::size_t home_length(std::string_view rest) {
    if (rest.starts_with("$HOME"))
        return rest.size() == 5 || !is_name_char(rest[5]) ? 5 : 0;
    if (!rest.starts_with("${HOME"))
        return 0;
    std::size_t k = 6;
    if (rest.substr(k).starts_with("}"))
        return 7;
    if (rest.substr(k).starts_with(":"))
        ++k;
    if (k >= rest.size() || std::string_view("?-=").find(rest[k]) == std::string_view::npos)
        return 0;
    std::size_t depth = 1;
    for (++k; k < rest.size(); ++k) {
        if (rest[k] == '`' || (rest[k] == '$' && k + 1 < rest.size() && rest[k + 1] == '('))
            return 0;
        if (rest[k] == '{')
            ++depth;
        else if (rest[k] == '}' && --depth == 0)
            return k + 1;
    }
    return 0;
}

std::string written(const LooseWord& w) {
    if (!w.quoted)
        return w.text;
    if (!w.home)
        return quote_word(w.text);
    const std::string_view rest = std::string_view(w.text).substr(5);
    return "$HOME" + (rest.empty() ? std::string() : quote_word(rest));
}

std::string render(const std::vector<LooseWord>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t k = from; k < to; ++k) {
        if (k > from)
            out.push_back(' ');
        out.append(written(words[k]));
    }
    return out;
}

// A backslash escape of echo -e, of printf's format and of its %b arguments at `i` (just after the
// backslash), appended to `out`; answers the index after it. `octal_zero`: octal digits follow a 0 (echo -e,
// %b: "\0101"), else they stand alone ("\101"). Sets `stop` at "\c", which ends all output.
std::size_t escape(std::string_view s, std::size_t i, bool octal_zero, std::string& out, bool& stop) {
    if (i >= s.size()) {
        out.push_back('\\');
        return i;
    }
    static constexpr std::string_view kFrom = "abeEfnrtv\\";
    static constexpr std::string_view kTo = "\a\b\x1b\x1b\f\n\r\t\v\\";
    const char c = s[i];
    if (const std::size_t k = kFrom.find(c); k != std::string_view::npos) {
        out.push_back(kTo[k]);
        return i + 1;
    }
    if (c == 'c') {
        stop = true;
        return s.size();
    }
    const auto digits = [&](std::size_t from, std::size_t most, int base) {
        unsigned value = 0;
        std::size_t j = from;
        for (; j < s.size() && j < from + most; ++j) {
            const char d = s[j];
            const int v = d >= '0' && d <= '9'   ? d - '0'
                          : d >= 'a' && d <= 'f' ? d - 'a' + 10
                          : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                 : 99;
            if (v >= base)
                break;
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(v);
        }
        if (j > from)
            out.push_back(static_cast<char>(value & 0xFF));
        return j;
    };
    if (c == 'x') {
        const std::size_t j = digits(i + 1, 2, 16);
        if (j > i + 1)
            return j;
    } else if (c >= '0' && c <= '7') {
        return octal_zero ? (c == '0' ? std::max(digits(i + 1, 3, 8), i + 1) : digits(i, 3, 8))
                          : digits(i, 3, 8);
    }
    out.push_back('\\');
    out.push_back(c);
    return i + 1;
}

std::string with_escapes(std::string_view s, bool octal_zero, bool& stop) {
    std::string out;
    for (std::size_t i = 0; i < s.size() && !stop;) {
        if (s[i] == '\\')
            i = escape(s, i + 1, octal_zero, out, stop);
        else
            out.push_back(s[i++]);
    }
    return out;
}

// What printf prints: its format with escapes read and each conversion filled from the arguments in turn,
// the format used again while arguments are left. Widths change only blanks and are left out; a numeric
// conversion prints its argument as written. Nothing past `limit` bytes is made (`too_long` is then set).
std::string printf_output(std::string_view format, std::span<const std::string_view> args, std::size_t limit,
                          bool& too_long) {
    std::string out;
    std::size_t next = 0;
    bool stop = false;
    const auto argument = [&]() { return next < args.size() ? args[next++] : std::string_view(); };
    do {
        const std::size_t used_before = next;
        for (std::size_t i = 0; i < format.size() && !stop;) {
            if (out.size() > limit) {
                too_long = true;
                return out;
            }
            const char c = format[i];
            if (c == '\\') {
                i = escape(format, i + 1, false, out, stop);
                continue;
            }
            if (c != '%' || i + 1 >= format.size()) {
                out.push_back(c);
                ++i;
                continue;
            }
            const std::size_t start = i;
            std::size_t j = i + 1;
            while (j < format.size() && std::string_view("-+ #0'").find(format[j]) != std::string_view::npos)
                ++j;
            const auto width = [&]() {
                if (j < format.size() && format[j] == '*') {
                    (void)argument();
                    ++j;
                    return std::string_view();
                }
                const std::size_t from = j;
                while (j < format.size() && format[j] >= '0' && format[j] <= '9')
                    ++j;
                return format.substr(from, j - from);
            };
            (void)width();
            std::optional<std::size_t> precision;
            if (j < format.size() && format[j] == '.') {
                ++j;
                const std::string_view digits = width();
                precision = 0;
                for (char d : digits)
                    *precision =
                        std::min<std::size_t>(*precision * 10 + static_cast<std::size_t>(d - '0'), limit);
            }
            if (j >= format.size()) {
                out.append(format.substr(i));
                break;
            }
            const char conversion = format[j];
            i = j + 1;
            if (conversion == '%') {
                out.push_back('%');
            } else if (conversion == 's' || conversion == 'q' || conversion == 'b') {
                const std::string_view arg = argument();
                const std::string text = conversion == 'b' ? with_escapes(arg, true, stop) : std::string(arg);
                out.append(std::string_view(text).substr(0, precision.value_or(text.size())));
            } else if (conversion == 'c') {
                out.append(argument().substr(0, 1));
            } else if (std::string_view("diouxXeEfFgGaA").find(conversion) != std::string_view::npos) {
                const std::string_view arg = argument();
                out.append(arg.empty() ? std::string_view("0") : arg);
            } else {
                out.append(format.substr(start, i - start));
            }
        }
        if (next == used_before)
            break;
    } while (next < args.size() && !stop);
    too_long = too_long || out.size() > limit;
    return out;
}

// What an echo or printf piece prints: echo's words after its options joined with blanks (with -e, its
// escapes read), printf's format applied to its arguments (nothing for printf -v, which prints nothing):
// text that a shell it is fed to runs. Nothing for any other piece. A piece that would print more than many
// times its own length sets `too_long`.
std::optional<std::string> printed_text(const std::vector<LooseWord>& words, bool& too_long) {
    std::size_t k = 0;
    while (k < words.size() && !words[k].op && is_assignment(words[k].text))
        ++k;
    if (k >= words.size() || words[k].op)
        return std::nullopt;
    const std::string_view name = program_name(words[k].text);
    if (name != "echo" && name != "printf")
        return std::nullopt;
    std::vector<std::string_view> args;
    std::size_t size = 0;
    for (std::size_t j = k + 1; j < words.size(); ++j) {
        if (words[j].op) {
            ++j;  // a redirection and its target print nothing
            continue;
        }
        args.push_back(words[j].text);
        size += words[j].text.size() + 1;
    }
    if (name == "printf") {
        std::size_t first = 0;
        if (first < args.size() && args[first] == "-v")
            return std::string();
        if (first < args.size() && args[first] == "--")
            ++first;
        if (first >= args.size())
            return std::string();
        constexpr std::size_t kMostPerByte = 16;
        return printf_output(args[first], std::span(args).subspan(first + 1), kMostPerByte * size + 256,
                             too_long);
    }
    bool escapes = false;
    std::size_t first = 0;
    for (; first < args.size() && args[first].size() > 1 && args[first].starts_with("-") &&
           args[first].find_first_not_of("neE", 1) == std::string_view::npos;
         ++first) {
        const std::size_t e = args[first].find_last_of("eE");
        escapes = e != std::string_view::npos ? args[first][e] == 'e' : escapes;
    }
    std::string out;
    bool stop = false;
    for (std::size_t j = first; j < args.size() && !stop; ++j) {
        if (j > first)
            out.push_back(' ');
        out.append(escapes ? with_escapes(args[j], true, stop) : std::string(args[j]));
    }
    const bool no_newline =
        std::any_of(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first),
                    [](std::string_view o) { return o.find('n') != std::string_view::npos; });
    if (!stop && !no_newline)
        out.push_back('\n');
    return out;
}

// What a piece prints as far as the text shows it, for what reads it: the text of echo and printf, what sed
// adds and what cat and the filters that pass lines on let through (here-documents and files the text wrote
// included), and the names find and ls print (their starting points and operands), for xargs.
struct Printed {
    std::string text;
    std::vector<LooseWord> names;
    std::vector<std::size_t> documents;  // here-documents whose bodies it prints
    bool whole = false;                  // that is all it prints: it is an echo's or a printf's
    bool too_long = false;    // printf would print far more than its own length: `text` stops short
    std::uint8_t handed = 0;  // a file's text: the readers it went to as it stands

    bool empty() const { return text.empty() && names.empty() && documents.empty() && !too_long; }
    void add(Printed&& more) {
        if (empty()) {
            const bool was_whole = whole;
            *this = std::move(more);
            whole = whole && was_whole;
            return;
        }
        handed = 0;
        text.append(more.text);
        names.insert(names.end(), std::make_move_iterator(more.names.begin()),
                     std::make_move_iterator(more.names.end()));
        documents.insert(documents.end(), more.documents.begin(), more.documents.end());
        whole = whole && more.whole;
        too_long = too_long || more.too_long;
    }
};

// The lines of a table crontab reads, as the commands cron runs with sh: each line's after its five time
// fields (or its "@" word) and, in the system's tables (`user_field`), the user's name, up to an unescaped
// "%" (the rest is the command's input).
std::string cron_commands(std::string_view table, bool user_field = false) {
    std::string out;
    for (std::size_t start = 0; start < table.size();) {
        const std::size_t end = std::min(table.find('\n', start), table.size());
        std::string_view line = table.substr(start, end - start);
        start = end + 1;
        const auto blank = [](char c) { return c == ' ' || c == '\t'; };
        const auto skip_blanks = [&]() {
            line.remove_prefix(
                static_cast<std::size_t>(std::find_if_not(line.begin(), line.end(), blank) - line.begin()));
        };
        const auto first_word = [&]() {
            return line.substr(
                0, static_cast<std::size_t>(std::find_if(line.begin(), line.end(), blank) - line.begin()));
        };
        const auto skip_field = [&]() {
            skip_blanks();
            if (!line.empty() && line.front() != '#')
                line.remove_prefix(first_word().size());
        };
        skip_blanks();
        if (line.empty() || line.front() == '#' || is_assignment(first_word()))
            continue;
        const std::size_t fields = (line.front() == '@' ? 1 : 5) + (user_field ? 1 : 0);
        for (std::size_t f = 0; f < fields; ++f)
            skip_field();
        for (std::size_t p = 0; p < line.size(); ++p) {
            if (line[p] == '\\') {
                ++p;
            } else if (line[p] == '%') {
                line = line.substr(0, p);
                break;
            }
        }
        out.append(line).push_back('\n');
    }
    return out;
}

// The text a sed script adds to what it reads, each on a line of its own: the text of its a, i and c
// commands (after "a text", "a\\text", or on the line after "a\\"), and the replacements of its s
// commands (a "\\n" in them a line break). Commands are read after their addresses; the rest of a script
// adds nothing.
std::string sed_added(std::string_view script) {
    std::string out;
    std::size_t i = 0;
    // The text up to the unescaped `delimiter` from `i` on, escapes kept but for the delimiter's and "\\n".
    const auto delimited = [&](char delimiter, std::string* into) {
        for (; i < script.size() && script[i] != delimiter && script[i] != '\n'; ++i) {
            if (script[i] == '\\' && i + 1 < script.size()) {
                const char next = script[++i];
                if (into != nullptr)
                    into->append(next == 'n'         ? std::string_view("\n")
                                 : next == delimiter ? std::string_view(&script[i], 1)
                                                     : script.substr(i - 1, 2));
            } else if (into != nullptr) {
                into->push_back(script[i]);
            }
        }
        if (i < script.size() && script[i] == delimiter)
            ++i;
    };
    while (i < script.size()) {
        const char c = script[i];
        if (c == '/' || (c == '\\' && i + 1 < script.size())) {
            // An address by a regular expression: "/re/" or "\\cREc".
            const char delimiter = c == '/' ? '/' : script[i + 1];
            i += c == '/' ? 1 : 2;
            delimited(delimiter, nullptr);
        } else if (c == 'a' || c == 'i' || c == 'c') {
            ++i;
            while (i < script.size() && (script[i] == ' ' || script[i] == '\t'))
                ++i;
            if (i < script.size() && script[i] == '\\')
                ++i;
            if (i < script.size() && script[i] == '\n')
                ++i;  // "a\\" and the text on the next line
            const std::size_t end = std::min(script.find('\n', i), script.size());
            out.append(script.substr(i, end - i)).push_back('\n');
            i = end;
        } else if (c == 's' || c == 'y') {
            if (++i >= script.size())
                break;
            const char delimiter = script[i++];
            delimited(delimiter, nullptr);
            delimited(delimiter, c == 's' ? &out : nullptr);
            if (c == 's')
                out.push_back('\n');
        } else {
            ++i;  // addresses, separators and the commands that add nothing
        }
    }
    return out;
}

class LooseSplitter {
  public:
    // With `first_only`, the splitter only reads the words of the first simple command (first_words).
    explicit LooseSplitter(std::string_view s, bool first_only = false) : s_(s), first_only_(first_only) {
        frames_.emplace_back();
    }

    LooseSplit run() {
        while (i_ < s_.size()) {
            if (frames_.back().kind == Frame::Kind::DoubleQuoted)
                in_double_quotes();
            else
                in_commands();
        }
        while (!frames_.empty()) {
            if (frames_.back().kind == Frame::Kind::Commands)
                end_piece(Ending::Sequence);
            frames_.pop_back();
        }
        return std::move(out_);
    }

    std::vector<Word> first_words() const { return {first_.begin(), first_.end()}; }

  private:
    // How a piece ends: before the next command, into a pipe, or in the background.
    enum class Ending : std::uint8_t { Sequence, Pipe, Background };
    // A function body ({ ... } after "NAME ()" or "function NAME") and the times it runs its own name.
    struct FunctionBody {
        std::string name;
        std::size_t braces = 0;  // the frame's brace depth inside it
        std::size_t calls = 0;
        std::size_t concurrent_calls = 0;  // piped or in the background
    };
    // Where a group's output begins in its frame's.
    struct Mark {
        std::size_t text = 0;
        std::size_t names = 0;
        std::size_t documents = 0;
        std::size_t command = 0;  // its first piece, an index into the split's commands
    };
    struct Frame {
        enum class Kind : std::uint8_t { Commands, DoubleQuoted };
        Kind kind = Kind::Commands;
        char closer = 0;  // ')' inside $( <( >(, '`' inside backquotes, nothing at the top
        std::size_t parens = 0;
        std::vector<LooseWord> words;
        LooseWord word;
        bool in_word = false;
        std::vector<std::string> pipeline;
        // How many pieces of the pipeline were handed on as what a shell at its end runs.
        std::size_t sourced = 0;
        // What the piece before the pipe just ended prints, for what reads it.
        Printed piped;
        // What the pieces inside the groups open here print where nothing else takes it (a pipe, a file): the
        // group's output. Each open group (subshell, brace group, compound command) begins at an offset of
        // it; the one that closed last, where its output begins, until the next piece takes it (a pipe or a
        // file after it) or the group around it keeps it.
        Printed group_output;
        std::vector<Mark> groups;
        std::optional<Mark> closed;
        std::size_t input = kNone;  // the frame is that substitution
        // A function's name read, its body still to come; the bodies open in the frame, innermost last, and
        // the depth of its braces.
        std::string function_header;
        std::vector<FunctionBody> functions;
        std::size_t braces = 0;
    };
    // A substitution ($(...), `...`, <(...), >(...)): its pieces and what its echo and printf print, for a
    // shell that reads it as input or runs it as text.
    struct Input {
        std::vector<std::size_t> pieces;  // indices into the split's commands
        Printed printed;
    };
    // A here-document: its body once the line that opened it has ended, and whether crontab reads it as its
    // table (directly or down a pipe), so that its lines are also read as the jobs they add.
    struct Document {
        std::string delimiter;
        bool strip_tabs = false;
        bool read = false;
        bool table = false;
        std::optional<CodeLanguage> code;  // the code of an interpreter that reads it
        std::string body;
    };

    // What reads text as the commands it runs: a shell, or cron reading a table (the system's, with a user's
    // name on each line).
    enum class Reader : std::uint8_t { Shell, Table, SystemTable };

    // A shell or cron runs what `printed` holds: its text, and the bodies of its here-documents (which a
    // shell's reading judges as they are read). Text cut short is not judged.
    void hand_on(const Printed& printed, Reader reader) {
        out_.unjudged = out_.unjudged || printed.too_long;
        if (out_.unjudged)
            return;
        const auto as_run = [&](std::string_view text) {
            return reader == Reader::Shell ? std::string(text)
                                           : cron_commands(text, reader == Reader::SystemTable);
        };
        if (!printed.text.empty()) {
            spend(printed.text.size());
            out_.nested.push_back(as_run(printed.text));
        }
        if (reader == Reader::Shell)
            return;
        for (std::size_t d : printed.documents) {
            Document& doc = documents_[d];
            if (doc.read && !doc.table)
                out_.nested.push_back(as_run(doc.body));
            doc.table = true;
        }
    }

    // A substitution whose output a shell runs: its pieces, as script sources, and what it prints.
    void runs_output_of(const Input& input, Reader reader = Reader::Shell) {
        for (std::size_t piece : input.pieces)
            out_.script_sources.push_back(out_.commands[piece]);
        hand_on(input.printed, reader);
    }

    char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

    // The frame whose current word gets the characters: inside double quotes, the one around them.
    Frame& words_frame() {
        return frames_.back().kind == Frame::Kind::Commands ? frames_.back() : frames_[frames_.size() - 2];
    }
    void append(std::string_view text, bool quoted = false) {
        Frame& f = words_frame();
        f.word.text.append(text);
        f.word.quoted = f.word.quoted || quoted;
        f.in_word = true;
    }
    void append(char c, bool quoted = false) { append(std::string_view(&c, 1), quoted); }

    // A $HOME or ${HOME} that begins the current word, unquoted or in double quotes where the shell expands
    // it: written back as $HOME, as the classifier's patterns read it.
    bool home_word() {
        Frame& f = words_frame();
        if (!f.word.text.empty())
            return false;
        const std::size_t length = home_length(s_.substr(i_));
        if (length == 0)
            return false;
        append("$HOME", frames_.back().kind == Frame::Kind::DoubleQuoted);
        f.word.home = true;
        i_ += length;
        return true;
    }

    void finish_word(Frame& f) {
        if (!f.in_word)
            return;
        if (f.word.substitutions_from != kNoRecord)
            f.word.substitutions_to = static_cast<std::uint32_t>(inputs_.size());
        f.words.push_back(std::move(f.word));
        f.word = LooseWord{};
        f.in_word = false;
    }

    void push_frame(char closer) {
        Frame f;
        f.closer = closer;
        frames_.push_back(std::move(f));
    }

    // A substitution opens: it leaves "$()" in the word around it (as the classifier's own patterns see
    // one) and its text is split as commands of its own, whose pieces it keeps for the command that reads it
    // as input (`input`: a process substitution) or runs the word as text.
    // Past kMaxFrames substitutions and quotes inside each other (deeper than any hand-written line, and a
    // hostile one does not get a frame for every two bytes), a substitution only cuts the text where it
    // stands, a quote around it taken as closed.
    void open_substitution(std::size_t consumed, char closer, bool input = false) {
        append("$()");
        i_ += consumed;
        if (frames_.size() < kMaxFrames) {
            const std::size_t index = inputs_.size();
            inputs_.emplace_back();
            LooseWord& word = words_frame().word;
            if (input)
                word.input = index;
            if (word.substitutions_from == kNoRecord)
                word.substitutions_from = static_cast<std::uint32_t>(index);
            push_frame(closer);
            frames_.back().input = index;
            return;
        }
        if (frames_.back().kind == Frame::Kind::DoubleQuoted)
            frames_.pop_back();
        end_piece(Ending::Sequence);
    }

    // A redirection operator, with the descriptor number written right before it ("2>").
    void operator_word(std::string_view op) {
        Frame& f = frames_.back();
        LooseWord word;
        if (f.in_word && !f.word.quoted && !f.word.text.empty() && all_digits(f.word.text)) {
            word.text = std::move(f.word.text);
            f.word = LooseWord{};
            f.in_word = false;
        }
        finish_word(f);
        word.text.append(op);
        word.op = true;
        f.words.push_back(std::move(word));
        i_ += op.size();
    }

    void end_piece(Ending ending) {
        if (first_done_)
            return;
        Frame& f = frames_.back();
        finish_word(f);
        std::vector<LooseWord> words = std::move(f.words);
        f.words.clear();
        // The grouping words before a piece go, and "function NAME" with them: what follows is the body.
        std::size_t first = 0;
        while (first < words.size() && !words[first].quoted && !words[first].op &&
               named<kReserved>(std::string_view(words[first].text))) {
            const std::string_view word = words[first].text;
            if (word == "function") {
                if (first + 1 < words.size())
                    f.function_header = words[first + 1].text;
                first += 2;
                continue;
            }
            ++first;
            if (one_of(word, kGroupOpeners))
                open_group(f);
            else if (one_of(word, kGroupClosers))
                close_group(f);
            if (word == "{") {
                ++f.braces;
                if (!f.function_header.empty())
                    f.functions.push_back({std::exchange(f.function_header, {}), f.braces});
            } else if (word == "}" && f.braces > 0) {
                if (!f.functions.empty() && f.functions.back().braces == f.braces)
                    f.functions.pop_back();
                --f.braces;
            }
        }
        words.erase(words.begin(),
                    words.begin() + static_cast<std::ptrdiff_t>(std::min(first, words.size())));
        if (first_only_) {
            if (&f == &frames_.front() && !words.empty()) {
                first_ = std::move(words);
                first_done_ = true;
                i_ = s_.size();
            }
            return;
        }
        const bool piped = ending == Ending::Pipe;
        const std::optional<Mark> closed = std::exchange(f.closed, std::nullopt);
        const auto output = output_file(words);
        const std::size_t tee = command_index<kTee>(words);
        // Where what the piece prints may reach a reader (as route sends it).
        const bool read_on = piped || output || !f.groups.empty() || f.input != kNone || tee != kNone;
        Printed printed;
        if (!words.empty()) {
            f.function_header.clear();
            if (!f.functions.empty() && program_name(words[0].text) == f.functions.back().name) {
                FunctionBody& body = f.functions.back();
                ++body.calls;
                if (ending != Ending::Sequence || !f.pipeline.empty())
                    ++body.concurrent_calls;
                out_.fork_bomb = out_.fork_bomb || (body.calls >= 2 && body.concurrent_calls >= 1);
            }
            std::string text = render(words, 0, words.size());
            if (f.input != kNone)
                inputs_[f.input].pieces.push_back(out_.commands.size());
            reads_pipe_ = !f.pipeline.empty();
            f.pipeline.push_back(text);
            add_command(std::move(text));
            look_at(words);
            printed = output_of(words, std::move(f.piped), read_on);
            copies_files(words);
        }
        if (closed && !runs_a_command(words)) {
            // What a group printed goes where the redirections or the pipe after it send it; else it stays in
            // the output of the group around it.
            if (piped || output || f.groups.empty())
                printed = group_output_from(f, *closed, piped);
        }
        route(f, words, tee, output, std::move(printed), piped);
        if (!piped) {
            if (f.pipeline.size() > 1) {
                std::string joined;
                for (const auto& p : f.pipeline)
                    joined += (joined.empty() ? "" : " | ") + p;
                out_.pipelines.push_back(std::move(joined));
            }
            f.pipeline.clear();
            f.sourced = 0;
        }
    }

    void open_group(Frame& f) {
        f.groups.push_back({f.group_output.text.size(), f.group_output.names.size(),
                            f.group_output.documents.size(), out_.commands.size()});
    }
    void close_group(Frame& f) {
        if (f.groups.empty())
            return;
        f.closed = f.groups.back();
        f.groups.pop_back();
    }

    // The output of the group that closed at `mark`, taken from its frame's; piped, its pieces are one
    // piece of the pipeline (for a shell at its end, the pieces before it).
    Printed group_output_from(Frame& f, const Mark& mark, bool piped) {
        Printed& all = f.group_output;
        Printed out;
        out.text = all.text.substr(std::min(mark.text, all.text.size()));
        all.text.resize(std::min(mark.text, all.text.size()));
        const auto tail = [](auto& from, std::size_t at) {
            at = std::min(at, from.size());
            std::decay_t<decltype(from)> taken(
                std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(at)),
                std::make_move_iterator(from.end()));
            from.resize(at);
            return taken;
        };
        out.names = tail(all.names, mark.names);
        out.documents = tail(all.documents, mark.documents);
        out.too_long = all.too_long;
        spend(out.text.size());
        if (piped && mark.command < out_.commands.size()) {
            std::string joined;
            for (std::size_t c = mark.command; c < out_.commands.size(); ++c)
                joined.append(joined.empty() ? "" : "; ").append(out_.commands[c]);
            spend(joined.size());
            f.pipeline.push_back(std::move(joined));
        }
        return out;
    }

    // Whether a piece runs a command: it has a word that is neither a redirection nor its target.
    static bool runs_a_command(const std::vector<LooseWord>& words) {
        for (std::size_t j = 0; j < words.size(); ++j) {
            if (!words[j].op)
                return true;
            if (words[j].document == kNone)
                ++j;  // the target; a here-document's body comes later
        }
        return false;
    }

    // The file a piece's standard output is redirected into (its last such redirection), and whether it is
    // appended to.
    struct OutputFile {
        std::string name;
        bool append = false;
    };
    static std::optional<OutputFile> output_file(const std::vector<LooseWord>& words) {
        std::optional<OutputFile> out;
        for (std::size_t j = 0; j + 1 < words.size(); ++j) {
            if (!words[j].op)
                continue;
            std::string_view op = words[j].text;
            if (op.starts_with('1'))
                op.remove_prefix(1);
            if (op == ">" || op == ">|" || op == ">>" || op == "&>" || op == "&>>")
                out = OutputFile{plain_name(words[j + 1].text), op.ends_with(">>")};
            if (words[j].document == kNone)
                ++j;
        }
        return out;
    }

    // A file name as the shell resolves it from where it stands: "./a" is "a".
    static std::string plain_name(std::string_view file) {
        while (file.starts_with("./"))
            file.remove_prefix(2);
        return std::string(file);
    }

    // Counts bytes of text made or handed on; past the bound, the text is not judged.
    void spend(std::size_t bytes) {
        made_ += bytes;
        if (made_ > kMadePerByte * s_.size() + 4096)
            out_.unjudged = true;
    }

    // What a piece prints goes into the file its output is redirected into (tee's files get it as well), or
    // down the pipe, or into the output of the group or the substitution around it.
    // `tee`: the index of tee's command word among the piece's words, kNone when it is no tee.
    void route(Frame& f, const std::vector<LooseWord>& words, std::size_t tee,
               const std::optional<OutputFile>& output, Printed printed, bool piped) {
        if (const std::size_t k = tee; k != kNone) {
            const bool append = std::any_of(
                words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end(),
                [](const LooseWord& w) { return !w.op && (w.text == "-a" || w.text == "--append"); });
            for (std::size_t j = k + 1; j < words.size(); ++j) {
                if (words[j].op) {
                    j += words[j].document == kNone ? 1 : 0;
                } else if (!words[j].text.starts_with('-')) {
                    Printed copy = printed;
                    spend(copy.text.size());
                    write_file(plain_name(words[j].text), std::move(copy), append);
                }
            }
        }
        if (output) {
            write_file(output->name, std::move(printed), output->append);
            printed = Printed{};
        }
        if (piped)
            f.piped = std::move(printed);
        else if (!f.groups.empty())
            f.group_output.add(std::move(printed));
        else if (f.input != kNone)
            inputs_[f.input].printed.add(std::move(printed));
        if (!piped)
            f.piped = Printed{};
    }

    // Text written into a file: what reads the file later in the text reads it. Cron reads the tables and
    // runs the scripts of its own folders at once.
    void write_file(const std::string& name, Printed printed, bool append) {
        static constexpr std::array<std::string_view, 4> kCronScripts = {
            "/etc/cron.hourly/", "/etc/cron.daily/", "/etc/cron.weekly/", "/etc/cron.monthly/"};
        const std::string_view path = name;
        if (path == "/etc/crontab" || path.starts_with("/etc/cron.d/"))
            hand_on(printed, Reader::SystemTable);
        else if (path.starts_with("/var/spool/cron/"))
            hand_on(printed, Reader::Table);
        else if (std::any_of(kCronScripts.begin(), kCronScripts.end(),
                             [&](std::string_view d) { return path.starts_with(d); }))
            hand_on(printed, Reader::Shell);
        Printed& file = files_[name];
        if (append)
            file.add(std::move(printed));
        else
            file = std::move(printed);
        file.handed = 0;
    }

    // cp and mv of a file the text wrote: the copy holds its text.
    void copies_files(const std::vector<LooseWord>& words) {
        const std::size_t k = command_index<kCopies>(words);
        if (k == kNone || files_.empty())
            return;
        std::vector<std::string> operands;
        for (std::size_t j = k + 1; j < words.size(); ++j) {
            if (words[j].op)
                j += words[j].document == kNone ? 1 : 0;
            else if (!words[j].text.starts_with('-'))
                operands.push_back(plain_name(words[j].text));
        }
        if (operands.size() != 2)
            return;
        const Printed* from = read_file(operands[0]);
        if (from == nullptr)
            return;
        Printed copy = *from;
        copy.handed = 0;
        files_[operands[1]] = std::move(copy);
    }

    // The index of the command word of a piece when its program is one of `Programs`, looked for behind the
    // assignments and the wrappers before it ("sudo tee"); kNone otherwise.
    template <const auto& Programs>
    static std::size_t command_index(const std::vector<LooseWord>& words) {
        std::size_t k = 0;
        while (k < words.size() && !words[k].op && is_assignment(words[k].text))
            ++k;
        if (k >= words.size() || words[k].op)
            return kNone;
        if (named<Programs>(program_name(words[k].text)))
            return k;
        if (!named<kWrappers>(program_name(words[k].text)))
            return kNone;
        for (std::size_t j = k + 1; j < words.size() && !words[j].op; ++j)
            if (named<Programs>(program_name(words[j].text)))
                return j;
        return kNone;
    }

    // What comes into a piece as its standard input: a here-string, a here-document, a file the text wrote,
    // a process substitution, or else what comes down the pipe (`piped`).
    Printed standard_input(const std::vector<LooseWord>& words, std::size_t k, Printed piped) {
        for (std::size_t j = k + 1; j < words.size(); ++j) {
            if (!words[j].op)
                continue;
            const std::string_view op = words[j].text;
            if (words[j].document != kNone) {
                Printed in;
                in.documents.push_back(words[j].document);
                return in;
            }
            if (j + 1 >= words.size())
                break;
            const LooseWord& target = words[++j];
            if (op == "<<<") {
                Printed in;
                in.text = target.text + "\n";
                return in;
            }
            if (op == "<" && target.input != kNone) {
                Printed in = inputs_[target.input].printed;
                spend(in.text.size());
                return in;
            }
            if (op == "<") {
                const Printed* file = read_file(target.text);
                return file != nullptr ? *file : Printed{};
            }
        }
        return piped;
    }

    // What a piece prints (see Printed), `piped` being what comes down the pipe into it; `read_on`: some of
    // it may reach a reader (it goes down a pipe, into a file, into a group's or a substitution's output).
    Printed output_of(const std::vector<LooseWord>& words, Printed piped, bool read_on) {
        std::size_t k = command_index<kPrinters>(words);
        if (k == kNone) {
            // Code of another language prints what its strings say.
            std::size_t c = 0;
            while (c < words.size() && !words[c].op && is_assignment(words[c].text))
                ++c;
            if (c < words.size() && !words[c].op)
                if (const auto language = code_language(program_name(words[c].text)))
                    return code_output(words, c, *language);
            return {};
        }
        const std::string_view name = program_name(words[k].text);
        Printed out;
        if (name == "echo" || name == "printf") {
            std::optional<std::string> text = printed_text(
                std::vector<LooseWord>(words.begin() + static_cast<std::ptrdiff_t>(k), words.end()),
                out.too_long);
            out.text = std::move(text).value_or(std::string());
            out.whole = true;
            spend(out.text.size());
            return out;
        }
        // The operands, options left out ("--" ends them), redirections and their targets passed over.
        std::vector<std::size_t> operands;
        bool options_end = false;
        for (std::size_t j = k + 1; j < words.size(); ++j) {
            if (words[j].op) {
                j += words[j].document == kNone ? 1 : 0;
            } else if (!options_end && words[j].text == "--") {
                options_end = true;
            } else if (options_end || words[j].text.size() < 2 || !words[j].text.starts_with('-')) {
                operands.push_back(j);
            }
        }
        if (name == "ls") {
            for (std::size_t j : operands)
                out.names.push_back(words[j]);
            return out;
        }
        if (name == "find") {
            // Its starting points ("." without any) stand for the names it prints, unless a test narrows
            // them to names the text does not show. Only what reads on (a pipe, a file, a group) needs them.
            if (!read_on)
                return out;
            const auto args = std::span<const LooseWord>(words).subspan(k + 1);
            const FindCommand find = read_find(args);
            if (!find.prints_everything)
                return out;
            for (std::size_t start : find.starts)
                out.names.push_back(args[start]);
            if (out.names.empty()) {
                out.names.emplace_back();
                out.names.back().text = ".";
            }
            return out;
        }
        if (name == "sed") {
            // Its script is the values of -e (or --expression) joined by line breaks, else its first operand.
            std::string script;
            bool expression = false;
            for (std::size_t j = k + 1; j < words.size(); ++j) {
                const std::string_view w = words[j].text;
                std::optional<std::string_view> value;
                if (words[j].op)
                    j += words[j].document == kNone ? 1 : 0;
                else if ((w == "-e" || w == "--expression") && j + 1 < words.size())
                    value = words[++j].text;
                else if (w.starts_with("--expression="))
                    value = w.substr(13);
                if (value) {
                    script.append(expression ? "\n" : "").append(*value);
                    expression = true;
                }
            }
            if (!expression && !operands.empty())
                script = words[operands.front()].text;
            const std::string added = sed_added(script);
            out = standard_input(words, k, std::move(piped));
            out.whole = false;
            out.text += added;
            return out;
        }
        // cat prints the files it names (and its input for "-" or none), the filters their input.
        if (name == "cat" || name == "tac") {
            bool input = operands.empty();
            for (std::size_t j : operands) {
                if (words[j].text == "-") {
                    input = true;
                    continue;
                }
                if (const Printed* file = read_file(words[j].text))
                    out.add(Printed(*file));
            }
            if (input)
                out.add(standard_input(words, k, std::move(piped)));
            out.whole = out.whole && operands.empty() && name == "cat";
            return out;
        }
        out = standard_input(words, k, std::move(piped));
        out.whole = out.whole && name == "tee";
        return out;
    }

    // The command a piece runs, and what that runs in turn. Behind a wrapper each word that is no option or
    // assignment may be the command it runs or the value of the option before it; the command has shown
    // itself by the second word that follows no option (the first may be the wrapper's own operand, as
    // timeout's duration). A wrapper among them is looked behind in turn.
    void add_command(std::string text) {
        out_.commands.push_back(std::move(text));
        out_.after_pipe.push_back(reads_pipe_);
    }

    void look_at(const std::vector<LooseWord>& words) {
        std::size_t k = 0;
        while (k < words.size() && !words[k].op && is_assignment(words[k].text))
            assignment_runs(words[k++].text);
        if (k >= words.size())
            return;
        if (k > 0)
            add_command(render(words, k, words.size()));
        std::size_t looks = kLooksPerPiece;
        bool xargs_read = false;
        while (named<kWrappers>(program_name(words[k].text))) {
            const std::string_view wrapper = program_name(words[k].text);
            if ((wrapper == "xargs" || wrapper == "parallel") && !std::exchange(xargs_read, true))
                runs_over_input(words, k,
                                wrapper == "parallel" ? parallel_plan(words, k) : xargs_plan(words, k));
            std::size_t next = kNone;
            std::size_t operands = 0;
            bool after_option = false;
            for (std::size_t j = k + 1; j < words.size() && !words[j].op && operands < 2; ++j) {
                const std::string_view w = words[j].text;
                if (w.starts_with("-") || is_assignment(w)) {
                    after_option = w.starts_with("-") && w != "--";
                    if (!after_option)
                        assignment_runs(w);
                    if (wrapper == "env")
                        split_string(words, j);
                    else if (wrapper == "flock" || wrapper == "runuser")
                        command_option(words, j);
                    continue;
                }
                if (named<kWrappers>(program_name(w))) {
                    next = j;
                    break;
                }
                if (looks-- == 0) {
                    out_.unjudged = true;
                    return;
                }
                if (wrapper == "watch" && operands == 0 && !after_option)
                    out_.nested.push_back(joined(words, j));  // watch hands its words to sh -c
                add_command(render(words, j, words.size()));
                runs_text(words, j);
                operands += after_option ? 0 : 1;
                after_option = false;
            }
            if (next == kNone)
                return;
            k = next;
        }
        runs_text(words, k);
    }

    // The words from `j` up to `end` (or a redirection) joined with blanks, as a shell given them as one
    // text reads them.
    static std::string joined(const std::vector<LooseWord>& words, std::size_t j, std::size_t end = kNone) {
        std::string text;
        for (std::size_t k = j; k < std::min(end, words.size()) && !words[k].op; ++k)
            text.append(k > j ? " " : "").append(words[k].text);
        return text;
    }

    // How a command's short and long options take their values.
    struct OptionLetters {
        std::string_view valued;    // letters that take the rest of their word, or else the next word
        std::string_view attached;  // letters that take the rest of their word only
        std::string_view digits;    // letters that take the digits written after them
        std::span<const std::string_view> valued_long = {};  // long options whose value may be the next word
    };

    // Reads the options of a command from `j` on (before `end`) letter by letter, as getopt does: "--" ends
    // them; redirections and their targets are passed over (`past_redirections`), or end them. Each option
    // goes to `option(name, value)`, a letter as a view of one character and a long option by its name
    // without "=value", with its value if it takes one; it answers whether to read on. Answers where the
    // operands begin (where the reading stopped, or `end` when there are none).
    template <class OnOption>
    static std::size_t read_options(const std::vector<LooseWord>& words, std::size_t j, std::size_t end,
                                    const OptionLetters& o, bool past_redirections, OnOption&& option) {
        using Value = std::optional<std::string_view>;
        while (j < end) {
            const std::string_view w = words[j].text;
            if (words[j].op) {
                if (!past_redirections)
                    return j;
                j += 2;
                continue;
            }
            if (w == "--")
                return j + 1;
            if (w.size() < 2 || w[0] != '-')
                return j;
            ++j;
            if (w[1] == '-') {
                const std::size_t eq = w.find('=');
                const std::string_view name = w.substr(0, eq);
                Value value;
                if (eq != std::string_view::npos)
                    value = w.substr(eq + 1);
                else if (std::find(o.valued_long.begin(), o.valued_long.end(), name) != o.valued_long.end() &&
                         j < end && !words[j].op)
                    value = words[j++].text;
                if (!option(name, value))
                    return j;
                continue;
            }
            for (std::size_t c = 1; c < w.size(); ++c) {
                const std::string_view letter = w.substr(c, 1);
                if (o.digits.find(w[c]) != std::string_view::npos) {
                    std::size_t d = c + 1;
                    while (d < w.size() && w[d] >= '0' && w[d] <= '9')
                        ++d;
                    if (!option(letter, w.substr(c + 1, d - c - 1)))
                        return j;
                    c = d - 1;
                    continue;
                }
                const bool attached = o.attached.find(w[c]) != std::string_view::npos;
                if (!attached && o.valued.find(w[c]) == std::string_view::npos) {
                    if (!option(letter, Value()))
                        return j;
                    continue;
                }
                Value value = w.substr(c + 1);
                if (c + 1 == w.size() && !attached)
                    value = j < end && !words[j].op ? Value(words[j++].text) : Value();
                if (!option(letter, value))
                    return j;
                break;
            }
        }
        return end;
    }

    // The index of the first operand from `j` on (before `end`), the options before it read letter by
    // letter: a letter of `valued` takes the rest of its word or else the next word as its value, which
    // `value` is given with the letter; "--" ends the options; redirections and their targets are passed
    // over; long options take no value of their own word's. `end` when there is none.
    template <class OnValue>
    static std::size_t first_operand(const std::vector<LooseWord>& words, std::size_t j, std::size_t end,
                                     std::string_view valued, OnValue&& value) {
        return read_options(words, j, end, {valued, {}, {}}, true,
                            [&](std::string_view name, std::optional<std::string_view> v) {
                                if (name.size() == 1 && v)
                                    value(name[0], *v);
                                return true;
                            });
    }
    static std::size_t first_operand(const std::vector<LooseWord>& words, std::size_t j, std::size_t end,
                                     std::string_view valued) {
        return first_operand(words, j, end, valued, [](char, std::string_view) {});
    }

    // An option that hands on shell text (flock -c, runuser -c, script -c; --command, --command=...): the
    // text is the next word, or the rest of the option word.
    bool command_option(const std::vector<LooseWord>& words, std::size_t j) {
        const std::string_view w = words[j].text;
        if (w.starts_with("--command=")) {
            out_.nested.emplace_back(w.substr(10));
            return true;
        }
        if (w == "--" || !w.starts_with("-") || (w.starts_with("--") && w != "--command") ||
            w.find('c') == std::string_view::npos || j + 1 >= words.size() || words[j + 1].op)
            return false;
        out_.nested.push_back(words[j + 1].text);
        return true;
    }

    // env -S (--split-string) runs the words of its string, the rest of the option word or the next word.
    void split_string(const std::vector<LooseWord>& words, std::size_t j) {
        const std::string_view w = words[j].text;
        constexpr std::string_view kLong = "--split-string";
        std::size_t value = kNone;
        if (w.starts_with(kLong)) {
            if (w.size() > kLong.size() && w[kLong.size()] == '=')
                value = kLong.size() + 1;
            else if (w.size() == kLong.size())
                value = w.size();
        } else if (!w.starts_with("--") && w.find('S') != std::string_view::npos) {
            value = w.find('S') + 1;
        }
        if (value == kNone)
            return;
        if (value < w.size())
            out_.nested.emplace_back(w.substr(value));
        else if (j + 1 < words.size() && !words[j + 1].op)
            out_.nested.push_back(words[j + 1].text);
    }

    // What the command at `k` hands on to run: the text of a shell's -c or of eval, what a shell reads, a
    // trap's action, find's -exec commands.
    void runs_text(const std::vector<LooseWord>& words, std::size_t k) {
        const std::string_view name = program_name(words[k].text);
        // The command at `k` is the piece added last: look_at adds each before it looks at what it runs.
        if (const Frame& f = frames_.back(); f.pipeline.size() > 1)
            out_.piped_into.push_back({out_.commands.size() - 1, f.piped.whole && !f.piped.too_long
                                                                     ? std::optional(f.piped.text)
                                                                     : std::nullopt});
        // A file the text wrote, run as the command.
        if (words[k].text.find('/') != std::string::npos)
            hands_on_file(words[k].text, Reader::Shell);
        if (name == "script") {
            for (std::size_t j = k + 1; j < words.size(); ++j)
                if (!words[j].op && command_option(words, j))
                    return;
        } else if (name == "su") {
            // su's -c (in any option holding a c) takes the text as its value.
            for (std::size_t j = k + 1; j < words.size(); ++j) {
                const std::string_view w = words[j].text;
                if (words[j].op || !w.starts_with("-") || w == "--")
                    continue;
                if (w.find('c') != std::string_view::npos && j + 1 < words.size()) {
                    out_.nested.push_back(words[j + 1].text);
                    return;
                }
            }
        } else if (is_shell(name) || name == "source" || name == ".") {
            // A shell runs its -c text, or else its script and what it reads; source runs its script.
            const bool shell = is_shell(name);
            ShellOptions options;
            const std::size_t operand = shell_operand(words, k + 1, options);
            if (shell && options.runs_text) {
                if (operand < words.size()) {
                    out_.nested.push_back(words[operand].text);
                    hands_on_substitutions(words[operand]);
                }
                return;
            }
            const bool script_is_input = operand >= words.size() || options.reads_input ||
                                         (words[operand].input == kNone &&
                                          one_of(std::string_view(words[operand].text), kStandardInput));
            if (shell)
                reads_input(words, k, name, script_is_input);
            if (operand >= words.size())
                return;
            if (words[operand].input != kNone)
                runs_output_of(inputs_[words[operand].input]);
            else if (!shell && script_is_input)
                reads_input(words, k, "sh", true);
            else
                hands_on_file(words[operand].text, Reader::Shell);
        } else if (name == "at" || name == "batch") {
            // The commands to run later, as sh reads them, from its input or the file of -f.
            for (std::size_t j = k + 1; j < words.size(); ++j) {
                const std::string_view w = words[j].text;
                if (words[j].op)
                    j += words[j].document == kNone ? 1 : 0;
                else if (w == "-f" && j + 1 < words.size())
                    hands_on_file(words[++j].text, Reader::Shell);
                else if (w.starts_with("-f"))
                    hands_on_file(w.substr(2), Reader::Shell);
            }
            reads_input(words, k, "sh", true);
        } else if (name == "crontab") {
            crontab_reads(words, k);
        } else if (name == "ssh") {
            // ssh runs its words after the destination (options may come between) as one command line on
            // that host.
            constexpr std::string_view kValued = "BbcDEeFIiJLlmOoPpQRSWw";
            const std::size_t host = first_operand(words, k + 1, words.size(), kValued);
            const std::size_t command = first_operand(words, host + 1, words.size(), kValued);
            if (command < words.size())
                out_.nested.push_back(joined(words, command));
        } else if (name == "sg") {
            // sg [-] group [-c] command: the command goes to sh -c.
            std::size_t j = k + 1;
            if (j < words.size() && words[j].text == "-")
                ++j;
            if (++j < words.size() && words[j].text == "-c")
                ++j;
            if (j < words.size())
                out_.nested.push_back(joined(words, j));
        } else if (name == "tmux") {
            tmux_commands(words, k);
        } else if (name == "git") {
            git_runs(words, k);
        } else if (named<kDeclarers>(name)) {
            for (std::size_t j = k + 1; j < words.size() && !words[j].op; ++j)
                assignment_runs(words[j].text);
        } else if (const auto language = code_language(name)) {
            code_runs(words, k, *language);
        } else if (name == "eval") {
            std::string text;
            for (std::size_t j = k + 1; j < words.size(); ++j) {
                text += (j > k + 1 ? " " : "") + words[j].text;
                hands_on_substitutions(words[j]);
            }
            out_.nested.push_back(std::move(text));
        } else if (name == "trap") {
            // The action is the first word after the options; "-" puts the default back.
            for (std::size_t j = k + 1; j < words.size() && !words[j].op; ++j) {
                const std::string& w = words[j].text;
                if (w == "--" || w == "-p" || w == "-l")
                    continue;
                if (w != "-")
                    out_.nested.push_back(w);
                break;
            }
        } else if (name == "find") {
            // Each -exec (-execdir, -ok, -okdir) runs the words up to its terminator or the next of them.
            // Each is read as a piece is, so that what it hands on to a shell is judged too.
            std::size_t start = kNone;
            const auto piece_to = [&](std::size_t end) {
                if (start == kNone || end <= start)
                    return;
                const std::vector<LooseWord> piece(words.begin() + static_cast<std::ptrdiff_t>(start),
                                                   words.begin() + static_cast<std::ptrdiff_t>(end));
                const bool piped = std::exchange(reads_pipe_, false);
                add_command(render(piece, 0, piece.size()));
                look_at(piece);
                reads_pipe_ = piped;
            };
            for (std::size_t j = k + 1; j < words.size(); ++j) {
                const std::string& w = words[j].text;
                const bool exec = one_of(std::string_view(w), kFindExec);
                if (exec || w == ";" || w == "+") {
                    piece_to(j);
                    start = exec ? j + 1 : kNone;
                }
            }
            piece_to(words.size());
        }
    }

    // An assignment whose variable names a command that a program runs through a shell: its value is shell
    // text.
    void assignment_runs(std::string_view word) {
        if (!is_assignment(word))
            return;
        const std::size_t eq = word.find('=');
        if (variable_names_a_command(word.substr(0, eq)))
            out_.nested.emplace_back(word.substr(eq + 1));
    }

    // A git setting whose value git runs: a value after "!" is shell text; an alias without one is git's own
    // command line.
    void git_setting(std::string_view key, std::string_view value) {
        const std::string lower = utf8::to_ascii_lower(key);
        if (!git_setting_names_a_command(lower))
            return;
        if (value.starts_with('!'))
            out_.nested.emplace_back(value.substr(1));
        else if (lower.starts_with("alias."))
            out_.nested.push_back("git " + std::string(value));
        else
            out_.nested.emplace_back(value);
    }

    // git's own options (each -c setting) and what its command writes or runs: the setting git config
    // writes, the shell text of rebase --exec, filter-branch's filters and their kin, submodule foreach's
    // command, the program bisect run runs.
    void git_runs(const std::vector<LooseWord>& words, std::size_t k) {
        static constexpr std::array<std::string_view, 6> kValued = {
            "-C", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"};
        std::size_t j = k + 1;
        for (; j < words.size() && !words[j].op; ++j) {
            const std::string_view w = words[j].text;
            if (w == "-c" && j + 1 < words.size() && !words[j + 1].op) {
                const std::string_view setting = words[++j].text;
                const std::size_t eq = setting.find('=');
                if (eq != std::string_view::npos)
                    git_setting(setting.substr(0, eq), setting.substr(eq + 1));
            } else if (one_of(w, kValued)) {
                ++j;
            } else if (!w.starts_with('-')) {
                break;
            }
        }
        if (j >= words.size() || words[j].op)
            return;
        const std::string_view command = words[j].text;
        // The command's words, redirections left out.
        std::vector<std::size_t> rest;
        for (std::size_t r = j + 1; r < words.size(); ++r) {
            if (words[r].op)
                ++r;
            else
                rest.push_back(r);
        }
        if (command == "config") {
            git_config(words, rest);
            return;
        }
        struct ShellOption {
            std::string_view command;
            std::string_view option;
        };
        static constexpr std::array<ShellOption, 19> kShellOptions = {{
            {"rebase", "--exec"},
            {"rebase", "-x"},
            {"filter-branch", "--env-filter"},
            {"filter-branch", "--tree-filter"},
            {"filter-branch", "--index-filter"},
            {"filter-branch", "--parent-filter"},
            {"filter-branch", "--msg-filter"},
            {"filter-branch", "--commit-filter"},
            {"filter-branch", "--tag-name-filter"},
            {"difftool", "--extcmd"},
            {"difftool", "-x"},
            {"clone", "--upload-pack"},
            {"clone", "-u"},
            {"fetch", "--upload-pack"},
            {"pull", "--upload-pack"},
            {"ls-remote", "--upload-pack"},
            {"push", "--receive-pack"},
            {"push", "--exec"},
            {"archive", "--exec"},
        }};
        for (std::size_t r = 0; r < rest.size(); ++r) {
            const std::string_view w = words[rest[r]].text;
            for (const ShellOption& o : kShellOptions) {
                if (o.command != command)
                    continue;
                if (w == o.option && r + 1 < rest.size())
                    out_.nested.push_back(words[rest[r + 1]].text);
                else if (w.size() > o.option.size() + 1 && w.starts_with(o.option) &&
                         w[o.option.size()] == '=')
                    out_.nested.emplace_back(w.substr(o.option.size() + 1));
            }
            // submodule foreach's words are one shell text; bisect run's are a program and its arguments.
            const bool foreach = command == "submodule" && w == "foreach";
            if ((foreach || (command == "bisect" && w == "run")) && r + 1 < rest.size()) {
                std::size_t from = r + 1;
                while (foreach && from < rest.size() && words[rest[from]].text.starts_with('-'))
                    ++from;
                if (from < rest.size())
                    out_.nested.push_back(foreach ? joined(words, rest[from])
                                                  : render(words, rest[from], words.size()));
                return;
            }
        }
    }

    // git config: the setting it writes, a name and its value after the options (and after "set"); nothing
    // for the options and commands that read, list, remove or rename.
    void git_config(const std::vector<LooseWord>& words, const std::vector<std::size_t>& rest) {
        static constexpr std::array<std::string_view, 6> kValued = {"-f",     "--file",    "--blob",
                                                                    "--type", "--default", "--comment"};
        static constexpr std::array<std::string_view, 14> kReading = {
            "--get",  "--get-all", "--get-regexp", "--get-urlmatch",   "--list",
            "-l",     "--unset",   "--unset-all",  "--rename-section", "--remove-section",
            "--edit", "-e",        "--get-color",  "--get-colorbool"};
        static constexpr std::array<std::string_view, 6> kReadingCommands = {
            "get", "list", "unset", "rename-section", "remove-section", "edit"};
        std::vector<std::string_view> operands;
        for (std::size_t r = 0; r < rest.size(); ++r) {
            const std::string_view w = words[rest[r]].text;
            if (one_of(w, kValued))
                ++r;
            else if (one_of(w, kReading))
                return;
            else if (!w.starts_with('-'))
                operands.push_back(w);
        }
        std::size_t first = 0;
        if (!operands.empty() && operands[0] == "set")
            first = 1;
        else if (!operands.empty() && one_of(operands[0], kReadingCommands))
            return;
        if (operands.size() >= first + 2)
            git_setting(operands[first], operands[first + 1]);
    }

    // The code a command line of another language gives its interpreter: the values of the options that give
    // it (awk's program is its first operand unless -f names a file), and where the operands begin.
    struct CodeGiven {
        std::vector<std::string> code;
        std::size_t operand = 0;
        bool from_file = false;  // awk -f: the program is in a file
        bool module = false;     // python -m: it runs a module
    };
    static CodeGiven code_given(const std::vector<LooseWord>& words, std::size_t k, CodeLanguage language) {
        struct Options {
            std::string_view code;      // the letters whose value is code
            std::string_view valued;    // the letters that take a value (those of `code` among them)
            std::string_view attached;  // the letters whose value can only be written onto them
            std::string_view digits;    // the letters that take the digits written after them
        };
        // In the order of CodeLanguage.
        static constexpr std::array<Options, 8> kOptions = {{
            {"e", "eFvfEil", "", ""},         // awk
            {"eE", "eE", "IMmFCdDxi", "l0"},  // perl
            {"c", "cWXQ", "m", ""},           // python
            {"e", "erICEF", "ixKTW", "0"},    // ruby
            {"ep", "epr", "", ""},            // node, deno, bun
            {"rBRE", "rBREcdfzt", "", ""},    // php
            {"e", "el", "", ""},              // lua
            {"e", "el", "", ""},              // osascript
        }};
        const Options& o = kOptions[static_cast<std::size_t>(language)];
        static constexpr std::array<std::string_view, 9> kLongValued = {
            "--eval",      "--print",  "--source", "--require",
            "--import",    "--loader", "--file",   "--experimental-loader",
            "--input-type"};
        CodeGiven out;
        // python -c, node -e: the words after the code are its arguments.
        const bool one_code = language != CodeLanguage::Awk && language != CodeLanguage::Perl &&
                              language != CodeLanguage::Ruby && language != CodeLanguage::AppleScript;
        std::size_t j = read_options(
            words, k + 1, words.size(), {o.valued, o.attached, o.digits, kLongValued}, true,
            [&](std::string_view name, std::optional<std::string_view> value) {
                const bool gives_code = name == "--eval" || name == "--print" || name == "--source" ||
                                        (name.size() == 1 && o.code.find(name[0]) != std::string_view::npos);
                if (gives_code && value)
                    out.code.emplace_back(*value);
                out.from_file =
                    out.from_file || (language == CodeLanguage::Awk && (name == "f" || name == "--file"));
                out.module = language == CodeLanguage::Python && name == "m";
                return !out.module && !(one_code && !out.code.empty());
            });
        while (j < words.size() && words[j].op)
            j += 2;
        // deno eval 'code'.
        if (language == CodeLanguage::JavaScript && program_name(words[k].text) == "deno" &&
            j + 1 < words.size() && words[j].text == "eval" && !words[j + 1].op)
            out.code.push_back(words[j + 1].text);
        // awk's program is its first operand.
        if (language == CodeLanguage::Awk && out.code.empty() && !out.from_file && j < words.size()) {
            out.code.push_back(words[j].text);
            ++j;
        }
        out.operand = std::min(j, words.size());
        return out;
    }

    // Code of another language on the command line, or the code it reads: what it hands to a shell is shell
    // text. The code is given on the command line, else it is the script the text wrote, else what the
    // interpreter reads as its input (a here-string, a here-document, the pipe).
    void code_runs(const std::vector<LooseWord>& words, std::size_t k, CodeLanguage language) {
        const CodeGiven given = code_given(words, k, language);
        for (const std::string& text : given.code)
            hands_on_code(text, language);
        if (!given.code.empty() || language == CodeLanguage::Awk || given.module)
            return;
        const std::size_t j = given.operand;
        if (j < words.size() && words[j].text != "-") {
            if (const Printed* file = read_file(words[j].text))
                runs_code(*file, language);  // a script the text wrote
            return;
        }
        Printed input;
        for (std::size_t r = k + 1; r < words.size(); ++r) {
            if (!words[r].op)
                continue;
            if (words[r].document != kNone) {
                input.documents.push_back(words[r].document);
            } else if (r + 1 < words.size()) {
                if (words[r].text == "<<<")
                    input.text = words[r + 1].text;
                else if (words[r].text == "<")
                    if (const Printed* file = read_file(words[r + 1].text))
                        input = *file;
                ++r;
            }
        }
        runs_code(input.empty() ? frames_.back().piped : input, language);
    }

    // What code given on a command line prints, as far as it writes it: its strings, a line each.
    Printed code_output(const std::vector<LooseWord>& words, std::size_t k, CodeLanguage language) {
        Printed out;
        for (const std::string& code : code_given(words, k, language).code)
            for (const std::string& text : strings_of_code(code, language))
                out.text.append(text).push_back('\n');
        spend(out.text.size());
        return out;
    }

    // The shell texts of code as a shell would be handed them.
    void hands_on_code(std::string_view code, CodeLanguage language) {
        for (std::string& text : shell_texts_of_code(code, language)) {
            spend(text.size());
            out_.nested.push_back(std::move(text));
        }
    }

    // Code that `printed` holds: its text, and the bodies of its here-documents (now, or when they are read).
    void runs_code(const Printed& printed, CodeLanguage language) {
        hands_on_code(printed.text, language);
        for (std::size_t d : printed.documents) {
            Document& doc = documents_[d];
            if (doc.read)
                hands_on_code(doc.body, language);
            else
                doc.code = language;
        }
    }

    // What a shell's options say: a c among its short options (fish: --command) makes its first operand the
    // text it runs; an s makes it read its script from its standard input whatever its operands.
    struct ShellOptions {
        bool runs_text = false;
        bool reads_input = false;
    };
    // The first operand of a shell from `j` on, past its options read letter by letter (-o and -O in a
    // cluster, --rcfile and --init-file take the next word as their value).
    static std::size_t shell_operand(const std::vector<LooseWord>& words, std::size_t j,
                                     ShellOptions& options) {
        for (; j < words.size(); ++j) {
            const std::string_view w = words[j].text;
            if (words[j].op) {
                ++j;
                continue;
            }
            if (w == "--" || w == "-")
                return j + 1;
            if (w.size() < 2 || (w[0] != '-' && w[0] != '+'))
                return j;
            if (w.starts_with("--")) {
                options.runs_text = options.runs_text || w == "--command";
                j += w == "--rcfile" || w == "--init-file" ? 1 : 0;
                continue;
            }
            options.runs_text = options.runs_text || (w[0] == '-' && w.find('c') != std::string_view::npos);
            options.reads_input =
                options.reads_input || (w[0] == '-' && w.find('s') != std::string_view::npos);
            j += w.find_first_of("oO") != std::string_view::npos ? 1 : 0;
        }
        return words.size();
    }

    // tmux runs shell commands: its -c option's, and those of the commands that start one, given after the
    // command's options (if-shell: its first operand), each command of the line ending at a ";" word.
    void tmux_commands(const std::vector<LooseWord>& words, std::size_t k) {
        struct Starts {
            std::string_view name;
            std::string_view alias;
            std::string_view valued;  // the letters of its options that take a value
        };
        static constexpr std::array<Starts, 9> kStarts = {{
            {"new-session", "new", "cefFnstxy"},
            {"new-window", "neww", "ceFnt"},
            {"split-window", "splitw", "ceFlpt"},
            {"respawn-pane", "respawnp", "cet"},
            {"respawn-window", "respawnw", "cet"},
            {"run-shell", "run", "cdt"},
            {"display-popup", "popup", "bcdehsStTwxy"},
            {"pipe-pane", "pipep", "t"},
            {"if-shell", "if", "t"},
        }};
        std::size_t j =
            first_operand(words, k + 1, words.size(), "cfLST", [&](char letter, std::string_view v) {
                if (letter == 'c')
                    out_.nested.emplace_back(v);
            });
        while (j < words.size() && !words[j].op) {
            std::size_t end = j;
            while (end < words.size() && !words[end].op && words[end].text != ";")
                ++end;
            const std::string_view command = words[j].text;
            const auto starts = std::find_if(kStarts.begin(), kStarts.end(), [&](const Starts& s) {
                return command == s.name || command == s.alias;
            });
            if (starts != kStarts.end()) {
                const std::size_t from = first_operand(words, j + 1, end, starts->valued);
                if (from < end)
                    out_.nested.push_back(starts->name == "if-shell" ? words[from].text
                                                                     : joined(words, from, end));
            }
            j = end + 1;
        }
    }

    // A shell without -c (and source, at, batch reading their standard input; cron reading a table, `reader`)
    // runs what it reads: a here-string, a here-document, a file the text wrote, a process substitution given
    // as its input (which reads as that text piped into `shell`), what the piece piped into it prints; where
    // its script is its standard input (`script_is_input`), what the pieces before it in its pipeline print,
    // and what a here-string's substitutions print.
    void reads_input(const std::vector<LooseWord>& words, std::size_t k, std::string_view shell,
                     bool script_is_input, Reader reader = Reader::Shell) {
        for (std::size_t j = k + 1; j < words.size(); ++j) {
            if (!words[j].op)
                continue;
            if (words[j].document != kNone) {
                Printed document;
                document.documents.push_back(words[j].document);
                hand_on(document, reader);
                continue;
            }
            if (j + 1 >= words.size())
                break;
            const LooseWord& target = words[j + 1];
            if (words[j].text == "<<<") {
                Printed text;
                text.text = target.text;
                hand_on(text, reader);
                if (script_is_input)
                    hands_on_substitutions(target, reader);
            } else if (words[j].text == "<" && target.input != kNone) {
                const Input& input = inputs_[target.input];
                for (std::size_t piece : input.pieces)
                    out_.pipelines.push_back(out_.commands[piece] + " | " + std::string(shell));
                hand_on(input.printed, reader);
            } else if (words[j].text == "<") {
                hands_on_file(target.text, reader);
            }
        }
        Frame& f = frames_.back();
        hand_on(f.piped, reader);
        if (script_is_input)
            sources_of_pipeline(f);
    }

    // A shell runs what the pieces before the one at the pipeline's end print as its script: they are its
    // script sources, each once (what a shell at the pipeline's end before handed on already is not again).
    void sources_of_pipeline(Frame& f) {
        if (f.pipeline.size() <= 1)
            return;
        const std::size_t before = f.pipeline.size() - 1;
        for (std::size_t p = f.sourced; p < before; ++p)
            out_.script_sources.push_back(f.pipeline[p]);
        f.sourced = std::max(f.sourced, before);
    }

    // The text of a file the text wrote, read again; nothing for any other file. A text that rewrites one
    // file and reads it again and again makes each reading longer than the last: past kReadsPerByte times its
    // own length in all, only hostile text does, and it is not judged.
    const Printed* read_file(std::string_view name) {
        const auto file = files_.find(plain_name(name));
        if (file == files_.end())
            return nullptr;
        files_read_ += file->second.text.size();
        if (files_read_ > kReadsPerByte * s_.size() + kReadsSlack)
            out_.unjudged = true;
        return out_.unjudged ? nullptr : &file->second;
    }

    // A file the text wrote, read by a shell or cron: once for each text it holds, since the same text is
    // judged the same.
    void hands_on_file(std::string_view name, Reader reader) {
        const auto file = files_.find(plain_name(name));
        const auto as = static_cast<std::uint8_t>(1U << static_cast<unsigned>(reader));
        if (file == files_.end() || (file->second.handed & as) != 0)
            return;
        file->second.handed |= as;
        if (const Printed* text = read_file(name))
            hand_on(*text, reader);
    }

    // What the substitutions written in a word print, and their pieces, when a shell runs the word as text:
    // the shell runs what they print.
    void hands_on_substitutions(const LooseWord& word, Reader reader = Reader::Shell) {
        if (word.substitutions_from == kNoRecord)
            return;
        for (std::size_t s = word.substitutions_from; s < word.substitutions_to && s < inputs_.size(); ++s) {
            Input& input = inputs_[s];
            runs_output_of(input, reader);
            // Handed on once: a word read again (behind a wrapper) adds nothing.
            input.pieces.clear();
            input.printed = Printed{};
        }
    }

    // crontab given no file or "-" (and none of -l, -e, -r) reads a table from its standard input, whose
    // lines cron runs with sh (cron_commands): a table given as a process substitution, or a file the text
    // wrote, is read the same way.
    void crontab_reads(const std::vector<LooseWord>& words, std::size_t k) {
        std::size_t operand = words.size();
        for (std::size_t j = k + 1; j < words.size(); ++j) {
            const std::string_view w = words[j].text;
            if (words[j].op) {
                j += words[j].document == kNone ? 1 : 0;
            } else if (w == "-u") {
                ++j;  // the user whose table it is
            } else if (w.size() > 1 && w.starts_with("-") && w != "--") {
                if (w.find_first_of("ler") != std::string_view::npos && !w.starts_with("-u"))
                    return;  // lists, edits or removes the table
            } else if (w != "--") {
                operand = j;
                break;
            }
        }
        if (operand < words.size() && words[operand].input != kNone) {
            runs_output_of(inputs_[words[operand].input], Reader::Table);
            return;
        }
        if (operand < words.size() && words[operand].text != "-") {
            hands_on_file(words[operand].text, Reader::Table);  // a table file the text wrote, if it did
            return;
        }
        reads_input(words, k, "sh", true, Reader::Table);
    }

    // How xargs or parallel runs its command over what it reads.
    struct InputRun {
        std::optional<std::string> replace;  // what stands for an item in the command's words
        bool from_file = false;              // it reads a list file (-a) instead of its input
        std::optional<std::string_view> arg_file;
        bool whole_items = false;  // -0 or -d: an item runs to its delimiter, blanks and all
        bool per_item = false;     // parallel: a command for each item, each line an item
        std::vector<LooseWord> command;
        std::vector<LooseWord> given;  // parallel's items after ":::"
        bool items_given = false;
    };
    // The options of xargs or parallel: the letters that take a value (the rest of the word or the next
    // one), those whose value can only be written onto them, and the long options that take the next word.
    struct RunOptions {
        std::string_view valued;
        std::string_view attached;
        std::span<const std::string_view> valued_long;
    };

    // Reads the options from `k + 1` on into `run`; answers where the command begins.
    static std::size_t run_options(const std::vector<LooseWord>& words, std::size_t k, const RunOptions& o,
                                   InputRun& run) {
        return read_options(words, k + 1, words.size(), {o.valued, o.attached, {}, o.valued_long}, false,
                            [&](std::string_view name, std::optional<std::string_view> value) {
                                if (name == "--replace" || name == "i")
                                    run.replace =
                                        value && !value->empty() ? std::string(*value) : std::string("{}");
                                else if (name == "I" && value)
                                    run.replace = std::string(*value);
                                if (name == "--arg-file" || name == "a") {
                                    run.from_file = true;
                                    run.arg_file = value.value_or(std::string_view());
                                }
                                run.whole_items = run.whole_items || name == "0" || name == "d" ||
                                                  name == "--null" || name == "--delimiter";
                                return true;
                            });
    }

    // xargs runs its command with the words it reads as arguments, after the command's own (with -I or -i,
    // in place of the replace string in each of its words, once per line read).
    static InputRun xargs_plan(const std::vector<LooseWord>& words, std::size_t k) {
        static constexpr std::array<std::string_view, 6> kValued = {
            "--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"};
        InputRun run;
        for (std::size_t j = run_options(words, k, {"adEILnPs", "iel", kValued}, run); j < words.size();
             ++j) {
            if (words[j].op)
                ++j;
            else
                run.command.push_back(words[j]);
        }
        return run;
    }

    // parallel runs its command once for each item it reads (each line of its input, or each word after
    // ":::", each line of the files after "::::"), the item in place of "{}" in the command's words (of its
    // -I string), or after them where none holds it; through a shell, as xargs's command is read.
    InputRun parallel_plan(const std::vector<LooseWord>& words, std::size_t k) {
        static constexpr std::array<std::string_view, 23> kValued = {
            "--arg-file",  "--colsep",   "--delimiter", "--jobs",    "--max-args", "--max-replace-args",
            "--max-lines", "--sshlogin", "--joblog",    "--results", "--tmpdir",   "--workdir",
            "--basefile",  "--env",      "--timeout",   "--delay",   "--retries",  "--halt",
            "--memfree",   "--load",     "--nice",      "--eof",     "--tagstring"};
        InputRun run;
        run.per_item = true;
        std::size_t j = run_options(words, k, {"aCdEIjLnNPsS", "i", kValued}, run);
        for (; j < words.size() && !(words[j].text.starts_with(":::") && !words[j].quoted); ++j) {
            if (words[j].op)
                ++j;
            else
                run.command.push_back(words[j]);
        }
        bool files = false;
        for (; j < words.size(); ++j) {
            if (words[j].op) {
                ++j;
            } else if (words[j].text.starts_with(":::") && !words[j].quoted) {
                files = words[j].text.starts_with("::::");
                run.items_given = true;
            } else if (!files) {
                run.given.push_back(words[j]);
            } else if (const Printed* file = read_file(words[j].text)) {
                for (std::string_view line : lines_of(file->text)) {
                    LooseWord item;
                    item.text = std::string(line);
                    run.given.push_back(std::move(item));
                }
            }
        }
        if (!run.replace && std::any_of(run.command.begin(), run.command.end(), [](const LooseWord& w) {
                return w.text.find("{}") != std::string::npos;
            }))
            run.replace = "{}";
        return run;
    }

    // The lines of a text that hold more than blanks, their leading blanks taken off.
    static std::vector<std::string_view> lines_of(std::string_view text) {
        std::vector<std::string_view> out;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
            if (!line.empty())
                out.push_back(line);
        }
        return out;
    }

    // The command xargs or parallel runs over what it reads: the items given after ":::", or what a
    // here-string, a process substitution given as its input, a list file the text wrote, or the piece piped
    // into it prints. The commands so made are handed on as shell text of their own, each word written as
    // the shell would hand it over.
    void runs_over_input(const std::vector<LooseWord>& words, std::size_t k, InputRun run) {
        if (run.command.empty())
            return;
        Frame& f = frames_.back();
        // A shell given -c and its text by xargs runs what xargs reads: down a pipe, a download runs as one
        // piped into a shell does; with -0 or -d the text it is given is all it reads.
        if (is_shell(program_name(run.command[0].text))) {
            ShellOptions options;
            const std::size_t operand = shell_operand(run.command, 1, options);
            if (options.runs_text &&
                (operand >= run.command.size() ||
                 (run.replace && run.command[operand].text.find(*run.replace) != std::string::npos))) {
                if (run.whole_items && !run.from_file)
                    reads_input(words, k, "sh", true);
                else
                    sources_of_pipeline(f);
            }
        }
        // What it reads: each item as the words xargs splits it into, or as its lines.
        std::vector<LooseWord> read = std::move(run.given);
        const bool by_line = run.replace || run.per_item;
        const auto add = [&](std::string_view text, const LooseWord* as_written) {
            if (by_line) {
                for (std::string_view line : lines_of(text)) {
                    LooseWord w = as_written ? *as_written : LooseWord{};
                    w.text = std::string(line);
                    read.push_back(std::move(w));
                }
                return;
            }
            for (std::size_t start = 0; start < text.size();) {
                const std::size_t from = text.find_first_not_of(" \t\n", start);
                if (from == std::string_view::npos)
                    break;
                const std::size_t end = std::min(text.find_first_of(" \t\n", from), text.size());
                LooseWord w = as_written ? *as_written : LooseWord{};
                w.home = w.home && from == 0;
                w.text = std::string(text.substr(from, end - from));
                read.push_back(std::move(w));
                start = end;
            }
        };
        const auto add_printed = [&](const Printed& printed) {
            out_.unjudged = out_.unjudged || printed.too_long;
            add(printed.text, nullptr);
            read.insert(read.end(), printed.names.begin(), printed.names.end());
        };
        if (run.from_file) {
            // The list file, when the text wrote it.
            if (const Printed* file = run.arg_file ? read_file(*run.arg_file) : nullptr)
                add_printed(*file);
        } else if (!run.items_given) {
            for (std::size_t r = k + 1; r + 1 < words.size(); ++r) {
                if (!words[r].op)
                    continue;
                const LooseWord& target = words[r + 1];
                if (words[r].text == "<<<")
                    add(target.text, &target);
                else if (words[r].text == "<" && target.input != kNone)
                    add_printed(inputs_[target.input].printed);
                else if (const Printed* file = words[r].text == "<" ? read_file(target.text) : nullptr)
                    add_printed(*file);
            }
            add_printed(f.piped);
        }
        if (read.empty())
            return;
        std::string text;
        if (!by_line) {
            run.command.insert(run.command.end(), read.begin(), read.end());
            text = render(run.command, 0, run.command.size());
        } else {
            const bool replaces =
                run.replace && !run.replace->empty() &&
                std::any_of(run.command.begin(), run.command.end(), [&](const LooseWord& w) {
                    return w.text.find(*run.replace) != std::string::npos;
                });
            for (const LooseWord& line : read) {
                std::vector<LooseWord> command = run.command;
                if (replaces) {
                    for (LooseWord& w : command) {
                        if (w.text == *run.replace) {
                            w = line;
                        } else {
                            for (std::size_t at = w.text.find(*run.replace); at != std::string::npos;
                                 at = w.text.find(*run.replace, at + line.text.size()))
                                w.text.replace(at, run.replace->size(), line.text);
                        }
                    }
                } else if (run.per_item) {
                    command.push_back(line);
                }
                const std::size_t before = text.size();
                text.append(render(command, 0, command.size())).push_back('\n');
                // Each line repeats the command: what is made so is bounded as printf's output is.
                spend(text.size() - before);
                if (out_.unjudged)
                    return;
            }
        }
        out_.nested.push_back(std::move(text));
    }

    void in_double_quotes() {
        const char c = s_[i_];
        const char next = at(i_ + 1);
        if (c == '"') {
            ++i_;
            frames_.pop_back();
        } else if (c == '\\' && i_ + 1 < s_.size()) {
            if (next == '"' || next == '$' || next == '\\' || next == '`') {
                append(next, true);
                i_ += 2;
            } else if (next == '\n') {
                i_ += 2;
            } else {
                append(c, true);
                ++i_;
            }
        } else if (c == '$' && next == '(') {
            open_substitution(2, ')');
        } else if (c == '`') {
            open_substitution(1, '`');
        } else if (c != '$' || !home_word()) {
            append(c, true);
            ++i_;
        }
    }

    void in_commands() {
        const char c = s_[i_];
        const char next = at(i_ + 1);
        Frame& f = frames_.back();
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
                finish_word(f);
                ++i_;
                return;
            case '\n':
                ++i_;
                end_piece(Ending::Sequence);
                here_document_bodies();
                return;
            case ';':
                ++i_;
                end_piece(Ending::Sequence);
                return;
            case '&':
                if (next == '>') {
                    operator_word(at(i_ + 2) == '>' ? "&>>" : "&>");
                    return;
                }
                i_ += next == '&' ? 2 : 1;
                end_piece(next == '&' ? Ending::Sequence : Ending::Background);
                return;
            case '|':
                i_ += next == '|' || next == '&' ? 2 : 1;
                end_piece(next == '|' ? Ending::Sequence : Ending::Pipe);
                return;
            case '#':
                if (f.in_word)
                    break;
                while (i_ < s_.size() && s_[i_] != '\n')
                    ++i_;
                return;
            case '\'': {
                const std::size_t close = s_.find('\'', i_ + 1);
                const std::size_t end = close == std::string_view::npos ? s_.size() : close;
                append(s_.substr(i_ + 1, end - i_ - 1), true);
                i_ = close == std::string_view::npos ? s_.size() : close + 1;
                return;
            }
            case '"':
                append(std::string_view(), true);
                ++i_;
                frames_.emplace_back().kind = Frame::Kind::DoubleQuoted;
                return;
            case '\\':
                if (next != '\n' && i_ + 1 < s_.size())
                    append(next, true);
                i_ += 2;
                return;
            case '$':
                if (next == '(') {
                    open_substitution(2, ')');
                    return;
                }
                if (home_word())
                    return;
                break;
            case '`':
                if (f.closer == '`') {
                    ++i_;
                    end_piece(Ending::Sequence);
                    frames_.pop_back();
                } else {
                    open_substitution(1, '`');
                }
                return;
            case '(': {
                // "NAME ()" begins a function: its body comes next.
                std::string header = function_name();
                ++i_;
                end_piece(Ending::Sequence);
                if (!header.empty())
                    frames_.back().function_header = std::move(header);
                ++frames_.back().parens;
                open_group(frames_.back());
                return;
            }
            case ')':
                ++i_;
                end_piece(Ending::Sequence);
                if (frames_.back().parens > 0) {
                    --frames_.back().parens;
                    close_group(frames_.back());
                } else if (frames_.back().closer == ')')
                    frames_.pop_back();
                return;
            case '<':
            case '>':
                if (next == '(') {
                    open_substitution(2, ')', c == '<');
                    return;
                }
                if (c == '<' && next == '<' && at(i_ + 2) != '<') {
                    here_document();
                    return;
                }
                redirection();
                return;
            default:
                break;
        }
        append(c);
        ++i_;
    }

    void redirection() {
        const std::string_view rest = s_.substr(i_);
        for (std::string_view op : {"<<<", ">>", ">|", ">&", "<&", "<>"}) {
            if (rest.starts_with(op)) {
                operator_word(op);
                return;
            }
        }
        operator_word(rest.substr(0, 1));
    }

    // "<<" and its delimiter; the body is read at the end of the line.
    void here_document() {
        operator_word("<<");
        Document doc;
        if (at(i_) == '-') {
            doc.strip_tabs = true;
            ++i_;
        }
        while (at(i_) == ' ' || at(i_) == '\t')
            ++i_;
        while (i_ < s_.size() && std::string_view(" \t\r\n;|&<>()").find(s_[i_]) == std::string_view::npos) {
            const char c = s_[i_];
            if (c == '\'' || c == '"') {
                const std::size_t close = s_.find(c, i_ + 1);
                const std::size_t end = close == std::string_view::npos ? s_.size() : close;
                doc.delimiter.append(s_.substr(i_ + 1, end - i_ - 1));
                i_ = close == std::string_view::npos ? s_.size() : close + 1;
            } else if (c == '\\' && i_ + 1 < s_.size()) {
                doc.delimiter.push_back(s_[i_ + 1]);
                i_ += 2;
            } else {
                doc.delimiter.push_back(c);
                ++i_;
            }
        }
        if (doc.delimiter.empty())
            return;
        frames_.back().words.back().document = documents_.size();
        pending_documents_.push_back(documents_.size());
        documents_.push_back(std::move(doc));
    }

    // The bodies of the here-documents opened on the line just ended, each up to its delimiter line.
    void here_document_bodies() {
        for (std::size_t d : pending_documents_) {
            Document& doc = documents_[d];
            std::string& body = doc.body;
            while (i_ < s_.size()) {
                const std::size_t end = std::min(s_.find('\n', i_), s_.size());
                std::string_view line = s_.substr(i_, end - i_);
                i_ = std::min(end + 1, s_.size());
                if (doc.strip_tabs)
                    line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
                if (line == doc.delimiter)
                    break;
                body.append(line).push_back('\n');
            }
            doc.read = true;
            out_.nested.push_back(body);
            if (doc.table)
                out_.nested.push_back(cron_commands(body));
            if (doc.code)
                hands_on_code(body, *doc.code);
        }
        pending_documents_.clear();
    }

    // The name of the function whose "()" the "(" at i_ opens: the piece so far is one plain word, and only
    // blanks stand before the ")". Empty for anything else.
    std::string function_name() const {
        const Frame& f = frames_.back();
        const std::size_t after = s_.find_first_not_of(" \t", i_ + 1);
        if (after == std::string_view::npos || s_[after] != ')' || f.words.size() + (f.in_word ? 1 : 0) != 1)
            return {};
        const LooseWord& name = f.in_word ? f.word : f.words.front();
        return name.quoted || name.op ? std::string() : name.text;
    }

    std::string_view s_;
    bool first_only_ = false;
    bool first_done_ = false;
    std::vector<LooseWord> first_;
    std::size_t i_ = 0;
    std::vector<Frame> frames_;
    std::vector<Document> documents_;
    std::vector<std::size_t> pending_documents_;  // opened on the line being read, their bodies still to come
    // What the text wrote into files so far, by name as written (plain_name), for what reads them later in
    // it.
    std::unordered_map<std::string, Printed> files_;
    // Bytes of text made or handed on from what the text printed (printf's output, a file's text read again):
    // past kMadePerByte times the text's length, only hostile text gets there.
    std::size_t made_ = 0;
    std::size_t files_read_ = 0;  // bytes of the text's own files read again
    std::vector<Input> inputs_;
    bool reads_pipe_ = false;  // the piece being read takes its input from the one before it
    LooseSplit out_;
};

}  // namespace

std::string SimpleCommand::text() const {
    std::string out;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0)
            out.push_back(' ');
        out.append(quote_word(words[k]));
    }
    return out;
}

std::string quote_word(std::string_view word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("-_./=:,@%+").find(c) != std::string_view::npos;
    });
    if (plain)
        return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

LooseSplit split_loosely(std::string_view line) {
    return LooseSplitter(line).run();
}

std::string_view program_name(std::string_view word) {
    const std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::vector<Word> first_command_words(std::string_view text) {
    // A first command with nothing the shell would undo or cut (quotes, escapes, expansions, brackets,
    // redirections, comments) is its words split at blanks, the grouping words before it taken off, as the
    // splitter reads it.
    static constexpr auto kEnds = [] {
        std::array<bool, 256> ends{};
        for (char c : std::string_view(";&|\n"))
            ends[static_cast<unsigned char>(c)] = true;
        return ends;
    }();
    static constexpr auto kUndone = [] {
        std::array<bool, 256> undone{};
        for (char c : std::string_view("\\'\"$`(){}<>#"))
            undone[static_cast<unsigned char>(c)] = true;
        return undone;
    }();
    const auto at = [](const std::array<bool, 256>& set) {
        return [&set](char c) { return set[static_cast<unsigned char>(c)]; };
    };
    const std::string_view first(text.begin(), std::find_if(text.begin(), text.end(), at(kEnds)));
    if (std::none_of(first.begin(), first.end(), at(kUndone))) {
        std::vector<Word> words;
        for (std::size_t at = 0; at < first.size();) {
            const std::size_t from = first.find_first_not_of(" \t\r", at);
            if (from == std::string_view::npos)
                break;
            const std::size_t to = std::min(first.find_first_of(" \t\r", from), first.size());
            words.push_back(Word{std::string(first.substr(from, to - from))});
            at = to;
        }
        std::size_t grouping = 0;
        while (grouping < words.size() && named<kReserved>(words[grouping].text))
            grouping += words[grouping].text == "function" ? 2 : 1;
        if (grouping < words.size()) {
            words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(grouping));
            return words;
        }
    }
    LooseSplitter splitter(text, true);
    (void)splitter.run();
    return splitter.first_words();
}

bool is_shell(std::string_view program) {
    if (named<kShellNames>(program))
        return true;
    // A version after the name: "bash5.2", "zsh-5.9".
    const std::size_t end = program.find_last_not_of("0123456789.");
    if (end == std::string_view::npos || end + 1 == program.size())
        return false;
    std::string_view name = program.substr(0, end + 1);
    if (name.ends_with('-'))
        name.remove_suffix(1);
    return named<kShellNames>(name);
}

template <class W>
FindCommand read_find(std::span<const W> words) {
    FindCommand out;
    // The next word from `a` on that is neither a redirection operator nor its target.
    const auto word_from = [&](std::size_t a) {
        while (a < words.size() && words[a].op)
            a += 2;
        return std::min(a, words.size());
    };
    const auto after = [&](std::size_t a) { return word_from(a + 1); };
    const auto text = [&](std::size_t a) { return std::string_view(words[a].text); };
    std::size_t a = word_from(0);
    for (; a < words.size(); a = after(a)) {
        const std::string_view w = text(a);
        if (w == "-D")
            a = after(a);
        else if (w != "-H" && w != "-L" && w != "-P" && !w.starts_with("-O"))
            break;
    }
    if (a < words.size() && text(a) == "--")
        a = after(a);
    for (; a < words.size(); a = after(a)) {
        const std::string_view w = text(a);
        if (w.starts_with('-') || w == "(" || w == ")" || w == "!" || w == ",")
            break;
        out.starts.push_back(a);
    }
    // The groups the expression opens, innermost last: whether the and-chain being read has passed a test
    // that narrows, and whether each alternative before it did. What an action acts on is narrowed when
    // the chain of any group it stands in is; `narrowed` counts those groups, so that a deep nesting costs
    // nothing per action.
    struct Group {
        bool chain : 1 = false;
        bool alternatives : 1 = true;
        bool negated : 1 = false;
    };
    std::vector<Group> groups(1);
    std::size_t narrowed = 0;
    bool negate = false;
    bool acts = false;
    const auto narrow = [&]() {
        if (!groups.back().chain) {
            groups.back().chain = true;
            ++narrowed;
        }
    };
    const auto next_alternative = [&]() {
        Group& g = groups.back();
        g.alternatives = g.alternatives && g.chain;
        if (g.chain) {
            g.chain = false;
            --narrowed;
        }
    };
    const auto close_group = [&]() {
        next_alternative();
        const Group closed = groups.back();
        groups.pop_back();
        if (closed.alternatives && !closed.negated)
            narrow();
    };
    for (; a < words.size(); a = after(a)) {
        const std::string_view w = text(a);
        const bool negated = std::exchange(negate, false);
        if (w == "(") {
            Group group;
            group.negated = negated;
            groups.push_back(group);
        } else if (w == ")") {
            if (groups.size() > 1)
                close_group();
        } else if (w == "!" || w == "-not") {
            negate = !negated;
        } else if (w == "-o" || w == "-or" || w == ",") {
            next_alternative();
        } else if (w == "-a" || w == "-and") {
            negate = negated;
        } else if (w == "-delete") {
            out.actions.push_back({a, narrowed > 0});
            acts = true;
        } else if (named<kFindExec>(w)) {
            out.actions.push_back({a, narrowed > 0});
            acts = true;
            do
                a = after(a);
            while (a < words.size() && text(a) != ";" && text(a) != "+");
        } else if (w == "-print" || w == "-print0" || w == "-ls" || named<kFindPrinting>(w) ||
                   w == "-fprintf") {
            out.prints_everything = out.prints_everything || narrowed == 0;
            acts = true;
            for (int values = w == "-fprintf" ? 2 : named<kFindPrinting>(w) ? 1 : 0; values > 0; --values)
                a = after(a);
        } else if (narrowing_test(w)) {
            const bool bare = named<kFindBare>(w);
            const bool pattern = w.ends_with("name") || w.ends_with("path") || w.ends_with("regex");
            const std::size_t value = bare ? words.size() : after(a);
            const bool everything = pattern && value < words.size() && matches_every_name(text(value));
            if (!negated && !everything)
                narrow();
            if (!bare)
                a = value;
        } else if (!named<kFindBare>(w)) {
            a = after(a);  // a test or an option and its argument
        }
        if (a >= words.size())
            break;
    }
    // With no action of its own, find prints what the whole expression holds for.
    while (groups.size() > 1)
        close_group();
    next_alternative();
    if (!acts)
        out.prints_everything = !groups.back().alternatives;
    return out;
}
template FindCommand read_find<Word>(std::span<const Word> words);
template FindCommand read_find<LooseWord>(std::span<const LooseWord> words);

tolm::base::Result<std::vector<SimpleCommand>, ScanError> scan(std::string_view line) {
    if (line.size() > kMaxLineBytes)
        return err(ScanError::Malformed);
    std::u32string chars;
    chars.reserve(line.size());
    for (std::size_t pos = 0; pos < line.size();) {
        const auto d = utf8::decode_at(line, pos);
        chars.push_back(d.scalar);
        pos += d.length;
    }
    return Scanner(std::move(chars)).run();
}

}  // namespace ostrel::core::shell_scan
