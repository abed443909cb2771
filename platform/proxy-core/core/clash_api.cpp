/*
 * Serves a small JSON control API over HTTP on an asio event loop: it lists and switches
 * outbounds, measures their delay, and shows or closes tracked connections. Starting binds the
 * port and spawns the accept loop, which gives each socket a shared connection object used by two
 * coroutines. One reads requests, has them routed and writes the answers in order; the other
 * closes the socket when the deadline held in the shared timer has passed. Stopping closes the
 * acceptor and then each live connection, which wakes the coroutines so that they can end.
 */
#include "platform/proxy-core/core/clash_api.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/json.hpp"
#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/core/tracker.hpp"
#include "platform/proxy-core/proto/http_head.hpp"
#include "platform/proxy-core/proto/wire.hpp"
#include "platform/proxy-core/session/delay_probe.hpp"
#include "platform/proxy-core/session/outbound.hpp"

namespace tolm::proxycore {
namespace {

using nlohmann::json;
namespace http = proto::http;

constexpr std::size_t kMaxHead = 16 * 1024;
// Compared with the declared Content-Length before the rest of the body is awaited, so a larger
// one is refused without being collected.
constexpr std::size_t kMaxBody = 64 * 1024;
// Bodies are flat objects; nothing that comes over the network is taken nested deeper than the helper takes
// a start configuration.
constexpr std::uint32_t kMaxBodyDepth = 16;
// How long a connection may sit between requests, or take to send one or to read an answer.
constexpr std::chrono::seconds kIdleTimeout{5};

struct Response {
    int status = 200;
    std::string body;  // JSON, or empty
    // Ends the connection after this answer. It is set when the request's end is unknown or its
    // body was not read, since the bytes that follow could not be told apart from a next request.
    bool close = false;
};

Response reply(int status, const json& body) {
    return {status, body.dump()};
}

Response message(int status, std::string_view text) {
    return reply(status, {{"message", text}});
}

// Has a case for each status answered in this code. A new status needs one too, or it goes out as
// "Unknown".
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

std::string encode(const Response& r, bool keep_alive) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
    // A 204 has no body in HTTP, so neither a length nor any content may follow its headers.
    if (r.status != 204)
        out += fmt::format("Content-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n",
                           r.body.size());
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (r.status != 204)
        out += r.body;
    return out;
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the bytes differ. With the secret "abc" the
// header must be the ten characters "Bearer abc".
bool secret_matches(std::string_view header, const std::string& secret) {
    std::string expected = "Bearer " + secret;
    return header.size() == expected.size() &&
           CRYPTO_memcmp(header.data(), expected.data(), header.size()) == 0;
}

json describe(const Outbound& o) {
    json j = {{"type", o.clash_type()}, {"name", o.tag()}, {"udp", false}, {"history", json::array()}};
    // The cast gives null for other kinds, so "now" and "all" appear on selectors alone.
    if (const auto* sel = dynamic_cast<const SelectorOutbound*>(&o)) {
        j["now"] = sel->current()->tag();
        json all = json::array();
        for (const Outbound* m : sel->members())
            all.push_back(m->tag());
        j["all"] = all;
    }
    return j;
}

// "/proxies/node%2D1/delay" -> {"proxies", "node-1", "delay"}; nullopt on a broken escape.
std::optional<std::vector<std::string>> path_segments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
            continue;
        }
        auto slash = path.find('/');
        // Decoding comes after the split, so an escaped slash (%2F) stays inside its name and does
        // not start a new segment. Repeated and trailing slashes are skipped: "//proxies/" gives
        // the same result as "/proxies".
        auto decoded = http::percent_decode(path.substr(0, slash), false);
        if (!decoded)
            return std::nullopt;
        out.push_back(std::move(*decoded));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    return out;
}

}  // namespace

struct ClashApi::Impl {
    // One API connection; its socket and watchdog timer live as long as the coroutines that use them.
    struct Conn {
        Impl* api;
        asio::ip::tcp::socket socket;
        asio::steady_timer timer;

        // The timer takes its executor from the socket member, not from the moved-from parameter,
        // so socket has to be declared before timer. The first deadline starts running here.
        Conn(Impl* a, asio::ip::tcp::socket s)
            : api(a), socket(std::move(s)), timer(socket.get_executor(), kIdleTimeout) {
            api->live.insert(this);
        }
        ~Conn() { api->live.erase(this); }
        // Closing the socket ends a pending read or write with an error, and cancelling the timer
        // wakes watchdog(), so both coroutines can finish. A second call does no harm, as the
        // error code is ignored.
        void close() {
            asio::error_code ec;
            socket.close(ec);
            timer.cancel();
        }
    };

    ClashApiEnv env;
    // Null before a successful start() and again after stop(), so accept_loop() tests the pointer
    // as well as the open state.
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    // Filled and emptied by Conn's constructor and destructor. There is no lock, so stop() and the
    // coroutines must not run at the same time on different threads.
    std::unordered_set<Conn*> live;

    explicit Impl(ClashApiEnv e) : env(std::move(e)) {}

    // Null for an unknown name, which the routes turn into a 404.
    Outbound* find(const std::string& name) const {
        auto it = env.outbounds.find(name);
        return it == env.outbounds.end() ? nullptr : it->second;
    }

    asio::awaitable<void> accept_loop();
    // The shared pointer is taken by value on purpose of lifetime: the copy lives in the
    // coroutine's frame and keeps the Conn alive across each wait.
    static asio::awaitable<void> watchdog(std::shared_ptr<Conn> c);
    static asio::awaitable<void> serve(std::shared_ptr<Conn> c);
    asio::awaitable<Response> handle(const http::RequestHead& head, std::string_view body);
    asio::awaitable<Response> delay(Outbound& o, std::string_view query);
    Response select(Outbound* o, std::string_view body);
};

asio::awaitable<void> ClashApi::Impl::accept_loop() {
    while (acceptor && acceptor->is_open()) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) {
            // stop() may have closed and dropped the acceptor while this was waiting, so the
            // pointer is tested before it is used.
            if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open())
                break;
            log::warn("clash api: accept: {}", ec.message());
            // With no descriptors or memory left, the next accept would probably fail at once too.
            // The 100 ms pause keeps the loop from spinning and lets other connections finish.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory) {
                asio::steady_timer pause(env.io, std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }
        auto c = std::make_shared<Conn>(this, std::move(socket));
        // The watchdog gets a copy and serve() the moved original, so this order matters: after
        // the move c is empty.
        asio::co_spawn(env.io, watchdog(c), asio::detached);
        asio::co_spawn(env.io, serve(std::move(c)), asio::detached);
    }
}

// Closes the connection once its deadline has passed; serve() moves the deadline as it goes.
asio::awaitable<void> ClashApi::Impl::watchdog(std::shared_ptr<Conn> c) {
    while (c->socket.is_open()) {
        // Setting a new expiry cancels the pending wait, so waking up does not mean that time is
        // up. If a deadline at 5 s is moved to 8 s at second 3, this wakes at 3, finds the expiry
        // still ahead and waits again.
        co_await c->timer.async_wait(use_tuple);
        if (c->socket.is_open() && c->timer.expiry() <= std::chrono::steady_clock::now())
            c->close();
    }
}

asio::awaitable<void> ClashApi::Impl::serve(std::shared_ptr<Conn> c) {
    Impl& api = *c->api;
    std::string in;
    char chunk[4096];
    // False at the end of the stream, on an error, and when the watchdog has closed the socket.
    // The connection then ends without an answer.
    auto read_more = [&]() -> asio::awaitable<bool> {
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec)
            co_return false;
        in.append(chunk, n);
        co_return true;
    };
    while (true) {
        // One deadline covers the idle wait, the head and the body. Single reads do not extend it,
        // so a client that sends a byte at a time still has five seconds in all.
        c->timer.expires_after(kIdleTimeout);
        http::RequestHead head;
        // Parses before reading, because the buffer may already hold the next request from an
        // earlier read.
        while ((head = http::parse_request_head(in, kMaxHead)).status == proto::ParseStatus::NeedMore) {
            if (!co_await read_more())
                break;
        }
        if (head.status == proto::ParseStatus::NeedMore)
            break;
        Response r;
        std::size_t length = 0;
        bool keep_alive = false;
        if (head.status == proto::ParseStatus::Error) {
            r = message(400, head.error);
            r.close = true;
        } else if (head.header("Transfer-Encoding")) {
            r = message(400, "chunked bodies are not accepted");
            r.close = true;
        } else {
            if (auto cl = head.header("Content-Length")) {
                // The whole value has to be a number that fits: "12a" stops the conversion early,
                // and too many digits give an error. Both are refused.
                auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
                if (ec != std::errc() || end != cl->data() + cl->size()) {
                    r = message(400, "bad Content-Length");
                    r.close = true;
                } else if (length > kMaxBody) {
                    r = message(413, "body too large");
                    r.close = true;
                }
            }
            if (!r.close) {
                // A head of 120 bytes with a body of 30 needs 150 bytes in the buffer. Anything
                // beyond that belongs to the next request.
                std::size_t need = head.consumed + length;
                bool complete = true;
                while (complete && in.size() < need)
                    complete = co_await read_more();
                if (!complete)
                    break;
                head = http::parse_request_head(in, kMaxHead);  // `in` may have moved
                auto connection = head.header("Connection");
                // HTTP/1.1 stays open unless the client says "close"; other versions close unless
                // it says "keep-alive".
                keep_alive = head.version == "HTTP/1.1"
                                 ? !(connection && http::iequals(*connection, "close"))
                                 : (connection && http::iequals(*connection, "keep-alive"));
                // No deadline applies while the request is handled, since a delay test may take up
                // to 60 seconds. The five seconds start again once the answer is ready to be
                // written.
                c->timer.expires_at(asio::steady_timer::time_point::max());
                r = co_await api.handle(head, std::string_view(in).substr(head.consumed, length));
            }
        }
        keep_alive = keep_alive && !r.close;
        c->timer.expires_after(kIdleTimeout);
        std::string out = encode(r, keep_alive);
        auto [wec, written] = co_await asio::async_write(c->socket, asio::buffer(out), use_tuple);
        if (wec || !keep_alive)
            break;
        // Removes just this request, so one that was sent right behind it moves to the front.
        in.erase(0, head.consumed + length);
    }
    c->close();
}

asio::awaitable<Response> ClashApi::Impl::handle(const http::RequestHead& head, std::string_view body) {
    // Tested ahead of the secret, so in this mode a request without authorization gets the 500 as
    // well.
    if (env.always_500)
        co_return message(500, "internal error");
    // The check applies only when a secret is set. A missing header is compared as empty text and
    // refused.
    if (!env.secret.empty() && !secret_matches(head.header("Authorization").value_or(""), env.secret))
        co_return message(401, "Unauthorized");
    std::string_view target = head.target;
    auto question = target.find('?');
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    auto path = path_segments(target.substr(0, question));
    if (!path)
        co_return message(400, "bad path");
    const auto& p = *path;
    std::string_view method = head.method;

    if (method == "GET" && p.size() == 1 && p[0] == "version")
        co_return reply(200, {{"version", fmt::format("sing-box {}", TOLM_STANDIN_VERSION)},
                              {"premium", true},
                              {"meta", true}});
    if (!p.empty() && p[0] == "proxies") {
        if (method == "GET" && p.size() == 1) {
            json all = json::object();
            for (const Outbound* o : env.order)
                all[o->tag()] = describe(*o);
            co_return reply(200, {{"proxies", all}});
        }
        // Stays null for an unknown name, and each route below has to allow for that.
        Outbound* o = p.size() >= 2 ? find(p[1]) : nullptr;
        if (method == "GET" && p.size() == 2)
            co_return o != nullptr ? reply(200, describe(*o)) : message(404, "Resource not found");
        if (method == "PUT" && p.size() == 2)
            co_return select(o, body);
        if (method == "GET" && p.size() == 3 && p[2] == "delay") {
            if (o == nullptr)
                co_return message(404, "Resource not found");
            co_return co_await delay(*o, query);
        }
    }
    if (!p.empty() && p[0] == "connections") {
        if (method == "GET" && p.size() == 1)
            co_return reply(200, env.tracker.snapshot());
        if (method == "DELETE" && p.size() == 1) {
            env.tracker.close_all();
            co_return Response{204, {}};
        }
        if (method == "DELETE" && p.size() == 2) {
            std::uint64_t id = 0;
            auto [end, ec] = std::from_chars(p[1].data(), p[1].data() + p[1].size(), id);
            // An id that is not a plain number is ignored and still answered with 204, so closing
            // a connection that has already gone is not an error for the client.
            if (ec == std::errc() && end == p[1].data() + p[1].size())
                env.tracker.close(id);
            co_return Response{204, {}};
        }
    }
    co_return message(404, "Resource not found");
}

Response ClashApi::Impl::select(Outbound* o, std::string_view body) {
    // Casting a null pointer gives null again, so an unknown name and an outbound that is not a
    // selector both end in the 404.
    auto* sel = dynamic_cast<SelectorOutbound*>(o);
    if (sel == nullptr)
        return message(404, "Resource not found");
    // With a repeated member the last one counts: {"name":"a","name":"b"} selects "b".
    auto doc = base::parse_json(body, {base::DuplicateKeys::LastWins, kMaxBodyDepth});
    const std::string* name = doc ? base::json_text_member(*doc, "name") : nullptr;
    if (name == nullptr)
        return message(400, "Body invalid");
    const std::string member = *name;
    if (!sel->select(member))
        return message(404, "Proxy not exist");
    log::info("outbound/selector[{}]: selected {}", sel->tag(), member);
    return Response{204, {}};
}

asio::awaitable<Response> ClashApi::Impl::delay(Outbound& o, std::string_view query) {
    std::string url = http::query_value(query, "url").value_or("");
    std::string timeout_text = http::query_value(query, "timeout").value_or("");
    long timeout_ms = 0;
    auto [end, ec] =
        std::from_chars(timeout_text.data(), timeout_text.data() + timeout_text.size(), timeout_ms);
    // Text that is missing or not purely a number, such as "5s", is set to 0, so the one range
    // check below (1 to 60000) refuses it together with negative and too large values.
    if (ec != std::errc() || end != timeout_text.data() + timeout_text.size())
        timeout_ms = 0;
    if (url.empty() || timeout_ms <= 0 || timeout_ms > 60000)
        co_return message(400, "Body invalid");
    DelayResult r = co_await measure_delay(o, env.dials, url, std::chrono::milliseconds(timeout_ms));
    if (r.ok)
        co_return reply(200, {{"delay", r.ms}});
    log::debug("outbound/{}[{}]: delay test: {}", o.type(), o.tag(), r.error);
    // A test that ran out of time gives 504; any other failure gives 503 with its reason.
    if (r.timed_out)
        co_return message(504, "Timeout");
    co_return message(503, fmt::format("An error occurred in the delay test: {}", r.error));
}

ClashApi::ClashApi(ClashApiEnv env) : impl_(std::make_unique<Impl>(std::move(env))) {}

ClashApi::~ClashApi() {
    stop();
}

base::Result<void, std::string> ClashApi::start(const std::string& address) {
    proto::Target t;
    if (!proto::split_host_port(address, t))
        return base::err(fmt::format("bad controller address {}", address));
    auto fail = [&](const asio::error_code& ec) {
        std::string why =
            ec == asio::error::address_in_use ? std::string("address already in use") : ec.message();
        return base::err(fmt::format("start clash api: listen tcp {}: bind: {}", address, why));
    };
    asio::error_code ec;
    asio::ip::tcp::endpoint ep;
    auto literal = asio::ip::make_address(t.host, ec);
    if (!ec) {
        ep = asio::ip::tcp::endpoint(literal, t.port);
    } else {
        // A name (such as "localhost") is looked up once, before the loop runs.
        asio::ip::tcp::resolver resolver(impl_->env.io);
        auto results = resolver.resolve(t.host, std::to_string(t.port), ec);
        // A lookup may also come back empty without an error, so a code is supplied for the
        // message.
        if (ec || results.empty())
            return fail(ec ? ec : asio::error::host_not_found);
        ep = results.begin()->endpoint();
    }
    // Only SO_REUSEADDR: a port already taken must fail here, not be shared.
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(impl_->env.io);
    // Each step runs only if the one before it succeeded, so ec keeps the first error. The reuse
    // option has to be set before bind to have an effect.
    acceptor->open(ep.protocol(), ec);
    if (!ec)
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(ep, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail(ec);
    // Stored only once it is listening, so a failed start leaves the member as it was. It has to
    // be in place before the accept loop is spawned, because the loop reads it.
    impl_->acceptor = std::move(acceptor);
    asio::co_spawn(impl_->env.io, impl_->accept_loop(), asio::detached);
    log::info("clash api: serving on {}", address);
    return {};
}

// Works without a started acceptor and can be called again, as the destructor does after an
// explicit stop.
void ClashApi::stop() {
    if (impl_->acceptor) {
        asio::error_code ec;
        impl_->acceptor->close(ec);
        impl_->acceptor.reset();
    }
    // close() does not touch the set; entries leave it when their Conn is destroyed, so the loop's
    // iterator stays valid.
    for (Impl::Conn* c : impl_->live)
        c->close();
}

}  // namespace tolm::proxycore
