// For the agent's tests: the process-wide store on a real tolm.db in a temporary directory, with a secret
// store beside it, set once per test program (ctest runs each test in a process of its own); the record of
// an own server as the control plane sends it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "src/secrets/store.hpp"
#include "src/store/db.hpp"
#include "testing/temp_home.hpp"

namespace tolm::agent::test {

struct Stores {
    testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    Stores() {
        store = std::make_shared<store::Store>(store::Store::open_file(dir.path()).value());
        store::GLOBAL.set(store);
        auto secrets =
            secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "agent-test-machine");
        (void)secrets::install_store(std::move(secrets).value());
    }
};

inline Stores& stores() {
    static Stores s;
    return s;
}

// The control plane's record of one own server with every key the server check asks for.
inline nlohmann::json own_server_record(const std::string& server_id, const std::string& state) {
    return nlohmann::json{{"server_id", server_id},
                          {"name", "东京"},
                          {"region", "nrt1"},
                          {"plan", "p1"},
                          {"state", state},
                          {"created_at", "2026-01-01T00:00:00Z"},
                          {"hourly_usd", 0.01},
                          {"monthly_usd", 5},
                          {"daily_price_cents", 17},
                          {"transfer_gib", 1000},
                          {"paid_until", "2026-02-01T00:00:00Z"},
                          {"billing_state", "active"}};
}

}  // namespace tolm::agent::test
