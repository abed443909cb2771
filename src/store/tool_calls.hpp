// The audit trail of the assistant's tool calls (table tool_calls): a row written when a call starts and
// completed when it ends, plus the start-up pass that re-masks stored arguments under the current rule.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::store::tool_calls {

struct ToolCallStart {
    std::string id;
    std::string tool_name;
    nlohmann::json args;  // already redacted by the caller; null for a call without arguments
    std::optional<std::string> session_id;
    std::optional<std::string> request_id;
};

// (tool name, stored arguments) -> arguments as they should be stored now.
using Redactor = std::function<nlohmann::json(std::string_view tool_name, const nlohmann::json& args)>;

StoreResult<void> begin(Conn& conn, const ToolCallStart& call);
// NotFound with the id when no call has that id.
StoreResult<void> finish(Conn& conn, const std::string& id, const nlohmann::json& result, bool is_error);
// Rewrites the arguments of every row the redactor changes; returns how many rows were rewritten. Rows whose
// arguments are not JSON are left alone.
StoreResult<std::int64_t> redact_history(Conn& conn, const Redactor& redact);
// The start-up form: runs the pass on the store (holding its lock throughout) and logs the outcome, an info
// line when rows were rewritten and a warning when the pass failed. Start-up carries on either way.
void redact_history_at_startup(const Store& store, const Redactor& redact);

}  // namespace tolm::store::tool_calls
