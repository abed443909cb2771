// For the agent's tests: the process-wide store on a real tolm.db in a temporary directory, with a secret
// store beside it, set once per test program (ctest runs each test in a process of its own).
#pragma once

#include <memory>

#include "src/secrets/store.hpp"
#include "src/store/db.hpp"
#include "testing/temp_home.hpp"

namespace tolm::app_commands::test {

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

}  // namespace tolm::app_commands::test
