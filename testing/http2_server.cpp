/*
 * Serves each TLS connection that a TlsListener hands over and answers its requests with whatever
 * answer is set at that moment. Impl::serve looks at the protocol ALPN settled on and goes to
 * run_session for HTTP/2 or to answer_http1. Both take their answer through next_answer, which
 * records the protocol and copies `next` under the mutex that the public methods share. Within a
 * session, request_received queues the response, read_body feeds its bytes and frame_sent ends it
 * early where asked. The bool that comes back tells the listener whether the connection ended
 * properly.
 */
#include "testing/http2_server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "testing/tls_listener.hpp"

namespace tolm::testing {

namespace {

// What the selection below is given where the server speaks HTTP/1.1 too.
int http1_too = 1;

// "h2" where the client offers it, else "http/1.1" where the server speaks it too.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                    unsigned int in_len, void* also_http1) {
    // The client's list is a row of names, each behind a length byte, so `i` steps from one length
    // byte to the next: with "h2" (2) and "http/1.1" (8), 12 bytes in all, it visits 0 and 3 and
    // stops at 12. The bounds test comes before the comparison, so a length that runs past the
    // list is not read. On a match `out` points into the client's own list; nothing is copied.
    const auto offered = [&](std::string_view name) {
        for (unsigned int i = 0; i < in_len; i += 1u + in[i]) {
            if (in[i] == name.size() && i + 1 + name.size() <= in_len &&
                std::string_view(reinterpret_cast<const char*>(in + i + 1), name.size()) == name) {
                *out = in + i + 1;
                *out_len = in[i];
                return true;
            }
        }
        return false;
    };
    // "h2" is tried first, so it wins whatever order the client lists. `also_http1` is only tested
    // for null; the value behind it is not read.
    if (offered("h2") || (also_http1 != nullptr && offered("http/1.1")))
        return SSL_TLSEXT_ERR_OK;
    // Fails the handshake. OpenSSL calls this function only for clients that send ALPN, so one
    // that sends none still gets through, and serve() decides about it.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// One connection: its TLS stream and the answer of each of its streams, taken from `next_answer` when the
// stream's request headers arrive.
struct Connection {
    SSL* ssl = nullptr;
    std::function<Http2TlsServer::Answer()> next_answer;
    // Held by the connection because read_body needs the body long after request_received
    // returned.
    struct Stream {
        Http2TlsServer::Answer answer;
        std::string status;
        std::size_t offset = 0;  // of the body handed to the session
        bool ended = false;      // its last DATA frame went out
    };
    std::map<std::int32_t, Stream> streams;
    // Set by frame_sent in the middle of a send; run_session looks at it once that send returns.
    bool cut_now = false;
    bool failed = false;

    // How many bytes of the body go out. `sent` is ignored for a whole answer and capped for the
    // others: 100 with a body of 5 bytes gives 5.
    static std::size_t limit(const Stream& s) {
        return s.answer.end == Http2TlsServer::End::whole ? s.answer.body.size()
                                                          : std::min(s.answer.sent, s.answer.body.size());
    }
};

ssize_t send_bytes(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
    auto& c = *static_cast<Connection*>(user);
    // Writes the lot or fails, so a partial count is never reported. `failed` outlives the
    // session, so that serve() can still tell a broken write from a normal end.
    if (!write_all(c.ssl, std::string_view(reinterpret_cast<const char*>(data), length))) {
        c.failed = true;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return static_cast<ssize_t>(length);
}

ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& s = static_cast<Connection*>(user)->streams.at(stream_id);
    // The offset never passes the limit, so the subtraction cannot wrap. With a limit of 20000 and
    // room for 16384 each time, the calls give 16384 and then 3616 bytes, the second one setting
    // EOF.
    const std::size_t n = std::min(length, Connection::limit(s) - s.offset);
    std::memcpy(buf, s.answer.body.data() + s.offset, n);
    s.offset += n;
    if (s.offset == Connection::limit(s)) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // EOF alone would put END_STREAM on this last DATA frame and make the answer look
        // complete. The extra flag leaves the stream open for frame_sent to reset or cut.
        if (s.answer.end != Http2TlsServer::End::whole)
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(n);
}

int request_received(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    // Called for other frames as well. Only a request's HEADERS starts an answer, which therefore
    // does not wait for the request's body.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    auto& s = c.streams[frame->hd.stream_id];
    s.answer = c.next_answer();
    s.status = std::to_string(s.answer.status);
    std::vector<nghttp2_nv> headers;
    auto add = [&](const std::string& name, const std::string& value) {
        headers.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                           value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status";
    // HTTP/2 wants pseudo headers ahead of the ordinary ones, so the status goes in first.
    add(kStatus, s.status);
    for (const auto& [name, value] : s.answer.headers)
        add(name, value);
    // Given for an empty body too, so that the end of the stream is decided in read_body in either
    // case.
    nghttp2_data_provider body{};
    body.read_callback = &read_body;
    // The session copies the header texts before this returns.
    return nghttp2_submit_response(session, frame->hd.stream_id, headers.data(), headers.size(), &body);
}

// Once the last DATA frame of a stream that does not end whole went out, it ends as its answer says.
int frame_sent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    const auto it = c.streams.find(frame->hd.stream_id);
    // Goes on only for the DATA frame that brought the stream to its limit, and once per stream
    // thanks to `ended`. Acting here, not in read_body, puts the reset behind the last DATA frame.
    if (frame->hd.type != NGHTTP2_DATA || it == c.streams.end() || it->second.ended ||
        it->second.offset != Connection::limit(it->second))
        return 0;
    it->second.ended = true;
    if (it->second.answer.end == Http2TlsServer::End::reset)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  it->second.answer.reset_code);
    else if (it->second.answer.end == Http2TlsServer::End::cut)
        c.cut_now = true;
    return 0;
}

// Reads and answers the connection's frames until the client is done or the answer cuts it.
void run_session(Connection& c) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0)
        return;
    nghttp2_session_callbacks_set_send_callback(callbacks, &send_bytes);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &request_received);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &frame_sent);
    nghttp2_session* session = nullptr;
    const int made = nghttp2_session_server_new(&session, callbacks, &c);
    // The session keeps its own copy of the callbacks, so they can go at once, whether or not it
    // was made.
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0)
        return;
    // Queued before the first send, because a server's connection has to open with SETTINGS.
    nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 16};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &settings, 1);
    for (;;) {
        // Sends before reading, so the settings go out first and each answer follows the bytes
        // that asked for it. A cut is noticed before anything more is read.
        if (nghttp2_session_send(session) != 0 || c.cut_now || c.failed)
            break;
        if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0)
            break;
        std::uint8_t buf[16384];
        const int n = SSL_read(c.ssl, buf, sizeof buf);
        // A client that closes ends the loop without setting `failed`, so serve() still reports a
        // proper end.
        if (n <= 0 || nghttp2_session_mem_recv(session, buf, static_cast<std::size_t>(n)) < 0)
            break;
    }
    nghttp2_session_del(session);
}

// The answer over HTTP/1.1, once the request's head arrived; false where it did not end whole.
bool answer_http1(SSL* ssl, const std::function<Http2TlsServer::Answer()>& next_answer) {
    if (!read_request_head(ssl))
        return false;
    const Http2TlsServer::Answer a = next_answer();
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\nconnection: close\r\n";
    for (const auto& [name, value] : a.headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    const bool whole = a.end == Http2TlsServer::End::whole;
    // append() stops at the end of the body, so a `sent` beyond it adds the whole body. Reset and
    // cut come to the same here, since HTTP/1.1 has no streams to reset.
    out.append(a.body, 0, whole ? a.body.size() : a.sent);
    return write_all(ssl, out) && whole;
}

}  // namespace

struct Http2TlsServer::Impl {
    // The lambda takes the parameter, not the member of the same name, which is initialised only
    // after the listener.
    Impl(const TestCa& ca, const std::string& address, std::uint16_t port, bool also_http1)
        : listener("Http2TlsServer", ca, address, port,
                   [also_http1](SSL_CTX* ctx) {
                       SSL_CTX_set_alpn_select_cb(ctx, &select_protocol, also_http1 ? &http1_too : nullptr);
                   }),
          also_http1(also_http1) {}

    TlsListener listener;
    const bool also_http1;
    // Guards `next` and `protocols`, which the test's threads and the serving thread both use.
    mutable std::mutex mutex;
    Answer next{404, {}, "", End::whole, 0, 0};
    std::vector<std::string> protocols;

    // HTTP/2 where the client took it, else HTTP/1.1 where this server speaks it; whether the answer ended
    // whole, so that TLS ends with close_notify.
    bool serve(SSL* ssl) {
        Connection c;
        c.ssl = ssl;
        std::string protocol = "h2";
        // Holds `protocol` by reference, so the change further down is what gets recorded for
        // HTTP/1.1. Recording and copying under one lock keeps the count in step with the answers
        // given out.
        c.next_answer = [this, &protocol] {
            std::lock_guard lock(mutex);
            protocols.push_back(protocol);
            return next;
        };
        const unsigned char* chosen = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl, &chosen, &length);
        // The length is 0 where no protocol was agreed, which leads to the HTTP/1.1 path below.
        if (length == 2 && chosen[0] == 'h' && chosen[1] == '2') {
            run_session(c);
            return !c.cut_now && !c.failed;
        }
        if (!also_http1)
            return false;
        protocol = "http/1.1";
        return answer_http1(ssl, c.next_answer);
    }
};

Http2TlsServer::Http2TlsServer(const TestCa& ca, const std::string& address, std::uint16_t port,
                               bool also_http1)
    : impl_(std::make_unique<Impl>(ca, address, port, also_http1)) {
    // Started only once Impl is complete, as connections may come in from here on.
    impl_->listener.start([impl = impl_.get()](SSL* ssl) { return impl->serve(ssl); });
}

Http2TlsServer::~Http2TlsServer() {
    impl_->listener.stop();  // before the state its connections use goes
}

void Http2TlsServer::answer(Answer answer) {
    std::lock_guard lock(impl_->mutex);
    // Requests that already took their copy keep the old answer.
    impl_->next = std::move(answer);
}

std::uint16_t Http2TlsServer::port() const {
    return impl_->listener.port();
}

std::string Http2TlsServer::base_url() const {
    return impl_->listener.base_url();
}

std::size_t Http2TlsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // One entry is added per answer taken, so the size is the number of requests.
    return impl_->protocols.size();
}

std::vector<std::string> Http2TlsServer::protocols() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->protocols;
}

}  // namespace tolm::testing
