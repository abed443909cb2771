/*
 * Runs an MCP server as a child process and exchanges JSON-RPC messages with it, one per line,
 * over its stdin and stdout. A request registers a one-shot sender under its id and is then
 * written; the reader thread parses the output and passes each response to the sender with that
 * id, which wakes the caller. A second thread drains stderr into the debug log. One lock keeps the
 * bytes of a message together on the pipe, another guards the pending table and the closed state.
 * The first to see the connection end records the reason and drops the pending senders, so waiting
 * callers fail with that reason.
 */
#include "engine/mcp/stdio_transport.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/pipe_io.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/startup.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "engine/mcp/jsonrpc.hpp"

namespace ostrel::mcp {

namespace {

constexpr std::string_view kStdioLog = "ostrel_mcp::stdio";
constexpr std::size_t kMaxStderrLogLine = 4096;
constexpr auto kStdioCloseGrace = std::chrono::seconds(2);
// Bounds the refusal of a server's request, so a server that stops reading cannot hold the write
// lock with it for longer.
constexpr auto kStdioRequestReplyTimeout = std::chrono::seconds(5);

}  // namespace

// A chunk may end in mid-line: "{}\n[1" delivers {} and holds "[1" until a later "]\n" completes
// it. False means the unfinished rest has outgrown kMaxLine; complete lines before it have already
// been delivered.
bool StdioMessageReader::push(std::string_view chunk, const std::function<void(Line)>& each) {
    held_.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = held_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(held_.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Blank lines would otherwise reach the caller as parse errors.
        if (tolm::base::utf8::trim(line).empty())
            continue;
        each(tolm::base::parse_json(line));
    }
    // The consumed part is erased once, after the loop, because `line` points into held_ while
    // lines are being parsed.
    held_.erase(0, start);
    return held_.size() <= kMaxLine;
}

// Shared by the transport, both reader threads and the reply tasks, so a late reply still finds
// its lock and pipe after the transport is gone.
struct StdioTransport::Impl {
    std::string name;
    tolm::base::Child child;
    tolm::base::UniqueFd in;
    // Held for the whole write of a message. Where both locks are needed this one is taken first,
    // and `mu` is never held across a pipe write.
    tolm::base::FifoMutex write_mu;

    std::mutex mu;
    // Keyed by the id's JSON text, so the number 1 and the string "1" stay apart.
    std::map<std::string, tolm::base::OneshotSender<nlohmann::json>> pending;
    bool closed = false;
    std::string closed_reason;

    // Fired at close: wakes the reader threads and any writer.
    tolm::base::CancellationToken stop;
    std::thread reader;
    std::thread error_reader;
    // Separate from `closed`, which a reader may set when the server goes away; close() must still
    // join the threads and collect the process then.
    std::atomic<bool> shut_down{false};

    // Takes `mu`, so it must not be called with that lock held.
    McpError closed_error() {
        std::lock_guard lock(mu);
        return McpError::make(McpErrorKind::Closed, closed_reason);
    }

    // The first reason wins: after an over-long line, a later close() does not replace that
    // explanation. The senders are swapped out and destroyed after the lock is released, since the
    // woken callers take `mu` themselves.
    void mark_closed(std::string reason) {
        std::map<std::string, tolm::base::OneshotSender<nlohmann::json>> dropped;
        {
            std::lock_guard lock(mu);
            if (closed)
                return;
            closed = true;
            closed_reason = std::move(reason);
            dropped.swap(pending);
        }
        // The waiters see their channel closed once the senders go.
    }

    tolm::base::Result<void, McpError> write_message(const nlohmann::json& message,
                                                     tolm::base::Deadline deadline,
                                                     const tolm::base::CancellationToken& cancel) {
        // Invalid UTF-8 is replaced instead of throwing. Newlines inside strings come out escaped,
        // so the one added below is the only raw newline and ends the message.
        std::string bytes = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        bytes.push_back('\n');
        const auto lock = write_mu.lock_until(deadline);
        if (!lock)
            return tolm::base::err(McpError::make(McpErrorKind::Timeout, "timed out waiting to write"));
        {
            // Checked after write_mu is taken: close() marks the state first and releases the pipe
            // under write_mu, so a writer that gets the lock later stops here and does not use a
            // released descriptor.
            std::lock_guard state(mu);
            if (closed)
                return tolm::base::err(McpError::make(McpErrorKind::Closed, closed_reason));
        }
        // A write waits on the caller's token and on close alike.
        const auto either = cancel.child();
        auto link = stop.on_cancel([either] { either.cancel(); });
        auto written = tolm::base::write_until(in.get(), bytes, deadline, either);
        if (written)
            return {};
        switch (written.error().kind) {
            case tolm::base::PipeIoErrorKind::timed_out:
                return tolm::base::err(
                    McpError::make(McpErrorKind::Timeout, "timed out writing to the server"));
            case tolm::base::PipeIoErrorKind::cancelled:
                // Both sources of cancellation look alike here. `stop` is asked first, and close()
                // records its reason before firing it, so a reason is there to report.
                if (stop.is_cancelled())
                    return tolm::base::err(closed_error());
                return tolm::base::err(McpError::make(McpErrorKind::Cancelled, "cancelled"));
            case tolm::base::PipeIoErrorKind::closed:
                // Fails the other pending requests too. The error returned may carry an earlier
                // reason if the reader noticed the end first.
                mark_closed(fmt::format("MCP server '{}' stopped reading its input", name));
                return tolm::base::err(closed_error());
            case tolm::base::PipeIoErrorKind::failed:
                break;
        }
        return tolm::base::err(
            McpError::make(McpErrorKind::Transport, "write failed: " + written.error().message()));
    }

    // Runs on the reader thread, so it must not wait for the server: while it does, no output is
    // read.
    void dispatch(const std::shared_ptr<Impl>& self, nlohmann::json message) {
        switch (jsonrpc::kind_of(message)) {
            case jsonrpc::MessageKind::Response: {
                tolm::base::OneshotSender<nlohmann::json> waiter;
                {
                    std::lock_guard lock(mu);
                    auto it = pending.find(message["id"].dump());
                    // A caller that timed out or was cancelled has removed its entry, so its late
                    // answer ends up here.
                    if (it == pending.end()) {
                        tolm::base::log::debug(kStdioLog, "MCP server {}: answer to no pending request",
                                               name);
                        return;
                    }
                    waiter = std::move(it->second);
                    pending.erase(it);
                }
                waiter.send(std::move(message));
                return;
            }
            case jsonrpc::MessageKind::Request: {
                // Answered off this thread: the server may not read its input until its output is drained.
                tolm::base::spawn_blocking([self, reply = jsonrpc::method_not_found(message)] {
                    auto sent =
                        self->write_message(reply, tolm::base::deadline_after(kStdioRequestReplyTimeout),
                                            tolm::base::CancellationToken::none());
                    if (!sent)
                        tolm::base::log::debug(kStdioLog, "MCP server {}: could not refuse its request: {}",
                                               self->name, sent.error().display());
                });
                return;
            }
            case jsonrpc::MessageKind::Notification:
                tolm::base::log::trace(kStdioLog, "MCP server {}: notification '{}'", name,
                                       message["method"].get<std::string>());
                return;
            case jsonrpc::MessageKind::Invalid:
                tolm::base::log::debug(kStdioLog, "MCP server {}: dropped a message that is not JSON-RPC",
                                       name);
                return;
        }
    }

    // Cancellation, a read error, end of output and an over-long line all lead to mark_closed.
    // After a cancellation the default text has no effect, because close() has already recorded
    // its own.
    static void read_output(std::shared_ptr<Impl> self, tolm::base::UniqueFd out) {
        StdioMessageReader messages;
        const auto each = [&self](StdioMessageReader::Line line) {
            // A stray line of plain text is logged and skipped; the connection goes on.
            if (!line) {
                tolm::base::log::debug(kStdioLog, "MCP server {}: output line is not JSON: {}", self->name,
                                       line.error().to_string());
                return;
            }
            self->dispatch(self, std::move(*line));
        };
        char buffer[64 * 1024];
        std::string reason = fmt::format("MCP server '{}' closed the connection", self->name);
        for (;;) {
            // There is no deadline because a silent server is not a failure; each request has its
            // own.
            auto n = tolm::base::read_until(out.get(), buffer, sizeof buffer, tolm::base::Deadline::max(),
                                            self->stop);
            if (!n) {
                if (n.error().kind != tolm::base::PipeIoErrorKind::cancelled)
                    reason =
                        fmt::format("MCP server '{}' output failed: {}", self->name, n.error().message());
                break;
            }
            if (*n == 0)
                break;
            if (!messages.push(std::string_view(buffer, *n), each)) {
                reason = fmt::format("MCP server '{}' wrote a line longer than {} bytes", self->name,
                                     StdioMessageReader::kMaxLine);
                break;
            }
        }
        self->mark_closed(std::move(reason));
    }

    // Without this thread a full stderr pipe could block the server. The end of stderr does not
    // close the connection.
    static void read_errors(std::shared_ptr<Impl> self, tolm::base::UniqueFd err) {
        tolm::base::read_lines(err.get(), self->stop, kMaxStderrLogLine, [&](std::string_view line) {
            tolm::base::log::debug(kStdioLog, "[MCP SERVER {}] {}", self->name,
                                   tolm::base::utf8::lossy(line));
        });
    }
};

tolm::base::Result<std::unique_ptr<StdioTransport>, McpError> StdioTransport::start(
    const StdioServerSpec& spec) {
    // Writing to a server that has gone must fail with EPIPE, not end the program.
    tolm::base::ignore_sigpipe();
    tolm::base::ProcessOptions options;
    options.search_path = tolm::base::search_path_from_env();
    options.cwd = spec.cwd;
    for (const auto& [k, v] : spec.env)
        options.set_env.emplace_back(k, v);
    options.stdin_mode = tolm::base::Input::pipe;
    options.stdout_mode = tolm::base::Output::pipe;
    options.stderr_mode = tolm::base::Output::pipe;
    // A group of its own lets kill_group reach processes the server started without hitting this
    // program.
    options.new_process_group = true;
    options.kill_on_drop = true;
    options.kill_group_on_drop = true;
    auto child = tolm::base::Child::spawn(spec.command, spec.args, options);
    if (!child)
        return tolm::base::err(McpError::make(McpErrorKind::Spawn, child.error().message()));

    auto impl = std::make_shared<Impl>();
    impl->name = spec.server_name;
    impl->in = child->take_stdin();
    auto out = child->take_stdout();
    auto errors = child->take_stderr();
    impl->child = std::move(*child);
    // Non-blocking descriptors let reads and writes give up at a deadline or on cancellation
    // instead of hanging in the system call.
    tolm::base::set_nonblocking(impl->in.get());
    tolm::base::set_nonblocking(out.get());
    tolm::base::set_nonblocking(errors.get());
    // The threads start last, once the name, input pipe and child are in place. Each holds a
    // reference to Impl until it ends.
    impl->reader = std::thread(&Impl::read_output, impl, std::move(out));
    impl->error_reader = std::thread(&Impl::read_errors, impl, std::move(errors));
    return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(impl)));
}

// Needed even though Impl is shared: the reader threads keep it alive until `stop` fires.
StdioTransport::~StdioTransport() {
    close();
}

tolm::base::Result<nlohmann::json, McpError> StdioTransport::round_trip(
    const nlohmann::json& request, tolm::base::Deadline deadline,
    const tolm::base::CancellationToken& cancel) {
    // The request must have an id, or at() throws. Ids in flight must differ, since a second
    // request with the same id would replace the first one's sender.
    const std::string key = request.at("id").dump();
    auto [sender, receiver] = tolm::base::oneshot<nlohmann::json>();
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed)
            return tolm::base::err(McpError::make(McpErrorKind::Closed, impl_->closed_reason));
        // Registered before the write, because the answer can arrive before write_message returns.
        // Checking `closed` under the same lock keeps a sender from entering the table after
        // mark_closed has emptied it.
        impl_->pending[key] = std::move(sender);
    }
    auto forget = [&] {
        std::lock_guard lock(impl_->mu);
        impl_->pending.erase(key);
    };
    if (auto written = impl_->write_message(request, deadline, cancel); !written) {
        forget();
        return tolm::base::err(std::move(written.error()));
    }
    // Write and wait share one deadline: with 10 s in total, a write of 3 s leaves 7 s for the
    // answer.
    auto answer = receiver.recv(tolm::base::remaining_until(deadline), cancel);
    if (answer)
        return std::move(*answer);
    forget();
    switch (answer.error().kind) {
        case tolm::base::RecvErrorKind::timed_out:
            return tolm::base::err(McpError::make(McpErrorKind::Timeout, "timed out"));
        case tolm::base::RecvErrorKind::cancelled:
            return tolm::base::err(McpError::make(McpErrorKind::Cancelled, "cancelled"));
        default:
            // The sender was dropped without a value, as mark_closed does, so the recorded reason
            // is returned.
            return tolm::base::err(impl_->closed_error());
    }
}

tolm::base::Result<void, McpError> StdioTransport::notify(const nlohmann::json& notification,
                                                          tolm::base::Deadline deadline,
                                                          const tolm::base::CancellationToken& cancel) {
    return impl_->write_message(notification, deadline, cancel);
}

// The order matters: record the reason, wake the threads, join them, then release the input and
// wait for the process. It must not run on a reader thread, which would be joining itself.
void StdioTransport::close() {
    if (impl_->shut_down.exchange(true))
        return;
    impl_->mark_closed(fmt::format("MCP server '{}' connection was closed", impl_->name));
    impl_->stop.cancel();
    if (impl_->reader.joinable())
        impl_->reader.join();
    if (impl_->error_reader.joinable())
        impl_->error_reader.join();
    {
        // Waits for a writer still at work, which `stop` has just cancelled, before the descriptor
        // is closed.
        const auto lock = impl_->write_mu.lock();
        impl_->in.reset();
    }
    // End of input asks the server to stop; its whole group goes when it does not.
    if (!impl_->child.wait(kStdioCloseGrace)) {
        // Reached when the server is still running two seconds after its input ended. The second
        // wait has no limit and collects the killed process.
        impl_->child.kill_group();
        (void)impl_->child.wait();
    }
}

std::optional<pid_t> StdioTransport::pid() const {
    return impl_->child.pid();
}

}  // namespace ostrel::mcp
