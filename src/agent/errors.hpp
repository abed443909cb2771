// The command error value every failing UI command answers with, and the builders of it that the assistant
// side shares: {"code", "contract_version", "details", "message", "request_id", "retryable"}, where
// "message" and "request_id" are always empty. The text that explains a failure goes to the log only.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::agent::errors {

// The interface contract version that command error values (and UI event payloads) carry.
inline constexpr std::string_view kContractVersion = "2.32.0";

// A command's answer: its reply value, or the command error value.
using CommandResult = base::Result<nlohmann::json, nlohmann::json>;

// The six keys with the given code, details and retryable flag; nothing is logged.
nlohmann::json value(std::string_view code, nlohmann::json details, bool retryable = false);
// {"reason": reason}.
nlohmann::json reason(std::string_view reason);

// Logs "[command] {code}: {text}" at warning level when the text is not empty, and gives the value with
// retryable false.
nlohmann::json command_error(std::string_view code, std::string_view text, nlohmann::json details);

// An error that is only a text: logs "[command] {text}" and takes the code from a leading "CODE: " made of
// A-Z and "_" only, else "INTERNAL"; details null.
nlohmann::json error_value(std::string_view text);

// The process-wide store, or "INTERNAL" with reason "store_unavailable" (nothing logged).
base::Result<std::shared_ptr<store::Store>, nlohmann::json> global_store();

}  // namespace tolm::agent::errors
