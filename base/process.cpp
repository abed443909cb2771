/*
 * Starts child processes with posix_spawn, waits for them, signals them and collects their output.
 * Child::spawn resolves the program, queues the child's descriptor setup in SpawnActions, and
 * keeps the pid, the parent's pipe ends and an exit descriptor in Child::Impl. Waiting polls that
 * descriptor without the mutex; signalling and reaping take it, so that a pid is not used after it
 * was reaped. run() is spawn followed by communicate(), which feeds stdin and drains both outputs
 * in one poll loop. A Child dropped unreaped is either killed and reaped or left to a background
 * thread.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/pipe_io.hpp"
#include "base/startup.hpp"

extern char** environ;

namespace tolm::base {

namespace {

std::string errno_text(int e) {
    return std::strerror(e);
}

// The number `e` is kept in the error as well; its text fills `detail` only when the caller gave
// none.
ProcessError make_error(ProcessErrorKind kind, const std::string& program, int e = 0,
                        std::string detail = {}) {
    if (detail.empty() && e != 0)
        detail = errno_text(e);
    return ProcessError{kind, program, std::move(detail), e};
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // access alone is not enough: a directory can pass X_OK too, so only regular files count.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A descriptor that becomes readable when the child has ended, without reaping it: a pidfd, or where the
// kernel has none, an eventfd written by a thread blocked in waitid(WNOWAIT).
std::atomic<bool> g_force_watcher_thread{false};

UniqueFd open_exit_fd(pid_t pid) {
    int fd = g_force_watcher_thread ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0)
        return UniqueFd(fd);  // pidfds are always close-on-exec
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0)
        return {};
    // The thread gets a duplicate of its own. The caller may close the returned descriptor before
    // the child ends, and the thread's write must then not land on a reused number.
    int waker = ::fcntl(efd, F_DUPFD_CLOEXEC, 0);
    if (waker < 0) {
        ::close(efd);
        return {};
    }
    std::thread([pid, waker] {
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, so its status is still there for waitpid. If the
        // child is already gone, waitid fails and the descriptor is made readable all the same.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(waker, &one, sizeof one);
        ::close(waker);
    }).detach();
    return UniqueFd(efd);
}

int poll_timeout(Deadline deadline) {
    auto left = remaining_until(deadline);
    // poll takes -1 as no limit. A wait longer than an int holds is cut to INT_MAX, so callers
    // check the deadline again when poll returns 0.
    if (left == kForever)
        return -1;
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

struct PipePair {
    UniqueFd read;
    UniqueFd write;
};

Result<PipePair, ProcessError> make_pipe(const std::string& program) {
    int fds[2];
    // Both ends are close-on-exec, so that a child started meanwhile by another thread does not
    // hold them open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return err(make_error(ProcessErrorKind::io, program, errno));
    return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Works in a fixed order: inherited variables unless clear_env is set, then remove_env, then
// set_env. A name in both lists therefore ends up with its set_env value.
std::vector<std::string> build_environment(const ProcessOptions& o) {
    std::vector<std::string> env;
    if (!o.clear_env) {
        for (char** e = environ; e && *e; ++e)
            env.emplace_back(*e);
    }
    auto remove = [&env](std::string_view name) {
        std::erase_if(env, [&](const std::string& entry) {
            // The '=' must follow the name at once: "PATH" takes out "PATH=/bin" but not
            // "PATH_INFO=x".
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
    };
    for (const auto& name : o.remove_env)
        remove(name);
    for (const auto& [name, value] : o.set_env) {
        // Dropping the old entry first keeps a single one per name, so the child cannot pick up an
        // inherited value instead.
        remove(name);
        env.push_back(name + "=" + value);
    }
    return env;
}

std::string_view signal_name(int sig) {
    // sigabbrev_np gives the name without the "SIG" prefix, and nothing for real-time signals.
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? std::string_view(abbrev) : std::string_view();
}

}  // namespace

CancelFd::CancelFd(const CancellationToken& token) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without an eventfd nothing is registered; the poll loops leave the descriptor out when fd()
    // is negative.
    if (!fd_)
        return;
    int fd = fd_.get();
    // The callback only writes to the eventfd, which wakes a poll in whichever thread is waiting.
    // The loops here never read the count back, so the descriptor stays readable after a cancel.
    reg_ = token.on_cancel([fd] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
}

Result<PseudoTerminal, std::string> open_pseudo_terminal(unsigned short rows, unsigned short columns) {
    // O_NOCTTY keeps the terminal from becoming this process's controlling one; it is meant for a
    // child that opens the returned name.
    UniqueFd parent(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!parent || ::grantpt(parent.get()) != 0 || ::unlockpt(parent.get()) != 0)
        return err(errno_text(errno));
    char name[128];
    // ptsname_r returns the error number itself, so errno is not consulted.
    if (int e = ::ptsname_r(parent.get(), name, sizeof name); e != 0)
        return err(errno_text(e));
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = columns;
    // Set before a child opens the terminal, so that the child finds the right size at its first
    // look.
    if (::ioctl(parent.get(), TIOCSWINSZ, &size) != 0)
        return err(errno_text(errno));
    return PseudoTerminal{std::move(parent), name};
}

void detail::force_exit_watcher_thread(bool on) {
    g_force_watcher_thread = on;
}

// ---------------------------------------------------------------------------------------------------------

std::string ExitStatus::text() const {
    if (exited)
        return "exit status: " + std::to_string(code);
    // A crash with a core file reads "signal: 11 (SIGSEGV) (core dumped)"; a signal without a name
    // shows only its number.
    std::string out = "signal: " + std::to_string(signal);
    auto name = signal_name(signal);
    if (!name.empty())
        out += " (SIG" + std::string(name) + ")";
    if (core_dumped)
        out += " (core dumped)";
    return out;
}

// On Linux, status 0x0100 is an exit with code 1, and 0x8B is signal 11 (the low seven bits) with
// the core-dump bit 0x80 set. A status that is neither an exit nor a signal leaves the defaults.
ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.exited = false;
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
}

std::string ProcessError::message() const {
    switch (kind) {
        case ProcessErrorKind::not_found:
            return "program not found: " + program;
        case ProcessErrorKind::spawn_failed:
            return "failed to spawn " + program + ": " + detail;
        case ProcessErrorKind::io:
            return "process i/o failed for " + program + ": " + detail;
        case ProcessErrorKind::timed_out:
            return program + " timed out";
        case ProcessErrorKind::cancelled:
            return program + " was cancelled";
        case ProcessErrorKind::wait_failed:
            return "failed to query process state: " + detail;
    }
    return "process error";
}

// "/usr/bin::/bin:" gives "/usr/bin" and "/bin". Empty entries, which a shell reads as the current
// directory, are dropped.
std::vector<std::string> split_search_path(std::string_view rest) {
    std::vector<std::string> dirs;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        if (!dir.empty())
            dirs.emplace_back(dir);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return dirs;
}

std::vector<std::string> search_path_from_env() {
    const char* path = std::getenv("PATH");
    return path ? split_search_path(path) : std::vector<std::string>();
}

std::optional<std::string> find_program(const std::string& program,
                                        const std::vector<std::string>& search_path) {
    if (program.empty())
        return std::nullopt;
    // A name with a slash is neither searched for nor checked; a bad one shows up when posix_spawn
    // runs it. If it is relative, the child resolves it after changing its working directory.
    if (program.find('/') != std::string::npos)
        return program;
    for (const auto& dir : search_path) {
        if (dir.empty())
            continue;
        std::string candidate = dir.back() == '/' ? dir + program : dir + "/" + program;
        // The first match in order wins, and a file of the right name that cannot be executed does
        // not stop the search.
        if (is_executable_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------

struct Child::Impl {
    std::string program;
    // True when the child leads a process group, whose id is then its pid; killpg may be given the
    // pid only in that case.
    bool own_group = true;
    // The destructor's choice: kill and reap the child, or let it run on.
    bool kill_on_drop = true;
    bool kill_group_on_drop = false;
    // Becomes readable once the child has ended. The status itself comes from waitpid.
    UniqueFd exit_fd;
    UniqueFd stdin_fd, stdout_fd, stderr_fd;

    // Guards pid/reaped: a signal is only ever sent to a pid we have not reaped, so it cannot reach a
    // process that reused the id.
    std::mutex mu;
    pid_t pid = -1;
    bool reaped = false;
    // Holds the child's real status only once `reaped` is set.
    ExitStatus status;

    // Call with `mu` held. Blocks only when `block` is set.
    Result<bool, ProcessError> reap_locked(bool block) {
        // A second waitpid could fail or meet a newer child with the same pid, so later callers
        // get the stored status.
        if (reaped)
            return true;
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0)
            return err(make_error(ProcessErrorKind::wait_failed, program, errno));
        // Zero comes back only with WNOHANG: the child is still running.
        if (r == 0)
            return false;
        status = ExitStatus::from_wait_status(st);
        reaped = true;
        return true;
    }

    // Call with `mu` held. SIGKILL goes to the child, and to its group as well when asked and when
    // the child leads one. True when at least one of the signals was sent; false after reaping,
    // when the pid may belong to another process.
    bool kill_locked(bool group) {
        if (reaped)
            return false;
        bool ok = false;
        if (group && own_group)
            ok = ::killpg(pid, SIGKILL) == 0;
        ok = (::kill(pid, SIGKILL) == 0) || ok;
        return ok;
    }

    // Waits until the exit descriptor is readable (true), the deadline passes or the token fires.
    WaitStatus wait_exit(Deadline deadline, const CancellationToken& token) {
        CancelFd cancel(token);
        for (;;) {
            // Asked on each turn because the result for the cancel descriptor is not looked at
            // below: its wake-up just leads back here.
            if (token.is_cancelled())
                return WaitStatus::cancelled;
            pollfd fds[2] = {{exit_fd.get(), POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
            int n = ::poll(fds, cancel.fd() >= 0 ? 2 : 1, poll_timeout(deadline));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return WaitStatus::ready;  // fall back to a blocking waitpid
            }
            // The exit is looked at before the deadline, so a child that ended just in time is not
            // reported as timed out.
            if (fds[0].revents)
                return WaitStatus::ready;
            // poll may return 0 before the deadline when its wait was cut to INT_MAX; the loop
            // then goes on.
            if (n == 0 && SteadyClock::now() >= deadline)
                return WaitStatus::timed_out;
        }
    }

    void kill_and_reap() {
        // Held through the blocking wait, so other callers find the child either not yet killed or
        // with its status stored.
        std::lock_guard lock(mu);
        kill_locked(true);
        (void)reap_locked(true);
    }
};

Child::Child() = default;
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The old child goes through the destructor, under its own kill or leave-running options;
        // overwriting impl_ alone would forget a process that may still run. `dropped` is
        // destroyed at the end of the block, when the new child is already in place.
        Child dropped(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Child::~Child() {
    // A moved-from Child has nothing to end.
    if (!impl_)
        return;
    std::unique_lock lock(impl_->mu);
    if (impl_->reaped)
        return;
    if (impl_->kill_on_drop) {
        // With the reap that follows, the destructor blocks until the killed child has ended, so
        // no zombie stays behind.
        impl_->kill_locked(impl_->kill_group_on_drop);
        (void)impl_->reap_locked(true);
        return;
    }
    // Left running: reap it in the background when it ends, so that it does not stay a zombie.
    pid_t pid = impl_->pid;
    // The thread takes the pid by value, since Impl is destroyed along with this Child.
    std::thread([pid] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

namespace {

// Checked in the parent so that the error can name the directory. From posix_spawn a missing
// directory would come back as a bare ENOENT, which spawn_error can take for a missing program.
Result<void, ProcessError> check_working_dir(const std::string& program, const std::string& cwd) {
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0) {
        // Saved at once, as building the message may change errno.
        int e = errno;
        return err(make_error(ProcessErrorKind::spawn_failed, program, e,
                              "working directory " + cwd + ": " + errno_text(e)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return err(make_error(ProcessErrorKind::spawn_failed, program, ENOTDIR,
                              "working directory " + cwd + ": " + errno_text(ENOTDIR)));
    }
    return {};
}

// What posix_spawn is told to do in the child, and the child-side descriptors that must stay open until it
// has returned (everything we open is close-on-exec).
class SpawnActions {
  public:
    explicit SpawnActions(const std::string& program) : program_(program) {
        posix_spawn_file_actions_init(&fa_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&fa_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    const posix_spawn_file_actions_t* file_actions() const { return &fa_; }
    const posix_spawnattr_t* attributes() const { return &attr_; }
    // Call once posix_spawn has returned. If the parent kept the write end of an output pipe, its
    // reads would never come to the end of file.
    void release_child_ends() { child_ends_.clear(); }

    Result<void, ProcessError> set_stdin(Input mode, UniqueFd& parent_end) {
        // Input::inherit needs no action: descriptor 0 stays what it is in the parent.
        if (mode == Input::null) {
            posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0);
        } else if (mode == Input::pipe) {
            auto p = make_pipe(program_);
            if (!p)
                return err(std::move(p).error());
            // The copy made by dup2 is not close-on-exec, so descriptor 0 survives into the
            // program while the pipe's own number does not.
            posix_spawn_file_actions_adddup2(&fa_, p->read.get(), 0);
            parent_end = std::move(p->write);
            child_ends_.push_back(std::move(p->read));
        }
        return {};
    }

    Result<void, ProcessError> set_output(int target, Output mode, const std::string& path, int fd,
                                          UniqueFd& parent_end) {
        switch (mode) {
            case Output::inherit:
                return {};
            case Output::null:
                posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", O_WRONLY, 0);
                return {};
            case Output::pipe: {
                auto p = make_pipe(program_);
                if (!p)
                    return err(std::move(p).error());
                posix_spawn_file_actions_adddup2(&fa_, p->write.get(), target);
                parent_end = std::move(p->read);
                child_ends_.push_back(std::move(p->write));
                return {};
            }
            case Output::file: {
                // Opened in the parent, so a relative path counts from the parent's working
                // directory and a failure can name the path. With O_APPEND, stdout and stderr may
                // go to the same file without overwriting each other.
                int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
                if (f < 0) {
                    int e = errno;
                    return err(make_error(ProcessErrorKind::io, program_, e, path + ": " + errno_text(e)));
                }
                posix_spawn_file_actions_adddup2(&fa_, f, target);
                child_ends_.emplace_back(f);
                return {};
            }
            case Output::fd:
                if (fd < 0)
                    return err(make_error(ProcessErrorKind::io, program_, EBADF));
                // The caller keeps ownership of `fd`, which is why it is not put into child_ends_.
                posix_spawn_file_actions_adddup2(&fa_, fd, target);
                return {};
        }
        return {};
    }

    // The file actions run after setsid(), so opening the terminal (without O_NOCTTY) makes it the
    // controlling terminal of the new session; it becomes all three standard streams.
    void set_terminal(const std::string& terminal) {
        posix_spawn_file_actions_addopen(&fa_, 0, terminal.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&fa_, 0, 1);
        posix_spawn_file_actions_adddup2(&fa_, 0, 2);
    }

    // Descriptors other libraries opened without close-on-exec must not leak into the child either.
    void close_the_rest_and_chdir(const std::optional<std::string>& cwd) {
        // Must be queued after the stream actions: they run in the order they were added, and this
        // one closes the pipe ends that dup2 copies from. The change of directory comes last, just
        // before the program is run.
        posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
        if (cwd)
            posix_spawn_file_actions_addchdir_np(&fa_, cwd->c_str());
    }

    // The child starts with no blocked signals and default dispositions (we ignore SIGPIPE; it must not),
    // leading a session of its own (a terminal's child) or in a process group of its own when asked.
    void set_signals_and_group(bool new_process_group, bool new_session) {
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        sigset_t empty, all;
        sigemptyset(&empty);
        sigfillset(&all);
        // The actions of SIGKILL and SIGSTOP cannot be changed.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attr_, &empty);
        posix_spawnattr_setsigdefault(&attr_, &all);
        // A session leader also leads a new process group with its pid as the id, so the session
        // flag alone is enough.
        if (new_session) {
            flags |= POSIX_SPAWN_SETSID;
        } else if (new_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            // Group 0 stands for a group whose id is the child's own pid, which is what killpg
            // relies on later.
            posix_spawnattr_setpgroup(&attr_, 0);
        }
        // An attribute set above takes effect only when its flag is given here.
        posix_spawnattr_setflags(&attr_, flags);
    }

  private:
    // Held by reference: the string must outlive this object.
    const std::string& program_;
    posix_spawn_file_actions_t fa_;
    posix_spawnattr_t attr_;
    std::vector<UniqueFd> child_ends_;
};

// argv and envp as posix_spawn takes them, built before the spawn: nothing is allocated in the child.
struct SpawnVectors {
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp;

    // argv and envp hold pointers into `program`, `args` and env_strings, which must stay alive
    // and unchanged until posix_spawn returns. argv[0] is the name as the caller gave it, not the
    // path it was found at. With two arguments argv has four entries: the name, both arguments and
    // the closing null.
    SpawnVectors(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& o)
        : env_strings(build_environment(o)) {
        argv.reserve(args.size() + 2);
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        envp.reserve(env_strings.size() + 1);
        for (auto& e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// `rc` is what posix_spawn returned, an error number in itself; errno plays no part.
ProcessError spawn_error(const std::string& program, int rc) {
    auto kind = rc == ENOENT ? ProcessErrorKind::not_found : ProcessErrorKind::spawn_failed;
    auto e = make_error(kind, program, rc);
    if (kind == ProcessErrorKind::not_found && program.find('/') != std::string::npos) {
        e.kind = ProcessErrorKind::spawn_failed;  // a path that does not exist: report the system's text
    }
    return e;
}

}  // namespace

Result<Child, ProcessError> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                                         const ProcessOptions& o) {
    // Done before any pipe or file is opened, so a program that is not found leaves nothing to
    // undo.
    auto resolved = find_program(program, o.search_path);
    if (!resolved)
        return err(make_error(ProcessErrorKind::not_found, program, ENOENT));
    if (o.cwd) {
        if (auto checked = check_working_dir(program, *o.cwd); !checked)
            return err(std::move(checked).error());
    }

    auto impl = std::make_unique<Impl>();
    impl->program = program;
    // A child on a terminal leads a session and with it a group, whatever new_process_group says.
    impl->own_group = o.new_process_group || o.terminal.has_value();
    impl->kill_on_drop = o.kill_on_drop;
    impl->kill_group_on_drop = o.kill_group_on_drop;

    SpawnActions actions(program);
    // A child on a terminal gets it for all three streams (below, once the child leads its session).
    const Input stdin_mode = o.terminal ? Input::inherit : o.stdin_mode;
    const Output stdout_mode = o.terminal ? Output::inherit : o.stdout_mode;
    const Output stderr_mode = o.terminal ? Output::inherit : o.stderr_mode;
    if (auto r = actions.set_stdin(stdin_mode, impl->stdin_fd); !r)
        return err(std::move(r).error());
    // An early return from here on closes the ends opened so far: the child's through
    // SpawnActions, the parent's through Impl.
    if (auto r = actions.set_output(1, stdout_mode, o.stdout_path, o.stdout_fd, impl->stdout_fd); !r)
        return err(std::move(r).error());
    if (auto r = actions.set_output(2, stderr_mode, o.stderr_path, o.stderr_fd, impl->stderr_fd); !r)
        return err(std::move(r).error());
    if (o.terminal)
        actions.set_terminal(*o.terminal);
    actions.close_the_rest_and_chdir(o.cwd);
    actions.set_signals_and_group(o.new_process_group, o.terminal.has_value());
    SpawnVectors vectors(program, args, o);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, resolved->c_str(), actions.file_actions(), actions.attributes(),
                           vectors.argv.data(), vectors.envp.data());
    // Done after a failed spawn too; from here on the parent holds only its own ends of the pipes.
    actions.release_child_ends();
    if (rc != 0)
        return err(spawn_error(program, rc));
    impl->pid = pid;
    impl->exit_fd = open_exit_fd(pid);
    if (!impl->exit_fd) {
        // Taken before the clean-up below can change errno.
        int e = errno;
        // The caller gets no Child to end this process with, so it must not be left running,
        // whatever the options say.
        impl->kill_on_drop = true;
        impl->kill_group_on_drop = true;
        Child doomed(std::move(impl));  // killed and reaped on the way out
        return err(make_error(ProcessErrorKind::io, program, e));
    }
    return Child(std::move(impl));
}

std::optional<pid_t> Child::pid() const {
    std::lock_guard lock(impl_->mu);
    // After reaping, the system may give the number to another process, so it is no longer handed
    // out.
    if (impl_->reaped)
        return std::nullopt;
    return impl_->pid;
}

const std::string& Child::program() const {
    return impl_->program;
}

Result<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
    std::lock_guard lock(impl_->mu);
    // Does not block: an empty optional tells the caller that the child is still running.
    auto r = impl_->reap_locked(false);
    if (!r)
        return err(std::move(r).error());
    if (!*r)
        return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(impl_->status);
}

Result<ExitStatus, ProcessError> Child::wait(std::chrono::milliseconds timeout,
                                             const CancellationToken& token) {
    {
        // The lock covers this look and not the wait below, so other threads can signal or kill
        // the child meanwhile.
        std::lock_guard lock(impl_->mu);
        if (impl_->reaped)
            return impl_->status;
    }
    auto st = impl_->wait_exit(deadline_after(timeout), token);
    // A time-out or a cancel leaves the child running; ending it is up to the caller.
    if (st == WaitStatus::timed_out)
        return err(make_error(ProcessErrorKind::timed_out, impl_->program));
    if (st == WaitStatus::cancelled)
        return err(make_error(ProcessErrorKind::cancelled, impl_->program));
    std::lock_guard lock(impl_->mu);
    // Another thread may have reaped the child since the wait ended; reap_locked then returns at
    // once and the stored status is used.
    auto r = impl_->reap_locked(true);
    if (!r)
        return err(std::move(r).error());
    return impl_->status;
}

bool Child::signal(int sig) {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped)
        return false;
    return ::kill(impl_->pid, sig) == 0;
}

bool Child::kill() {
    std::lock_guard lock(impl_->mu);
    // Reaches the child alone, not processes it started; kill_group() also reaches those still in
    // its group.
    return impl_->kill_locked(false);
}

bool Child::kill_group() {
    std::lock_guard lock(impl_->mu);
    return impl_->kill_locked(true);
}

ExitStatus Child::terminate(std::chrono::milliseconds grace) {
    // The result is not needed: if the child was already reaped, wait returns its status at once.
    signal(SIGTERM);
    if (auto r = wait(grace); r)
        return *r;
    // Reached when the grace period ran out or the wait failed.
    kill();
    if (auto r = wait(); r)
        return *r;
    // Both waits failed. The return type has no room for an error, so the status held so far is
    // returned.
    std::lock_guard lock(impl_->mu);
    return impl_->status;
}

// Ownership passes to the caller, so communicate() no longer serves a stream taken this way.
UniqueFd Child::take_stdin() {
    return std::move(impl_->stdin_fd);
}
UniqueFd Child::take_stdout() {
    return std::move(impl_->stdout_fd);
}
UniqueFd Child::take_stderr() {
    return std::move(impl_->stderr_fd);
}

Result<ProcessOutput, ProcessError> Child::communicate(std::string_view input, std::size_t stdout_cap,
                                                       std::size_t stderr_cap,
                                                       std::chrono::milliseconds timeout,
                                                       const CancellationToken& token) {
    // A child that stops reading its input must give us EPIPE, not a fatal signal.
    ignore_sigpipe();
    // One fixed point in time for the whole exchange: progress on a pipe does not extend it.
    auto deadline = deadline_after(timeout);
    CancelFd cancel(token);
    ProcessOutput out;

    // Moved into locals, so that the pipes are closed on every way out of this method.
    UniqueFd in = std::move(impl_->stdin_fd);
    UniqueFd outs[2] = {std::move(impl_->stdout_fd), std::move(impl_->stderr_fd)};
    std::string* sinks[2] = {&out.stdout_bytes, &out.stderr_bytes};
    bool* truncated[2] = {&out.stdout_truncated, &out.stderr_truncated};
    std::size_t caps[2] = {stdout_cap, stderr_cap};
    std::size_t written = 0;
    // With nothing to write, the child should see the end of its input at once instead of waiting
    // on an open pipe.
    if (in && input.empty())
        in.reset();
    if (in)
        set_nonblocking(in.get());
    // The drain loop below stops on EAGAIN; on a blocking descriptor it would hang in read
    // instead.
    for (auto& fd : outs) {
        if (fd)
            set_nonblocking(fd.get());
    }
    bool exited;
    {
        std::lock_guard lock(impl_->mu);
        // An earlier wait or try_wait may have reaped the child already; its exit is then not
        // polled for.
        exited = impl_->reaped;
    }

    auto fail = [&](ProcessErrorKind kind, int e = 0) -> Result<ProcessOutput, ProcessError> {
        // Ends the whole group when the child leads one. The output gathered so far is not
        // returned.
        impl_->kill_and_reap();
        return err(make_error(kind, impl_->program, e));
    };

    char buf[65536];
    for (;;) {
        // Exit alone is not enough, since output may still lie in the pipes. A process the child
        // left behind that keeps a pipe open also keeps this loop going, up to the deadline or the
        // token.
        if (exited && !outs[0] && !outs[1])
            break;
        if (token.is_cancelled())
            return fail(ProcessErrorKind::cancelled);
        // Checked on every turn, not only when poll times out: a child that never stops writing keeps a
        // pipe readable at every look.
        if (SteadyClock::now() >= deadline)
            return fail(ProcessErrorKind::timed_out);

        pollfd fds[5];
        // Closed streams are left out, so a position in `fds` does not tell the role: with no
        // stdin, fds[0] may be stdout, and slots[0] is then 1.
        int slots[5];  // 0 stdin, 1 stdout, 2 stderr, 3 exit, 4 cancel
        nfds_t n = 0;
        auto add = [&](int fd, short events, int slot) {
            fds[n] = {fd, events, 0};
            slots[n++] = slot;
        };
        if (in)
            add(in.get(), POLLOUT, 0);
        if (outs[0])
            add(outs[0].get(), POLLIN, 1);
        if (outs[1])
            add(outs[1].get(), POLLIN, 2);
        if (!exited)
            add(impl_->exit_fd.get(), POLLIN, 3);
        if (cancel.fd() >= 0)
            add(cancel.fd(), POLLIN, 4);

        int rc = ::poll(fds, n, poll_timeout(deadline));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return fail(ProcessErrorKind::io, errno);
        }
        // Back to the top, where the deadline is checked.
        if (rc == 0)
            continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            switch (slots[i]) {
                case 0: {
                    // Offers at most 65,536 bytes a turn and then goes on to the outputs, because
                    // a child blocked on a full output pipe may not be reading its input.
                    auto chunk = input.substr(written, 65536);
                    ssize_t w = ::write(in.get(), chunk.data(), chunk.size());
                    if (w > 0) {
                        written += static_cast<std::size_t>(w);
                        // Closing after the last byte gives the child its end of file.
                        if (written >= input.size())
                            in.reset();
                    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                        in.reset();  // EPIPE: the child does not want the rest
                    }
                    break;
                }
                case 1:
                case 2: {
                    int k = slots[i] - 1;
                    // Drain what is there now; a full pipe would block the child.
                    for (;;) {
                        ssize_t r = ::read(outs[k].get(), buf, sizeof buf);
                        if (r > 0) {
                            // With a cap of 100, 90 bytes kept and 30 read, room is 10: ten bytes
                            // are appended and the stream is marked truncated. Past the cap, data
                            // is still read and thrown away, so that a full pipe does not block
                            // the child.
                            auto room = caps[k] > sinks[k]->size() ? caps[k] - sinks[k]->size() : 0;
                            auto keep = std::min<std::size_t>(room, static_cast<std::size_t>(r));
                            sinks[k]->append(buf, keep);
                            if (keep < static_cast<std::size_t>(r))
                                *truncated[k] = true;
                            continue;
                        }
                        if (r < 0 && errno == EINTR)
                            continue;
                        if (r < 0 && errno == EAGAIN)
                            break;
                        outs[k].reset();  // end of file or a read error
                        break;
                    }
                    break;
                }
                case 3:
                    // Only noted here: the exit descriptor does not reap, and the status is
                    // fetched after the loop. From now on the descriptor is left out of the poll,
                    // where it would stay readable and wake every turn.
                    exited = true;
                    break;
                case 4:
                    return fail(ProcessErrorKind::cancelled);
            }
        }
    }

    std::lock_guard lock(impl_->mu);
    auto r = impl_->reap_locked(true);
    if (!r)
        return err(std::move(r).error());
    out.status = impl_->status;
    return out;
}

Result<ProcessOutput, ProcessError> run(const std::string& program, const std::vector<std::string>& args,
                                        const ProcessOptions& options) {
    ProcessOptions o = options;
    // Given data wins over stdin_mode. Empty data also gives the child a pipe, which communicate()
    // closes at once.
    if (o.stdin_data)
        o.stdin_mode = Input::pipe;
    auto child = Child::spawn(program, args, o);
    if (!child)
        return err(std::move(child).error());
    // The view points into `o`, the local copy, which lives until communicate() has returned.
    return child->communicate(o.stdin_data ? std::string_view(*o.stdin_data) : std::string_view(),
                              o.stdout_cap, o.stderr_cap, o.timeout, o.cancel);
}

}  // namespace tolm::base
