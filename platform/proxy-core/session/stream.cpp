#include "platform/proxy-core/session/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <asio/async_result.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/reactive_wait_op.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/version.hpp>
#include <cerrno>
#include <utility>

#include "platform/proxy-core/session/relay_buffer.hpp"

namespace tolm::proxycore {
namespace {

[[noreturn]] void throw_errno(int e) {
    throw asio::system_error(asio::error_code(e, asio::error::get_system_category()));
}

using SocketImpl = asio::detail::reactive_socket_service_base::base_implementation_type;

// Asio keeps a few state bits per socket in its implementation record, reached here through a pointer to
// the protected member (well formed when named through a derived class).
struct SocketInternals : asio::ip::tcp::socket {
    static SocketImpl& impl(asio::ip::tcp::socket& s) {
        return (s.*(&SocketInternals::impl_)).get_implementation();
    }
};

#if defined(ASIO_HAS_EPOLL) && ASIO_VERSION >= 102200 && ASIO_VERSION < 102300
// Read waits without a system call. Sockets sit in the epoll set edge-triggered for reading from the moment
// they are registered; Asio's async_wait nevertheless re-arms the descriptor (EPOLL_CTL_MOD) at every
// wait, which makes the kernel look at the socket again. Its reactor also keeps, per socket, whether
// readiness has been reported since a read last came up empty (the flag its speculative reads use); a wait
// started the way speculative reads are started completes at once when that flag is set and otherwise
// queues without touching the epoll set. Our reads are plain system calls, so they clear the flag
// themselves, but only when the socket is known to be empty: after EAGAIN, or before it is connected. A
// short read is not enough: an end of stream or a reset that arrived together with the data has been
// reported already and would never be again, so waits after short reads re-arm.
using Reactor = asio::detail::epoll_reactor;
using ReadyFlags = bool (Reactor::descriptor_state::*)[Reactor::max_ops];

// Members Asio keeps private (an acceptor's implementation record, the reactor's own state) are handed out
// through a friend function found by a tag, defined by an explicit instantiation (which may name them:
// access is not checked there).
template <typename Tag, typename Tag::Member member>
struct Expose {
    friend typename Tag::Member exposed(Tag) { return member; }
};
// An acceptor's implementation record (the member is private, not protected, there).
struct AcceptorImplTag {
    using Member = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                                asio::any_io_executor>
        asio::ip::tcp::acceptor::*;
    friend Member exposed(AcceptorImplTag);
};
template struct Expose<AcceptorImplTag, &asio::ip::tcp::acceptor::impl_>;

SocketImpl& implementation(asio::ip::tcp::acceptor& a) {
    return (a.*exposed(AcceptorImplTag{})).get_implementation();
}

SocketImpl& implementation(asio::ip::tcp::socket& s) {
    return SocketInternals::impl(s);
}

// The reactor's own state keeps these members private. The flag that lets a wait on a socket skip its
// re-arm:
struct ReadyFlagsTag {
    using Member = ReadyFlags;
    friend Member exposed(ReadyFlagsTag);
};
template struct Expose<ReadyFlagsTag, &Reactor::descriptor_state::try_speculative_>;
// The reactor a registered socket belongs to, from its own state: looking the service up by type takes a
// lock and compares type names at every wait.
struct ReactorTag {
    using Member = Reactor* Reactor::descriptor_state::*;
    friend Member exposed(ReactorTag);
};
template struct Expose<ReactorTag, &Reactor::descriptor_state::reactor_>;
// The events a socket is registered for, and the epoll set itself, for listeners made level-triggered.
struct RegisteredTag {
    using Member = std::uint32_t Reactor::descriptor_state::*;
    friend Member exposed(RegisteredTag);
};
template struct Expose<RegisteredTag, &Reactor::descriptor_state::registered_events_>;
struct EpollFdTag {
    using Member = int Reactor::*;
    friend Member exposed(EpollFdTag);
};
template struct Expose<EpollFdTag, &Reactor::epoll_fd_>;

void mark_empty(SocketImpl& impl) {
    if (auto* state = impl.reactor_data_)
        (state->*exposed(ReadyFlagsTag{}))[Reactor::read_op] = false;
}

void mark_empty(asio::ip::tcp::socket& socket) {
    mark_empty(SocketInternals::impl(socket));
}

// Takes a queued wait off the socket when the awaiting coroutine is cancelled (`||` of awaitables).
class CancelReadWait {
  public:
    CancelReadWait(Reactor& reactor, Reactor::per_descriptor_data& state, int fd)
        : reactor_(reactor), state_(state), fd_(fd) {}
    void operator()(asio::cancellation_type_t type) {
        if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                       asio::cancellation_type::total)))
            reactor_.cancel_ops_by_key(fd_, state_, Reactor::read_op, this);
    }

  private:
    Reactor& reactor_;
    Reactor::per_descriptor_data& state_;
    int fd_;
};

template <typename Object>
struct StartReadWait {
    Object* object;

    template <typename Handler>
    void operator()(Handler&& handler) const {
        using Op = asio::detail::reactive_wait_op<std::decay_t<Handler>, asio::any_io_executor>;
        auto& impl = implementation(*object);
        const auto& executor = object->get_executor();
        auto& reactor = impl.reactor_data_ != nullptr
                            ? *(impl.reactor_data_->*exposed(ReactorTag{}))
                            : asio::use_service<Reactor>(asio::query(executor, asio::execution::context));
        bool is_continuation = asio_handler_cont_helpers::is_continuation(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(asio::error_code(), handler, executor);
        if (slot.is_connected())
            p.p->cancellation_key_ =
                &slot.template emplace<CancelReadWait>(reactor, impl.reactor_data_, impl.socket_);
        reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
        p.v = p.p = nullptr;
    }
};

// Waits for readability; `quiet` only when the socket has been marked empty since it last had data.
asio::awaitable<void> wait_read(asio::ip::tcp::socket& socket, bool quiet) {
    if (!quiet)
        return socket.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
    return asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
        StartReadWait<asio::ip::tcp::socket>{&socket}, asio::use_awaitable);
}

bool set_level_triggered_impl(asio::ip::tcp::acceptor& acceptor, bool level) {
    auto* state = implementation(acceptor).reactor_data_;
    if (state == nullptr)
        return false;
    std::uint32_t& events = state->*exposed(RegisteredTag{});
    epoll_event ev{};
    ev.events = level ? events & ~static_cast<std::uint32_t>(EPOLLET) : events | EPOLLET;
    ev.data.ptr = state;
    if (::epoll_ctl((*(state->*exposed(ReactorTag{}))).*exposed(EpollFdTag{}), EPOLL_CTL_MOD,
                    acceptor.native_handle(), &ev) != 0)
        return false;
    events = ev.events;
    return true;
}

asio::awaitable<std::tuple<asio::error_code>> wait_acceptable_impl(asio::ip::tcp::acceptor& acceptor) {
    mark_empty(implementation(acceptor));
    return asio::async_initiate<decltype(use_tuple), void(asio::error_code)>(
        StartReadWait<asio::ip::tcp::acceptor>{&acceptor}, use_tuple);
}
#else
void mark_empty(asio::ip::tcp::socket&) {}

asio::awaitable<void> wait_read(asio::ip::tcp::socket& socket, bool) {
    return socket.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
}

bool set_level_triggered_impl(asio::ip::tcp::acceptor&, bool) {
    return false;
}

asio::awaitable<std::tuple<asio::error_code>> wait_acceptable_impl(asio::ip::tcp::acceptor& acceptor) {
    return acceptor.async_wait(asio::socket_base::wait_read, use_tuple);
}
#endif

// A relay's read wait gathers after a wake-up that read two Shadowsocks chunks' worth or more, until eight
// chunks' worth has come.
constexpr std::size_t kGatherFrom = 2 * proto::shadowsocks::kMaxPayload;
constexpr std::size_t kGatherBytes = 8 * proto::shadowsocks::kMaxPayload;

// The completion of a relay direction's wait.
struct Resume {
    RelayOwner* owner;
    bool upstream;
    std::shared_ptr<void> keep;

    void operator()(const asio::error_code& ec) { owner->resume(upstream, ec); }
};

}  // namespace

void note_empty(asio::ip::tcp::socket& socket) {
    mark_empty(socket);
}

bool set_level_triggered(asio::ip::tcp::acceptor& acceptor, bool level) {
    return set_level_triggered_impl(acceptor, level);
}

asio::awaitable<std::tuple<asio::error_code>> wait_acceptable(asio::ip::tcp::acceptor& acceptor) {
    return wait_acceptable_impl(acceptor);
}

void adopt_socket(asio::ip::tcp::socket& socket) {
    auto& state = SocketInternals::impl(socket).state_;
    state |= asio::detail::socket_ops::internal_non_blocking;
    state &= static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, bool drained)
    : socket_(std::move(socket)), drained_(drained), empty_(drained) {}

bool TcpStream::start_wait() {
    // Whatever the wait ends with, the next read finds out.
    drained_ = false;
    return std::exchange(empty_, false);
}

asio::awaitable<void> TcpStream::wait_readable() {
    return wait_read(socket_, start_wait());
}

void TcpStream::wait_readable(RelayOwner& owner, bool upstream, std::shared_ptr<void> keep) {
    Resume resume{&owner, upstream, std::move(keep)};
    if (gathers_ != nullptr) {
        const bool gather = std::exchange(read_since_wait_, 0) >= kGatherFrom;
        if (gather != gathering_)
            set_gathering(gather);
        if (gathering_)
            gathers_->add(*this);
    }
#if defined(ASIO_HAS_EPOLL) && ASIO_VERSION >= 102200 && ASIO_VERSION < 102300
    if (start_wait()) {
        StartReadWait<asio::ip::tcp::socket>{&socket_}(std::move(resume));
        return;
    }
#else
    start_wait();
#endif
    socket_.async_wait(asio::socket_base::wait_read, std::move(resume));
}

void TcpStream::wait_writable(RelayOwner& owner, bool upstream, std::shared_ptr<void> keep) {
    socket_.async_wait(asio::socket_base::wait_write, Resume{&owner, upstream, std::move(keep)});
}

std::ptrdiff_t TcpStream::finish_read(ssize_t n, std::size_t wanted) {
    if (pending())
        gathers_->remove(*this);
    if (n >= 0) {
        read_since_wait_ += static_cast<std::size_t>(n);
        // A short read almost always means the socket is empty now; a full one may have left more behind.
        drained_ = static_cast<std::size_t>(n) < wanted;
        empty_ = false;
        return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_ = empty_ = true;
        mark_empty(socket_);
        return -1;
    }
    if (errno == EINTR)
        return -1;
    throw_errno(errno);
}

std::ptrdiff_t TcpStream::read_now(std::span<std::uint8_t> into) {
    ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), 0);
    return finish_read(n, into.size());
}

std::ptrdiff_t TcpStream::read_now(std::span<const std::span<std::uint8_t>> into) {
    std::array<iovec, 8> iov{};
    std::size_t count = std::min(into.size(), iov.size()), wanted = 0;
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {into[i].data(), into[i].size()};
        wanted += into[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::recvmsg(socket_.native_handle(), &msg, 0);
    return finish_read(n, wanted);
}

bool TcpStream::send_now(std::span<const std::uint8_t>& data) {
    while (!data.empty()) {
        ssize_t n = ::send(socket_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data = data.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            throw_errno(errno);
    }
    return true;
}

asio::awaitable<void> TcpStream::send(std::span<const std::uint8_t> data) {
    while (!send_now(data))
        co_await socket_.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
}

asio::awaitable<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buf) {
    while (true) {
        if (drained_)
            co_await wait_readable();
        std::ptrdiff_t n = read_now(buf);
        if (n >= 0)
            co_return static_cast<std::size_t>(n);
    }
}

asio::awaitable<std::size_t> TcpStream::read_bounded(std::span<std::uint8_t> buf) {
    while (true) {
        if (drained_) {
            empty_ = true;
            mark_empty(socket_);
            co_await wait_readable();
        }
        std::ptrdiff_t n = read_now(buf);
        if (n >= 0)
            co_return static_cast<std::size_t>(n);
    }
}

asio::awaitable<void> TcpStream::write_all(std::span<const std::uint8_t> data) {
    if (!send_now(data))
        co_await send(data);
}

bool flush(TcpStream& to, Unsent& unsent, std::uint64_t& count) {
    if (unsent.rest.empty())
        return true;
    if (!to.send_now(unsent.rest))
        return false;
    count += unsent.counted;
    unsent = {};
    return true;
}

RelayStep copy_now(TcpStream& from, TcpStream& to, Unsent& unsent, std::uint64_t& count) {
    if (!flush(to, unsent, count))
        return RelayStep::WaitSink;
    while (true) {
        if (from.drained())
            return RelayStep::WaitSource;
        RelayBuffer buf = RelayBuffer::take();
        std::ptrdiff_t n = from.read_now(buf.span());
        if (n < 0)
            continue;
        if (n == 0)
            return RelayStep::Ended;
        from.delay_acks_for(static_cast<std::size_t>(n));
        to.coalesce_for(static_cast<std::size_t>(n));
        std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
        if (!to.send_now(data)) {
            unsent = {std::move(buf), data, static_cast<std::size_t>(n)};
            return RelayStep::WaitSink;
        }
        count += static_cast<std::size_t>(n);
    }
}

RelayStep DirectStream::relay_up(TcpStream& client, std::uint64_t& sent) {
    return copy_now(client, sock_, up_, sent);
}

RelayStep DirectStream::relay_down(TcpStream& client, std::uint64_t& received) {
    return copy_now(sock_, client, down_, received);
}

namespace {

// Whether a stream that moved `piece` at one wake-up carries a bulk transfer now (`was`: before it). A whole
// Shadowsocks chunk's worth or more at once makes a bulk transfer, a few KiB or less a request or an answer;
// in between the choice stands.
bool bulk_piece(std::size_t piece, bool was) {
    constexpr std::size_t kBulk = proto::shadowsocks::kMaxPayload;
    constexpr std::size_t kSmall = 4096;
    return piece >= kBulk ? true : piece < kSmall ? false : was;
}

}  // namespace

void TcpStream::coalesce_for(std::size_t piece) {
    const bool coalesce = bulk_piece(piece, coalescing_);
    if (coalesce == coalescing_)
        return;
    coalescing_ = coalesce;
    int nodelay = coalesce ? 0 : 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
}

void TcpStream::delay_acks_for(std::size_t piece) {
    const bool delay = bulk_piece(piece, acks_delayed_);
    if (delay == acks_delayed_)
        return;
    acks_delayed_ = delay;
    // Only the way in needs a call: quick ACKs come back by themselves with the next timer or small read.
    if (!delay)
        return;
    int quick = 0;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
}

void TcpStream::set_gathering(bool on) {
    gathering_ = on;
    int bytes = on ? static_cast<int>(kGatherBytes) : 1;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

// The wait has gathered less than it asked for in its time: it takes what has come. Lowering the mark makes
// the kernel report the socket readable at once if anything is queued; otherwise the next byte wakes it.
void TcpStream::expired() {
    set_gathering(false);
}

void TcpStream::shutdown_send() {
    ::shutdown(socket_.native_handle(), SHUT_WR);
}

void TcpStream::close() {
    if (pending())
        gathers_->remove(*this);
    asio::error_code ec;
    socket_.close(ec);
}

}  // namespace tolm::proxycore
