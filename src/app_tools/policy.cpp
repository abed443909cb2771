#include "src/app_tools/policy.hpp"

#include <map>
#include <mutex>

namespace tolm::app_tools::policy {

namespace {

struct CurrentRequests {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> by_session;
};

CurrentRequests& current() {
    static CurrentRequests requests;
    return requests;
}

}  // namespace

void set_current_request(const std::string& session_id, const std::string& request_id) {
    auto& c = current();
    std::lock_guard lock(c.mu);
    c.by_session.insert_or_assign(session_id, request_id);
}

std::optional<std::string> current_request_id(const std::string& session_id) {
    auto& c = current();
    std::lock_guard lock(c.mu);
    const auto it = c.by_session.find(session_id);
    if (it == c.by_session.end())
        return std::nullopt;
    return it->second;
}

void clear_current_request(const std::string& session_id) {
    auto& c = current();
    std::lock_guard lock(c.mu);
    c.by_session.erase(session_id);
}

}  // namespace tolm::app_tools::policy
