// The one-row backup of the system proxy settings taken before the application changed them (table
// proxy_backup): the only basis for restoring them after an abnormal exit.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::proxy_backup {

struct ProxyBackupRow {
    std::string platform;
    std::string endpoint;
    nlohmann::json payload;  // null when the stored text does not parse
    std::int64_t created_at = 0;
};

StoreResult<std::optional<ProxyBackupRow>> load(Conn& conn);
// Writes the row with created_at = now, replacing an existing one.
StoreResult<void> save(Conn& conn, const std::string& platform, const std::string& endpoint,
                       const nlohmann::json& payload);
// Deletes the row (no row is success).
StoreResult<void> clear(Conn& conn);

}  // namespace tolm::store::proxy_backup
