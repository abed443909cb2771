// ConfigSetMode: switches the capture mode of the configuration in use between TUN mode and proxy mode. A
// running connection is switched only after the user picked "切换" on a confirmation card and the question
// registry holds the matching consent; a TUN switch that finds the helper unapproved runs the approval guide
// and retries once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"
#include "src/net_tools/helper_guide.hpp"

namespace tolm::app_commands::questions {
class Registry;
}

namespace tolm::net_tools {

// What a service refusal asks the user to confirm.
struct ModeConfirmation {
    std::string config_id;
    std::string mode;
    std::string previous_mode;
};

class ConfigSetModeTool final : public app_tools::AppTool {
  public:
    // The process's question registry unless one is given (it must outlive the tool).
    explicit ConfigSetModeTool(std::shared_ptr<services::VpnToolServices> services,
                               helper_guide::GuideWaits waits = {},
                               app_commands::questions::Registry* questions = nullptr)
        : AppTool("ConfigSetMode"), services_(std::move(services)), waits_(waits), questions_(questions) {}

    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

    base::Result<app_tools::envelope::ToolOutcome, app_tools::envelope::OrvenError> run(
        const nlohmann::json& input, const ostrel::tools::ToolContext& ctx) const;

  private:
    base::Result<app_tools::envelope::ToolOutcome, app_tools::envelope::OrvenError> ask_for_confirmation(
        const ModeConfirmation& confirmation, const ostrel::tools::ToolContext& ctx) const;
    base::Result<app_tools::envelope::ToolOutcome, app_tools::envelope::OrvenError> recover_helper_permission(
        const services::Error& error, const ModeConfirmation& confirmation,
        const std::optional<std::string>& scope, const base::CancellationToken& token) const;

    std::shared_ptr<services::VpnToolServices> services_;
    helper_guide::GuideWaits waits_;
    app_commands::questions::Registry* questions_;
};

// "Proxy 模式", "Tun 模式", else "未识别".
std::string mode_label(const std::string& mode);
// The confirmation a refusal with reason "confirmation_required" asks for; nothing for any other error.
std::optional<ModeConfirmation> confirmation_request(const services::Error& error);
// The failed outcome of a run's error: its sentence, facts, change marker and the reconnect action.
app_tools::envelope::ToolOutcome mode_failure_outcome(app_tools::envelope::OrvenError error);

}  // namespace tolm::net_tools
