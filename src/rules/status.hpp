// The rules status report sent to the front end: the state row, the active manifest's source dates and
// whether the data counts as stale. It only reads and never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "src/rules/state.hpp"

namespace tolm::rules {

// Whole days from an RFC 3339 instant (with offset) to `now_ms`; a future date gives 0; nothing when absent
// or not parsable.
std::optional<std::int64_t> age_days(const std::optional<std::string>& rfc3339, std::int64_t now_ms);

nlohmann::json status(StateStore& store, const std::filesystem::path& data_dir);
// The same with an explicit clock, for tests.
nlohmann::json status_at(StateStore& store, const std::filesystem::path& data_dir, std::int64_t now_ms);

}  // namespace tolm::rules
