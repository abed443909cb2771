// What the rules code needs of the local store: the single row of the rules-state table and one setting.
// Each call takes the store's lock for its own statement only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::rules {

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

// Errors are the store's display texts.
class StateStore {
  public:
    virtual ~StateStore() = default;
    virtual base::Result<std::optional<RulesState>, std::string> load_rules_state() = 0;
    // Inserts row 1 or replaces all its values.
    virtual base::Result<void, std::string> save_rules_state(const RulesState& state) = 0;
    virtual base::Result<std::optional<std::string>, std::string> get_setting(std::string_view key) = 0;
};

}  // namespace tolm::rules
