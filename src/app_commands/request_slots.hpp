// The rule of one assistant request at a time per chat session: a slot per running request (request id to
// chat-session id) with the request's cancellation token. The send path reserves a slot and holds a
// RequestSlotGuard for the life of the request's work; cancelling only fires the token, and the slot stays
// taken until the guard goes. Request ids are unique for the life of the process, so a guard only ever
// frees its own slot. Lock order: the slot table before the token table.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace tolm::app_commands {

class RequestSlots {
  public:
    RequestSlots() = default;
    RequestSlots(const RequestSlots&) = delete;
    RequestSlots& operator=(const RequestSlots&) = delete;
    virtual ~RequestSlots() = default;

    // "req_", the nanoseconds since the Unix epoch in lower-case hex, "_" and a process-wide counter.
    static std::string next_request_id();

    // The new request's token, or the id of the request that already runs in the session (nothing changes
    // then). The check and the insertion happen under one lock.
    base::Result<base::CancellationToken, std::string> reserve_request(const std::string& request_id,
                                                                       const std::string& session_id);
    // Frees the request's slot and drops its token without cancelling it; an unknown id is no error.
    void finish_request(const std::string& request_id);
    // Fires the running request's token (the slot stays taken) and settles its pending questions; false for
    // an unknown or finished request.
    bool cancel_request(const std::string& request_id);
    // Whether a request of the session runs.
    bool request_in_flight(const std::string& session_id) const;

  private:
    mutable std::mutex requests_mu_;
    std::map<std::string, std::string> requests_;  // request id -> chat-session id
    std::mutex tokens_mu_;
    std::map<std::string, base::CancellationToken> tokens_;
};

// Frees one request's slot when it goes away.
class RequestSlotGuard {
  public:
    RequestSlotGuard(std::shared_ptr<RequestSlots> slots, std::string request_id)
        : slots_(std::move(slots)), request_id_(std::move(request_id)) {}
    RequestSlotGuard(const RequestSlotGuard&) = delete;
    RequestSlotGuard& operator=(const RequestSlotGuard&) = delete;
    ~RequestSlotGuard() { release(); }
    // Frees the slot now (once).
    void release() {
        if (slots_)
            slots_->finish_request(request_id_);
        slots_.reset();
    }

  private:
    std::shared_ptr<RequestSlots> slots_;
    std::string request_id_;
};

}  // namespace tolm::app_commands
