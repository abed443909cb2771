/*
 * Keeps a count of running connects per profile id under one mutex: a Mark adds one when built,
 * subtracts one when destroyed and erases the entry at zero, so the waiting and the guarded run
 * only test whether the id is present.
 */
#include "src/services/connection/connects.hpp"

namespace tolm::services {

ConnectsInFlight::Mark::Mark(ConnectsInFlight& set, std::string id) : set_(set), id_(std::move(id)) {
    std::lock_guard lock(set_.mu_);
    ++set_.counts_[id_];
}

ConnectsInFlight::Mark::~Mark() {
    {
        std::lock_guard lock(set_.mu_);
        if (--set_.counts_[id_] == 0)
            set_.counts_.erase(id_);
    }
    set_.ended_.notify_all();
}

bool ConnectsInFlight::wait_until_none(const std::string& id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return ended_.wait_for(lock, limit, [&] { return counts_.count(id) == 0; });
}

bool ConnectsInFlight::run_unless_in_flight(const std::string& id, const std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    if (counts_.count(id) != 0)
        return false;
    // Runs with `mu_` held, so an `fn` that creates or drops a Mark on this set would deadlock.
    fn();
    return true;
}

}  // namespace tolm::services
