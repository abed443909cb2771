// The assistant's tools for the current profile and its nodes: ConfigDetail reads the profile, ConfigUpdate
// edits its name, DNS, LAN exclusions and node set, NodeSwitch changes the current node (hot in a running
// connection), NodeProbe tests one node and NodeImport adds nodes from a link, pasted text or typed fields.
// Each tool holds only its reference to the service object and acts on the active profile; every call ends
// in one outcome through the tool envelope. Also the functions the five share and the import report.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/app_tools/display.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"
#include "src/services/error.hpp"

namespace tolm::node_tools {

namespace configs {

// A failed service operation as the model sees it: a ServiceError kept whole, any other error read from
// its "CODE: message" text (else INTERNAL with the whole text).
app_tools::envelope::OrvenError failure(const services::Error& error);
// INVALID_ARGUMENT with the message and details {"reason": reason}.
app_tools::envelope::OrvenError invalid(std::string_view reason, std::string message);
// "config.name" {"name"} when the profile's "name" is a non-empty text.
std::optional<app_tools::display::Fact> config_name_fact(const nlohmann::json& profile);
// INVALID_ARGUMENT "缺少 {field}" with details {"field", "reason": "missing_source_field", "source" (null
// when none)}.
app_tools::envelope::OrvenError missing_source_field(std::optional<std::string_view> source,
                                                     std::string_view field);

// The outcome of a link or text import from the service's answer: the first 20 nodes, the skipped entries
// counted by reason, the totals; the answer as data. Never fails.
app_tools::envelope::ToolOutcome import_outcome(const nlohmann::json& answer);
// One line that cannot break a report line: control characters and "|" become spaces, white space runs
// become one space, the ends are trimmed; "-" when nothing is left.
std::string content_text(std::string_view text);

}  // namespace configs

class ConfigDetailTool final : public app_tools::AppTool {
  public:
    explicit ConfigDetailTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("ConfigDetail"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

class ConfigUpdateTool final : public app_tools::AppTool {
  public:
    explicit ConfigUpdateTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("ConfigUpdate"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

class NodeSwitchTool final : public app_tools::AppTool {
  public:
    explicit NodeSwitchTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("NodeSwitch"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

// The waits of a node probe call. The product uses the defaults; tests shorten them.
struct NodeProbeWaits {
    // How long the tool waits for the probe's answer; the probe itself runs on to its end.
    std::chrono::milliseconds answer{15'000};
    // How long the own-server check after a failed probe waits for the control plane.
    std::chrono::milliseconds server_check{5'000};
};

class NodeProbeTool final : public app_tools::AppTool {
  public:
    explicit NodeProbeTool(std::shared_ptr<services::VpnToolServices> services, NodeProbeWaits waits = {})
        : AppTool("NodeProbe"), services_(std::move(services)), waits_(waits) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
    NodeProbeWaits waits_;
};

class NodeImportTool final : public app_tools::AppTool {
  public:
    explicit NodeImportTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("NodeImport"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

}  // namespace tolm::node_tools
