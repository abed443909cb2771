// The application's key for the agent engine's sealed token files, kept in the secret store (entry
// "engine_token_key", 32 random bytes in base64) instead of the engine's own key file. The application
// hands it to the engine at start-up (ostrel::core::set_token_key_provider).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/seal.hpp"
#include "src/secrets/store.hpp"

namespace tolm::secrets {

class EngineTokenKey final : public base::SealKeyProvider {
  public:
    // Over `store` (which must outlive the provider), or over the process-wide store when null.
    explicit EngineTokenKey(SecretsStore* store = nullptr) : store_(store) {}
    base::Result<base::SealKey, std::string> key(bool create) override;

  private:
    SecretsStore* store_;
    std::mutex mu_;  // one key is made, however many threads ask at once
};

std::shared_ptr<base::SealKeyProvider> engine_token_key_provider();

}  // namespace tolm::secrets
