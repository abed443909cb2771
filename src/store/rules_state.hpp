// The one-row record of the routing-rule data version in force (table rules_state). The routing rules own
// the row's meaning; the store reads and writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::rules_state {

struct RulesState {
    std::string active_version;
    std::string manifest_sha256;
    std::string bundled_version;
    std::optional<std::string> geosite_tag;
    std::optional<std::string> geoip_tag;
    std::int64_t item_count = 0;
    std::int64_t total_bytes = 0;
    std::int64_t applied_at = 0;
    std::optional<std::int64_t> checked_at;

    friend bool operator==(const RulesState&, const RulesState&) = default;
};

StoreResult<std::optional<RulesState>> load(Conn& conn);
// Writes the row, replacing every column of an existing one.
StoreResult<void> save(Conn& conn, const RulesState& state);

}  // namespace tolm::store::rules_state
