/*
 * Exercises the one-shot, bounded, broadcast and select primitives with real threads and real
 * timeouts. Blocking cases hand the opposite action to a Later, so the main thread waits while the
 * other side sends, receives, drops its end or cancels. Many waits that should succeed carry a 30s
 * limit, so a lost wake-up fails an expectation instead of hanging the run, while waits meant to
 * expire get 10 or 20 ms.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolm::base {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on a thread after a short pause, so that the main thread is already blocked when it happens.
class Later {
  public:
    template <class F>
    explicit Later(F fn)
        : t_([fn = std::move(fn)]() mutable {
              // The pause only makes it likely that the other thread is blocked by now; nothing
              // synchronises the two.
              std::this_thread::sleep_for(30ms);
              fn();
          }) {}
    // Joining here lets callbacks capture by reference: a Later declared after the objects it uses
    // is destroyed first, so its callback has finished before they go.
    ~Later() { t_.join(); }

  private:
    std::jthread t_;
};

TEST(RecvError, Messages) {
    struct Case {
        RecvError e;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{{RecvErrorKind::empty}, "channel empty"},
                                           {{RecvErrorKind::closed}, "channel closed"},
                                           {{RecvErrorKind::timed_out}, "receive timed out"},
                                           {{RecvErrorKind::cancelled}, "receive cancelled"},
                                           {{RecvErrorKind::lagged, 6}, "receiver lagged by 6"}}) {
        EXPECT_EQ(c.e.message(), c.text);
    }
}

TEST(Oneshot, DeliversOnceAcrossThreads) {
    // A unique_ptr cannot be copied, so this also proves that the value is moved all the way
    // through.
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    Later l([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<int>(9))); });
    auto r = rx.recv(30s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, 9);
    // Once the single value is taken nothing more can come, so the answer is closed rather than
    // empty.
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::closed);
}

TEST(Oneshot, SenderDroppedWhileReceiverWaits) {
    auto [tx, rx] = oneshot<int>();
    // The optional gives the other thread a way to destroy the sender at a chosen moment; the
    // moved-from tx lives on to the end of the test but no longer holds the channel open.
    std::optional<OneshotSender<int>> holder(std::move(tx));
    Later l([&] { holder.reset(); });
    auto r = rx.recv(30s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RecvErrorKind::closed);
}

TEST(Oneshot, TimeOutCancelAndGoneReceiver) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::empty);
    EXPECT_EQ(rx.recv(20ms).error().kind, RecvErrorKind::timed_out);
    CancellationToken token;
    {
        Later l([&] { token.cancel(); });
        // With no time limit, only the token can end this wait.
        EXPECT_EQ(rx.recv(kForever, token).error().kind, RecvErrorKind::cancelled);
    }
    // An empty poll, a timeout and a cancellation must all leave the receiver connected; only its
    // destruction below closes the channel for the sender.
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

TEST(Mpsc, KeepsOrderAndBlocksSendersWhenFull) {
    auto [tx, rx] = channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_TRUE(tx.send(2).ok());
    // Both refused sends must leave nothing queued: the drain below finds 1, 2 and a single 3,
    // then times out.
    EXPECT_EQ(tx.try_send(3).error(), SendError::full);
    EXPECT_EQ(tx.send(3, 20ms).error(), SendError::timed_out);
    {
        // A blocked sender goes on once the receiver makes room.
        Later l([&rx = rx] { EXPECT_EQ(*rx.recv(30s), 1); });
        EXPECT_TRUE(tx.send(3, 30s).ok());
    }
    EXPECT_EQ(*rx.recv(), 2);
    EXPECT_EQ(*rx.recv(), 3);
    EXPECT_EQ(rx.recv(10ms).error().kind, RecvErrorKind::timed_out);
}

TEST(Mpsc, ManyProducersThenClosedOnceDrained) {
    auto [tx, rx] = channel<int>(4);
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
        // Each thread owns a copy of the sender and the original is dropped after the loop, so the
        // channel closes when the last producer is done, which is what ends the receive loop.
        producers.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < 250; ++i)
                ASSERT_TRUE(tx.send(p * 1000 + i, 30s).ok());
        });
    }
    { auto dropped = std::move(tx); }
    // Starting at -1 makes 0 the expected first item of each producer.
    std::vector<int> last(4, -1);
    int count = 0;
    for (;;) {
        auto r = rx.recv(30s);
        if (!r) {
            EXPECT_EQ(r.error().kind, RecvErrorKind::closed);
            break;
        }
        // Undoes p * 1000 + i: 3249 is item 249 of producer 3. Items stay below 1000, so the two
        // parts cannot mix.
        int p = *r / 1000, i = *r % 1000;
        EXPECT_EQ(i, last[p] + 1);  // per-producer order is kept
        last[p] = i;
        ++count;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(count, 1000);
}

TEST(Mpsc, ReceiverGoneWakesBlockedSender) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.send(1).ok());
    std::optional<Receiver<int>> holder(std::move(rx));
    Later l([&] { holder.reset(); });
    // The one slot is taken, so this send can end early only through the receiver's disappearance.
    EXPECT_EQ(tx.send(2, 30s).error(), SendError::closed);
    EXPECT_TRUE(tx.is_closed());
    CancellationToken token;
    token.cancel();
    auto [tx2, rx2] = channel<int>(1);
    ASSERT_TRUE(tx2.send(1).ok());
    // The full queue keeps this send from succeeding, so the token cancelled beforehand decides
    // the result.
    EXPECT_EQ(tx2.send(2, 30s, token).error(), SendError::cancelled);
}

TEST(Broadcast, EveryReceiverGetsEveryValue) {
    auto [tx, rx1] = broadcast<std::string>(8);
    EXPECT_EQ(tx.send("before"), 1u);
    auto rx2 = tx.subscribe();  // sees only what is sent from now on
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send("a"), 2u);
    EXPECT_EQ(*rx1.recv(), "before");
    EXPECT_EQ(*rx1.recv(), "a");
    EXPECT_EQ(*rx2.recv(), "a");
    EXPECT_EQ(rx2.try_recv().error().kind, RecvErrorKind::empty);
    { auto gone = std::move(rx2); }
    EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, SlowReceiverLagsThenContinuesWithOldestKept) {
    auto [tx, slow] = broadcast<int>(4);
    auto fast = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        tx.send(i);
        EXPECT_EQ(*fast.recv(), i);  // a receiver that keeps up never lags
    }
    // Ten values went through four slots, so 0 to 5 are gone and 6 to 9 remain. The first receive
    // reports the 6 skipped without using up a value, and the next one yields 6.
    auto lag = slow.recv();
    ASSERT_FALSE(lag.ok());
    EXPECT_EQ(lag.error().kind, RecvErrorKind::lagged);
    EXPECT_EQ(lag.error().skipped, 6u);
    for (int i = 6; i < 10; ++i)
        EXPECT_EQ(*slow.recv(), i);
    EXPECT_EQ(slow.try_recv().error().kind, RecvErrorKind::empty);
}

TEST(Broadcast, SenderDroppedWhileReceiverWaitsAndBufferedValuesSurvive) {
    auto [tx, rx] = broadcast<int>(4);
    auto copy = tx;
    tx.send(1);
    { auto gone = std::move(tx); }
    EXPECT_EQ(*rx.recv(), 1);  // one sender is still alive
    std::optional<BroadcastSender<int>> holder(std::move(copy));
    // The value and the close follow each other directly; the receiver must still get 2 before it
    // is told of the close.
    Later l([&] {
        holder->send(2);
        holder.reset();
    });
    EXPECT_EQ(*rx.recv(30s), 2);
    auto r = rx.recv(30s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, RecvErrorKind::closed);
    auto [tx2, rx2] = broadcast<int>(1);
    { auto dropped_rx = std::move(rx2); }
    EXPECT_EQ(tx2.send(5), 0u);  // nobody listens
}

TEST(Select, ReturnsTheReadySourceInOrder) {
    auto [otx, orx] = oneshot<int>();
    auto [mtx, mrx] = channel<std::string>(4);
    auto [btx, brx] = broadcast<int>(4);
    ASSERT_TRUE(mtx.try_send("x").ok());
    btx.send(1);
    // The result is a position in the list. Sources 1 and 2 are both ready and the earlier one
    // wins; select takes nothing out, so the value is still there for try_recv.
    EXPECT_EQ(*select({&orx, &mrx, &brx}, 0ms), 1u);
    EXPECT_EQ(*mrx.try_recv(), "x");
    EXPECT_EQ(*select({&orx, &mrx, &brx}, 0ms), 2u);
    EXPECT_EQ(*brx.try_recv(), 1);
    EXPECT_EQ(select({&orx, &mrx, &brx}, 20ms).error().kind, RecvErrorKind::timed_out);
}

TEST(Select, WakesOnSendCloseAndCancel) {
    auto [otx, orx] = oneshot<int>();
    auto [mtx, mrx] = channel<int>(4);
    {
        Later l([&mtx = mtx] { ASSERT_TRUE(mtx.send(7).ok()); });
        auto r = select({&orx, &mrx}, 30s);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, 1u);
        EXPECT_EQ(*mrx.try_recv(), 7);
    }
    {
        std::optional<OneshotSender<int>> holder(std::move(otx));
        Later l([&] { holder.reset(); });  // a closed source is ready: its receive says so
        EXPECT_EQ(*select({&orx, &mrx}, 30s), 0u);
        EXPECT_EQ(orx.try_recv().error().kind, RecvErrorKind::closed);
    }
    CancellationToken token;
    Later l([&] { token.cancel(); });
    // orx is left out because it is closed by now and would count as ready, ending the wait before
    // the cancellation.
    EXPECT_EQ(select({&mrx}, kForever, token).error().kind, RecvErrorKind::cancelled);
}

TEST(Select, WakeUpsAreNotLostUnderLoad) {
    auto [tx, rx] = channel<int>(1);
    // idle_tx has to outlive the consumer: dropping it would close idle_rx, and select would then
    // report index 0.
    auto [idle_tx, idle_rx] = oneshot<bool>();  // never ready: select must still see the other source
    int received = 0;
    // A capacity of 1 makes the two threads hand over almost every value by waking each other,
    // which gives a missed notification many chances to show.
    std::jthread consumer([&, rx = std::move(rx), idle_rx = std::move(idle_rx)]() mutable {
        for (;;) {
            auto which = select({&idle_rx, &rx}, 30s);
            ASSERT_TRUE(which.ok());
            ASSERT_EQ(*which, 1u);
            auto v = rx.try_recv();
            ASSERT_TRUE(v.ok());
            // A negative value is the stop mark and is not counted.
            if (*v < 0)
                break;
            ++received;
        }
    });
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(tx.send(i, 30s).ok());
    ASSERT_TRUE(tx.send(-1, 30s).ok());
    // received is a plain int written by the consumer, so it may be read only after this join.
    consumer.join();
    EXPECT_EQ(received, 2000);
}

}  // namespace
}  // namespace tolm::base
