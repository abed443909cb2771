// The command error value every failing UI command answers with, and every builder of it: {"code",
// "contract_version", "details", "message", "request_id", "retryable"}, where "message" and "request_id" are
// always empty. The text that explains a failure goes to the log only (warning level, target
// "tolm_lib::agent::commands"), never into the value.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::store {
class Store;
struct StoreError;
}  // namespace tolm::store
namespace tolm::services {
class Error;
}
namespace tolm::control_plane {
struct CpError;
}

namespace tolm::app_commands::errors {

// The interface contract version that command error values (and UI event payloads) carry.
inline constexpr std::string_view kContractVersion = "2.32.0";
inline constexpr std::int64_t kMaxImportFileBytes = 1'048'576;

// A command's answer: its reply value, or the command error value.
using CommandResult = base::Result<nlohmann::json, nlohmann::json>;

// The six keys with the given code, details and retryable flag; nothing is logged.
nlohmann::json value(std::string_view code, nlohmann::json details, bool retryable = false);
// {"reason": reason}.
nlohmann::json reason(std::string_view reason);

// Logs "[command] {code}: {text}" when the text is not empty, and gives the value with retryable false.
nlohmann::json command_error(std::string_view code, std::string_view text, nlohmann::json details);

// An error that is only a text: logs "[command] {text}" (also when empty) and takes the code from a leading
// "CODE: " made of A-Z and "_" only, else "INTERNAL"; details null.
nlohmann::json error_value(std::string_view text);
// The generic error of a service operation: a service error keeps its code, retryable flag and details
// ("SECRET_STORE" becomes "INTERNAL" with reason "keychain_failed" over the other details) and logs
// "[service] {code}: {message}" when it has a message; any other error goes as its display text above.
nlohmann::json error_value(const services::Error& error);

// An AI-service record error by its kind: "no_key" and "builtin_provider" PRECONDITION_FAILED, "not_found"
// NOT_FOUND, "INTERNAL" INTERNAL/"internal", "SECRET_STORE" INTERNAL/"keychain_failed", "disk_full"
// INTERNAL/"disk_full", anything else
// INVALID_ARGUMENT with the kind as reason. Logs "[llm] {code}/{reason}: {message}".
nlohmann::json llm_error(std::string_view kind, std::string_view message);

// A problem-report error: command_error with its code and message, details {"reason"} or null.
nlohmann::json report_error_value(std::string_view code, std::string_view message,
                                  const std::optional<std::string>& reason);

// A failed read or write of the local store: "INTERNAL" with reason "disk_full" when the disk had no room
// for the write (the window says so in its own words), else "store_error"; nothing logged (the caller logs
// what failed).
nlohmann::json store_error_value(const store::StoreError& error, bool retryable = false);

// The process-wide store, or "INTERNAL" with reason "store_unavailable" (nothing logged).
base::Result<std::shared_ptr<store::Store>, nlohmann::json> global_store();
// The same value as a missing global store.
nlohmann::json subscription_store_missing();

// A rejected import file: INVALID_ARGUMENT {"reason"}, plus "max_bytes" 1048576 when too large. Logs
// "[node_import_file] {reason}: {message}".
nlohmann::json file_error(std::string_view reason, std::string_view message, bool too_large);

// PRECONDITION_FAILED {"reason": "node_in_subscription", "subscription_id"}.
nlohmann::json node_in_subscription_error(std::string_view subscription_id);

// The subscription that lists the node (none when no subscription does), or INTERNAL {"reason":
// "store_error"} retryable when the lookup failed (logged).
base::Result<std::optional<std::string>, nlohmann::json> subscription_owner(store::Store& store,
                                                                            const std::string& node_id);

// Whether a failed server destroy may have destroyed the server after all: code "TIMEOUT", or details whose
// "transport" is the boolean true.
bool destroy_outcome_uncertain(const control_plane::CpError& error);

}  // namespace tolm::app_commands::errors
