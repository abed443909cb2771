/*
 * Holds the AI credentials and tracks running requests for a process-wide state created on first
 * use. At creation a usable key from the environment wins over the store, while a refresh reads
 * the store alone. A request is reserved for a session, may be cancelled, and must be finished to
 * free that session. Credentials, sessions and tokens each have their own lock.
 */
#include "src/ostrel_session/ai_state.hpp"

#include <cstdlib>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "src/agent/questions.hpp"
#include "src/store/db.hpp"

namespace tolm::ostrel_session {

namespace {

std::optional<llm::LlmCredentials> store_credentials() {
    auto store = store::GLOBAL.get();
    if (!store)
        return std::nullopt;
    return llm::AiServices(store).credentials();
}

std::optional<llm::LlmCredentials> start_credentials() {
    if (const char* key = std::getenv("DEEPSEEK_API_KEY")) {
        // A key that is blank or not valid UTF-8 is treated as absent, so the store is asked
        // instead.
        const std::string value(key);
        if (base::utf8::is_valid(value) && !base::utf8::trim(value).empty())
            return llm::LlmCredentials::deepseek(value);
    }
    return store_credentials();
}

std::mutex GLOBAL_MU;
std::shared_ptr<AiState>& global_slot() {
    static std::shared_ptr<AiState> state;
    return state;
}

}  // namespace

AiState::AiState(std::optional<llm::LlmCredentials> credentials) : credentials_(std::move(credentials)) {}

std::shared_ptr<AiState> AiState::global() {
    std::lock_guard lock(GLOBAL_MU);
    auto& slot = global_slot();
    // Creation happens under the lock, so simultaneous first callers share one instance.
    if (!slot)
        slot = std::make_shared<AiState>(start_credentials());
    return slot;
}

void AiState::refresh_global() {
    std::shared_ptr<AiState> state;
    {
        // The lock covers just the pointer copy, so reading the store does not block global().
        // Without an existing instance nothing is refreshed.
        std::lock_guard lock(GLOBAL_MU);
        state = global_slot();
    }
    if (state)
        state->refresh_credentials();
}

std::optional<llm::LlmCredentials> AiState::credentials() const {
    std::shared_lock lock(credentials_mu_);
    return credentials_;
}

void AiState::set_credentials(std::optional<llm::LlmCredentials> credentials) {
    {
        std::unique_lock lock(credentials_mu_);
        credentials_ = std::move(credentials);
    }
    // Raised after the new value is in place, so whoever sees the new number also finds the new
    // credentials.
    generation_.fetch_add(1);
}

void AiState::refresh_credentials() {
    set_credentials(store_credentials());
}

std::string AiState::next_request_id() {
    static std::atomic<std::uint64_t> counter{0};
    return base::nanos_counter_id("req_", counter);
}

base::Result<base::CancellationToken, std::string> AiState::reserve_request(const std::string& request_id,
                                                                            const std::string& session_id) {
    std::lock_guard lock(requests_mu_);
    // One request per session: the error carries the id of the request already running.
    for (const auto& [id, session] : requests_)
        if (session == session_id)
            return base::err(id);
    requests_[request_id] = session_id;
    base::CancellationToken token;
    std::lock_guard tokens(tokens_mu_);
    tokens_.insert_or_assign(request_id, token);
    return token;
}

// Until this runs the session counts as busy, even after a cancel.
void AiState::finish_request(const std::string& request_id) {
    {
        std::lock_guard lock(requests_mu_);
        requests_.erase(request_id);
    }
    std::lock_guard lock(tokens_mu_);
    tokens_.erase(request_id);
}

bool AiState::cancel_request(const std::string& request_id) {
    {
        std::lock_guard lock(tokens_mu_);
        const auto it = tokens_.find(request_id);
        if (it == tokens_.end())
            return false;
        it->second.cancel();
    }
    // Called after the token lock is released, so the registry never runs under it.
    agent::questions::Registry::global().cancel_request(request_id);
    return true;
}

bool AiState::request_in_flight(const std::string& session_id) const {
    std::lock_guard lock(requests_mu_);
    for (const auto& entry : requests_)
        if (entry.second == session_id)
            return true;
    return false;
}

}  // namespace tolm::ostrel_session
