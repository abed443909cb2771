/*
 * Keeps two tables under separate locks, one telling which session a request occupies and one
 * holding its token, and links cancelling to the process's question registry.
 */
#include "src/app_commands/request_slots.hpp"

#include <atomic>

#include "base/ids.hpp"
#include "src/app_commands/questions.hpp"

namespace tolm::app_commands {

std::string RequestSlots::next_request_id() {
    static std::atomic<std::uint64_t> counter{0};
    return base::nanos_counter_id("req_", counter);
}

base::Result<base::CancellationToken, std::string> RequestSlots::reserve_request(
    const std::string& request_id, const std::string& session_id) {
    std::lock_guard lock(requests_mu_);
    // The table is keyed by request id, so finding a session's request takes a scan.
    for (const auto& [id, session] : requests_)
        if (session == session_id)
            return base::err(id);
    requests_[request_id] = session_id;
    base::CancellationToken token;
    // Taken with the slot lock still held, so finish_request cannot run between the two insertions
    // and leave a token behind.
    std::lock_guard tokens(tokens_mu_);
    tokens_.insert_or_assign(request_id, token);
    return token;
}

void RequestSlots::finish_request(const std::string& request_id) {
    {
        std::lock_guard lock(requests_mu_);
        requests_.erase(request_id);
    }
    std::lock_guard lock(tokens_mu_);
    tokens_.erase(request_id);
}

bool RequestSlots::cancel_request(const std::string& request_id) {
    {
        std::lock_guard lock(tokens_mu_);
        const auto it = tokens_.find(request_id);
        if (it == tokens_.end())
            return false;
        // Fired before the questions are settled, so a call woken by the empty answer finds its
        // token already cancelled. The lock is released before the registry is called.
        it->second.cancel();
    }
    questions::Registry::global().cancel_request(request_id);
    return true;
}

bool RequestSlots::request_in_flight(const std::string& session_id) const {
    std::lock_guard lock(requests_mu_);
    for (const auto& entry : requests_)
        if (entry.second == session_id)
            return true;
    return false;
}

}  // namespace tolm::app_commands
