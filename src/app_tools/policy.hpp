// Which UI request is running in each chat session: the session turn records it when a turn starts and clears
// it when the turn ends; tools that raise questions or consents, the question pump and the tool-call records
// read it. One process-wide map behind its own lock.
#pragma once

#include <optional>
#include <string>

namespace tolm::app_tools::policy {

// Records (or replaces) the session's running request.
void set_current_request(const std::string& session_id, const std::string& request_id);
std::optional<std::string> current_request_id(const std::string& session_id);
void clear_current_request(const std::string& session_id);

}  // namespace tolm::app_tools::policy
