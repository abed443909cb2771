// The saved system proxy settings from before the application first changed them (ProxyBackup), and where
// they live (BackupStore: the one row of the store's proxy_backup table). The controller and the recovery are
// the only users; a stored backup survives crashes, which is its purpose.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/proxy/platform.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::proxy {

// Where the system proxy was pointed. Text form "{server}:{port}" (no brackets, no scheme).
struct Endpoint {
    std::string server;
    std::uint16_t port = 0;

    // Split at the last colon; the rest must be a decimal port (optional "+", at most 65535).
    static std::optional<Endpoint> parse(std::string_view text);
    std::string text() const;
    bool operator==(const Endpoint&) const = default;
};

struct ProxyBackup {
    std::uint32_t schema = 1;
    std::string platform;
    Endpoint applied;
    nlohmann::json payload;  // the platform's snapshot, opaque here
    std::int64_t created_at = 0;

    // Schema 1, created now.
    static ProxyBackup create(std::string platform, Endpoint applied, nlohmann::json payload);
};

// Pretty JSON, two-space indent, fields in declaration order (the archive's form).
std::string backup_text(const ProxyBackup& backup);

class BackupStore {
  public:
    virtual ~BackupStore() = default;
    virtual ProxyResult<std::optional<ProxyBackup>> load() = 0;
    // Replaces any earlier backup.
    virtual ProxyResult<void> save(const ProxyBackup& backup) = 0;
    // Removing nothing is not an error.
    virtual ProxyResult<void> clear() = 0;
    // The mixed ports the application has pointed the system proxy at, oldest first. Kept apart from the
    // backup (which goes with every disable), so that a setting left on one of them is always known for the
    // application's own, whichever run left it. A store that keeps none knows none.
    virtual ProxyResult<std::vector<std::uint16_t>> applied_ports() { return std::vector<std::uint16_t>{}; }
    virtual ProxyResult<void> remember_applied_port(std::uint16_t port) {
        (void)port;
        return {};
    }
};

// Row 1 of the store's proxy_backup table. The store's stamp, not the record's, is what load returns as
// created_at. Each call holds the store's connection lock for its duration.
class SqliteBackupStore final : public BackupStore {
  public:
    explicit SqliteBackupStore(std::shared_ptr<store::Store> store);
    ProxyResult<std::optional<ProxyBackup>> load() override;
    ProxyResult<void> save(const ProxyBackup& backup) override;
    ProxyResult<void> clear() override;
    // In the store's settings, under "proxy_applied_ports" (a JSON array, the latest 32 ports).
    ProxyResult<std::vector<std::uint16_t>> applied_ports() override;
    ProxyResult<void> remember_applied_port(std::uint16_t port) override;

  private:
    std::shared_ptr<store::Store> store_;
};

}  // namespace tolm::proxy
