// The proxy-core versions table (runtime_versions); read-only for the application.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::runtime {

struct RuntimeVersionRow {
    std::string version;
    std::string path;
    std::string binary_path;
    std::string sha256;
    std::string state;  // "installed", "standby", "active", "quarantined" or "failed"
    std::int64_t installed_at = 0;

    friend bool operator==(const RuntimeVersionRow&, const RuntimeVersionRow&) = default;
};

// Every row, oldest installed first.
StoreResult<std::vector<RuntimeVersionRow>> list_versions(Conn& conn);

}  // namespace tolm::store::runtime
