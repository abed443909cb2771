// For the module's tests: a JSON value written as its text in the test, read by the base JSON reader (a text
// that does not parse ends the test with an exception).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.hpp"

namespace ostrel::tools::tasks {

inline nlohmann::json json_of(std::string_view text) {
    return tolm::base::parse_json(text).value();
}

}  // namespace ostrel::tools::tasks
