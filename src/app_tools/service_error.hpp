// The two ways a failed service operation becomes the error an assistant tool reports. `service_error` keeps
// a ServiceError whole (code, message, retryable flag, details); `tool_error` keeps only a code and a
// message. Both read an error that carries no ServiceError from its display text: an upper-case code before
// the first
// ": " becomes the code and the rest the message, anything else is INTERNAL with the whole text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/app_tools/envelope.hpp"
#include "src/services/error.hpp"

namespace tolm::app_tools {

// The code and the message of "CODE: message" when the part before the first ": " is non-empty and made of
// A-Z and "_" only; nothing otherwise.
std::optional<std::pair<std::string, std::string>> split_code(std::string_view text);

// A ServiceError kept whole; any other error read from its display text.
envelope::OrvenError service_error(const services::Error& error);

// The error's display text read as above (a ServiceError shows as "CODE: message"), never retryable and
// without details.
envelope::OrvenError tool_error(const services::Error& error);

// Whether a failed service operation refused before it wrote anything: a refusal code (INVALID_ARGUMENT,
// NOT_FOUND, PRECONDITION_FAILED, CONFLICT, UPSTREAM_ERROR, UNSUPPORTED) whose details name the reason, as
// the services' checks of the input, fetches and lookups do. A failure of the store or of the secret store
// names none, and may come after part of the work was written. A tool whose operation gives such a word
// after it began (a stop that went part of the way) cannot go by this.
bool refused_before_writing(const envelope::OrvenError& error);
bool refused_before_writing(const services::Error& error);

}  // namespace tolm::app_tools
