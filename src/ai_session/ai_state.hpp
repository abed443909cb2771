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
#include "src/ai_services/records.hpp"
#include "src/app_commands/request_slots.hpp"

namespace tolm::ai_session {

class OrvenSession;

// One chat session's engine session, the credentials generation it was built under, and when a message last
// went to it (AiState::session_uses at that moment).
struct SessionEntry {
    std::shared_ptr<OrvenSession> session;
    std::uint64_t generation = 0;
    std::uint64_t last_used = 0;
};

// The request slots are the application's one table (app_commands::RequestSlots).
class AiState : public app_commands::RequestSlots {
  public:
    explicit AiState(std::optional<ai_services::LlmCredentials> credentials = std::nullopt);
    AiState(const AiState&) = delete;
    AiState& operator=(const AiState&) = delete;

    // The process's state, made on first use: DeepSeek with DEEPSEEK_API_KEY when it is set and not blank
    // (the value untrimmed), else the active service of the process-wide store, else none.
    static std::shared_ptr<AiState> global();
    // Reloads the process's credentials from the store when the process's state exists.
    static void refresh_global();

    std::optional<ai_services::LlmCredentials> credentials() const;
    std::uint64_t generation() const { return generation_.load(); }
    // Replaces the credentials, then adds 1 to the generation.
    void set_credentials(std::optional<ai_services::LlmCredentials> credentials);
    // The active service of the process-wide store (none when it is not open).
    void refresh_credentials();

    // The chat sessions; lock `sessions_mu` around every use. `session_uses` counts the messages sent to
    // them, the clock of their `last_used`.
    std::mutex sessions_mu;
    std::map<std::string, SessionEntry> sessions;
    std::uint64_t session_uses = 0;

  private:
    mutable std::shared_mutex credentials_mu_;
    std::optional<ai_services::LlmCredentials> credentials_;
    std::atomic<std::uint64_t> generation_{0};
};

// Frees the request's slot when it goes away.
using RequestSlotGuard = app_commands::RequestSlotGuard;

}  // namespace tolm::ai_session
