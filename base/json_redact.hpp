// Reader errors fit for a log line. The record readers quote what they found ("invalid type: string
// \"sk-...\", expected u64", "unknown variant `x`"), which is right for a caller that shows the error to the
// person who typed the text, but a file of tokens or a journal of conversations must never leak into a log
// that way. This form keeps the kind of fault, what was expected and the position, and drops the input.
#pragma once

#include <string>

#include "base/json.hpp"

namespace tolm::base {

// "invalid type: string, expected u64 at line 1 column 9", "unknown variant, expected one of `a`, `b`".
// Messages that quote nothing pass unchanged (with the position, as JsonError::to_string adds it).
std::string json_error_without_input(const JsonError& error);

}  // namespace tolm::base
