#include "platform/proxy-core/session/outbound.hpp"

#include <fmt/format.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "platform/proxy-core/session/interface_binding.hpp"
#include "platform/proxy-core/session/relay_buffer.hpp"

namespace tolm::proxycore {

AddressPreference preference_from_strategy(const std::string& strategy) {
    if (strategy == "prefer_ipv4")
        return AddressPreference::PreferV4;
    if (strategy == "prefer_ipv6")
        return AddressPreference::PreferV6;
    if (strategy == "ipv4_only")
        return AddressPreference::V4Only;
    if (strategy == "ipv6_only")
        return AddressPreference::V6Only;
    return AddressPreference::Any;
}

namespace {

// Cancels the lookup or closes the socket of a dial whose time is up.
class DialTimeout : public Deadlines::Entry {
  public:
    asio::ip::tcp::resolver* resolver = nullptr;
    asio::ip::tcp::socket* socket = nullptr;
    bool fired = false;

  private:
    void expired() override {
        fired = true;
        if (resolver != nullptr)
            resolver->cancel();
        if (socket != nullptr) {
            asio::error_code ec;
            socket->close(ec);
        }
    }
};

// A connection to a nearby peer is usually up by the time a non-blocking connect() returns; asking the
// kernel spares the wait for writability. Only the first byte of the answer, the state, is asked for.
bool established(int fd) {
    std::uint8_t state = 0;
    socklen_t len = sizeof state;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &state, &len) == 0 && len == sizeof state &&
           state == TCP_ESTABLISHED;
}

asio::error_code errno_code(int e) {
    return asio::error_code(e, asio::error::get_system_category());
}

}  // namespace

asio::awaitable<asio::ip::tcp::socket> connect_tcp(const proto::Target& target, AddressPreference pref,
                                                   Deadlines& dials, std::span<const std::uint8_t> first) {
    auto ex = co_await asio::this_coro::executor;
    DialTimeout timeout;
    DeadlineScope counting(dials, timeout);
    std::vector<asio::ip::tcp::endpoint> endpoints;
    asio::error_code ec;
    auto literal = asio::ip::make_address(target.host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, target.port);
    } else {
        asio::ip::tcp::resolver resolver(ex);
        timeout.resolver = &resolver;
        auto [rec, results] =
            co_await resolver.async_resolve(target.host, std::to_string(target.port), use_tuple);
        timeout.resolver = nullptr;
        if (timeout.fired)
            throw DialError(fmt::format("lookup {}: timed out", target.host));
        if (rec)
            throw DialError(fmt::format("lookup {}: {}", target.host, rec.message()));
        for (const auto& e : results)
            endpoints.push_back(e.endpoint());
    }
    auto is_v4 = [](const asio::ip::tcp::endpoint& e) { return e.address().is_v4(); };
    if (pref == AddressPreference::V4Only)
        std::erase_if(endpoints, [&](auto& e) { return !is_v4(e); });
    if (pref == AddressPreference::V6Only)
        std::erase_if(endpoints, is_v4);
    if (pref == AddressPreference::PreferV4)
        std::stable_partition(endpoints.begin(), endpoints.end(), is_v4);
    if (pref == AddressPreference::PreferV6)
        std::stable_partition(endpoints.begin(), endpoints.end(), [&](auto& e) { return !is_v4(e); });
    if (endpoints.empty())
        throw DialError(fmt::format("lookup {}: no suitable address", target.host));

    // Opened by Asio (a socket it opened itself, it knows that closing it takes it out of the epoll set)
    // and non-blocking before it connects: the relays drive it with plain system calls. When there are
    // first bytes to send, sending them is what shows the connection is up (a connection still being made
    // refuses them with EAGAIN, a refused one with its error); on loopback it usually is up by the time
    // connect() returns.
    asio::error_code last;
    for (const auto& ep : endpoints) {
        asio::ip::tcp::socket socket(ex);
        socket.open(ep.protocol(), ec);
        if (!ec)
            socket.non_blocking(true, ec);
        if (ec) {
            last = ec;
            continue;
        }
        const int fd = socket.native_handle();
        if (!bind_outgoing(fd, ep.address())) {
            last = errno_code(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool connecting = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0;
        if (connecting && errno != EINPROGRESS) {
            last = errno_code(errno);
            continue;
        }
        if (connecting && first.empty() && established(fd))
            connecting = false;
        std::span<const std::uint8_t> rest = first;
        int err = 0;
        while (err == 0 && (connecting || !rest.empty())) {
            if (!rest.empty()) {
                ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n >= 0) {
                    rest = rest.subspan(static_cast<std::size_t>(n));
                    connecting = false;
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    err = errno;
                    break;
                }
            }
            timeout.socket = &socket;
            auto [wec] = co_await socket.async_wait(asio::socket_base::wait_write, use_tuple);
            timeout.socket = nullptr;
            if (timeout.fired)
                throw DialError(fmt::format("dial tcp {}: i/o timeout", target.to_string()));
            if (wec) {
                last = wec;
                break;
            }
            if (connecting && rest.empty()) {
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                connecting = false;
            }
        }
        if (err != 0)
            last = errno_code(err);
        if (err != 0 || connecting || !rest.empty())
            continue;
        co_return socket;
    }
    throw DialError(fmt::format("dial tcp {}: {}", target.to_string(), last.message()));
}

namespace {

// One Shadowsocks connection. Upstream, the client's bytes are read straight into the payload places of
// chunk slots (a stream cipher's slots follow each other) and sealed in place; downstream, sealed bytes are
// opened in place and their joined plaintext goes to the client in one write. An unfinished chunk keeps its
// buffer until the rest arrives.
class ShadowsocksStream : public Stream {
  public:
    // The socket comes later (attach()), once it is connected (and, with early bytes, once the first chunk
    // has gone out on it).
    ShadowsocksStream(const asio::any_io_executor& executor, proto::shadowsocks::CipherInfo cipher,
                      std::span<const std::uint8_t> key)
        : sock_(asio::ip::tcp::socket(executor), true), sealer_(cipher, key), opener_(cipher, key) {}

    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain) {
        std::vector<std::uint8_t> sealed;
        sealer_.seal(plain, sealed);
        return sealed;
    }
    void attach(asio::ip::tcp::socket socket) { sock_.socket() = std::move(socket); }
    // The request header to send ahead of everything else, when the dial had no early bytes to carry it.
    void defer_header(std::vector<std::uint8_t> header) { header_ = std::move(header); }

    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
        co_await send_header();
        while (true) {
            Fill f = try_fill();
            if (f == Fill::End)
                co_return 0;
            if (f == Fill::Wait) {
                co_await sock_.wait_readable();
                continue;
            }
            std::size_t n = std::min(buf.size(), plain_end_ - plain_pos_);
            std::copy_n(rx_.data() + plain_pos_, n, buf.data());
            plain_pos_ += n;
            co_return n;
        }
    }

    asio::awaitable<void> write_all(std::span<const std::uint8_t> data) override {
        header_.insert(header_.end(), data.begin(), data.end());
        co_await send_header();
    }

    // The header goes first, on its own: where the server speaks first, the client sends nothing until it
    // has, so waiting for the client's bytes to share a chunk with would stall it. By the time the header is
    // out, a client that answered the reply at once often has its first bytes here: the first read is
    // tried without waiting.
    RelayStep relay_up(TcpStream& client, std::uint64_t& sent) override {
        namespace ss = proto::shadowsocks;
        if (!flush(sock_, up_, sent))
            return RelayStep::WaitSink;
        if (!header_.empty()) {
            try_at_once_ = true;
            if (header_.size() <= ss::kMaxPayload) {
                RelayBuffer buf = RelayBuffer::take();
                std::copy(header_.begin(), header_.end(), buf.data() + sealer_.payload_offset(0));
                std::size_t len = sealer_.seal_in_place(buf.span(), header_.size());
                std::span<const std::uint8_t> sealed(buf.data(), len);
                up_ = {std::move(buf), sealed, 0};
            } else {
                // Longer than a chunk only with bytes written ahead of the relay: sealed apart, rarely.
                header_out_ = seal(header_);
                up_ = {RelayBuffer(), header_out_, 0};
            }
            std::vector<std::uint8_t>().swap(header_);
            if (!flush(sock_, up_, sent))
                return RelayStep::WaitSink;
        }
        if (!header_out_.empty())
            std::vector<std::uint8_t>().swap(header_out_);
        while (true) {
            bool at_once = std::exchange(try_at_once_, false);
            if (client.drained() && !at_once)
                return RelayStep::WaitSource;
            RelayBuffer buf = RelayBuffer::take();
            std::array<std::span<std::uint8_t>, 4> slots;
            for (std::size_t i = 0; i < slots.size(); ++i)
                slots[i] = {buf.data() + sealer_.payload_offset(i), ss::kMaxPayload};
            std::ptrdiff_t n = client.read_now(slots);
            if (n < 0)
                continue;
            if (n == 0)
                return RelayStep::Ended;
            client.delay_acks_for(static_cast<std::size_t>(n));
            std::size_t len = sealer_.seal_in_place(buf.span(), static_cast<std::size_t>(n));
            std::span<const std::uint8_t> data(buf.data(), len);
            const bool more = !client.drained();
            if (!sock_.send_now(data, more)) {
                up_ = {std::move(buf), data, static_cast<std::size_t>(n), more};
                return RelayStep::WaitSink;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    RelayStep relay_down(TcpStream& client, std::uint64_t& received) override {
        while (true) {
            if (plain_pos_ < plain_end_) {
                std::span<const std::uint8_t> data(rx_.data() + plain_pos_, plain_end_ - plain_pos_);
                const std::size_t had = data.size();
                // The last read filled the buffer: more has likely come behind it.
                const bool all = client.send_now(data, !sock_.drained() && !ended_);
                plain_pos_ += had - data.size();
                received += had - data.size();
                if (!all)
                    return RelayStep::WaitSink;
            }
            Fill f = try_fill();
            if (f == Fill::End)
                return RelayStep::Ended;
            if (f == Fill::Wait)
                return RelayStep::WaitSource;
        }
    }

    TcpStream& transport() override { return sock_; }
    void shutdown_send() override { sock_.shutdown_send(); }
    void close() override { sock_.close(); }

  private:
    enum class Fill { Ready, Wait, End };

    // Sends what header_ holds (the request header, maybe with bytes after it) as one chunk, if anything.
    asio::awaitable<void> send_header() {
        if (header_.empty())
            co_return;
        std::vector<std::uint8_t> sealed = seal(header_);
        header_.clear();
        co_await sock_.write_all(sealed);
    }

    // Makes opened bytes ready in rx_[plain_pos_, plain_end_) from what has arrived, without waiting.
    Fill try_fill() {
        while (plain_pos_ == plain_end_) {
            // Everything opened has been passed on: the unfinished chunk, if any, moves to the front.
            std::size_t tail = tail_end_ - tail_pos_;
            if (tail > 0 && tail_pos_ > 0)
                std::memmove(rx_.data(), rx_.data() + tail_pos_, tail);
            plain_pos_ = plain_end_ = tail_pos_ = 0;
            tail_end_ = tail;
            if (tail == 0)
                rx_.reset();
            if (ended_) {
                if (seen_any_ && (tail_end_ > 0 || opener_.mid_chunk()))
                    throw asio::system_error(asio::error::connection_aborted);
                rx_.reset();
                return Fill::End;
            }
            if (sock_.drained())
                return Fill::Wait;
            if (!rx_)
                rx_ = RelayBuffer::take();
            // Everything that has arrived, up to a full buffer, goes to the client in one write. Reading on
            // until the socket is empty sees at once an end of stream that came with the data: the end of a
            // short connection is passed on without a wake-up of its own.
            std::size_t before = tail_end_;
            while (tail_end_ < rx_.size()) {
                std::ptrdiff_t n = sock_.read_now(std::span(rx_.data() + tail_end_, rx_.size() - tail_end_));
                if (n < 0)
                    break;
                if (n == 0) {
                    ended_ = true;
                    break;
                }
                tail_end_ += static_cast<std::size_t>(n);
            }
            if (tail_end_ == before)
                continue;
            sock_.delay_acks_for(tail_end_ - before);
            seen_any_ = true;
            std::size_t plain = 0, used = 0;
            if (!opener_.open_in_place(std::span(rx_.data(), tail_end_), plain, used))
                throw DialError(fmt::format("shadowsocks: {}", opener_.error()));
            plain_end_ = plain;
            tail_pos_ = used;
        }
        return Fill::Ready;
    }

    TcpStream sock_;
    std::vector<std::uint8_t> header_;      // plaintext still to go ahead of everything else
    std::vector<std::uint8_t> header_out_;  // a sealed header too long for a relay buffer, while it goes out
    Unsent up_;                             // sealed bytes the server has not taken yet
    bool try_at_once_ = false;
    proto::shadowsocks::Sealer sealer_;
    proto::shadowsocks::Opener opener_;
    // Downstream bytes on their way: opened [plain_pos_, plain_end_), then sealed [tail_pos_, tail_end_).
    RelayBuffer rx_;
    std::size_t plain_pos_ = 0;
    std::size_t plain_end_ = 0;
    std::size_t tail_pos_ = 0;
    std::size_t tail_end_ = 0;
    bool seen_any_ = false;
    bool ended_ = false;  // the server has ended its side; what was read before is still to be passed on
};

}  // namespace

std::string Outbound::clash_type() const {
    if (type_ == "direct")
        return "Direct";
    if (type_ == "block")
        return "Reject";
    if (type_ == "shadowsocks")
        return "Shadowsocks";
    if (type_ == "selector")
        return "Selector";
    if (type_ == "vless")
        return "VLESS";
    if (type_ == "hysteria2")
        return "Hysteria2";
    return type_;
}

asio::awaitable<std::unique_ptr<Stream>> DirectOutbound::dial(Deadlines& dials, const proto::Target& target,
                                                              std::span<const std::uint8_t> early) {
    auto socket = co_await connect_tcp(target, pref_, dials, early);
    co_return std::make_unique<DirectStream>(std::move(socket));
}

asio::awaitable<std::unique_ptr<Stream>> BlockOutbound::dial(Deadlines&, const proto::Target&,
                                                             std::span<const std::uint8_t>) {
    throw DialError("blocked");
    co_return nullptr;
}

asio::awaitable<std::unique_ptr<Stream>> RefusingOutbound::dial(Deadlines&, const proto::Target&,
                                                                std::span<const std::uint8_t>) {
    throw DialError(reason_);
    co_return nullptr;
}

ShadowsocksOutbound::ShadowsocksOutbound(std::string tag, proto::Target server,
                                         proto::shadowsocks::CipherInfo cipher, std::string_view password,
                                         AddressPreference pref)
    : Outbound("shadowsocks", std::move(tag)),
      server_(std::move(server)),
      cipher_(cipher),
      password_(password),
      pref_(pref) {}

const std::vector<std::uint8_t>& ShadowsocksOutbound::key() {
    if (key_.empty())
        key_ = proto::shadowsocks::password_key(password_, cipher_.key_len);
    return key_;
}

asio::awaitable<std::unique_ptr<Stream>> ShadowsocksOutbound::dial(Deadlines& dials,
                                                                   const proto::Target& target,
                                                                   std::span<const std::uint8_t> early) {
    if (!target.host_is_ip() && target.host.size() > 255)
        throw DialError(fmt::format("host name too long: {} bytes", target.host.size()));
    auto stream = std::make_unique<ShadowsocksStream>(co_await asio::this_coro::executor, cipher_, key());
    // The request header travels in the first chunk together with the early bytes, if any, sent as the
    // connection opens; the salt goes ahead of it. Without early bytes it waits for the relay to start:
    // the client is told that the connection is open first, and answers while the header goes out.
    std::vector<std::uint8_t> header = proto::encode_address(target);
    if (early.empty()) {
        stream->defer_header(std::move(header));
        stream->attach(co_await connect_tcp(server_, pref_, dials));
        co_return stream;
    }
    header.insert(header.end(), early.begin(), early.end());
    std::vector<std::uint8_t> first = stream->seal(header);
    stream->attach(co_await connect_tcp(server_, pref_, dials, first));
    co_return stream;
}

asio::awaitable<std::unique_ptr<Stream>> SelectorOutbound::dial(Deadlines& dials, const proto::Target& target,
                                                                std::span<const std::uint8_t> early) {
    return current()->dial(dials, target, early);
}

bool SelectorOutbound::select(const std::string& tag) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i]->tag() == tag) {
            now_ = i;
            return true;
        }
    }
    return false;
}

}  // namespace tolm::proxycore
