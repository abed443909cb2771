// Child processes. Programs run from an argv (never through a shell), each in its own process group by
// default so that a time-out or a cancel can kill everything the child started. run() is the one-call form
// (output captured with caps while the child runs); Child is the spawn-now-wait-later form for long-running
// children (pid, signals, wait with a time-out, terminate with a grace period, kill when dropped).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/guard.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace tolm::base {

// How a child ended.
struct ExitStatus {
    bool exited = true;  // false: ended by a signal
    int code = 0;        // exit code when `exited`
    int signal = 0;      // signal number otherwise
    bool core_dumped = false;

    bool success() const { return exited && code == 0; }
    // "exit status: 1", or "signal: 9 (SIGKILL)" (a name only for signals that have one).
    std::string text() const;
    // From a waitpid() status word.
    static ExitStatus from_wait_status(int status);
    bool operator==(const ExitStatus&) const = default;
};

enum class ProcessErrorKind {
    not_found,     // no such program (not in the search path, or the path does not exist)
    spawn_failed,  // exec or set-up failed (permissions, bad working directory, out of resources...)
    io,            // a pipe or file could not be set up or read
    timed_out,     // the time-out passed; the child (and its group) were killed and reaped
    cancelled,     // the token fired; the child (and its group) were killed and reaped
    wait_failed,   // asking the system about the child failed
};

struct ProcessError {
    ProcessErrorKind kind = ProcessErrorKind::spawn_failed;
    std::string program;  // as passed by the caller
    std::string detail;   // the system's error text, when there is one
    int sys_errno = 0;
    // For example "program not found: ps", "failed to spawn /x/y: Permission denied",
    // "/bin/sleep timed out", "failed to query process state: No child processes".
    std::string message() const;
};

enum class Input {
    null,     // /dev/null
    inherit,  // the parent's standard input
    pipe,     // a pipe (Child::take_stdin(); run() feeds `stdin_data` through it)
};

enum class Output {
    pipe,     // a pipe (captured by run(); Child::take_stdout()/take_stderr())
    null,     // /dev/null
    inherit,  // the parent's descriptor
    file,     // appended to `stdout_path`/`stderr_path`, created with mode 0666 (before umask)
    fd,       // duplicated from the caller's `stdout_fd`/`stderr_fd` (which the caller keeps owning)
};

struct ProcessOptions {
    // Directories searched for a program name without "/"; nothing else is searched (not PATH). A name
    // with "/" is used as given (relative to `cwd` when set).
    std::vector<std::string> search_path;
    std::optional<std::string> cwd;

    // Environment: the parent's (or none with clear_env), minus remove_env, plus set_env (applied in order).
    bool clear_env = false;
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> remove_env;

    // Standard input. run() uses a pipe fed with `stdin_data` when that is set.
    Input stdin_mode = Input::null;
    std::optional<std::string> stdin_data;

    Output stdout_mode = Output::pipe;
    Output stderr_mode = Output::pipe;
    std::string stdout_path;
    std::string stderr_path;
    int stdout_fd = -1;
    int stderr_fd = -1;

    // Captured bytes kept per stream; the rest is read and dropped (the child is not blocked) and the
    // result says it was truncated.
    std::size_t stdout_cap = 16 * 1024 * 1024;
    std::size_t stderr_cap = 16 * 1024 * 1024;

    // run()/communicate(): on time-out or cancel the whole process group (or only the child, without
    // its own group) is sent SIGKILL and reaped.
    std::chrono::milliseconds timeout = kForever;
    CancellationToken cancel = CancellationToken::none();

    // The child leads a new process group (group id = its pid).
    bool new_process_group = true;
    // When set, the child starts a new session (leading its own process group) and opens this terminal, the
    // child side of a pseudo-terminal, as its standard input, output and error, which makes it the session's
    // controlling terminal. The stdin/stdout/stderr modes are then not used.
    std::optional<std::string> terminal;
    // A Child dropped before it was reaped is sent SIGKILL and reaped; with kill_group_on_drop its whole
    // process group is killed too (when it leads one).
    bool kill_on_drop = true;
    bool kill_group_on_drop = false;
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// A started child. Its methods may be called from several threads at once (one thread waiting while another
// sends SIGTERM, say); the pid is never signalled after the child has been reaped.
class Child {
  public:
    Child();
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // With kill_on_drop (the default), kills and reaps a child that was never reaped.
    ~Child();

    static Result<Child, ProcessError> spawn(const std::string& program, const std::vector<std::string>& args,
                                             const ProcessOptions& options = {});

    bool valid() const { return impl_ != nullptr; }
    // The process id; nullopt once the child has been reaped (the id may belong to someone else by then).
    std::optional<pid_t> pid() const;
    const std::string& program() const;

    // Non-blocking: the status once the child has ended, nullopt while it runs.
    Result<std::optional<ExitStatus>, ProcessError> try_wait();
    // Waits for the child to end, for at most `timeout` or until the token fires. A time-out or cancel
    // leaves the child running (errors timed_out / cancelled).
    Result<ExitStatus, ProcessError> wait(std::chrono::milliseconds timeout = kForever,
                                          const CancellationToken& token = CancellationToken::none());

    // Sends `sig` to the child only; false once it has been reaped or when sending fails.
    bool signal(int sig);
    // SIGKILL to the child only. Does not reap.
    bool kill();
    // SIGKILL to the child's process group (when it leads one) and to the child. Does not reap. Once the
    // child has been reaped its group is left alone: the id may have been reused.
    bool kill_group();
    // SIGTERM to the child, then up to `grace` for it to end, then kill(); waits until it is reaped.
    ExitStatus terminate(std::chrono::milliseconds grace);

    // Pipe ends, for Input::pipe / Output::pipe (an empty UniqueFd otherwise or once taken).
    UniqueFd take_stdin();
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    // Feeds `input` to the child's stdin pipe (then closes it), reads its stdout/stderr pipes with the caps
    // of `options` and waits for the child and its pipes to finish. On time-out or cancel kills the child
    // (its whole group when it leads one) and reaps it.
    Result<ProcessOutput, ProcessError> communicate(std::string_view input, std::size_t stdout_cap,
                                                    std::size_t stderr_cap, std::chrono::milliseconds timeout,
                                                    const CancellationToken& token);

  private:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A pseudo-terminal: the parent side, which this process reads and writes (close-on-exec), and the path of
// the child side, which a child opens through ProcessOptions::terminal.
struct PseudoTerminal {
    UniqueFd parent;
    std::string child_path;
};
// Opens a pseudo-terminal of `rows` by `columns` characters; the error is the system's text.
Result<PseudoTerminal, std::string> open_pseudo_terminal(unsigned short rows, unsigned short columns);

// A descriptor that becomes readable once `token` fires, so that poll() can wait on a cancel too. Keep it
// alive for the whole wait.
class CancelFd {
  public:
    explicit CancelFd(const CancellationToken& token);
    // -1 when no descriptor could be made (then only the token itself tells).
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
    CancelRegistration reg_;  // destroyed first, so the callback never writes to a closed descriptor
};

// Runs a program to completion and captures its output. A non-zero exit is not an error: look at
// output.status. Errors are a program that cannot be found or started, a time-out and a cancel.
Result<ProcessOutput, ProcessError> run(const std::string& program, const std::vector<std::string>& args,
                                        const ProcessOptions& options = {});

// The directories of a colon-separated list, in order (empty entries left out).
std::vector<std::string> split_search_path(std::string_view dirs);
// The directories of the PATH environment variable.
std::vector<std::string> search_path_from_env();

// Where a program name would be found: the path itself when it contains "/", else the first executable
// regular file of that name in `search_path`.
std::optional<std::string> find_program(const std::string& program,
                                        const std::vector<std::string>& search_path);

namespace detail {
// Makes new children use the exit watcher for kernels without pidfds (tests only).
void force_exit_watcher_thread(bool on);
}  // namespace detail

}  // namespace tolm::base
