// Splits one shell command line into its simple commands the way a POSIX shell would tokenise it (quotes
// removed, redirections set apart), without expanding or running anything. Lines whose effect cannot be
// known from the text (substitutions, here-documents, compound commands, commands that run other commands)
// are refused, so that the Bash tool's risk check falls back to classifying the whole line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ostrel::core::shell_scan {

struct SimpleCommand {
    // Quoting removed; assignment words included; redirections and their targets left out.
    std::vector<std::string> words;
    // An output redirection to a file other than /dev/null.
    bool writes_file = false;

    // The words, each through quote_word, joined with single spaces.
    std::string text() const;
    bool operator==(const SimpleCommand&) const = default;
};

enum class ScanError : std::uint8_t {
    CommandSubstitution,
    ProcessSubstitution,
    HereDocument,
    CompoundCommand,
    IndirectCommand,
    UnterminatedQuote,
    Malformed,
};

inline constexpr std::size_t kMaxLineBytes = 65536;

// The simple commands of `line`, in order; empty for a line of blanks, comments and separators.
tolm::base::Result<std::vector<SimpleCommand>, ScanError> scan(std::string_view line);

// The word unchanged when it is non-empty and made only of ASCII letters, digits and "-_./=:,@%+";
// otherwise single-quoted, with inner single quotes written as '\''.
std::string quote_word(std::string_view word);

// One word of a command as the loose split reads it.
struct Word {
    std::string text;     // quotes and escapes removed; a substitution stands as "$()"
    bool quoted = false;  // some of it was quoted or escaped
    bool op = false;      // a redirection operator, with a descriptor number written right before it ("2>")
    // It begins with the home folder the shell expands, written "$HOME": $HOME, ${HOME}, or a ${HOME:?...},
    // ${HOME:-...} or ${HOME:=...} that gives $HOME whenever it is set, unquoted or in double quotes.
    bool home = false;
};

// A command word's program: the part after its last "/" (the whole word without one).
std::string_view program_name(std::string_view word);

// Whether a program (its base name) is a shell: sh, bash, dash, ash, zsh, ksh, mksh, yash, posh, fish, csh
// and their kin, a version after the name allowed ("bash5.2", "zsh-5.9").
bool is_shell(std::string_view program);

// What find does with the entries it walks, read from its words after the program word (redirection
// operators and their targets passed over): its starting points, its actions, and whether a test before
// each narrows what it acts on (a name, a path, an owner, a size, a time...: not a type alone, a negated
// test, a pattern every name matches, or another alternative's test). Groups nested to any depth are read
// without recursion.
struct FindCommand {
    std::vector<std::size_t> starts;  // indices into the words
    struct Action {
        std::size_t at = 0;  // -delete, or -exec (-execdir, -ok, -okdir) with its command after it
        bool narrowed = false;
    };
    std::vector<Action> actions;
    // It prints the names of entries nothing narrows (by -print and its kin, or by default when it has no
    // action): its starting points stand for what it prints.
    bool prints_everything = false;
};
// W: Word, or the loose split's own kind of it.
template <class W>
FindCommand read_find(std::span<const W> words);

// The words of the first simple command of `text` as split_loosely reads them, the grouping words before
// it taken off; empty when the text holds none. Reads no further than that command ends.
std::vector<Word> first_command_words(std::string_view text);

// What a line shows of the commands it would run, also where scan refuses it, for a risk check that must not
// be blinded by the refusal. The line is cut at ;, &&, ||, |, & and line breaks outside quotes, at brackets,
// and around the text of each $(...), <(...), >(...) and backquote (inside double quotes too); the grouping
// words before a piece are taken off. Tolerant: any text splits, unbalanced quotes and brackets included.
struct LooseSplit {
    // Each piece as command text (words written as they stand when nothing in them was quoted, else through
    // quote_word, a $HOME the shell expands written as $HOME; redirection operators as written). Behind a
    // command that runs the rest of its words (sudo, env, xargs, nohup, strace, unshare, busybox...) or
    // behind assignment words, the rest is a piece of its own as well, and so are the words each -exec of
    // find runs, read as a piece is. A function's body is a piece without its "function NAME".
    std::vector<std::string> commands;
    // For each of `commands`: whether it reads what the piece before it in its pipeline prints (a piece
    // behind a wrapper as the wrapper does; find's -exec words do not).
    std::vector<bool> after_pipe;
    // Pieces that pipes join, joined with " | "; and each piece of a process substitution that a shell reads
    // as its input ("sh < <(...)"), piped into that shell.
    std::vector<std::string> pipelines;
    // Shell text a piece hands to a shell: the argument of -c (of a shell, su, sg, script, flock or runuser),
    // the words of eval and of watch, env -S's string, a trap's action, the body of a here-document, the
    // command line ssh runs on its host, the shell commands of tmux; what a shell (or source, at, batch)
    // reads: a here-string, a here-document, what comes down a pipe into it or out of a process substitution
    // given as its input or as its script, a file the text wrote before (run by a shell, source, at -f, or as
    // the command); the commands of the lines crontab reads by any of those roads, and of the files the text
    // writes into cron's own folders; the command xargs runs with the words it reads from a here-string, a
    // process substitution, a list file the text wrote or a pipe as its arguments (with -I, in place of its
    // replace string), and what it gives a shell's -c, and the commands parallel runs so (one for each item,
    // those after ":::" too); the value of a variable that names a command (GIT_PAGER, PAGER, EDITOR...,
    // before a command, behind env or set by export and its kin) and of git's settings that do (given with
    // -c or written by git config), the shell text of git's commands that run one (rebase --exec, submodule
    // foreach...); what code of another language hands to a shell (shell_scan_code), given on the command
    // line, as the script the text wrote, or as the interpreter's input. What a piece prints is followed as
    // far as the text shows it: echo's words (echo -e's escapes read), printf's format applied to its
    // arguments, what cat, tee and the filters that pass lines on (sort, grep...) let through, what sed's
    // script adds, what a group (a subshell, braces, a compound command) prints as a whole, the names find
    // and ls print (find's only where nothing narrows what it prints), and the strings that code given on
    // the command line writes.
    std::vector<std::string> nested;
    // Pieces whose output a shell runs as its script: those of a process substitution a shell or source runs
    // ("bash <(...)"); those of a command substitution that makes the text of a shell's -c, of eval or of a
    // here-string a shell reads (bash -c "$(...)", eval "$(...)"); and, for a shell, source, at,
    // batch or crontab reading its standard input at a pipe's end (behind any wrapper), each piece before it
    // in its pipeline, whatever stands between (tee). Each piece is handed on once.
    std::vector<std::string> script_sources;
    // The command each piece after a pipe runs, behind its wrappers, as an index into `commands`: what reads
    // the pipe as its input; and what comes down the pipe where the piece before it is an echo or a printf
    // (printing nothing else).
    struct PipeReader {
        std::size_t command = 0;
        std::optional<std::string> input;
    };
    std::vector<PipeReader> piped_into;
    // A function runs itself twice at once (piped or in the background) in its own body: a fork bomb,
    // whatever its name.
    bool fork_bomb = false;
    // A piece hides the command it runs behind more wrapper words than are looked through; a shell would run
    // text printed far longer than its own piece (a printf format repeated over many arguments); or the text
    // makes or reads again far more than its own length of what it prints and writes.
    bool unjudged = false;
};
LooseSplit split_loosely(std::string_view line);

}  // namespace ostrel::core::shell_scan
