#include "engine/core/shell_scan.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"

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
constexpr std::array<std::string_view, 9> kShells = {"sh",   "bash", "zsh", "dash", "ksh",
                                                     "mksh", "fish", "csh", "tcsh"};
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
    if (one_of(word, kReserved))
        return err(ScanError::CompoundCommand);
    if (word != "[" && word != "[[" && word.find_first_of("$*?[{}") != std::string_view::npos)
        return err(ScanError::IndirectCommand);
    const std::size_t slash = word.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (one_of(name, kRunsOthers))
        return err(ScanError::IndirectCommand);
    const auto later = std::span(words).subspan(first + 1);
    if (one_of(name, kShells)) {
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

// ---- the loose split ----

// Commands that run the rest of their words as a command, after their own options and operands (busybox and
// toybox run an applet so).
constexpr std::array<std::string_view, 22> kWrappers = {
    "sudo",    "doas",    "env",    "nohup",   "nice",     "time",   "timeout", "exec",
    "command", "builtin", "xargs",  "watch",   "parallel", "stdbuf", "setsid",  "ionice",
    "taskset", "flock",   "chroot", "runuser", "busybox",  "toybox"};
// Commands that run a text given after an option holding a c (sh -c, su -c).
bool runs_text_after_c(std::string_view name) {
    return one_of(name, kShells) || name == "su";
}
// Words behind the wrappers of one piece looked at as the command they run; a piece with more is not
// judged.
constexpr std::size_t kLooksPerPiece = 32;
constexpr std::size_t kMaxFrames = 256;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct LooseWord {
    std::string text;
    bool quoted = false;  // some of it was quoted or escaped: written back through quote_word
    bool op = false;      // a redirection operator
    bool home = false;    // it begins with a $HOME the shell expands (also ${HOME}, and inside double quotes)
    std::size_t input = kNone;  // the process substitution <(...) it stands for
};

std::string_view program_name(std::string_view word) {
    const std::size_t slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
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

// What an echo or printf piece prints, its words after echo's options joined with blanks: text that a shell
// it is fed to runs. Empty for any other piece.
std::string printed_text(const std::vector<LooseWord>& words) {
    std::size_t k = 0;
    while (k < words.size() && !words[k].op && is_assignment(words[k].text))
        ++k;
    if (k >= words.size() || words[k].op)
        return {};
    const std::string_view name = program_name(words[k].text);
    if (name != "echo" && name != "printf")
        return {};
    std::size_t j = k + 1;
    while (name == "echo" && j < words.size() && words[j].text.size() > 1 && words[j].text.starts_with("-") &&
           words[j].text.find_first_not_of("neE", 1) == std::string::npos)
        ++j;
    std::string out;
    for (; j < words.size(); ++j) {
        if (words[j].op) {
            ++j;  // a redirection and its target print nothing
            continue;
        }
        if (!out.empty())
            out.push_back(' ');
        out.append(words[j].text);
    }
    return out;
}

class LooseSplitter {
  public:
    explicit LooseSplitter(std::string_view s) : s_(s) { frames_.emplace_back(); }

    LooseSplit run() {
        while (i_ < s_.size()) {
            if (frames_.back().kind == Frame::Kind::DoubleQuoted)
                in_double_quotes();
            else
                in_commands();
        }
        while (!frames_.empty()) {
            if (frames_.back().kind == Frame::Kind::Commands)
                end_piece(false);
            frames_.pop_back();
        }
        return std::move(out_);
    }

  private:
    struct Frame {
        enum class Kind : std::uint8_t { Commands, DoubleQuoted };
        Kind kind = Kind::Commands;
        char closer = 0;  // ')' inside $( <( >(, '`' inside backquotes, nothing at the top
        std::size_t parens = 0;
        std::vector<LooseWord> words;
        LooseWord word;
        bool in_word = false;
        std::vector<std::string> pipeline;
        // What the piece before the pipe just ended prints, for a shell that reads it.
        std::string printed;
        std::size_t input = kNone;  // the frame is that process substitution
    };
    struct HereDocument {
        std::string delimiter;
        bool strip_tabs = false;
    };
    // A process substitution <(...): its pieces and what its echo and printf print, for a shell that reads it
    // as input.
    struct Input {
        std::vector<std::string> pieces;
        std::string printed;
    };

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
        const std::string_view rest = s_.substr(i_);
        std::size_t length = 0;
        if (rest.starts_with("${HOME}"))
            length = 7;
        else if (rest.starts_with("$HOME") && (rest.size() == 5 || !is_name_char(rest[5])))
            length = 5;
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
    // one) and its text is split as commands of its own; a process substitution read as input (`input`) keeps
    // its pieces for the command that reads it.
    // Past kMaxFrames substitutions and quotes inside each other (deeper than any hand-written line, and a
    // hostile one does not get a frame for every two bytes), a substitution only cuts the text where it
    // stands, a quote around it taken as closed.
    void open_substitution(std::size_t consumed, char closer, bool input = false) {
        append("$()");
        i_ += consumed;
        if (frames_.size() < kMaxFrames) {
            std::size_t index = kNone;
            if (input) {
                index = inputs_.size();
                inputs_.emplace_back();
                words_frame().word.input = index;
            }
            push_frame(closer);
            frames_.back().input = index;
            return;
        }
        if (frames_.back().kind == Frame::Kind::DoubleQuoted)
            frames_.pop_back();
        end_piece(false);
    }

    void operator_word(std::string_view op) {
        Frame& f = frames_.back();
        finish_word(f);
        f.words.push_back(LooseWord{std::string(op), false, true});
        i_ += op.size();
    }

    void end_piece(bool piped) {
        Frame& f = frames_.back();
        finish_word(f);
        std::vector<LooseWord> words = std::move(f.words);
        f.words.clear();
        // The grouping words before a piece go, and "function NAME" with them: what follows is the body.
        std::size_t first = 0;
        while (first < words.size() && !words[first].quoted && !words[first].op &&
               one_of(std::string_view(words[first].text), kReserved))
            first += words[first].text == "function" ? 2 : 1;
        words.erase(words.begin(),
                    words.begin() + static_cast<std::ptrdiff_t>(std::min(first, words.size())));
        std::string printed;
        if (!words.empty()) {
            std::string text = render(words, 0, words.size());
            if (f.input != kNone)
                inputs_[f.input].pieces.push_back(text);
            f.pipeline.push_back(text);
            out_.commands.push_back(std::move(text));
            look_at(words);
            printed = printed_text(words);
            if (f.input != kNone && !printed.empty())
                inputs_[f.input].printed.append(printed).push_back('\n');
        }
        f.printed = piped ? std::move(printed) : std::string();
        if (!piped) {
            if (f.pipeline.size() > 1) {
                std::string joined;
                for (const auto& p : f.pipeline)
                    joined += (joined.empty() ? "" : " | ") + p;
                out_.pipelines.push_back(std::move(joined));
            }
            f.pipeline.clear();
        }
    }

    // The command a piece runs, and what that runs in turn. Behind a wrapper each word that is no option or
    // assignment may be the command it runs or the value of the option before it; the command has shown
    // itself by the second word that follows no option (the first may be the wrapper's own operand, as
    // timeout's duration). A wrapper among them is looked behind in turn.
    void look_at(const std::vector<LooseWord>& words) {
        std::size_t k = 0;
        while (k < words.size() && !words[k].op && is_assignment(words[k].text))
            ++k;
        if (k >= words.size())
            return;
        if (k > 0)
            out_.commands.push_back(render(words, k, words.size()));
        std::size_t looks = kLooksPerPiece;
        while (one_of(program_name(words[k].text), kWrappers)) {
            const std::string_view wrapper = program_name(words[k].text);
            std::size_t next = kNone;
            std::size_t operands = 0;
            bool after_option = false;
            for (std::size_t j = k + 1; j < words.size() && !words[j].op && operands < 2; ++j) {
                const std::string_view w = words[j].text;
                if (w.starts_with("-") || is_assignment(w)) {
                    after_option = w.starts_with("-") && w != "--";
                    if (wrapper == "env")
                        split_string(words, j);
                    else if (wrapper == "flock" || wrapper == "runuser")
                        command_option(words, j);
                    continue;
                }
                if (one_of(program_name(w), kWrappers)) {
                    next = j;
                    break;
                }
                if (looks-- == 0) {
                    out_.unjudged = true;
                    return;
                }
                if (wrapper == "watch" && operands == 0 && !after_option)
                    out_.nested.push_back(joined(words, j));  // watch hands its words to sh -c
                out_.commands.push_back(render(words, j, words.size()));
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

    // The words from `j` on joined with blanks, as a shell given them as one text reads them.
    static std::string joined(const std::vector<LooseWord>& words, std::size_t j) {
        std::string text;
        for (std::size_t k = j; k < words.size() && !words[k].op; ++k)
            text.append(k > j ? " " : "").append(words[k].text);
        return text;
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
        if (name == "script") {
            for (std::size_t j = k + 1; j < words.size(); ++j)
                if (!words[j].op && command_option(words, j))
                    return;
        } else if (runs_text_after_c(name)) {
            for (std::size_t j = k + 1; j < words.size(); ++j) {
                const std::string_view w = words[j].text;
                if (words[j].op || !w.starts_with("-") || w == "--")
                    continue;
                if (w.find('c') != std::string_view::npos && j + 1 < words.size()) {
                    out_.nested.push_back(words[j + 1].text);
                    return;
                }
            }
            if (one_of(name, kShells))
                reads_input(words, k);
        } else if (name == "eval") {
            std::string text;
            for (std::size_t j = k + 1; j < words.size(); ++j)
                text += (j > k + 1 ? " " : "") + words[j].text;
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
            std::size_t start = kNone;
            const auto piece_to = [&](std::size_t end) {
                if (start != kNone && end > start)
                    out_.commands.push_back(render(words, start, end));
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

    // A shell without -c runs what it reads: a here-string, a process substitution given as its input (which
    // reads as that text piped into the shell), what the piece piped into it prints.
    void reads_input(const std::vector<LooseWord>& words, std::size_t k) {
        const std::string shell(program_name(words[k].text));
        for (std::size_t j = k + 1; j + 1 < words.size(); ++j) {
            if (!words[j].op)
                continue;
            const LooseWord& target = words[j + 1];
            if (words[j].text == "<<<") {
                out_.nested.push_back(target.text);
            } else if (words[j].text == "<" && target.input != kNone) {
                const Input& input = inputs_[target.input];
                for (const auto& piece : input.pieces)
                    out_.pipelines.push_back(piece + " | " + shell);
                if (!input.printed.empty())
                    out_.nested.push_back(input.printed);
            }
        }
        if (!frames_.back().printed.empty())
            out_.nested.push_back(frames_.back().printed);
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
                end_piece(false);
                here_document_bodies();
                return;
            case ';':
                ++i_;
                end_piece(false);
                return;
            case '&':
                if (next == '>') {
                    operator_word(at(i_ + 2) == '>' ? "&>>" : "&>");
                    return;
                }
                i_ += next == '&' ? 2 : 1;
                end_piece(false);
                return;
            case '|':
                i_ += next == '|' || next == '&' ? 2 : 1;
                end_piece(next != '|');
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
                    end_piece(false);
                    frames_.pop_back();
                } else {
                    open_substitution(1, '`');
                }
                return;
            case '(':
                ++i_;
                end_piece(false);
                ++frames_.back().parens;
                return;
            case ')':
                ++i_;
                end_piece(false);
                if (frames_.back().parens > 0)
                    --frames_.back().parens;
                else if (frames_.back().closer == ')')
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
        HereDocument doc;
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
        if (!doc.delimiter.empty())
            here_documents_.push_back(std::move(doc));
    }

    // The bodies of the here-documents opened on the line just ended, each up to its delimiter line.
    void here_document_bodies() {
        for (const auto& doc : here_documents_) {
            std::string body;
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
            out_.nested.push_back(std::move(body));
        }
        here_documents_.clear();
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<Frame> frames_;
    std::vector<HereDocument> here_documents_;
    std::vector<Input> inputs_;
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
