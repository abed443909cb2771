// What one call of the problem-report tool asks for: the report text (absent while material is collected),
// how many of the newest lines of each log to keep, and whether visited domains may stay (absent: as the
// user's preference says). Also the reading of the tool's arguments into it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tolm::reports {

inline constexpr std::uint64_t kDefaultLogLines = 200;

struct ReportInput {
    std::optional<std::string> report_markdown;
    std::uint64_t log_lines = kDefaultLogLines;
    std::optional<bool> include_domains;

    bool operator==(const ReportInput&) const = default;
};

// The tool's arguments as a ReportInput, or the reason they are refused: "unknown_argument",
// "log_lines_out_of_range" or "empty_report".
base::Result<ReportInput, std::string> parse_input(const nlohmann::json& args);

}  // namespace tolm::reports
