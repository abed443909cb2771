// Messages between agents: the SendMessage tool leaves a text in the inbox named by its address, or a copy
// in every inbox that exists when the address is "*". The inboxes live in memory for the life of the
// process, shared by every conversation and sub-agent; nothing in the system reads or empties them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools::tasks {

struct AgentMessage {
    std::string sender;     // the sending call's session id
    std::string recipient;  // the address as written; "*" for the copies of a broadcast
    std::string text;
    std::uint64_t sent_at = 0;  // Unix seconds
};

// The messages of one inbox, oldest first; empty when it does not exist.
std::vector<AgentMessage> inbox_messages(const std::string& name);

struct SendMessageInput {
    std::string to;
    std::string message;
    std::optional<std::string> summary;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, SendMessageInput& out);

class SendMessageTool final : public Tool {
  public:
    std::string name() const override { return "SendMessage"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::tasks
