// Keeping secrets and long texts out of log lines, log excerpts and reports. Pure functions: no state, no
// locks, no failure.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolm::logging {

// Replaces secret-looking runs of [A-Za-z0-9+/=_-] with "***": runs that begin with "sk-", and runs of 16 or
// more that mix at least two of lower-case letters, upper-case letters and digits. Then replaces the user
// information of every URL ("scheme://user:pw@host") with "***".
std::string mask_secret_like(std::string_view text);

// mask_secret_like, then texts over 48 characters become their first 40 and "…（共 N 字）".
std::string truncate_for_log(std::string_view text);

// A copy of `value` fit for a log line: values under credential-like keys become "***", strings under
// content keys ("text", "prompt", "content", "message", "categories", or "*_<word>") become their length
// "「共 N 字」", other strings go through truncate_for_log, and anything at depth 7 or deeper becomes "…".
// Callers pass depth 0.
nlohmann::json redact_json_at(const nlohmann::json& value, std::size_t depth = 0);

}  // namespace tolm::logging
