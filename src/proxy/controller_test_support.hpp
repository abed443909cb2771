// For the tests of this module: a system proxy held in memory (FakePlatform), and a controller over the
// networksetup stand-in and a real store file in a temporary home.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/proxy/controller.hpp"
#include "src/proxy_shared/macos_wire.hpp"
#include "src/store/db.hpp"
#include "testing/build_tree.hpp"
#include "testing/networksetup.hpp"
#include "testing/temp_home.hpp"

namespace tolm::proxy::test {

// One endpoint in force (or none); restore puts `after_restore` in place and active_endpoints reports what
// is in force unless told otherwise.
class FakePlatform final : public PlatformProxy {
  public:
    ProxyResult<std::optional<std::string>> now = std::optional<std::string>{};
    std::optional<std::string> original;
    std::optional<std::string> after_restore;
    ProxyResult<void> restore_result;
    std::optional<ProxyResult<std::vector<std::string>>> active;
    int restores = 0;

    std::string platform() const override { return "linux"; }
    ProxyResult<nlohmann::json> capture() override {
        return nlohmann::json{{"services", nlohmann::json::array()}};
    }
    ProxyResult<void> apply(std::uint16_t port) override {
        now = std::optional<std::string>("127.0.0.1:" + std::to_string(port));
        return {};
    }
    ProxyResult<void> restore(const nlohmann::json&) override {
        ++restores;
        if (restore_result)
            now = after_restore;
        return restore_result;
    }
    ProxyResult<std::optional<std::string>> current() override { return now; }
    ProxyResult<std::vector<std::string>> active_endpoints() override {
        if (active)
            return *active;
        if (!now)
            return base::err(now.error());
        return *now ? std::vector<std::string>{**now} : std::vector<std::string>{};
    }
    std::optional<std::string> original_endpoint(const nlohmann::json&) const override { return original; }
};

inline std::filesystem::path enabler_program() {
    return testing::build_dir() / "src/proxy/tolm-proxy-enabler";
}

inline std::filesystem::path guard_program() {
    return testing::build_dir() / "src/bin/tolm-proxy-guard/tolm-proxy-guard";
}

// A temporary home whose data directory holds a real store, and a controller on it.
struct Home {
    testing::TempHome home;
    std::filesystem::path data_dir = home.path() / ".tolm";
    std::shared_ptr<store::Store> db;

    Home() {
        std::filesystem::create_directories(data_dir);
        db = std::make_shared<store::Store>(store::Store::open_file(data_dir).value());
    }

    std::unique_ptr<ProxyController> controller(std::shared_ptr<PlatformProxy> platform,
                                                bool with_data_dir = true) const {
        ControllerOptions o;
        if (with_data_dir)
            o.data_dir = data_dir;
        return std::make_unique<ProxyController>(std::move(o), std::make_unique<SqliteBackupStore>(db),
                                                 std::move(platform));
    }
    std::unique_ptr<ProxyController> controller() const { return controller(std::make_shared<MacProxy>()); }

    std::filesystem::path file(const char* name) const { return data_dir / name; }
};

}  // namespace tolm::proxy::test
