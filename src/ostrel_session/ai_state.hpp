// The assistant's share of the application state: the active AI service's credentials with their generation
// (bumped at every change, so sessions built under older credentials are replaced), the one request in flight
// per chat session with its cancellation token, and the chat sessions. One instance per process (`global`),
// shared by reference count; tests build their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "src/llm/records.hpp"

namespace tolm::ostrel_session {

class OrvenSession;

// One chat session's engine session and the credentials generation it was built under.
struct SessionEntry {
    std::shared_ptr<OrvenSession> session;
    std::uint64_t generation = 0;
};

class AiState {
  public:
    explicit AiState(std::optional<llm::LlmCredentials> credentials = std::nullopt);
    AiState(const AiState&) = delete;
    AiState& operator=(const AiState&) = delete;

    // The process's state, made on first use: DeepSeek with DEEPSEEK_API_KEY when it is set and not blank
    // (the value untrimmed), else the active service of the process-wide store, else none.
    static std::shared_ptr<AiState> global();
    // Reloads the process's credentials from the store when the process's state exists.
    static void refresh_global();

    std::optional<llm::LlmCredentials> credentials() const;
    std::uint64_t generation() const { return generation_.load(); }
    // Replaces the credentials, then adds 1 to the generation.
    void set_credentials(std::optional<llm::LlmCredentials> credentials);
    // The active service of the process-wide store (none when it is not open).
    void refresh_credentials();

    // "req_" + nanoseconds in hex + "_" + a process-wide counter.
    static std::string next_request_id();
    // Fails with the id of the session's request in flight; else records the request and returns its token.
    base::Result<base::CancellationToken, std::string> reserve_request(const std::string& request_id,
                                                                       const std::string& session_id);
    // Drops the request and its token (not cancelled).
    void finish_request(const std::string& request_id);
    // Cancels the request's token and settles its pending questions; false for an unknown request.
    bool cancel_request(const std::string& request_id);
    bool request_in_flight(const std::string& session_id) const;

    // The chat sessions; lock `sessions_mu` around every use.
    std::mutex sessions_mu;
    std::map<std::string, SessionEntry> sessions;

  private:
    mutable std::shared_mutex credentials_mu_;
    std::optional<llm::LlmCredentials> credentials_;
    std::atomic<std::uint64_t> generation_{0};

    mutable std::mutex requests_mu_;
    std::map<std::string, std::string> requests_;  // request id -> session id
    std::mutex tokens_mu_;
    std::map<std::string, base::CancellationToken> tokens_;
};

// Frees the request's slot when it goes away.
class RequestSlotGuard {
  public:
    RequestSlotGuard(std::shared_ptr<AiState> state, std::string request_id)
        : state_(std::move(state)), request_id_(std::move(request_id)) {}
    RequestSlotGuard(const RequestSlotGuard&) = delete;
    RequestSlotGuard& operator=(const RequestSlotGuard&) = delete;
    ~RequestSlotGuard() { release(); }
    // Frees the slot now (once).
    void release() {
        if (state_)
            state_->finish_request(request_id_);
        state_.reset();
    }

  private:
    std::shared_ptr<AiState> state_;
    std::string request_id_;
};

}  // namespace tolm::ostrel_session
