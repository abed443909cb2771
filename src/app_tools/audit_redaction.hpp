// Re-masks the arguments stored in the audit trail of the assistant's tool calls under the current rule: each
// row's tool is looked up by name in the assistant's tool list and its input schema decides which fields are
// sensitive (only the field names decide for a tool no longer in the list). Run once at start-up.
#pragma once

#include <memory>

#include "engine/tools/tool.hpp"
#include "src/store/tool_calls.hpp"

namespace tolm::services {
class VpnToolServices;
}

namespace tolm::app_tools::audit {

// The redaction function over `tools`, which must outlive it (a temporary list is refused).
store::tool_calls::Redactor redactor_for(const ostrel::tools::ToolList& tools);
store::tool_calls::Redactor redactor_for(ostrel::tools::ToolList&&) = delete;

// Builds the assistant's tool list over the service object, runs the pass on the store under its lock and
// logs the outcome ("审计参数打码：清理历史行 {} 条" when rows changed, a warning when the pass failed); the
// list is dropped afterwards.
void redact_stored_calls(const store::Store& store,
                         const std::shared_ptr<services::VpnToolServices>& services);

}  // namespace tolm::app_tools::audit
