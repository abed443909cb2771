/*
 * The loop's thread submits looks and takes findings, while a fixed set of threads runs the work
 * between the two. One mutex guards the queues, the users' accounts and the findings, and is
 * released while a look runs. A look passes from its user's queue to a judge, its cost is charged
 * to that user, and the finding is stored before the eventfd wakes the loop.
 */
#include "platform/launchd/judges.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace tolm::launchd {
Judges::Judges(Work work, JudgesShare share, std::function<Clock::time_point()> now)
    : work_(std::move(work)),
      share_(share),
      now_(std::move(now)),
      ready_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    for (std::size_t i = 0; i < share_.threads; ++i)
        threads_.emplace_back([this] { serve(); });
}

Judges::~Judges() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void Judges::submit(Look look) {
    {
        std::lock_guard lock(lock_);
        User& user = users_[look.peer.uid];
        auto& queue = look.kind == Look::Kind::Request ? user.requests : user.greetings;
        queue.push_back(Waiting{++submitted_, std::move(look)});
    }
    // Every judge waiting would take the same look.
    queued_.notify_one();
}

void Judges::forget(std::uint64_t connection) {
    std::lock_guard lock(lock_);
    // A look already begun is in no queue any more, so its finding still comes out of take() after
    // this call.
    const auto of_it = [connection](const Waiting& w) { return w.look.connection == connection; };
    for (auto& [uid, user] : users_) {
        std::erase_if(user.requests, of_it);
        std::erase_if(user.greetings, of_it);
    }
}

std::vector<Finding> Judges::take() {
    // The counter is emptied before the findings are taken: the other way round, a finding added
    // in between would lose its wake-up.
    std::uint64_t count = 0;
    (void)!::read(ready_.get(), &count, sizeof count);
    std::lock_guard lock(lock_);
    return std::exchange(done_, {});
}

std::chrono::duration<double> Judges::used_now(const User& u, Clock::time_point now) const {
    // With a half-life of 5 s, one second used counts as 0.25 s after 10 s.
    const double halvings =
        std::chrono::duration<double>(now - u.as_of) / std::chrono::duration<double>(share_.half_life);
    return u.used * std::exp2(-std::max(0.0, halvings));
}

std::optional<uid_t> Judges::next_user(Clock::time_point now) const {
    const std::size_t free = share_.threads - busy_;
    std::optional<std::tuple<std::chrono::duration<double>, std::uint64_t, uid_t>> best;
    for (const auto& [uid, user] : users_) {
        if (!user.waits())
            continue;
        const auto used = used_now(user, now);
        // With 4 judges, 1 kept and 3 busy, a user at 250 ms or more is passed over.
        if (used >= share_.costly && free <= share_.kept)
            continue;
        const Waiting& next = user.next();
        // At 50 µs a thread, 20 threads add 1 ms; equal sums go by order of arrival.
        const std::tuple candidate{
            used + next.look.threads * std::chrono::duration<double>(share_.per_thread), next.order, uid};
        if (!best || candidate < *best)
            best = candidate;
    }
    if (!best)
        return std::nullopt;
    return std::get<2>(*best);
}

void Judges::serve() {
    std::unique_lock lock(lock_);
    while (true) {
        std::optional<uid_t> uid;
        queued_.wait(lock, [&] { return stopping_ || (uid = next_user(now_())); });
        if (stopping_)
            return;
        User& user = users_.at(*uid);
        auto& queue = user.requests.empty() ? user.greetings : user.requests;
        Look look = std::move(queue.front().look);
        queue.pop_front();
        user.looking = true;
        ++busy_;
        lock.unlock();
        const auto began = now_();
        Finding found = work_(look);
        const auto ended = now_();
        lock.lock();
        --busy_;
        // The entry still exists, since `looking` kept other judges from erasing it during the
        // look.
        User& after = users_.at(*uid);
        after.looking = false;
        after.used = used_now(after, ended) + (ended - began);
        after.as_of = ended;
        // A user who has nothing waiting and whose time counts for next to nothing any more is forgotten.
        std::erase_if(users_, [&](const auto& entry) {
            const User& u = entry.second;
            return !u.looking && u.requests.empty() && u.greetings.empty() &&
                   used_now(u, ended) < std::chrono::milliseconds(1);
        });
        done_.push_back(std::move(found));
        const std::uint64_t one = 1;
        (void)!::write(ready_.get(), &one, sizeof one);
        // One end can free several looks: this user's next, and those held back for want of free
        // judges.
        queued_.notify_all();
    }
}

}  // namespace tolm::launchd
