// Test-only: a free-node world of the seed module's own tests: a temporary folder with a real tolm.db and a
// real secrets.enc (behind a wrapper that counts writes and can refuse them), the process's UI events
// recorded, and helpers that make profiles, documents and cached copies.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/hash.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/community_nodes/seams_test_support.hpp"
#include "src/secrets/store.hpp"
#include "src/seed/pool.hpp"
#include "src/seed/seed_test_support.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/seed_cache.hpp"
#include "testing/temp_home.hpp"

namespace tolm::seed::test {

// The real secret store, with its batch writes counted and, when asked, refused.
class CountingSecrets final : public community_nodes::test::ForwardingSecrets {
  public:
    // The base keeps a reference to `direct_`, which it does not use before the constructor ends.
    explicit CountingSecrets(secrets::SecretsStore& store) : ForwardingSecrets(direct_), direct_(store) {}
    base::Result<void, std::string> set_many(
        const std::vector<std::pair<std::string, std::string>>& e) override {
        ++set_calls;
        if (refuse_writes)
            return base::err(std::string("本地凭据存储不可用：写失败"));
        return ForwardingSecrets::set_many(e);
    }

    std::atomic<int> set_calls{0};
    std::atomic<bool> refuse_writes{false};

  private:
    community_nodes::StoreSecrets direct_;
};

inline nlohmann::json seed_entry(const std::string& name, const std::string& server, std::uint16_t port,
                                 const std::string& password, const std::string& method = "aes-256-gcm") {
    return {{"name", name}, {"server", server}, {"port", port}, {"method", method}, {"password", password}};
}

inline std::string seed_document(const nlohmann::json& nodes, std::optional<std::int64_t> version = 1) {
    nlohmann::json doc{{"nodes", nodes}};
    if (version)
        doc["version"] = *version;
    return doc.dump();
}

struct SeedWorld {
    testing::TempDir dir;
    std::shared_ptr<store::Store> db =
        std::make_shared<store::Store>(store::Store::open_file(dir.path()).value());
    std::unique_ptr<secrets::SecretsStore> secret_store =
        secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "seed-test-machine").value();
    CountingSecrets secrets{*secret_store};
    UiEvents events;
    Env env{db.get(), &secrets, {}, {}};

    std::string add_profile(const std::string& id, bool active) {
        auto conn = db->conn();
        store::configs::NewConfig c;
        c.id = id;
        c.name = "配置 " + id;
        c.connection_mode = "system_proxy";
        c.routing_mode = "proxy_all";
        c.dns = nlohmann::json::parse(store::configs::DEFAULT_DNS_JSON);
        EXPECT_TRUE(store::configs::create(*conn, c));
        if (active) {
            EXPECT_TRUE(store::configs::activate(*conn, id));
        }
        return id;
    }
    // Caches `document` as if a refresh had applied it at `at_ms`.
    void cache(const std::string& document, std::int64_t at_ms,
               std::optional<std::string> etag = std::nullopt,
               std::optional<std::string> etag_source = std::nullopt) {
        const std::string sha = base::sha256_hex(document);
        ASSERT_TRUE(secret_store->set(document_key(sha), document));
        auto conn = db->conn();
        ASSERT_TRUE(store::seed_cache::save(
            *conn, {sha, std::move(etag), std::move(etag_source), "1", std::nullopt, 0, at_ms, at_ms}));
    }
    std::vector<store::configs::Node> free_nodes() {
        auto conn = db->conn();
        return store::configs::list_nodes_by_source(*conn, "seed").value();
    }
    std::vector<std::string> member_names(const std::string& config_id) {
        auto conn = db->conn();
        std::vector<std::string> out;
        for (const auto& n : store::configs::list_nodes(*conn, config_id).value())
            out.push_back(n.name);
        return out;
    }
    store::configs::Config profile(const std::string& id) {
        auto conn = db->conn();
        return store::configs::get(*conn, id).value().value();
    }
    std::optional<std::string> secret(const std::string& key) { return secret_store->get(key).value(); }
    std::optional<store::seed_cache::SeedCacheRow> row() {
        auto conn = db->conn();
        return store::seed_cache::load(*conn).value();
    }
};

}  // namespace tolm::seed::test
