// For tests of the AI-service records and the modules above them: a real "tolm.db" and "secrets.enc" in a
// temporary data directory, and AiServices objects over them with the vendors' endpoints pointed wherever
// the test says.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "src/ai_services/records.hpp"
#include "src/secrets/store.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "testing/temp_home.hpp"

namespace tolm::ai_services::test {

class DataDir {
  public:
    DataDir() {
        auto opened = store::Store::open_file(dir_.path());
        if (!opened) {
            ADD_FAILURE() << opened.error().display();
            return;
        }
        store_ = std::make_shared<store::Store>(std::move(*opened));
        auto secrets = secrets::SecretsStore::with_machine_id(dir_.path() / "secrets.enc", "test-machine");
        if (!secrets) {
            ADD_FAILURE() << secrets.error().message();
            return;
        }
        secrets_ = std::move(*secrets);
    }

    const std::filesystem::path& path() const { return dir_.path(); }
    const std::shared_ptr<store::Store>& store() const { return store_; }
    secrets::SecretsStore& secrets() const { return *secrets_; }
    SecretsAccess secrets_access() const {
        auto* s = secrets_.get();
        return [s] { return s; };
    }
    AiServices services(Endpoints endpoints = Endpoints::official()) const {
        return AiServices(store_, std::move(endpoints), secrets_access());
    }
    std::optional<std::string> setting(std::string_view key) const {
        auto guard = store_->conn();
        auto v = store::settings::get(*guard, key);
        return v ? *v : std::nullopt;
    }
    void put_setting(std::string_view key, std::string_view value) const {
        auto guard = store_->conn();
        ASSERT_TRUE(store::settings::set(*guard, key, value).ok());
    }

  private:
    testing::TempDir dir_;
    std::shared_ptr<store::Store> store_;
    std::unique_ptr<secrets::SecretsStore> secrets_;
};

// Secrets access that finds no store, as before start-up installs one.
inline SecretsAccess no_secrets() {
    return [] { return static_cast<secrets::SecretsStore*>(nullptr); };
}

}  // namespace tolm::ai_services::test
