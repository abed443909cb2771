#include "engine/core/shell_scan_code.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "engine/core/shell_scan.hpp"
#include "engine/core/shell_scan_names.hpp"

namespace ostrel::core::shell_scan {

namespace {

namespace utf8 = tolm::base::utf8;

bool starts_code_name(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool in_code_name(char c) {
    return starts_code_name(c) || (c >= '0' && c <= '9');
}
bool is_code_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// A name whose calls hand their arguments to a shell or run them as a program: os.system, exec, spawnSync,
// popen, shell_exec, subprocess.run and .call, getoutput, Open3.capture2, readpipe, open with a pipe...
bool names_a_call_out(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kStems = {"system", "exec",     "spawn", "popen",
                                                                "shell",  "passthru", "run",   "call",
                                                                "output", "capture",  "pipe",  "open"};
    const std::string lower = utf8::to_ascii_lower(name);
    return std::any_of(kStems.begin(), kStems.end(),
                       [&](std::string_view stem) { return lower.find(stem) != std::string::npos; });
}

// The bracket that closes `open`, or `open` itself for a delimiter that is no bracket.
char closing_delimiter(char open) {
    switch (open) {
        case '(':
            return ')';
        case '[':
            return ']';
        case '{':
            return '}';
        case '<':
            return '>';
        default:
            return open;
    }
}

class CodeReader {
  public:
    CodeReader(std::string_view code, CodeLanguage language) : s_(code), language_(language) {}

    std::vector<std::string> shell_texts() {
        read();
        if (calls_out_)
            out_.insert(out_.end(), std::make_move_iterator(literals_.begin()),
                        std::make_move_iterator(literals_.end()));
        return std::move(out_);
    }

    std::vector<std::string> strings() {
        read();
        return std::move(literals_);
    }

  private:
    void read() {
        while (i_ < s_.size())
            step();
        while (!calls_.empty())
            finish_call();
    }

    // A call whose name calls out, with the strings of its arguments so far.
    struct Call {
        std::size_t depth = 0;  // the bracket depth its arguments stand at
        bool bracketed = false;
        std::vector<std::string> args;
        std::string arg;
        std::size_t strings_in_arg = 0;
        bool gap = false;  // something other than a string stands in the argument since its last string
    };

    bool has_hash_comments() const {
        return language_ == CodeLanguage::Awk || language_ == CodeLanguage::Perl ||
               language_ == CodeLanguage::Python || language_ == CodeLanguage::Ruby ||
               language_ == CodeLanguage::Php || language_ == CodeLanguage::AppleScript;
    }
    bool has_slash_comments() const {
        return language_ == CodeLanguage::JavaScript || language_ == CodeLanguage::Php;
    }
    bool has_dash_comments() const {
        return language_ == CodeLanguage::Lua || language_ == CodeLanguage::AppleScript;
    }
    // Languages whose calls may go without brackets ("system 'x'", 'do shell script "x"', os.execute"x").
    bool calls_without_brackets() const {
        return language_ == CodeLanguage::Perl || language_ == CodeLanguage::Ruby ||
               language_ == CodeLanguage::Lua || language_ == CodeLanguage::AppleScript;
    }
    // Languages in which a backquoted string is a command the shell runs.
    bool backquotes_run() const {
        return language_ == CodeLanguage::Perl || language_ == CodeLanguage::Ruby ||
               language_ == CodeLanguage::Php;
    }

    char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

    void skip_to_line_end() {
        while (i_ < s_.size() && s_[i_] != '\n')
            ++i_;
    }

    void step() {
        const char c = s_[i_];
        const char next = at(i_ + 1);
        if (is_code_blank(c)) {
            ++i_;
            return;
        }
        if (c == '\n') {
            ++i_;
            if (language_ != CodeLanguage::Perl)
                end_statement();
            return;
        }
        if (c == '#' && has_hash_comments() &&
            !(language_ == CodeLanguage::Perl && i_ > 0 && s_[i_ - 1] == '$')) {
            skip_to_line_end();
            return;
        }
        if (c == '/' && has_slash_comments() && (next == '/' || next == '*')) {
            if (next == '/') {
                skip_to_line_end();
            } else {
                const std::size_t end = s_.find("*/", i_ + 2);
                i_ = end == std::string_view::npos ? s_.size() : end + 2;
            }
            return;
        }
        if (c == '-' && next == '-' && has_dash_comments()) {
            i_ += 2;
            if (language_ == CodeLanguage::Lua && at(i_) == '[' && long_bracket(true))
                return;
            skip_to_line_end();
            return;
        }
        if (c == '(' && next == '*' && language_ == CodeLanguage::AppleScript) {
            const std::size_t end = s_.find("*)", i_ + 2);
            i_ = end == std::string_view::npos ? s_.size() : end + 2;
            return;
        }
        if (c == '"' || c == '\'' ||
            (c == '`' && language_ != CodeLanguage::Awk && language_ != CodeLanguage::Python &&
             language_ != CodeLanguage::Lua)) {
            string_at(c == '`' && backquotes_run());
            return;
        }
        if (c == '[' && language_ == CodeLanguage::Lua && long_bracket(false))
            return;
        if (c == '%' && language_ == CodeLanguage::Ruby && percent_literal())
            return;
        if (starts_code_name(c)) {
            name();
            return;
        }
        const bool call_may_open = pending_call_;
        pending_call_ = false;
        ++i_;
        switch (c) {
            case '(':
            case '[':
            case '{':
                if (call_may_open && c != '{')
                    open_call(true);
                ++depth_;
                return;
            case ')':
            case ']':
            case '}':
                if (depth_ > 0)
                    --depth_;
                while (!calls_.empty() && calls_.back().depth > depth_)
                    finish_call();
                return;
            case ',':
                if (!calls_.empty() && depth_ >= calls_.back().depth)
                    finish_arg(calls_.back());
                return;
            case ';':
                end_statement();
                return;
            case '|':
                if (language_ == CodeLanguage::Awk && next != '|' && (i_ < 2 || s_[i_ - 2] != '|'))
                    after_pipe_ = true;
                return;
            case '+':
            case '.':
            case '~':
                return;  // joins strings
            default:
                mark_gap();
                return;
        }
    }

    // A statement ends: the calls without brackets opened at this depth end with it.
    void end_statement() {
        pending_call_ = false;
        while (!calls_.empty() && !calls_.back().bracketed && calls_.back().depth >= depth_)
            finish_call();
    }

    void mark_gap() {
        if (!calls_.empty())
            calls_.back().gap = true;
    }

    void name() {
        const std::size_t start = i_;
        while (i_ < s_.size() && in_code_name(s_[i_]))
            ++i_;
        const std::string_view word = s_.substr(start, i_ - start);
        after_pipe_ = false;
        const bool perl_variable = language_ == CodeLanguage::Perl && start > 0 &&
                                   std::string_view("$@%&").find(s_[start - 1]) != std::string_view::npos;
        if (language_ == CodeLanguage::Perl && !perl_variable && perl_quote_like(word))
            return;
        if (language_ == CodeLanguage::Python && (at(i_) == '"' || at(i_) == '\'') && word.size() <= 2 &&
            std::all_of(word.begin(), word.end(), [](char c) {
                return std::string_view("rRbBfFuU").find(c) != std::string_view::npos;
            })) {
            string_at(false);  // a prefixed string: r"...", f'...', rb"..."
            return;
        }
        if (!perl_variable && names_a_call_out(word)) {
            pending_call_ = true;
            return;
        }
        // A name after a calling name keeps the call pending ("do shell script"); any other is a part of an
        // argument that no string shows.
        if (!pending_call_)
            mark_gap();
    }

    void open_call(bool bracketed) {
        calls_out_ = true;
        Call call;
        call.bracketed = bracketed;
        call.depth = bracketed ? depth_ + 1 : depth_;
        calls_.push_back(std::move(call));
    }

    void finish_arg(Call& call) {
        if (!call.arg.empty()) {
            if (call.strings_in_arg >= 2)
                out_.push_back(call.arg);
            call.args.push_back(std::move(call.arg));
        }
        call.arg.clear();
        call.strings_in_arg = 0;
        call.gap = false;
    }

    void finish_call() {
        Call& call = calls_.back();
        finish_arg(call);
        if (call.args.size() >= 2) {
            std::string program;
            for (const std::string& a : call.args)
                program.append(program.empty() ? "" : " ").append(quote_word(a));
            out_.push_back(std::move(program));
        }
        calls_.pop_back();
    }

    // A string the code writes; `command`: one the shell runs (a backquoted one).
    void add_string(std::string text, bool command) {
        if (pending_call_ && calls_without_brackets())
            open_call(false);
        pending_call_ = false;
        if (std::exchange(after_pipe_, false) || command)
            calls_out_ = true;
        if (language_ == CodeLanguage::Awk) {
            // "cmd" | getline: the string is a command.
            std::size_t j = i_;
            while (j < s_.size() && is_code_blank(s_[j]))
                ++j;
            if (at(j) == '|' && at(j + 1) != '|')
                calls_out_ = true;
        }
        if (!calls_.empty()) {
            Call& call = calls_.back();
            if (call.gap && !call.arg.empty())
                call.arg.push_back('_');  // a part no string shows stands between
            call.arg.append(text);
            ++call.strings_in_arg;
            call.gap = false;
        }
        literals_.push_back(std::move(text));
    }

    // The string whose quote stands at i_ (a Python prefix read before it); `command`: the shell runs it.
    void string_at(bool command) {
        const char quote = s_[i_];
        if (language_ == CodeLanguage::Python && s_.substr(i_, 3) == std::string(3, quote)) {
            const std::size_t end = s_.find(std::string(3, quote), i_ + 3);
            const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
            std::string text(s_.substr(i_ + 3, stop - i_ - 3));
            i_ = end == std::string_view::npos ? s_.size() : end + 3;
            add_string(std::move(text), false);
            return;
        }
        // Single quotes of perl, ruby and php keep every backslash but those before a quote or a backslash.
        const bool plain =
            quote == '\'' && (language_ == CodeLanguage::Perl || language_ == CodeLanguage::Ruby ||
                              language_ == CodeLanguage::Php);
        add_string(delimited(quote, quote, plain), command);
    }

    // The text up to `close` from i_ (just at the opening delimiter), escapes read, brackets of the same kind
    // nested; i_ ends after the close (or at the end of the code).
    std::string delimited(char open, char close, bool plain) {
        std::string text;
        std::size_t nesting = 0;
        for (++i_; i_ < s_.size(); ++i_) {
            const char c = s_[i_];
            if (c == '\\' && i_ + 1 < s_.size()) {
                const char e = s_[++i_];
                if (plain && e != open && e != close && e != '\\') {
                    text.push_back('\\');
                    text.push_back(e);
                } else {
                    text.push_back(e == 'n' && !plain ? '\n' : e == 't' && !plain ? '\t' : e);
                }
                continue;
            }
            if (c == close && nesting == 0) {
                ++i_;
                return text;
            }
            if (open != close && c == open)
                ++nesting;
            else if (open != close && c == close)
                --nesting;
            text.push_back(c);
        }
        return text;
    }

    // Perl's quote-like operators right after their name: q, qq, qw and qx (a command) give strings; m, qr,
    // s, tr and y patterns, which are passed over.
    bool perl_quote_like(std::string_view word) {
        static constexpr std::array<std::string_view, 9> kQuoteLike = {"q", "qq", "qw", "qx", "qr",
                                                                       "m", "s",  "tr", "y"};
        if (std::find(kQuoteLike.begin(), kQuoteLike.end(), word) == kQuoteLike.end())
            return false;
        const char open = at(i_);
        if (open == '\0' || in_code_name(open) || is_code_blank(open) || open == '\n' ||
            std::string_view("=,;)").find(open) != std::string_view::npos)
            return false;
        const char close = closing_delimiter(open);
        std::string text = delimited(open, close, word == "q");
        if (word == "s" || word == "tr" || word == "y") {
            // The second part: after its own brackets, or up to the same delimiter again.
            if (open != close) {
                while (i_ < s_.size() && is_code_blank(s_[i_]))
                    ++i_;
                if (at(i_) == open)
                    (void)delimited(open, close, false);
            } else {
                --i_;  // the delimiter that closed the first part opens the second
                (void)delimited(open, close, false);
            }
            return true;
        }
        if (word == "q" || word == "qq" || word == "qw" || word == "qx")
            add_string(std::move(text), word == "qx");
        return true;
    }

    // Ruby's percent strings: %q( ), %Q{ }, %w[ ], %( ) and %x( ) (a command).
    bool percent_literal() {
        std::size_t k = i_ + 1;
        char kind = 'Q';
        if (std::string_view("qQwWiIxs").find(at(k)) != std::string_view::npos && at(k) != '\0') {
            kind = at(k);
            ++k;
        }
        const char open = at(k);
        if (std::string_view("([{<|!/^").find(open) == std::string_view::npos || open == '\0')
            return false;
        i_ = k;
        add_string(delimited(open, closing_delimiter(open), kind == 'q' || kind == 'w'), kind == 'x');
        return true;
    }

    // Lua's long brackets "[[ ]]", "[==[ ]==]" at i_: a string, or a comment's text (`comment`).
    bool long_bracket(bool comment) {
        std::size_t k = i_ + 1;
        while (at(k) == '=')
            ++k;
        if (at(k) != '[')
            return false;
        const std::string close = "]" + std::string(k - i_ - 1, '=') + "]";
        const std::size_t end = s_.find(close, k + 1);
        const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
        std::string text(s_.substr(k + 1, stop - k - 1));
        i_ = end == std::string_view::npos ? s_.size() : end + close.size();
        if (!comment)
            add_string(std::move(text), false);
        return true;
    }

    std::string_view s_;
    CodeLanguage language_;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
    std::vector<Call> calls_;
    std::vector<std::string> literals_;
    std::vector<std::string> out_;
    bool calls_out_ = false;     // the code calls a shell or a program
    bool pending_call_ = false;  // a calling name was read, its arguments may follow
    bool after_pipe_ = false;    // awk: a pipe was just read, the command may follow
};

}  // namespace

std::optional<CodeLanguage> code_language(std::string_view program) {
    // A version after the name: "python3.12", "perl5.36", "lua5.4", "php8.2".
    const std::size_t end = program.find_last_not_of("0123456789.");
    std::string_view name = end == std::string_view::npos ? std::string_view() : program.substr(0, end + 1);
    if (name.ends_with('-'))
        name.remove_suffix(1);
    if (name.ends_with("awk"))
        return CodeLanguage::Awk;
    static constexpr std::array<std::string_view, 13> kNames = {"perl", "python", "pypy",     "ruby", "jruby",
                                                                "node", "nodejs", "bun",      "deno", "php",
                                                                "lua",  "luajit", "osascript"};
    // In the order of kNames.
    static constexpr std::array<CodeLanguage, 13> kLanguages = {
        CodeLanguage::Perl,       CodeLanguage::Python,     CodeLanguage::Python,
        CodeLanguage::Ruby,       CodeLanguage::Ruby,       CodeLanguage::JavaScript,
        CodeLanguage::JavaScript, CodeLanguage::JavaScript, CodeLanguage::JavaScript,
        CodeLanguage::Php,        CodeLanguage::Lua,        CodeLanguage::Lua,
        CodeLanguage::AppleScript};
    if (!named<kNames>(name))
        return std::nullopt;
    return kLanguages[static_cast<std::size_t>(std::find(kNames.begin(), kNames.end(), name) -
                                               kNames.begin())];
}

std::vector<std::string> shell_texts_of_code(std::string_view code, CodeLanguage language) {
    return CodeReader(code, language).shell_texts();
}

std::vector<std::string> strings_of_code(std::string_view code, CodeLanguage language) {
    return CodeReader(code, language).strings();
}

}  // namespace ostrel::core::shell_scan
