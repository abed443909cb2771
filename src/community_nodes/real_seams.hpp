// The production ends of the seams: the encrypted secret store and the public HTTPS fetcher.
#pragma once

#include "src/community_nodes/seams.hpp"
#include "src/public_http/fetch.hpp"

namespace tolm::secrets {
class SecretsStore;
}

namespace tolm::community_nodes {

// Secrets over a SecretsStore, which must outlive it.
class StoreSecrets final : public Secrets {
  public:
    explicit StoreSecrets(secrets::SecretsStore& store) : store_(store) {}
    base::Result<std::optional<std::string>, std::string> get(const std::string& name) override;
    base::Result<std::vector<std::optional<std::string>>, std::string> get_many(
        const std::vector<std::string>& names) override;
    base::Result<void, std::string> set_many(
        const std::vector<std::pair<std::string, std::string>>& entries) override;
    base::Result<void, std::string> remove_many(const std::vector<std::string>& names) override;

  private:
    secrets::SecretsStore& store_;
};

// The process-wide secret store as Secrets, or null while none is installed.
Secrets* installed_secrets();

// public_http::get with the 1 MiB cap; `options` only for tests that serve from loopback.
Fetch public_fetch();
Fetch public_fetch(public_http::FetchOptions options);

}  // namespace tolm::community_nodes
