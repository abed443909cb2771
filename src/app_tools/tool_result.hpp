// The application's assistant tools end every call here: the outcome goes through the envelope (parked for
// the session's event pump under the call's tool-use id) and comes back as the engine's tool result. Also the
// argument checks the tools share: the invalid-argument error, the first key a tool does not take, and the
// reading of an optional text argument with the error the model is shown.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/tools/tool.hpp"
#include "src/app_tools/envelope.hpp"

namespace tolm::app_tools {

// The envelope's key of a call: the context's session id and tool-use id.
envelope::CallKey call_key(const ostrel::tools::ToolContext& ctx);
ostrel::tools::ToolResult to_tool_result(envelope::FinishedResult finished);
// envelope::finish for the context's call, as the engine's result.
ostrel::tools::ToolResult finish(const ostrel::tools::ToolContext& ctx, std::string_view tool_name,
                                 envelope::ToolOutcome outcome);

// INVALID_ARGUMENT with the message, not retryable, details {"reason": reason}.
envelope::OrvenError invalid_argument(std::string_view reason, std::string message);

// The first key of the object (its keys in ascending byte order) that is not one of `allowed`; nothing when
// every key is allowed or the value is not an object.
std::optional<std::string> first_key_outside(const nlohmann::json& object,
                                             std::span<const std::string_view> allowed);
std::optional<std::string> first_key_outside(const nlohmann::json& object,
                                             std::initializer_list<std::string_view> allowed);

// Absent or null: nothing; a string: its text; anything else: INVALID_ARGUMENT
// "{key} 必须是字符串，收到的是{kind}" (布尔值, 数字, 数组, 对象).
base::Result<std::optional<std::string>, envelope::OrvenError> optional_string(const nlohmann::json& args,
                                                                               std::string_view key);

}  // namespace tolm::app_tools
