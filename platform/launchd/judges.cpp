#include "platform/launchd/judges.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tolm::launchd {

Judges::Judges(Work work, std::size_t threads)
    : work_(std::move(work)), ready_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    for (std::size_t i = 0; i < threads; ++i)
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
        auto& mine = waiting_[look.peer.uid];
        if (mine.empty() && !looking_.contains(look.peer.uid))
            turns_.push_back(look.peer.uid);
        mine.push_back(std::move(look));
    }
    queued_.notify_one();
}

void Judges::forget(std::uint64_t connection) {
    std::lock_guard lock(lock_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        std::erase_if(it->second, [connection](const Look& l) { return l.connection == connection; });
        if (!it->second.empty()) {
            ++it;
            continue;
        }
        std::erase(turns_, it->first);
        it = waiting_.erase(it);
    }
}

std::vector<Finding> Judges::take() {
    std::uint64_t count = 0;
    (void)!::read(ready_.get(), &count, sizeof count);
    std::lock_guard lock(lock_);
    return std::exchange(done_, {});
}

void Judges::serve() {
    std::unique_lock lock(lock_);
    while (true) {
        // A user whose look runs has no turn until it is done: the users waiting are all in `turns_`.
        queued_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
        if (stopping_)
            return;
        const uid_t uid = turns_.front();
        turns_.pop_front();
        auto mine = waiting_.find(uid);
        Look look = std::move(mine->second.front());
        mine->second.pop_front();
        looking_.insert(uid);
        lock.unlock();
        Finding found = work_(look);
        lock.lock();
        looking_.erase(uid);
        // Its next look, if any, waits behind those of the users who were waiting meanwhile.
        if (mine = waiting_.find(uid); mine != waiting_.end()) {
            if (mine->second.empty())
                waiting_.erase(mine);
            else
                turns_.push_back(uid);
        }
        done_.push_back(std::move(found));
        const std::uint64_t one = 1;
        (void)!::write(ready_.get(), &one, sizeof one);
        queued_.notify_one();
    }
}

}  // namespace tolm::launchd
