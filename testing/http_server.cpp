/*
 * Provides three test servers that play back prepared answers and record what clients sent.
 * ScriptedHttpServer runs on httplib: a request is logged, matched to a route, and the route's
 * script is played by respond(), with waits that stop() can break off. RawHttpRecorder works on
 * bare sockets and keeps request heads byte for byte, while RawTlsServer writes raw bytes through
 * a TlsListener. Each serves on other threads than the test's and shares its log and settings
 * under a mutex. Their destructors end the serving before that state goes.
 */
#include "testing/http_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/guard.hpp"
#include "testing/test_ca.hpp"
#include "testing/tls_listener.hpp"

namespace tolm::testing {
namespace {

// The casts matter: std::tolower is undefined for the negative values a plain char may hold.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The most that one call of the generated body's provider writes.
constexpr std::size_t kGeneratedBlock = 64 * 1024;
// 63 characters, the newline included.
constexpr std::string_view kPattern = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\n";

}  // namespace

// Cuts `body` at the offsets, the first piece without a wait and the others after `gap`. "abcdef"
// with offsets 2 and 5 gives "ab", "cde" and "f"; no offsets give the whole body as one piece.
std::vector<Piece> split_at(std::string_view body, const std::vector<std::size_t>& offsets,
                            std::chrono::milliseconds gap) {
    std::vector<Piece> pieces;
    std::size_t start = 0;
    for (std::size_t offset : offsets) {
        // Offsets must rise strictly and lie inside the body, so neither 0 nor the body's size is
        // accepted and no cut yields an empty piece.
        if (offset <= start || offset >= body.size())
            throw std::invalid_argument("split_at: bad offset");
        pieces.push_back({std::string(body.substr(start, offset - start)),
                          pieces.empty() ? std::chrono::milliseconds(0) : gap, nullptr});
        start = offset;
    }
    pieces.push_back(
        {std::string(body.substr(start)), pieces.empty() ? std::chrono::milliseconds(0) : gap, nullptr});
    return pieces;
}

// The byte a generated body has at this offset, for checking what a client received: offset 63 is
// '0' again and 73 is 'a'.
char generated_byte(std::uint64_t offset) {
    return kPattern[offset % kPattern.size()];
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
    ScriptedResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

ScriptedResponse ScriptedResponse::chunks(std::vector<Piece> pieces) {
    ScriptedResponse r;
    r.pieces = std::move(pieces);
    return r;
}

ScriptedResponse ScriptedResponse::sse(std::string_view body, const std::vector<std::size_t>& offsets,
                                       std::chrono::milliseconds gap) {
    ScriptedResponse r;
    r.content_type = "text/event-stream";
    r.pieces = split_at(body, offsets, gap);
    return r;
}

ScriptedResponse ScriptedResponse::stall() {
    ScriptedResponse r;
    // handle() sleeps this long before it answers; stop() wakes it early, so a stalled request
    // does not hold up the shutdown.
    r.delay = std::chrono::hours(24);
    return r;
}

ScriptedResponse ScriptedResponse::generated(std::uint64_t length) {
    ScriptedResponse r;
    r.content_type = "application/octet-stream";
    // With a length of 0, respond() takes the ordinary body path instead of the generated one.
    r.generated_length = length;
    return r;
}

// Ignores case in the name and returns the first match where a header was sent more than once.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name))
            return v;
    }
    return std::nullopt;
}

void warm_http_library() {
    static std::once_flag once;
    // Callers that arrive during the first run wait for it to finish. Leaving early because no
    // port could be bound counts as a run too, so it is not tried again.
    std::call_once(once, [] {
        httplib::Server server;
        const auto answer = [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "text/plain");
        };
        server.Get("/", answer);
        server.Post("/", answer);
        server.Delete("/", answer);
        server.Get("/provided", [](const httplib::Request&, httplib::Response& res) {
            // Four bytes in all; the ranged request below asks for bytes 1 to 2 and so gets "bc".
            res.set_content_provider(4, "text/plain",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return sink.write(&"abcd"[offset], length);
                                     });
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0)
            return;
        // Declared after the server and before the stop guard. Destruction runs the other way
        // round: stop, join, and only then the server goes.
        std::jthread serving([&server] { server.listen_after_bind(); });
        // Stopping joins the server's pool, so what its thread built happens before everything after this;
        // it is done however this is left, so that the serving thread ends before it is joined.
        const auto stop = base::make_scope_guard([&server] { server.stop(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The shapes the tests' servers take: a plain GET, a ranged one, a body posted, a DELETE, an answer
        // whose content a provider writes, whole and ranged.
        httplib::Client client("127.0.0.1", port);
        (void)client.Get("/");
        (void)client.Get("/", {{"Range", "bytes=0-1"}});
        (void)client.Post("/", "{}", "application/json");
        (void)client.Delete("/");
        (void)client.Get("/provided");
        (void)client.Get("/provided", {{"Range", "bytes=1-2"}});
    });
}

struct ScriptedHttpServer::Impl {
    // What on() registers. "*" as method or path matches anything.
    struct Route {
        std::string method;
        std::string path;
        ScriptHandler handler;
    };

    std::unique_ptr<httplib::Server> server;
    std::jthread thread;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    // Only picks the scheme in base_url(); the kind of server is chosen by the constructor.
    bool tls = false;
    // Handed to the library as its keep-alive limit; 1 closes the connection after each request.
    std::size_t requests_per_connection = 1;

    // Guards `stopping`, `routes` and `log`. The port and the address are settled before the
    // constructor returns and are read without it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a request arrived or the server is stopping
    // Goes from false to true once and never back.
    bool stopping = false;
    std::vector<Route> routes;
    std::vector<RecordedRequest> log;

    // Sleeps for `d`; false when the server began stopping meanwhile.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        // wait_for returns the value of the predicate, so true here means stopping. Notifications
        // for arriving requests only cause another check and do not shorten the sleep.
        return !changed.wait_for(lock, d, [&] { return stopping; });
    }
    // Waits without a time limit; only stop() ends it.
    void hold() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping; });
    }

    void start(std::unique_ptr<httplib::Server> s) {
        warm_http_library();
        server = std::move(s);
        // For a TLS server this is where a certificate or key that could not be loaded shows up.
        if (!server->is_valid())
            throw std::runtime_error("test HTTP server: invalid set-up");
        // Stalled handlers each hold a worker, so leave room for a few of them plus ordinary requests.
        server->new_task_queue = [] { return new httplib::ThreadPool(32); };
        server->set_tcp_nodelay(true);
        server->set_keep_alive_max_count(requests_per_connection);
        // One handler takes all paths and methods, and handle() does the routing itself. HEAD has
        // no registration of its own because the library passes it to the GET handlers.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server->Get(".*", handler);
        server->Post(".*", handler);
        server->Put(".*", handler);
        server->Patch(".*", handler);
        server->Delete(".*", handler);
        server->Options(".*", handler);
        // The library listens with a queue of 5; tests that open more connections at once would have the
        // rest dropped and retried by the kernel a second later. Listening again on the bound socket deepens
        // it.
        int listen_fd = -1;
        // Takes the place of the library's own socket options, hence the address reuse set here.
        // It runs during the bind below, which is how the descriptor gets out.
        server->set_socket_options([&listen_fd](int fd) {
            int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            listen_fd = fd;
        });
        // The two bind calls report differently, one with a port and one with a bool; both
        // failures end up as a value of 0 or less.
        int bound = port;
        if (port == 0)
            bound = server->bind_to_any_port(address);
        else if (!server->bind_to_port(address, port))
            bound = 0;
        if (bound <= 0)
            throw std::runtime_error("test HTTP server: cannot bind " + address);
        if (listen_fd >= 0)
            ::listen(listen_fd, SOMAXCONN);
        // Stored before the thread starts, so that port() and base_url() give the real port even
        // when 0 was asked for.
        port = static_cast<std::uint16_t>(bound);
        thread = std::jthread([this] { server->listen_after_bind(); });
        // The socket already listens; wait only so that stop() cannot race the accept loop's start.
        while (!server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            // Makes a second call harmless, as when a test stops the server itself and the
            // destructor then does so again.
            if (stopping)
                return;
            // Set under the mutex and before the server is stopped. Handlers asleep in pause() or
            // hold() occupy workers, and the join below waits for them, so they have to be told
            // first. The lock is let go before that, because they need it to wake.
            stopping = true;
        }
        changed.notify_all();
        server->stop();
        if (thread.joinable())
            thread.join();
    }

    // Runs on the library's worker threads, several at a time, so shared state is touched only
    // under the mutex.
    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        rec.body = req.body;
        rec.remote_port = req.remote_port;
        for (const auto& [name, value] : req.headers) {
            // httplib adds the peer's and its own address as pseudo headers.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT")
                continue;
            rec.headers.emplace_back(name, value);
        }
        ScriptHandler handler;
        {
            std::lock_guard lock(mutex);
            // Logged before the handler runs or any delay starts, so wait_for_requests() also sees
            // requests whose answer stalls.
            log.push_back(rec);
            // Searched from the newest route back, so a later one wins: after "*" "*" as a
            // fallback, a GET route for "/a" still gets its requests. HEAD is served by GET routes
            // as well.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                if ((it->method == "*" || it->method == rec.method ||
                     (rec.method == "HEAD" && it->method == "GET")) &&
                    (it->path == "*" || it->path == rec.path)) {
                    // Copied so that it can run after the lock is released; a handler may then
                    // call on() or requests() without a deadlock.
                    handler = it->handler;
                    break;
                }
            }
        }
        changed.notify_all();
        ScriptedResponse script = handler ? handler(rec) : ScriptedResponse::text(404, "no route\n");
        // False means the server is stopping, so the script is dropped and a 503 takes its place.
        if (script.delay.count() > 0 && !pause(script.delay)) {
            res.status = 503;
            return;
        }
        respond(std::move(script), res);
    }

    // Picks the first form that fits: generated bytes, then a plain body, then pieces. The
    // providers run after this function has returned, so what they need is captured by value.
    void respond(ScriptedResponse script, httplib::Response& res) {
        res.status = script.status;
        std::string content_type = script.content_type;
        for (const auto& [name, value] : script.headers) {
            // A Content-Type among the headers replaces the script's own, so that the answer does
            // not carry two.
            if (iequals(name, "Content-Type")) {
                content_type = value;
            } else {
                res.headers.emplace(name, value);
            }
        }
        if (script.generated_length > 0) {
            res.set_content_provider(static_cast<size_t>(script.generated_length), content_type,
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         // The pattern repeated past one block, so any offset is a plain
                                         // copy.
                                         static const std::string repeated = [] {
                                             std::string s;
                                             // A copy starts at most 62 bytes in and takes at most
                                             // 65536, so the string needs a pattern's length more
                                             // than a block; it ends up 65646 bytes long.
                                             while (s.size() < kGeneratedBlock + kPattern.size())
                                                 s += kPattern;
                                             return s;
                                         }();
                                         // Writes at most one block; the library calls again with
                                         // the new offset for the rest. At offset 65536 the copy
                                         // starts at 65536 % 63 = 16, which is 'g', just as
                                         // generated_byte() says.
                                         const size_t n = std::min(length, kGeneratedBlock);
                                         return sink.write(repeated.data() + offset % kPattern.size(), n);
                                     });
            return;
        }
        // A script that stalls but has no pieces goes on to the paths below, where its `body` is
        // not used.
        if (script.pieces.empty() && !script.stall_after) {
            res.set_content(script.body, content_type);
            return;
        }
        // Plays the pieces in order. False means that the server is stopping or the client is
        // gone, and the providers pass it on to close the connection.
        auto send_pieces = [this, pieces = script.pieces](httplib::DataSink& sink) {
            for (const auto& piece : pieces) {
                if (piece.delay_before.count() > 0 && !pause(piece.delay_before))
                    return false;
                // A closed gate is looked at again every 20 ms; waiting through pause() lets
                // stop() end this too.
                while (piece.gate && !piece.gate->is_open())
                    if (!pause(std::chrono::milliseconds(20)))
                        return false;
                if (!sink.write(piece.bytes.data(), piece.bytes.size()))
                    return false;
            }
            return true;
        };
        if (script.chunked) {
            res.set_chunked_content_provider(content_type, [this, send_pieces, stall = script.stall_after](
                                                               size_t, httplib::DataSink& sink) {
                // The single call sends all pieces, however long their waits add up to.
                if (!send_pieces(sink))
                    return false;
                // The client has the pieces but no final chunk, so for it the answer is still
                // under way until stop() ends the wait and the connection closes.
                if (stall) {
                    hold();
                    return false;
                }
                // Ends the body with the final chunk.
                sink.done();
                return true;
            });
            return;
        }
        std::uint64_t total = 0;
        for (const auto& p : script.pieces)
            total += p.bytes.size();
        // May exceed what the pieces hold, to promise more than is sent. With 100 declared and 60
        // bytes in the pieces, the first call sends 60, and the second, at offset 60, leaves the
        // client 40 short.
        const std::uint64_t declared = script.declared_length.value_or(total);
        res.set_content_provider(static_cast<size_t>(declared), content_type,
                                 [this, send_pieces, total, stall = script.stall_after](
                                     size_t offset, size_t, httplib::DataSink& sink) {
                                     // All pieces go out in the call for offset 0; later calls
                                     // only decide how the connection ends.
                                     if (offset == 0 && !send_pieces(sink))
                                         return false;
                                     // With no bytes at all there would be no progress to call
                                     // again for, so that case falls through to the stall or the
                                     // close at once.
                                     if (offset == 0 && total > 0)
                                         return true;  // the rest comes next call
                                     if (stall)
                                         hold();
                                     return false;  // short of the declared length: close the connection
                                 });
    }
};

ScriptedHttpServer::ScriptedHttpServer() : impl_(std::make_unique<Impl>()) {
    impl_->start(std::make_unique<httplib::Server>());
}

ScriptedHttpServer::ScriptedHttpServer(const TestCa& ca, std::size_t requests_per_connection)
    : impl_(std::make_unique<Impl>()) {
    // The fields must be set before start(), which reads them to bind and to limit the
    // connection's requests.
    impl_->tls = true;
    impl_->requests_per_connection = requests_per_connection;
    impl_->start(std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str()));
}

// Leaves the limit at one request per connection; port 0 lets the system pick one.
ScriptedHttpServer::ScriptedHttpServer(const TestCa& ca, std::string address, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
    impl_->tls = true;
    impl_->address = std::move(address);
    impl_->port = port;
    impl_->start(std::make_unique<httplib::SSLServer>(ca.cert_file().c_str(), ca.key_file().c_str()));
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stop();
}

void ScriptedHttpServer::stop() {
    impl_->stop();
}

std::uint16_t ScriptedHttpServer::port() const {
    return impl_->port;
}

std::string ScriptedHttpServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://" + impl_->address + ":" +
           std::to_string(impl_->port);
}

void ScriptedHttpServer::on(std::string method, std::string path, ScriptedResponse response) {
    // The script is kept in the handler and copied for each request, so it can be played any
    // number of times.
    on(std::move(method), std::move(path), [response](const RecordedRequest&) { return response; });
}

void ScriptedHttpServer::on(std::string method, std::string path, ScriptHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // Registering the same method and path again replaces the old route. The new one goes to the
    // back and is thus the first to be tried.
    std::erase_if(impl_->routes, [&](const Impl::Route& r) { return r.method == method && r.path == path; });
    impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::size_t ScriptedHttpServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.size();
}

// Counts all requests since the start, not those from this call on, so it returns at once when
// enough have come already. On time-out it returns false unless the count was reached at the last
// moment.
bool ScriptedHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

// ---- RawHttpRecorder ----

struct RawHttpRecorder::Impl {
    // Set before the thread starts and not changed afterwards, so it is read without the lock.
    std::string response;
    int listener = -1;
    int wake = -1;  // an eventfd: readable once the recorder stops
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    std::vector<std::string> heads;
    std::jthread thread;

    // Waits up to 10 s for `fd` to be readable; false on time-out or when the recorder stops.
    bool wait_readable(int fd) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        // A hang-up counts as readable, so that recv() can report the end. The stop signal takes
        // precedence: with both ready the result is false.
        return ::poll(fds, 2, 10'000) > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0 &&
               fds[1].revents == 0;
    }

    // Appends what arrives next; false when nothing more will.
    bool read_more(int fd, std::string& in) const {
        char buf[4096];
        if (!wait_readable(fd))
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 is the client having closed, a negative value an error; both end the request.
        if (n <= 0)
            return false;
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    void serve(int fd) {
        std::string in;
        std::size_t head_end = std::string::npos;
        // Searches all that has arrived so far, so a blank line split over two reads is found. A
        // client that leaves before it is not recorded.
        while (head_end == std::string::npos) {
            if (!read_more(fd, in))
                return;
            head_end = in.find("\r\n\r\n");
        }
        // The 4 keeps the blank line as part of the recorded head.
        std::string head = in.substr(0, head_end + 4);
        // The body is read (and dropped) so that the client never sees a reset before the answer.
        std::size_t length = 0;
        // Only this copy is put in lower case for the searches; the recorded head keeps the
        // client's spelling.
        std::string lower = head;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The line break in the search text ties the match to the start of a line, so
        // "X-Content-Length" is not taken for it. The text is 17 characters long, and stoul skips
        // the space after it and stops at the line's end.
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
        // Such a client holds its body back until it is told to go on, so the loop below would
        // otherwise wait for nothing.
        if (lower.find("\r\nexpect: 100-continue\r\n") != std::string::npos)
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        // Counts from the start of the request: with a head of 100 bytes and a length of 12 it
        // reads until 112 have arrived, including body bytes that came along with the head.
        while (in.size() < head_end + 4 + length) {
            if (!read_more(fd, in))
                return;
        }
        {
            // Recorded before the answer is sent, so a client that has its answer finds its
            // request in heads().
            std::lock_guard lock(mutex);
            heads.push_back(std::move(head));
        }
        send_all(fd, response);
    }

    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The thread's whole work: hands each accepted connection to serve().
    void run() {
        accept_each(listener, wake, [this](int fd) { serve(fd); });
    }
};

RawHttpRecorder::RawHttpRecorder(std::string response) : impl_(std::make_unique<Impl>()) {
    impl_->response = std::move(response);
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    impl_->wake = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Stops at the first step that fails. The address names no port, so the system picks one, and
    // getsockname() writes it back into `addr`.
    if (impl_->listener < 0 || impl_->wake < 0 ||
        ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // The destructor does not run for a constructor that throws, so what was opened is closed
        // here.
        if (impl_->listener >= 0)
            ::close(impl_->listener);
        if (impl_->wake >= 0)
            ::close(impl_->wake);
        throw std::runtime_error("RawHttpRecorder: could not listen on a loopback port");
    }
    impl_->port = ntohs(addr.sin_port);
    // Comes last, since the thread uses both descriptors and the response from its first moment.
    impl_->thread = std::jthread([impl = impl_.get()] { impl->run(); });
}

RawHttpRecorder::~RawHttpRecorder() {
    // An eventfd takes writes of exactly 8 bytes. wait_readable() only polls it and does not read
    // it, so it stays readable for later waits too.
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
    // Joined before the descriptors are closed, so the thread never polls a number that has been
    // closed or given to something else.
    impl_->thread.join();
    ::close(impl_->listener);
    ::close(impl_->wake);
}

std::string RawHttpRecorder::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> RawHttpRecorder::heads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->heads;
}

// ---- RawTlsServer ----

struct RawTlsServer::Impl {
    explicit Impl(const TestCa& ca, const std::string& address, std::uint16_t port)
        : listener("RawTlsServer", ca, address, port) {}

    TlsListener listener;
    // Guards the answer, its end and the count, which the test sets or reads while connections are
    // served.
    mutable std::mutex mutex;
    // What clients get until answer() is called.
    std::string bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    End end = End::close_notify;
    std::size_t requests = 0;

    // Reads the request head and writes the answer; ends TLS properly only where the test says so.
    bool serve(SSL* ssl) {
        // A connection that brings no complete head is neither counted nor answered.
        if (!read_request_head(ssl))
            return false;
        std::string answer;
        End how = End::close_notify;
        {
            // The answer is copied so that the lock is not held during the write, where a slow
            // client would block the test's calls.
            std::lock_guard lock(mutex);
            ++requests;
            answer = bytes;
            how = end;
        }
        // A write that failed also gives false, whichever end was asked for.
        return write_all(ssl, answer) && how == End::close_notify;
    }
};

RawTlsServer::RawTlsServer(const TestCa& ca, const std::string& address, std::uint16_t port)
    : impl_(std::make_unique<Impl>(ca, address, port)) {
    // Started after Impl is built, since the handler uses its mutex and answer.
    impl_->listener.start([impl = impl_.get()](SSL* ssl) { return impl->serve(ssl); });
}

RawTlsServer::~RawTlsServer() {
    impl_->listener.stop();  // before the state its connections use goes
}

void RawTlsServer::answer(std::string bytes, End end) {
    // Bytes and end change under one lock, so no request gets the new bytes with the old end.
    std::lock_guard lock(impl_->mutex);
    impl_->bytes = std::move(bytes);
    impl_->end = end;
}

std::uint16_t RawTlsServer::port() const {
    return impl_->listener.port();
}

std::string RawTlsServer::base_url() const {
    return impl_->listener.base_url();
}

std::size_t RawTlsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace tolm::testing
