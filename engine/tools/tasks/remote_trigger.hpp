// The RemoteTrigger tool: posts a named event with a JSON payload to a session of the remote-session
// service whose host the engine configuration names ("remote_trigger_host"), after one question to the user,
// and reports whether the service delivered or queued it. One HTTPS request per call, bounded by a
// time-out and the call's token.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/http.hpp"
#include "base/json_record.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools::tasks {

inline constexpr std::chrono::seconds kRemoteTriggerTimeout{30};

struct RemoteTriggerInput {
    std::string session_id;
    std::string event_name;
    nlohmann::json payload;  // null when absent
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, RemoteTriggerInput& out);

class RemoteTriggerTool final : public Tool {
  public:
    // `transport` lets tests trust their own certificate authority.
    explicit RemoteTriggerTool(tolm::base::HttpClientOptions transport = {})
        : transport_(std::move(transport)) {}

    std::string name() const override { return "RemoteTrigger"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;

  private:
    tolm::base::HttpClientOptions transport_;
};

}  // namespace ostrel::tools::tasks
