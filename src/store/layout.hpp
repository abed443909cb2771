// The assistant's layout of the middle area, one per profile (table layout), with a revision that rises on
// every save so the front end can tell a newer layout from an older one.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::layout {

struct StoredLayout {
    std::int64_t revision = 0;
    nlohmann::json layout;
};

// Empty when the profile has no layout or its stored text is not JSON.
StoreResult<std::optional<StoredLayout>> get(Conn& conn, const std::string& config_id);
// Stores the layout and returns its revision: 1 for the first save, then one more each time.
StoreResult<std::int64_t> set(Conn& conn, const std::string& config_id, const nlohmann::json& layout);

}  // namespace tolm::store::layout
