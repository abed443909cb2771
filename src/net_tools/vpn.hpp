// The connect and disconnect tools: VpnConnect connects the configuration in use through the service object
// (guiding the helper's approval once when TUN mode needs it) and VpnDisconnect ends the connection and puts
// the system proxy back. Both keep only their reference to the service object.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"
#include "src/net_tools/helper_guide.hpp"

namespace tolm::net_tools {

class VpnConnectTool final : public app_tools::AppTool {
  public:
    explicit VpnConnectTool(std::shared_ptr<services::VpnToolServices> services,
                            helper_guide::GuideWaits waits = {})
        : AppTool("VpnConnect"), services_(std::move(services)), waits_(waits) {}

    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

    // After a failed first connect: the helper-approval guide and one retry where it applies.
    app_tools::envelope::ToolOutcome connect_failure(const services::Error& error,
                                                     const std::optional<std::string>& request_id,
                                                     const base::CancellationToken& token) const;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
    helper_guide::GuideWaits waits_;
};

class VpnDisconnectTool final : public app_tools::AppTool {
  public:
    explicit VpnDisconnectTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("VpnDisconnect"), services_(std::move(services)) {}

    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

// The sentence, facts and "断开连接" action of a connect result.
app_tools::envelope::ToolOutcome connect_success_outcome(const nlohmann::json& result);
// The failed outcome of a connect error, with the diagnosis hint and the next step.
app_tools::envelope::ToolOutcome connect_failure_outcome(const services::Error& error);
// The failed outcome with a sentence on how the approval wait ended.
app_tools::envelope::ToolOutcome with_wait_note(app_tools::envelope::ToolOutcome outcome,
                                                helper_guide::GuideOutcome wait);

}  // namespace tolm::net_tools
