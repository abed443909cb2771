// The page of rule categories that a search answers: the categories whose id or names contain the query.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/rules/format.hpp"

namespace tolm::services {

// {"categories": the first `limit` matches in their order, "total": the number of matches}. The query is
// trimmed and ASCII lower-cased and looked for in the id, the Chinese and the English name (ASCII
// lower-cased); none or an empty one matches all. The limit is 50 when absent, at least 1, at most 200.
nlohmann::json category_page(const std::vector<rules::Category>& categories,
                             const std::optional<std::string>& query, std::optional<std::uint32_t> limit);

}  // namespace tolm::services
