/*
 * Owns the process-wide assistant state and the credentials in it. The first call of global()
 * takes them from the environment or the store, while later refreshes read the store alone.
 * GLOBAL_MU guards the shared slot, and a separate lock in each state guards its credentials.
 */
#include "src/ai_session/ai_state.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "src/store/db.hpp"

namespace tolm::ai_session {

namespace {

std::optional<ai_services::LlmCredentials> store_credentials() {
    auto store = store::GLOBAL.get();
    if (!store)
        return std::nullopt;
    return ai_services::AiServices(store).credentials();
}

std::optional<ai_services::LlmCredentials> start_credentials() {
    if (const char* key = std::getenv("DEEPSEEK_API_KEY")) {
        const std::string value(key);
        if (base::utf8::is_valid(value) && !base::utf8::trim(value).empty())
            return ai_services::LlmCredentials::deepseek(value);
    }
    return store_credentials();
}

std::mutex GLOBAL_MU;
std::shared_ptr<AiState>& global_slot() {
    static std::shared_ptr<AiState> state;
    return state;
}

}  // namespace

AiState::AiState(std::optional<ai_services::LlmCredentials> credentials)
    : credentials_(std::move(credentials)) {}

std::shared_ptr<AiState> AiState::global() {
    std::lock_guard lock(GLOBAL_MU);
    auto& slot = global_slot();
    if (!slot)
        slot = std::make_shared<AiState>(start_credentials());
    return slot;
}

void AiState::refresh_global() {
    // The pointer is copied under the lock and used after it, so reading the store does not hold
    // up callers of global().
    std::shared_ptr<AiState> state;
    {
        std::lock_guard lock(GLOBAL_MU);
        state = global_slot();
    }
    if (state)
        state->refresh_credentials();
}

std::optional<ai_services::LlmCredentials> AiState::credentials() const {
    std::shared_lock lock(credentials_mu_);
    return credentials_;
}

void AiState::set_credentials(std::optional<ai_services::LlmCredentials> credentials) {
    {
        std::unique_lock lock(credentials_mu_);
        credentials_ = std::move(credentials);
    }
    // Comes after the new value is in place. Raised earlier, it would let a session be built from
    // old credentials under the new number and be kept as current.
    generation_.fetch_add(1);
}

void AiState::refresh_credentials() {
    set_credentials(store_credentials());
}

}  // namespace tolm::ai_session
