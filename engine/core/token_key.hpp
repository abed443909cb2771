// The key that seals the engine's token files. The application installs a provider over its own secret store
// at start-up; an engine running on its own uses "token.key" in the engine home: 32 random bytes, mode 0600,
// made once (under the accounts lock) by the first write that needs it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/seal.hpp"

namespace ostrel::core {

// Replaces the provider for the rest of the process (nullptr puts back the key file).
void set_token_key_provider(std::shared_ptr<tolm::base::SealKeyProvider> provider);
// The installed provider, or the key file of the engine home at the time of the call.
std::shared_ptr<tolm::base::SealKeyProvider> token_key_provider();

// "token.key" in a directory. A file of any size other than 32 bytes is damaged: it is never replaced (the
// files sealed under it would be lost for good) and every request fails.
class TokenKeyFile final : public tolm::base::SealKeyProvider {
  public:
    explicit TokenKeyFile(std::filesystem::path path) : path_(std::move(path)) {}
    tolm::base::Result<tolm::base::SealKey, std::string> key(bool create) override;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace ostrel::core
