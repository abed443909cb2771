/*
 * Runs shell commands in the background and records their output and outcome in the global task
 * registry. start_background_run gathers what a run needs into a BackgroundRun, registers the task
 * and hands the run to a blocking worker, then returns its text at once. On the worker,
 * run_in_background spawns bash, read_all feeds both pipes through BgLineReader, and the result
 * becomes a file, a final status and perhaps a notice. The task and the run share one cancellation
 * token, which is how a cancelled task stops its command.
 */
#include "engine/tools/background_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/tasks.hpp"
#include "engine/core/truncate.hpp"
#include "engine/tools/output_spill.hpp"
#include "engine/tools/sandbox.hpp"
#include "engine/tools/shell_state.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;
namespace tasks = core::tasks;

namespace {

constexpr const char* kBackgroundShellLog = "ostrel_tools::background";

// One output pipe read line by line: chunks go to the shared accumulator, whole lines to the task.
class BgLineReader {
  public:
    // The prefix is kept as a view, so its text must outlive the reader; the callers pass
    // literals.
    BgLineReader(tolm::base::UniqueFd fd, std::string_view prefix) : fd_(std::move(fd)), prefix_(prefix) {}

    bool open() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // Reads what is there now; closes the reader at the end of output or on a read error.
    void read_available(const std::string& task_id, OutputAccumulator& acc, std::mutex& acc_mu) {
        char buf[8192];
        for (;;) {
            // Needs a non-blocking descriptor: the loop ends on EAGAIN once the pipe is empty,
            // where a blocking read would hang and hold up the other pipe and the deadline.
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n > 0) {
                take(task_id, std::string_view(buf, static_cast<std::size_t>(n)), acc, acc_mu);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // Reached on a read of 0, the end of output, and on errors other than the two handled
            // above.
            close(task_id);
            return;
        }
    }

    void close(const std::string& task_id) {
        // Closing twice is harmless, so the final sweep in run_in_background can close both
        // readers whatever their state.
        if (!fd_)
            return;
        fd_.reset();
        // Output that ends without a newline still has its last line pending; this passes it on.
        if (!at_line_start_)
            emit(task_id);
    }

  private:
    // Takes the chunk in two passes, as the accumulator wants bytes with newlines and the task
    // wants finished lines. With prefix "STDERR: ", the chunks "ab\ncd" and "e\n" give the
    // accumulator "STDERR: ab\nSTDERR: cde\n" and the task the lines "STDERR: ab" and "STDERR:
    // cde".
    void take(const std::string& task_id, std::string_view chunk, OutputAccumulator& acc,
              std::mutex& acc_mu) {
        {
            std::lock_guard lock(acc_mu);
            std::string_view rest = chunk;
            while (!rest.empty()) {
                const std::size_t nl = rest.find('\n');
                const std::string_view piece =
                    rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
                // The flag outlives the chunk, so a line split over several reads gets its prefix
                // once.
                if (at_line_start_ && !prefix_.empty())
                    acc.push(prefix_);
                acc.push(piece);
                at_line_start_ = piece.ends_with('\n');
                rest.remove_prefix(piece.size());
            }
        }
        // The same bytes again, line by line, for the task's captured lines.
        std::string_view rest = chunk;
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            const std::string_view piece = rest.substr(0, nl);
            // Bytes past the limit are dropped up to the next newline, which bounds the memory one
            // endless line can take. The accumulator has already been given them.
            if (line_.size() < kBackgroundLineLimit)
                line_.append(piece.substr(0, kBackgroundLineLimit - line_.size()));
            // Set even for an empty piece, so a blank line is emitted too.
            line_started_ = true;
            if (nl == std::string_view::npos)
                break;
            emit(task_id);
            rest.remove_prefix(nl + 1);
        }
    }

    void emit(const std::string& task_id) {
        if (line_started_ || !line_.empty()) {
            // Strips the carriage return of a CRLF line end.
            if (!line_.empty() && line_.back() == '\r')
                line_.pop_back();
            // The conversion runs on the whole line, not on chunks, so a character split between
            // two reads is joined first; one cut by the line limit is replaced.
            tasks::global_registry().append_output(task_id, utf8::lossy(std::string(prefix_) + line_));
        }
        line_.clear();
        line_started_ = false;
    }

    tolm::base::UniqueFd fd_;
    std::string_view prefix_;
    std::string line_;
    bool line_started_ = false;
    bool at_line_start_ = true;
};

// Holds everything by value because the run outlives the call that started it and is moved to
// another thread.
struct BackgroundRun {
    std::string task_id;
    std::string command;
    fs::path cwd;
    std::optional<SeatbeltProfile> profile;
    std::chrono::milliseconds timeout{0};
    std::string term;
    fs::path output_file;
    tolm::base::CancellationToken token;
    std::optional<CompletionNotifier> notifier;
};

// Reads both pipes (in random order each time, so that neither starves) until both are closed, the deadline
// passes or the token fires. True when all output was read.
bool read_all(BgLineReader (&readers)[2], const BackgroundRun& run, OutputAccumulator& acc,
              std::mutex& acc_mu, tolm::base::Deadline deadline, const tolm::base::CancellationToken& token) {
    tolm::base::CancelFd cancel(token);
    std::minstd_rand order(std::random_device{}());
    while (readers[0].open() || readers[1].open()) {
        // Tested before every poll, so cancellation and the deadline take effect even while output
        // keeps coming.
        if (token.is_cancelled() || tolm::base::SteadyClock::now() >= deadline)
            return false;
        pollfd fds[3];
        // Maps each poll slot back to its reader, since closed readers get no slot and the order
        // varies; -1 marks the cancel descriptor. With first = 1 and both open, the slots hold
        // readers 1 and 0.
        int which[3];
        nfds_t n = 0;
        const int first = static_cast<int>(order() % 2);
        for (int k = 0; k < 2; ++k) {
            const int r = (first + k) % 2;
            if (readers[r].open()) {
                fds[n] = {readers[r].fd(), POLLIN, 0};
                which[n++] = r;
            }
        }
        if (cancel.fd() >= 0) {
            fds[n] = {cancel.fd(), POLLIN, 0};
            which[n++] = -1;
        }
        const auto left = tolm::base::remaining_until(deadline);
        // The 60-second cap keeps the value within an int; a longer wait just goes round again.
        // With 150000 ms left and no output, poll wakes after 60, 120 and 150 seconds.
        const int wait_ms =
            left == tolm::base::kForever ? -1 : static_cast<int>(std::min<long long>(left.count(), 60000));
        const int got = ::poll(fds, n, wait_ms);
        // An interrupted poll falls through: the loop below does nothing for a negative count, and
        // the conditions are tested again.
        if (got < 0 && errno != EINTR)
            return false;
        for (nfds_t i = 0; got > 0 && i < n; ++i) {
            // The cancel descriptor only wakes the poll; the test at the top of the loop acts on
            // it. Any event on a pipe leads to a read, including a hang-up, which the read then
            // reports as the end.
            if (fds[i].revents == 0 || which[i] < 0)
                continue;
            readers[which[i]].read_available(run.task_id, acc, acc_mu);
        }
    }
    return true;
}

void run_in_background(BackgroundRun run) {
    auto& registry = tasks::global_registry();
    // A run cancelled before it started spawns nothing and leaves the task's entry as it is.
    if (run.token.is_cancelled())
        return;

    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    o.cwd = utf8::lossy(run.cwd.native());
    // Nobody can answer a prompt here: cat stands in for pagers that would wait for a key, and git
    // fails instead of asking for credentials.
    for (auto [name, value] :
         {std::pair{"PAGER", "cat"}, std::pair{"GIT_PAGER", "cat"}, std::pair{"GH_PAGER", "cat"},
          std::pair{"GIT_TERMINAL_PROMPT", "0"}, std::pair{"NO_COLOR", "1"}, std::pair{"OSTREL", "1"},
          std::pair{"AGENT", "1"}}) {
        o.set_env.emplace_back(name, value);
    }
    o.set_env.emplace_back("TERM", run.term);
    // Commands that read input get its end at once instead of waiting.
    o.stdin_mode = tolm::base::Input::null;
    o.stdout_mode = tolm::base::Output::pipe;
    o.stderr_mode = tolm::base::Output::pipe;
    // A group of its own lets kill_group reach the programs bash started, not just bash.
    o.new_process_group = true;
    o.kill_on_drop = true;
    o.kill_group_on_drop = true;
    std::string program = "bash";
    std::vector<std::string> args;
    // The command `ls` runs as `bash -c ls`, or under a profile as the launcher with the profile's
    // arguments followed by `bash -c ls`.
    if (run.profile) {
        program = sandbox_launcher().string();
        args = run.profile->args();
        args.emplace_back("bash");
    }
    args.emplace_back("-c");
    args.push_back(run.command);

    bool killed = false;
    std::optional<tolm::base::ExitStatus> status;
    std::optional<std::string> wait_error;
    auto child = tolm::base::Child::spawn(program, args, o);
    if (!child) {
        // A failed spawn still goes on to the notice at the end, so the failure is reported like
        // any other outcome.
        registry.update_status(run.task_id, tasks::TaskStatus::failed(child.error().message()));
    } else {
        if (auto pid = child->pid(); pid && *pid > 0)
            registry.set_pid(run.task_id, static_cast<std::uint32_t>(*pid));
        std::mutex acc_mu;
        OutputAccumulator acc(kShellHeadLimit, kShellTailLimit, run.output_file);
        BgLineReader readers[2] = {BgLineReader(child->take_stdout(), ""),
                                   BgLineReader(child->take_stderr(), "STDERR: ")};
        for (auto& r : readers) {
            if (r.open())
                ::fcntl(r.fd(), F_SETFL, ::fcntl(r.fd(), F_GETFL) | O_NONBLOCK);
        }
        // One deadline covers reading the output and waiting for the exit, so the two together
        // cannot exceed the timeout.
        const auto deadline = tolm::base::deadline_after(run.timeout);
        // Waits after killing so that the child is reaped; `killed` then takes precedence over the
        // status when the outcome is chosen.
        auto kill = [&] {
            child->kill_group();
            status = child->wait().value_or(tolm::base::ExitStatus{});
            killed = true;
        };

        if (!read_all(readers, run, acc, acc_mu, deadline, run.token)) {
            kill();
            // What the killed command had already written is still worth keeping.
            const auto drain = tolm::base::deadline_after(kBackgroundDrainAfterKill);
            if (!read_all(readers, run, acc, acc_mu, drain, tolm::base::CancellationToken::none()))
                tolm::base::log::debug(kBackgroundShellLog,
                                       "background drain still open after its child was killed");
        } else {
            // Closed pipes do not mean the command has ended: `exec >&- 2>&-; sleep 100` closes
            // both and runs on. So the rest of the deadline and the token apply here too.
            auto exited = child->wait(tolm::base::remaining_until(deadline), run.token);
            if (exited) {
                status = *exited;
            } else if (exited.error().kind == tolm::base::ProcessErrorKind::timed_out ||
                       exited.error().kind == tolm::base::ProcessErrorKind::cancelled) {
                kill();
            } else {
                wait_error = exited.error().message();
            }
        }
        // Hands on the unfinished last line of a reader that the drain left open.
        for (auto& r : readers)
            r.close(run.task_id);

        Captured captured;
        {
            std::lock_guard lock(acc_mu);
            captured = acc.finish();
        }
        std::optional<fs::path> file;
        // Without truncation the head is the whole output, and it gets a file only if the run was
        // killed or bound_head_tail gives a result for it. Otherwise the spill is completed with
        // the tail.
        if (!captured.truncated) {
            if (!captured.head.empty() && (killed || core::truncate::bound_head_tail(captured.head)))
                file = spill_bytes(run.output_file, captured.head);
        } else {
            file = finish_spill(std::move(captured.spill), captured.tail);
        }
        if (file)
            registry.set_output_file(run.task_id, *file, killed);

        // Cancellation comes first because a cancelled run is usually also a killed one and would
        // be reported as timed out. A wait error precedes the status, which is unset in that case
        // and would read as "exit code -1". `exit 3` gives "exit code 3"; a child ended by a
        // signal gives -1.
        if (run.token.is_cancelled())
            registry.update_status(run.task_id, tasks::TaskStatus::cancelled());
        else if (killed)
            registry.update_status(
                run.task_id,
                tasks::TaskStatus::failed("timed out after " + std::to_string(run.timeout.count()) + "ms"));
        else if (wait_error)
            registry.update_status(run.task_id, tasks::TaskStatus::failed(*wait_error));
        else if (!status || !status->success())
            registry.update_status(
                run.task_id,
                tasks::TaskStatus::failed("exit code " +
                                          std::to_string(status && status->exited ? status->code : -1)));
        else
            registry.complete(run.task_id);
    }

    if (!run.notifier)
        return;
    // Fetched again after the status update, so the notice carries the final state and all
    // captured lines. A task that is gone or cancelled gets none.
    auto task = registry.get(run.task_id);
    if (!task || run.token.is_cancelled() || task->status.is_cancelled())
        return;
    run.notifier->notify(
        completion_notice("background-shell",
                          {{"id", run.task_id}, {"state", task->status.display()}, {"command", run.command}},
                          task->render_output()));
}

// Without a shell setting in the configuration, only an explicit true asks for a notice. A setting
// of false rules it out whatever the caller says, and true grants it unless the caller passes
// false.
bool wants_notice(const core::Config& config, std::optional<bool> notify) {
    if (!config.completion_wakeups || !config.completion_wakeups->shell)
        return notify.value_or(false);
    return *config.completion_wakeups->shell && notify.value_or(true);
}

}  // namespace

std::string start_background_run(const std::string& command, std::chrono::milliseconds timeout,
                                 SharedShellState& state, const fs::path& output_dir, const ToolContext& ctx,
                                 std::optional<bool> notify) {
    BackgroundRun run;
    run.profile = profile_for(ctx, command);
    {
        // The directory is copied under the lock, so a later change to the shared state does not
        // affect this run. Sandboxed and plain runs look up their state separately.
        std::lock_guard lock(state.mu);
        run.cwd = state.of(run.profile.has_value()).cwd.value_or(ctx.working_dir);
    }
    // The flag also picks the closing sentence of the reply, so the caller is told to wait for a
    // notice only if a notifier exists.
    const bool notifying = wants_notice(ctx.config, notify) && ctx.completion_notifier.has_value();
    if (notifying)
        run.notifier = ctx.completion_notifier;

    auto task = tasks::BackgroundTask::make("bg: " + std::string(utf8::truncate_bytes(command, 60)));
    // Has to be set before registration, which moves the task away.
    task.cancel_token = run.token;
    run.task_id = tasks::global_registry().register_task(std::move(task));

    // The file is named after the task's id, so registration must come first.
    run.output_file = output_dir / (run.task_id + ".txt");
    const char* term = std::getenv("TERM");
    // A std::string cannot be made from the null pointer that getenv gives for an unset variable.
    run.term = term != nullptr ? term : "dumb";
    run.command = command;
    run.timeout = timeout;
    // Copied because the next statement moves `run` into the worker, and the reply still needs the
    // id.
    const std::string id = run.task_id;
    (void)tolm::base::spawn_blocking([run = std::move(run)]() mutable { run_in_background(std::move(run)); });

    return "Command started in background.\nTask ID: " + id + "\nCommand: " + command + "\n" +
           (notifying ? "You will be notified with its output when it finishes; do not poll or sleep for it."
                      : "Check on it with the monitor tool.");
}

}  // namespace ostrel::tools
