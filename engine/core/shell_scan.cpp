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

bool is_assignment(std::string_view word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return false;
    const char first = word[0];
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_'))
        return false;
    return std::all_of(word.begin() + 1, word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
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
