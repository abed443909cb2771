#include "engine/tools/tasks/send_message.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "engine/tools/tasks/sharded.hpp"
#include "engine/tools/tasks/tool_text.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::tasks {

namespace {

// The inboxes by name; lists and names only grow.
class Inboxes {
  public:
    void append(const std::string& name, AgentMessage message) {
        auto& part = parts_.part_of(name);
        std::unique_lock lock(part.mu);
        part.map[name].push_back(std::move(message));
    }
    // Every name, one part at a time; no lock is held on return.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& part : parts_.parts()) {
            std::shared_lock lock(part.mu);
            for (const auto& [name, list] : part.map)
                out.push_back(name);
        }
        return out;
    }
    std::vector<AgentMessage> messages(const std::string& name) const {
        const auto& part = parts_.part_of(name);
        std::shared_lock lock(part.mu);
        auto it = part.map.find(name);
        return it == part.map.end() ? std::vector<AgentMessage>{} : it->second;
    }

  private:
    Sharded<std::map<std::string, std::vector<AgentMessage>>> parts_;
};

Inboxes& inbox_store() {
    static Inboxes inboxes;
    return inboxes;
}

}  // namespace

std::vector<AgentMessage> inbox_messages(const std::string& name) {
    return inbox_store().messages(name);
}

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, SendMessageInput& out) {
    return tolm::base::JsonRecord("SendMessageInput")
        .required("to", out.to)
        .required("message", out.message)
        .defaulted("summary", out.summary)
        .read(node);
}

std::string SendMessageTool::description() const {
    return "Send a message to another agent by name, or broadcast to all active agents with to=\"*\". "
           "Recipients accumulate messages in their inbox and can retrieve them. Use this for coordination "
           "between concurrent sub-agents.";
}

nlohmann::json SendMessageTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", nlohmann::json::array({"to", "message"})},
        {"properties",
         {
             {"to",
              {{"type", "string"},
               {"description", "Recipient agent name or session ID. Use \"*\" to broadcast to all."}}},
             {"message", {{"type", "string"}, {"description", "Message content"}}},
             {"summary",
              {{"type", "string"}, {"description", "5\u201310 word preview for the UI (optional)"}}},
         }},
    };
}

ToolResult SendMessageTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<SendMessageInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    SendMessageInput& in = *parsed;
    if (in.message.empty())
        return ToolResult::error("Message cannot be empty.");
    const std::uint64_t sent_at = unix_secs_now();
    const std::string preview = in.summary ? *in.summary : std::string(byte_preview(in.message, 60));
    auto& store = inbox_store();
    if (in.to == "*") {
        const auto names = store.names();
        if (names.empty())
            return ToolResult::success("Broadcast queued (no active recipient inboxes yet).");
        for (const auto& name : names)
            store.append(name, AgentMessage{ctx.session_id, "*", in.message, sent_at});
        return ToolResult::success("Broadcast to " + std::to_string(names.size()) + " agent(s): " + preview);
    }
    store.append(in.to, AgentMessage{ctx.session_id, in.to, in.message, sent_at});
    return ToolResult::success("Message sent to '" + in.to + "': " + preview);
}

}  // namespace ostrel::tools::tasks
