// The channel to the helper: messages and frames, the decoding of replies, and requests against a real socket
// served by the test (root's, as the client insists; CI runs as root).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "base/guard.hpp"
#include "testing/temp_home.hpp"
#include "tun/xpc/client.hpp"
#include "tun/xpc/message.hpp"
#include "tun/xpc/socket.hpp"

namespace tolm::tun::xpc {
namespace {

using namespace std::chrono_literals;

TEST(XpcMessage, RoundTripsEveryKindOfValue) {
    Dictionary d;
    dict_set_bool(d, "ok", true);
    dict_set_bool(d, "no", false);
    dict_set_int64(d, "pid", 4242);
    // The largest value that fits in the head byte itself; 4242 above needs two more bytes (19 10
    // 92).
    dict_set_int64(d, "small", 23);
    dict_set_int64(d, "negative", -1);
    // The two ends of the range take eight-byte arguments. INT64_MIN travels as a negative with
    // the argument INT64_MAX, so a slip in the -1 - i conversion would show here.
    dict_set_int64(d, "min", INT64_MIN);
    dict_set_int64(d, "max", INT64_MAX);
    dict_set_string(d, "message", "正在启动连接");
    // Longer than 65535, so its length needs the four-byte form.
    dict_set_data(d, "config", Bytes(70000, 0x7b));
    auto decoded = decode(encode(d));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, d);
    EXPECT_EQ(get_i64(*decoded), 4242);
    EXPECT_EQ(get_string(*decoded, "message"), "正在启动连接");
    EXPECT_FALSE(get_string(*decoded, "pid")) << "another type reads as missing";
    EXPECT_EQ(get_i64(Dictionary{}), 0);
    // Keys and texts holding a NUL byte are empty.
    EXPECT_EQ(cstring(std::string("a\0b", 3)), "");
    // The stored text keeps its stray byte; only the reader replaces it, with U+FFFD, which is ef
    // bf bd in UTF-8.
    Dictionary bad_utf8{{"s", std::string("ok\xff")}};
    EXPECT_EQ(get_string(bad_utf8, "s"), "ok\xef\xbf\xbd");
}

TEST(XpcMessage, RefusesWhatIsNoMessage) {
    // Five bytes, a1 61 6b 61 76: a map of one entry, then two texts of one byte each. The last
    // two cases below cut it short and lengthen it.
    const auto bytes = encode({{"k", std::string("v")}});
    // Each case is stopped by a different check in decode: the map type, the length form, the
    // key's type, the value's type, the repeated key, the bytes left for a text, and the bytes
    // after the map.
    struct Case {
        Bytes b;
        const char* why;
    } cases[] = {
        {{0x80}, "an array"},
        {{0xbf}, "an indefinite map"},
        {{0xa1, 0x01, 0x01}, "a key that is no text"},
        {{0xa1, 0x61, 'k', 0xa0}, "a nested map"},
        {{0xa2, 0x61, 'k', 0xf5, 0x61, 'k', 0xf4}, "a repeated key"},
        {Bytes(bytes.begin(), bytes.end() - 1), "a cut message"},
        {[&] {
             Bytes b = bytes;
             b.push_back(0);
             return b;
         }(),
         "bytes after it"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decode(c.b)) << c.why;
    // The data alone fills the limit; the map head, the key and the data's own head add 1 + 7 + 5
    // bytes, so the encoding is 13 bytes too long.
    Dictionary huge{{"config", Bytes(kMaxMessageBytes, 0)}};
    EXPECT_FALSE(frame(huge));
}

// A reply that fails to parse is recorded as a failure and replaced by a default Reply, so the
// checks that follow still have a value to look at. The error is read only when the expectation
// fails.
Reply decoded(std::string_view method, const Dictionary& d) {
    auto r = parse_reply(method, d);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Reply{};
}

TEST(XpcSocket, AMessageNamesItsSenderOnlyWhenOneProcessSentAllOfIt) {
    Dictionary request;
    dict_set_string(request, "method", "status");
    const Bytes bytes = frame(request).value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Sends through one end of a fresh socket pair and returns the sender that read_message names
    // at the other. `passing` decides whether the reading end asks for credentials.
    const auto read_back = [&](bool passing, const std::function<void(int)>& send) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const int on = passing ? 1 : 0;
        // Set before anything is written, so that the bytes are sent with credentials from the
        // first one on.
        EXPECT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
        // The whole frame is written before the read starts. That works on one thread because its
        // 19 bytes fit in the socket's buffer.
        send(pair[1]);
        const ReadResult r = read_message(pair[0], deadline);
        ::close(pair[0]);
        ::close(pair[1]);
        EXPECT_EQ(r.status, ReadStatus::Message) << r.error;
        return r.sender;
    };
    // Bytes [from, to) of the frame, written by a child of this process.
    const auto from_child = [&bytes](int fd, std::size_t from, std::size_t to) {
        const pid_t child = ::fork();
        // _Exit ends the child without running destructors or exit handlers, which belong to the
        // test process it was copied from.
        if (child == 0)
            std::_Exit(::write(fd, bytes.data() + from, to - from) == static_cast<ssize_t>(to - from) ? 0
                                                                                                      : 1);
        // Waiting for the child puts its bytes in the socket before the caller goes on, and so
        // fixes the order when two processes write.
        int status = 0;
        ::waitpid(child, &status, 0);
        return child;
    };
    EXPECT_EQ(read_back(true, [&](int fd) { ASSERT_TRUE(write_message(fd, request, deadline)); }),
              ::getpid());
    pid_t child = 0;
    EXPECT_EQ(read_back(true, [&](int fd) { child = from_child(fd, 0, bytes.size()); }), child);
    EXPECT_EQ(read_back(true,
                        [&](int fd) {
                            // This process writes the four length bytes and the child the body.
                            // The message still arrives whole, but no single process can be named.
                            ASSERT_EQ(::write(fd, bytes.data(), 4), 4);
                            from_child(fd, 4, bytes.size());
                        }),
              0)
        << "a message two processes wrote";
    // The same message as in the first check, but without SO_PASSCRED on the reading end it comes
    // with no sender.
    EXPECT_EQ(read_back(false, [&](int fd) { ASSERT_TRUE(write_message(fd, request, deadline)); }), 0);
}

TEST(XpcReplies, DecodeByTheMethodSent) {
    Dictionary stopped_status{{"ok", true},
                              {"running", false},
                              {"clash_addr", std::string("127.0.0.1:1")},
                              {"clash_secret", std::string("s")},
                              {"since", std::string("t")},
                              {"pid", std::int64_t{7}},
                              {"dns_reason", std::string("")},
                              {"helper_version", std::string("1.1.5")}};
    // Everything that describes a running core was sent along with running = false and must be
    // dropped; the helper's version does not depend on running and stays.
    auto s = decoded("status", stopped_status).status;
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.pid || s.clash_addr || s.clash_secret || s.since || s.dns_reason);
    EXPECT_EQ(s.helper_version, "1.1.5");
    EXPECT_FALSE(s.helper_build);

    Dictionary running{
        {"ok", true}, {"running", true}, {"pid", std::int64_t{0}}, {"clash_addr", std::string("a")}};
    auto r = decoded("status", running).status;
    EXPECT_TRUE(r.running);
    EXPECT_FALSE(r.pid) << "a pid of 0 is none";
    EXPECT_EQ(r.clash_addr, "a");

    // No clash_addr is sent, which must read as an empty text and not as an error, and an empty
    // dns_reason must read as none.
    Dictionary started{
        {"ok", true}, {"pid", std::int64_t{99}}, {"dns_applied", true}, {"dns_reason", std::string()}};
    auto st = decoded("start", started);
    EXPECT_EQ(st.kind, ReplyKind::Start);
    EXPECT_EQ(st.start.pid, 99u);
    EXPECT_EQ(st.start.clash_addr, "");
    EXPECT_TRUE(st.start.dns_applied);
    EXPECT_FALSE(st.start.dns_reason);

    for (auto [method, kind] : {std::pair{"stop", ReplyKind::Stop},
                                {"lease", ReplyKind::Leased},
                                {"restart", ReplyKind::Restart},
                                {"flush_dns", ReplyKind::Done},
                                {"restore_dns", ReplyKind::Done}})
        EXPECT_EQ(decoded(method, {{"ok", true}}).kind, kind) << method;

    // Neither "ok" nor a code is present, so the failure has to be filled in with the code
    // "unknown" and an empty message.
    auto remote = parse_reply("status", Dictionary{{"running", true}});
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().kind, XpcErrorKind::Remote) << "no \"ok\" is a failure";
    EXPECT_EQ(remote.error().code, "unknown");
    EXPECT_EQ(remote.error().message, "");
    // The reply itself is a success; the method alone makes it an error.
    auto unknown = parse_reply("frobnicate", Dictionary{{"ok", true}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, XpcErrorKind::Protocol);
    EXPECT_EQ(unknown.error().text, "未知方法 frobnicate");
    // The flag in the event decides the kind: true means the connection broke after the request
    // went out, false that it never worked.
    EXPECT_EQ(parse_reply("stop", ConnectionEvent{true, "Connection interrupted"}).error().kind,
              XpcErrorKind::Interrupted);
    EXPECT_EQ(parse_reply("stop", ConnectionEvent{false, "Connection invalid"}).error().kind,
              XpcErrorKind::Connect);
    EXPECT_EQ(parse_reply("stop", Unreadable{"x"}).error().kind, XpcErrorKind::Protocol);
}

// A helper stand-in on a socket of the test's: each connection gets `answer`'s reply to its request (or is
// dropped when it answers nothing); connections stay open until the peer closes them.
class FakeHelper {
  public:
    using Answer = std::function<std::optional<Dictionary>(const Dictionary& request)>;

    // `before_accepting` runs on the helper's thread before it takes the first connection.
    explicit FakeHelper(
        Answer answer, std::function<void()> before_accepting = [] {})
        : answer_(std::move(answer)) {
        ::chmod(dir_.path().c_str(), 0755);
        path_ = dir_.path() / "com.tolm.helper";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The socket listens before the thread starts, so a client can connect as soon as the
        // constructor returns, even while before_accepting still blocks.
        EXPECT_EQ(::listen(listener_, 16), 0);
        thread_ = std::jthread([this, before_accepting = std::move(before_accepting)] {
            before_accepting();
            // Connections are served one at a time: one that is held open keeps the next waiting
            // in the queue.
            while (true) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                // One allowance of 5 s for the greeting, the request and the reply of this
                // connection.
                auto deadline = std::chrono::steady_clock::now() + 5s;
                if (refuse_) {
                    ::close(fd);
                    continue;
                }
                // Filled with the number of requests so far plus one: 32 bytes of 1 for the first,
                // of 2 for the second. A client that sent an earlier connection's nonce again
                // would be noticed.
                const Bytes nonce(kNonceBytes, static_cast<std::uint8_t>(requests_.size() + 1));
                (void)write_message(fd, greeting(nonce), deadline);
                ReadResult request = read_message(fd, deadline);
                if (request.status == ReadStatus::Message) {
                    // Recorded before the answer goes out or the connection is dropped, so a test
                    // whose call has returned with either finds its request here.
                    carried_nonce_.push_back(carries_nonce(request.message, nonce));
                    requests_.push_back(request.message);
                    if (auto reply = answer_(request.message)) {
                        (void)write_message(fd, *reply, deadline);
                        // Held open, as a lease is, until the client goes.
                        ReadResult end = read_message(fd, std::chrono::steady_clock::now() + 5s);
                        // Only an end without another message counts. If the client holds on past
                        // the 5 s, the read times out and this stays false.
                        closed_after_reply_ = end.status == ReadStatus::Closed;
                    }
                }
                ::close(fd);
            }
        });
    }
    // Shutting the listener down makes a blocked accept4 fail, which is what ends the thread's
    // loop.
    ~FakeHelper() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Joined here and not left to the jthread's own destructor: the members declared after
        // thread_ are destroyed before it, and the loop still uses them.
        thread_.join();
    }
    const std::filesystem::path& path() const { return path_; }
    const std::vector<Dictionary>& requests() const { return requests_; }
    // Whether each request carried the nonce of its connection's greeting.
    const std::vector<bool>& carried_nonce() const { return carried_nonce_; }
    bool closed_after_reply() const { return closed_after_reply_; }
    // From now on each connection ends before its greeting, as the helper ends one whose process it refused.
    void refuse() { refuse_ = true; }

  private:
    testing::TempDir dir_;
    std::filesystem::path path_;
    Answer answer_;
    int listener_ = -1;
    std::jthread thread_;
    std::vector<Dictionary> requests_;
    std::vector<bool> carried_nonce_;
    // Atomic because the helper's thread writes it while a test polls it.
    std::atomic<bool> closed_after_reply_{false};
    std::atomic<bool> refuse_{false};
};

TEST(XpcClient, SendsTheMethodAndConfigAndReadsTheReply) {
    // The client refuses sockets that are not root's, and without root the test could not create
    // one that is.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the client talks only to root's sockets";
    FakeHelper helper([](const Dictionary& request) -> std::optional<Dictionary> {
        if (get_string(request, "method") == "start")
            return Dictionary{
                {"ok", true}, {"pid", std::int64_t{31}}, {"clash_addr", std::string("127.0.0.1:9")}};
        return Dictionary{
            {"ok", false}, {"code", std::string("precondition_failed")}, {"message", std::string("忙")}};
    });
    auto started = call_socket(helper.path(), "start", Bytes{'{', '}'}, 5s);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->reply.start.pid, 31u);
    // The helper is a thread of this process, so the peer is the test itself.
    EXPECT_EQ(started->peer_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(dict_get_data(helper.requests().at(0), "config"), (Bytes{'{', '}'}));
    auto refused = call_socket(helper.path(), "restart", std::nullopt, 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, XpcErrorKind::Remote);
    EXPECT_EQ(refused.error().code, "precondition_failed");
    // A request without a config leaves the key out and does not send empty data.
    EXPECT_FALSE(helper.requests().at(1).count("config"));
    // Each request carried the nonce its own connection was greeted with.
    EXPECT_EQ(helper.carried_nonce(), (std::vector<bool>{true, true}));
    // A connection the helper ends before greeting it was refused, as a peer that fails the requirement.
    helper.refuse();
    auto turned_away = call_socket(helper.path(), "status", std::nullopt, 5s);
    ASSERT_FALSE(turned_away);
    EXPECT_EQ(turned_away.error().kind, XpcErrorKind::Connect) << turned_away.error().display();
    // Still the two from before: the client did not get a greeting, so it sent no request.
    EXPECT_EQ(helper.requests().size(), 2u);
}

TEST(XpcClient, TellsABrokenConnectionFromASilentOneAndAStranger) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the client talks only to root's sockets";
    {
        // The request is read and the connection then closed without a reply, which must count as
        // broken and not as refused.
        FakeHelper dropping([](const Dictionary&) { return std::nullopt; });
        auto r = call_socket(dropping.path(), "status", std::nullopt, 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, XpcErrorKind::Interrupted);
    }
    {
        // The answer takes 600 ms against a limit of 200 ms, so the connection is alive but silent
        // when the client gives up. The helper's destructor then waits for the sleep to end.
        FakeHelper slow([](const Dictionary&) {
            std::this_thread::sleep_for(600ms);
            return Dictionary{{"ok", true}};
        });
        auto r = call_socket(slow.path(), "status", std::nullopt, 200ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, XpcErrorKind::Timeout);
    }
    // A directory without a socket in it: there is nothing to connect to.
    testing::TempDir empty;
    auto missing = call_socket(empty.path() / "com.tolm.helper", "status", std::nullopt, 1s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, XpcErrorKind::Connect);
    // A socket someone else owns, or in a directory others may write, is not the helper's.
    FakeHelper squatted([](const Dictionary&) { return Dictionary{{"ok", true}}; });
    // Only the file's owner changes; the listener still belongs to this process, so the refusal
    // must come from the check of the file.
    ASSERT_EQ(::chown(squatted.path().c_str(), 65534, 65534), 0);
    auto stranger = call_socket(squatted.path(), "status", std::nullopt, 1s);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().kind, XpcErrorKind::Connect);
    // The owner is put back first, so that the directory's mode is the only thing wrong in the
    // next call.
    ASSERT_EQ(::chown(squatted.path().c_str(), 0, 0), 0);
    ::chmod(squatted.path().parent_path().c_str(), 0777);
    EXPECT_EQ(call_socket(squatted.path(), "status", std::nullopt, 1s).error().kind, XpcErrorKind::Connect);
    // Both calls had to fail before a request was sent.
    EXPECT_TRUE(squatted.requests().empty());
}

// Someone fills the helper's queue of connections: the request waits for room up to its deadline and then
// times out; it never takes the socket it could not connect for a stranger's.
TEST(XpcClient, AFullQueueIsWaitedOutAndNeverTakenForAStranger) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the client talks only to root's sockets";
    std::promise<void> accepting;
    bool opened = false;
    // Can be called twice, by the thread below and by the guard, but sets the promise once, since
    // a second set_value would throw. The guard is declared after helper and so runs before its
    // destructor, which joins the thread that waits on this promise.
    const auto open = [&] {
        if (!std::exchange(opened, true))
            accepting.set_value();
    };
    // The thread blocks before its first accept, so nothing drains the queue. The future is shared
    // because std::function needs a callable that can be copied, and a plain future cannot be.
    FakeHelper helper(
        [](const Dictionary&) {
            return Dictionary{{"ok", true}};
        },
        [waiting = accepting.get_future().share()] { waiting.wait(); });
    // Also when the test fails early: the helper's thread must not wait for ever.
    const auto open_at_end = base::make_scope_guard(open);
    // Keeps the connections open; their places in the queue are what makes it full.
    std::vector<base::UniqueFd> flood;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, helper.path().c_str());
    while (flood.size() < 1000) {
        // Non-blocking, so that connect fails at once on a full queue instead of waiting for room.
        base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            break;
        flood.push_back(std::move(fd));
    }
    // Tells a queue that filled from a loop that merely reached its cap.
    ASSERT_LT(flood.size(), 1000u) << "the queue never filled";
    auto full = call_socket(helper.path(), "status", std::nullopt, 300ms);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, XpcErrorKind::Timeout) << full.error().display();
    // The flood gives up and the helper takes connections again while a request waits.
    std::jthread room([&] {
        // Gives the call below time to run into the full queue first.
        std::this_thread::sleep_for(200ms);
        // Cleared before the helper starts to accept. Connections already closed are done with at
        // once, while open ones would each hold the helper for up to 5 s waiting for a request,
        // and the queue of them would outlast the 20 s below.
        flood.clear();
        open();
    });
    auto waited = call_socket(helper.path(), "status", std::nullopt, 20s);
    room.join();
    EXPECT_TRUE(waited) << waited.error().display();
}

TEST(XpcClient, ALeaseHoldsItsConnectionUntilDropped) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the client talks only to root's sockets";
    FakeHelper helper([](const Dictionary&) { return Dictionary{{"ok", true}}; });
    {
        auto lease = open_lease_socket(helper.path(), 5s);
        ASSERT_TRUE(lease) << lease.error().display();
        EXPECT_TRUE(lease->held());
        // Time for the helper to notice if the client had closed the connection right after the
        // reply.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(helper.closed_after_reply());
        // The connection passes to `moved`, and the end of this block closes it.
        Lease moved = std::move(*lease);
        EXPECT_TRUE(moved.held());
    }
    // The helper's thread sees the end in its own time, so the flag is polled for up to 2 s (100
    // times 20 ms).
    for (int i = 0; i < 100 && !helper.closed_after_reply(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(helper.closed_after_reply());
    EXPECT_EQ(get_string(helper.requests().at(0), "method"), "lease");
    Lease empty;
    EXPECT_FALSE(empty.held());
}

}  // namespace
}  // namespace tolm::tun::xpc
