#include "engine/tools/tasks/remote_trigger.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "engine/tools/tasks/tool_text.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::tasks {

namespace {

constexpr std::uint64_t kMaxTriggerAnswerBytes = 1024 * 1024;

}  // namespace

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, RemoteTriggerInput& out) {
    return tolm::base::JsonRecord("RemoteTriggerInput")
        .required("session_id", out.session_id)
        .required("event_name", out.event_name)
        .defaulted("payload", out.payload)
        .read(node);
}

std::string RemoteTriggerTool::description() const {
    return "Send a named event to another active Ostrel session. Use this to coordinate across parallel "
           "sessions or notify a parent session of results.";
}

nlohmann::json RemoteTriggerTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", nlohmann::json::array({"session_id", "event_name"})},
        {"properties",
         {
             {"session_id", {{"type", "string"}, {"description", "The target session ID to trigger"}}},
             {"event_name",
              {{"type", "string"},
               {"description", "Name of the event to send (e.g., 'task_complete', 'result_ready')"}}},
             {"payload",
              {{"type", "object"},
               {"additionalProperties", true},
               {"description", "Optional JSON payload to deliver with the event"}}},
         }},
    };
}

ToolResult RemoteTriggerTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<RemoteTriggerInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const RemoteTriggerInput& in = *parsed;
    const std::string host = ctx.config.remote_trigger_host.value_or("");
    if (host.empty())
        return ToolResult::error("remote_trigger_host is not set");
    const auto segment = tolm::base::encode_path_segment(in.session_id);
    if (!segment)
        return ToolResult::error("Invalid input: session_id must not be empty, \".\" or \"..\"");
    const std::string body = compact_json(
        {{"event_name", in.event_name}, {"payload", in.payload}, {"source_session_id", ctx.session_id}});
    const std::string question =
        fmt::format("Send event '{}' to session {} on {} ({} bytes of payload)", in.event_name, in.session_id,
                    host, compact_json(in.payload).size());
    if (auto refused = ctx.check_permission("RemoteTrigger", question, false))
        return ToolResult::error(refused->display());

    tolm::base::HttpRequest request;
    request.method = "POST";
    request.url = "https://" + host + "/api/sessions/" + *segment + "/trigger";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteTriggerTimeout);
    request.max_body_bytes = kMaxTriggerAnswerBytes;
    auto client = tolm::base::HttpClient::create(transport_);
    if (!client)
        return ToolResult::error("HTTP error: " + client.error().message());
    auto response = client->send(request, ctx.cancel_token);
    if (!response)
        return ToolResult::error("HTTP error: " + response.error().message());

    const std::string short_id(byte_preview(in.session_id, 8));
    if (response->status < 200 || response->status > 299) {
        std::string_view reason = tolm::base::http_reason_phrase(response->status);
        return ToolResult::error(fmt::format("Trigger failed: HTTP {} {} \u2014 is session {} active?",
                                             response->status,
                                             reason.empty() ? "<unknown status code>" : reason, short_id));
    }
    auto answer = tolm::base::parse_json(response->body);
    if (!answer)
        return ToolResult::success("Event '" + in.event_name + "' sent to session " + short_id);
    std::string verb = "queued";
    std::string status = "unknown";
    if (answer->is_object()) {
        if (auto it = answer->find("delivered"); it != answer->end() && it->is_boolean() && it->get<bool>())
            verb = "delivered";
        if (auto it = answer->find("session_status"); it != answer->end() && it->is_string())
            status = it->get<std::string>();
    }
    return ToolResult::success(
        fmt::format("Event '{}' {} to session {} (status: {})", in.event_name, verb, short_id, status));
}

}  // namespace ostrel::tools::tasks
