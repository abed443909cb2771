/*
 * Runs a language server as a child process and exchanges framed JSON-RPC messages with it over
 * its stdin and stdout. A request registers a one-shot sender under its id, writes its frame and
 * blocks on the receiver, while the reader thread cuts stdout into messages and passes a response
 * to the waiter with that id. Published diagnostics are stored by path for later lookup. Writers
 * take turns on write_mu, while mu guards the waiters, the diagnostics and input_gone; where both
 * are held, write_mu is taken first.
 */
#include "engine/lsp/lsp_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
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

namespace ostrel::lsp {

namespace {

constexpr std::string_view kLspLog = "ostrel_lsp";
// A header line or a body beyond these is no message a server sends in earnest.
constexpr std::size_t kMaxHeaderLine = 64 * 1024;
constexpr std::size_t kMaxBody = std::size_t{256} << 20;
// Covers a whole write_message call: the wait for the write lock and the write itself.
constexpr auto kLspWriteTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxLspStderrLine = 4096;

// Gives nothing for an id that is absent, a string, a fraction or negative, since this client
// numbers its requests with unsigned integers and such an id can match no waiter.
std::optional<std::uint64_t> request_id_of(const nlohmann::json& message) {
    auto id = message.find("id");
    if (id == message.end())
        return std::nullopt;
    if (id->is_number_unsigned())
        return id->get<std::uint64_t>();
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(id->get<std::int64_t>());
    return std::nullopt;
}

// Accepts surrounding blanks and one leading plus, so " +120" gives 120, built up as 1, 12, 120.
// Anything else that is not a digit, or no digits at all, gives nothing.
std::optional<std::size_t> parse_content_length(std::string_view text) {
    text = tolm::base::utf8::trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // Eighteen digits stay below 10^18, so the sum below cannot overflow a 64-bit size_t.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

}  // namespace

// Takes bytes in whatever pieces the pipe delivers and returns the messages they complete. held_,
// content_length_ and body_length_ carry a half-read frame over to the next call. With
// "Content-Length: 2\r\n\r\n{}" pos moves to 19 after the header, 21 after the blank line and 23
// after the body. An error ends the loop, but messages completed before it are still returned.
LspFrameReader::Outcome LspFrameReader::push(std::string_view bytes) {
    Outcome out;
    held_.append(bytes);
    std::size_t pos = 0;
    for (;;) {
        // An unset body_length_ means header lines are being read; once set, that many bytes of
        // body are awaited.
        if (!body_length_) {
            const std::size_t nl = held_.find('\n', pos);
            if (nl == std::string::npos) {
                // The limit applies to a line whose end has not arrived, so a stream without
                // newlines cannot make held_ grow without bound.
                if (held_.size() - pos > kMaxHeaderLine)
                    out.error = "LSP header line too long";
                break;
            }
            std::string_view line(held_.data() + pos, nl - pos);
            pos = nl + 1;
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.remove_suffix(1);
            if (line.empty()) {
                if (content_length_ == 0) {
                    out.error = "LSP message missing Content-Length header";
                    break;
                }
                // Checked before any of the body is awaited, so an oversized announcement is
                // refused before its bytes pile up in held_.
                if (content_length_ > kMaxBody) {
                    out.error = fmt::format("LSP message of {} bytes is too large", content_length_);
                    break;
                }
                body_length_ = content_length_;
                continue;
            }
            constexpr std::string_view kLengthHeader = "Content-Length: ";
            if (line.starts_with(kLengthHeader)) {
                auto n = parse_content_length(line.substr(kLengthHeader.size()));
                if (!n) {
                    out.error = fmt::format("invalid Content-Length '{}'", line.substr(kLengthHeader.size()));
                    break;
                }
                content_length_ = *n;
            }
            // Other headers, such as Content-Type, are skipped.
            continue;
        }
        if (held_.size() - pos < *body_length_)
            break;
        auto parsed = tolm::base::parse_json(std::string_view(held_).substr(pos, *body_length_));
        // The body is consumed and both lengths are cleared before the parse result is looked at,
        // so the next frame starts again with its headers.
        pos += *body_length_;
        body_length_.reset();
        content_length_ = 0;
        if (!parsed) {
            out.error = parsed.error().to_string();
            break;
        }
        out.messages.push_back(std::move(*parsed));
    }
    // Consumed bytes are dropped once per call rather than once per message, which would shift the
    // remainder each time. parse_json has read its view of held_ by then.
    held_.erase(0, pos);
    return out;
}

// State shared by the client, its two threads and the queued replies to the server. Each holds a
// shared_ptr, so a reply still queued can outlive the LspClient.
struct LspClient::Impl {
    core::LspServerConfig config;
    tolm::base::Child child;
    tolm::base::UniqueFd in;
    // Held for a whole frame, so that two writers cannot mix their bytes on the server's stdin.
    tolm::base::FifoMutex write_mu;
    std::atomic<std::uint64_t> next_id{1};

    mutable std::mutex mu;
    std::map<std::uint64_t, tolm::base::OneshotSender<nlohmann::json>> pending;
    std::map<std::string, std::vector<LspDiagnostic>> diagnostics;  // by percent-decoded address
    bool input_gone = false;
    // Set under mu together with the emptying of pending, and atomic so that reader_ended() can
    // read it without the lock.
    std::atomic<bool> reader_ended{false};

    tolm::base::CancellationToken stop;
    std::thread reader;
    std::thread error_reader;

    const std::string& name() const { return config.name; }

    // Sends one message as a complete frame. Callers must not hold mu, which is locked in here.
    tolm::base::Result<void, std::string> write_message(const nlohmann::json& message) {
        // Invalid UTF-8 in a string is replaced, where the default handler would throw. The length
        // header counts the bytes of this final text, not its characters.
        const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const std::string framed = fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
        // One deadline serves both steps: after 10 seconds of waiting for the lock, 20 remain for
        // the write.
        const auto deadline = tolm::base::deadline_after(kLspWriteTimeout);
        const auto lock = write_mu.lock_until(deadline);
        if (!lock)
            return tolm::base::err(fmt::format("LSP write to {} timed out", name()));
        {
            // Looked at only once the write lock is held, because the writer before this one may
            // have found the pipe closed in the meantime.
            std::lock_guard state(mu);
            if (input_gone || reader_ended)
                return tolm::base::err(std::string(kClientShutDown));
        }
        auto written = tolm::base::write_until(in.get(), framed, deadline, stop);
        if (written)
            return {};
        if (written.error().kind == tolm::base::PipeIoErrorKind::closed ||
            written.error().kind == tolm::base::PipeIoErrorKind::cancelled) {
            std::lock_guard state(mu);
            // Later writes and requests now fail at once instead of trying the pipe again.
            input_gone = true;
            return tolm::base::err(std::string(kClientShutDown));
        }
        if (written.error().kind == tolm::base::PipeIoErrorKind::timed_out)
            return tolm::base::err(fmt::format("LSP write to {} timed out", name()));
        return tolm::base::err(written.error().message());
    }

    void handle_publish_diagnostics(const nlohmann::json& params) {
        if (!params.is_object() || !params.contains("uri") || !params["uri"].is_string())
            return;
        const std::string uri = params["uri"];
        const std::string key = uri_to_path(uri);
        // A publication replaces the whole list for its path. An empty or missing list therefore
        // clears what was stored, and elements parse_diagnostic gives nothing for are left out.
        std::vector<LspDiagnostic> kept;
        auto list = params.find("diagnostics");
        if (list != params.end() && list->is_array()) {
            for (const auto& element : *list)
                if (auto d = parse_diagnostic(element, key, name()))
                    kept.push_back(std::move(*d));
            tolm::base::log::debug(kLspLog, "LSP server {}: {} diagnostics for {}", name(), kept.size(), uri);
        }
        // Parsing is done before the lock is taken, so lookups and requests wait only for the swap
        // of the list.
        std::lock_guard lock(mu);
        diagnostics[key] = std::move(kept);
    }

    // Sorts a message by its members: method with an id is a request of the server, method alone a
    // notification, and an id alone a response. The method is tested first because the server
    // numbers its own requests, and its id 5 may equal one of ours.
    void dispatch(const std::shared_ptr<Impl>& self, nlohmann::json message) {
        if (!message.is_object())
            return;
        if (auto method = message.find("method"); method != message.end() && method->is_string()) {
            const std::string m = method->get<std::string>();
            if (auto id = message.find("id"); id != message.end() && !id->is_null()) {
                // A request of the server: this client serves none. Answered off the reader thread, since
                // the server may not read before its own output is drained.
                nlohmann::json reply = {{"jsonrpc", "2.0"},
                                        {"id", *id},
                                        {"error", {{"code", -32601}, {"message", "Method not found: " + m}}}};
                tolm::base::spawn_blocking(
                    [self, reply = std::move(reply)] { (void)self->write_message(reply); });
                return;
            }
            if (m == "textDocument/publishDiagnostics")
                handle_publish_diagnostics(message.value("params", nlohmann::json()));
            else
                tolm::base::log::trace(kLspLog, "LSP server {}: unhandled notification '{}'", name(), m);
            return;
        }
        if (auto id = request_id_of(message)) {
            tolm::base::OneshotSender<nlohmann::json> waiter;
            {
                // The waiter is taken out under the lock and served after it is released. An
                // unknown id is dropped; it may be a late answer to a request that has timed out.
                std::lock_guard lock(mu);
                auto it = pending.find(*id);
                if (it == pending.end())
                    return;
                waiter = std::move(it->second);
                pending.erase(it);
            }
            waiter.send(std::move(message));
        }
    }

    // Body of the reader thread. It runs until the server closes stdout, a read fails, stop is
    // cancelled or a frame is malformed.
    static void read_output(std::shared_ptr<Impl> self, tolm::base::UniqueFd out) {
        LspFrameReader frames;
        char buffer[64 * 1024];
        std::string reason = "LSP server closed stdout";
        for (;;) {
            // There is no deadline, since a server may rightly stay silent for hours; stop is what
            // ends the wait at shutdown.
            auto n = tolm::base::read_until(out.get(), buffer, sizeof buffer, tolm::base::Deadline::max(),
                                            self->stop);
            if (!n) {
                reason = n.error().message();
                break;
            }
            if (*n == 0)
                break;
            auto outcome = frames.push(std::string_view(buffer, *n));
            // Messages completed before a framing error are still delivered, and only then does
            // the loop end.
            for (auto& m : outcome.messages)
                self->dispatch(self, std::move(m));
            if (outcome.error) {
                reason = *outcome.error;
                break;
            }
        }
        tolm::base::log::debug(kLspLog, "LSP server {} reader exited: {}", self->name(), reason);
        std::map<std::uint64_t, tolm::base::OneshotSender<nlohmann::json>> dropped;
        {
            // Setting the flag and emptying pending under one lock leaves no gap: a request either
            // is in the map and gets dropped here, or sees the flag and fails at once. The senders
            // are destroyed after the lock is released, which wakes their waiters with a closed
            // channel.
            std::lock_guard lock(self->mu);
            self->reader_ended = true;
            dropped.swap(self->pending);
        }
    }

    static void read_errors(std::shared_ptr<Impl> self, tolm::base::UniqueFd err) {
        tolm::base::read_lines(err.get(), self->stop, kMaxLspStderrLine, [&](std::string_view line) {
            tolm::base::log::debug(kLspLog, "[LSP SERVER {}] {}", self->name(),
                                   tolm::base::utf8::lossy(line));
        });
    }
};

tolm::base::Result<std::unique_ptr<LspClient>, std::string> LspClient::start(
    const core::LspServerConfig& config) {
    // Writing to a server that has gone must fail with EPIPE, not end the program.
    tolm::base::ignore_sigpipe();
    tolm::base::ProcessOptions options;
    options.search_path = tolm::base::search_path_from_env();
    for (const auto& [k, v] : config.env)
        options.set_env.emplace_back(k, v);
    options.stdin_mode = tolm::base::Input::pipe;
    // In a group of its own the server can be killed together with helpers it started, without
    // touching this program's group.
    options.new_process_group = true;
    options.kill_group_on_drop = true;
    auto child = tolm::base::Child::spawn(config.command, config.args, options);
    if (!child)
        return tolm::base::err(
            fmt::format("Failed to start LSP server '{}': {}", config.command, child.error().message()));
    auto impl = std::make_shared<Impl>();
    impl->config = config;
    impl->in = child->take_stdin();
    auto out = child->take_stdout();
    auto errors = child->take_stderr();
    if (!impl->in)
        return tolm::base::err(std::string("LSP server stdin not available"));
    if (!out)
        return tolm::base::err(std::string("LSP server stdout not available"));
    // The child and its stdin must be in place before the reader starts, as the first message may
    // already call for a reply.
    impl->child = std::move(*child);
    // With blocking pipes, a read from a quiet server or a write to a full pipe could not give way
    // to the deadline or to stop.
    tolm::base::set_nonblocking(impl->in.get());
    tolm::base::set_nonblocking(out.get());
    impl->reader = std::thread(&Impl::read_output, impl, std::move(out));
    if (errors) {
        tolm::base::set_nonblocking(errors.get());
        impl->error_reader = std::thread(&Impl::read_errors, impl, std::move(errors));
    }
    return std::unique_ptr<LspClient>(new LspClient(std::move(impl)));
}

// The order matters. Cancelling stop ends pending reads and writes, so the joins can finish, and
// the reader sets reader_ended on its way out. Taking write_mu then waits for a writer still using
// the descriptor; a queued reply that comes later sees the flag and leaves the closed stdin alone.
// Last, the process group is killed and the child reaped.
LspClient::~LspClient() {
    impl_->stop.cancel();
    if (impl_->reader.joinable())
        impl_->reader.join();
    if (impl_->error_reader.joinable())
        impl_->error_reader.join();
    {
        const auto lock = impl_->write_mu.lock();
        impl_->in.reset();
    }
    impl_->child.kill_group();
    (void)impl_->child.wait();
}

const std::string& LspClient::name() const {
    return impl_->config.name;
}

const core::LspServerConfig& LspClient::config() const {
    return impl_->config;
}

// Blocks the calling thread until the answer, the timeout or the cancellation. It must not run on
// the reader thread, which is the one that delivers the answer.
tolm::base::Result<nlohmann::json, std::string> LspClient::send_request_inner(
    std::string_view method, const nlohmann::json& params, std::chrono::milliseconds timeout,
    const tolm::base::CancellationToken& cancel) {
    const std::uint64_t id = impl_->next_id.fetch_add(1);
    auto [sender, receiver] = tolm::base::oneshot<nlohmann::json>();
    {
        // Registered before the request is written, because the server may answer before
        // write_message returns.
        std::lock_guard lock(impl_->mu);
        if (impl_->reader_ended || impl_->input_gone)
            return tolm::base::err(std::string(kClientShutDown));
        impl_->pending[id] = std::move(sender);
    }
    // Removes the waiter when no answer will be taken; without this, each request that timed out
    // would leave an entry behind. Erasing does nothing if dispatch or the reader's end has
    // already removed it.
    auto forget = [&] {
        std::lock_guard lock(impl_->mu);
        impl_->pending.erase(id);
    };
    const nlohmann::json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    if (auto written = impl_->write_message(request); !written) {
        forget();
        return tolm::base::err(std::move(written.error()));
    }
    auto answer = receiver.recv(timeout, cancel);
    if (!answer) {
        forget();
        if (answer.error().kind == tolm::base::RecvErrorKind::timed_out)
            return tolm::base::err(fmt::format("LSP request '{}' timed out (server: {})", method, name()));
        if (answer.error().kind == tolm::base::RecvErrorKind::cancelled)
            return tolm::base::err(fmt::format("LSP request '{}' cancelled (server: {})", method, name()));
        // What remains is a sender destroyed without sending, as happens to open requests when the
        // reader ends.
        return tolm::base::err(fmt::format("LSP request '{}' channel closed (server: {})", method, name()));
    }
    if (auto error = answer->find("error"); error != answer->end())
        return tolm::base::err(fmt::format("LSP error from {}: {}", name(), error->dump()));
    auto result = answer->find("result");
    // A response without a result counts as success and gives JSON null.
    return result == answer->end() ? nlohmann::json() : *result;
}

tolm::base::Result<void, std::string> LspClient::send_notification_inner(std::string_view method,
                                                                         const nlohmann::json& params) {
    return impl_->write_message({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

std::vector<LspDiagnostic> LspClient::get_diagnostics(std::string_view path) const {
    // The path goes to a URI and back so that it takes the same form as the keys made from the
    // server's URIs.
    const std::string key = uri_to_path(path_to_uri(path));
    std::lock_guard lock(impl_->mu);
    auto it = impl_->diagnostics.find(key);
    // Returns a copy made under the lock, as the reader may replace the list at any moment. A path
    // with nothing published gives an empty list.
    return it == impl_->diagnostics.end() ? std::vector<LspDiagnostic>{} : it->second;
}

// Once true it stays true: new requests fail from then on, while stored diagnostics can still be
// read.
bool LspClient::reader_ended() const {
    return impl_->reader_ended;
}

}  // namespace ostrel::lsp
