// Feature gates: optional engine behaviour switched on by environment variables
// ("OSTREL_FEATURE_" + normalised name), read afresh at every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::feature_gates {

// "-" and "." become "_", ASCII letters are upper-cased, ASCII digits, "_" and non-ASCII letters and
// digits are kept, anything else is dropped.
std::string normalize_name(std::string_view name);
// "1", "on", "yes", "true" in any ASCII case, nothing trimmed.
bool is_env_truthy(const std::optional<std::string>& value);
bool is_feature_enabled(std::string_view name);

}  // namespace ostrel::core::feature_gates
