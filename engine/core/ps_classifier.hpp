// Risk level of a PowerShell command, from lower-cased substring patterns tested from the most to the least
// dangerous: remote code execution and destruction are Critical; security policy, machine registry, account
// and firewall changes High; file deletion, service control and downloads Medium. Never parses or runs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::core::ps_classifier {

enum class PsRiskLevel : std::uint8_t { Low, Medium, High, Critical };
// "Low", "Medium", "High", "Critical".
std::string_view to_string(PsRiskLevel level);

PsRiskLevel classify_ps_command(std::string_view command);

// The words of `text` (split at ASCII white space) joined with single spaces, lower-cased.
std::string normalise(std::string_view text);
// The lower-cased command holds "http://" or "https://".
bool contains_url(std::string_view command);

}  // namespace ostrel::core::ps_classifier
