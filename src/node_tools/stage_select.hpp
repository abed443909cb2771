// The new-server tools over the server catalogue: ServerOptions lists the real regions and plans (with daily
// price, monthly allowance and where each plan is sold), and StageSelect checks a region and/or plan against
// the catalogue and sends the choice to the window's new-server screen as "stage-select", at most once per
// turn. Both hold the one catalogue source the tool set was given; neither creates or charges anything.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"

namespace tolm::node_tools {

namespace stage_select {

inline constexpr std::size_t kMaxFieldChars = 40;
inline constexpr std::size_t kMaxOptionsChars = 2000;

// INVALID_ARGUMENT with the message and details {"reason": reason}.
app_tools::envelope::OrvenError invalid(std::string_view reason, std::string message);
// One argument of StageSelect: absent or null gives nothing; a text is trimmed and must keep 1 to 40
// characters; anything else is refused (reason "invalid_payload").
base::Result<std::optional<std::string>, app_tools::envelope::OrvenError> parse_field(
    const nlohmann::json* value, std::string_view name);
// ServerOptions' summary of a catalogue ({"regions", "plans"} as the source answers it), at most 2000
// characters.
std::string options_summary(const nlohmann::json& catalog);

}  // namespace stage_select

// Receives the "stage-select" payload (the window's emitter in the product).
using StageSelectSink = std::function<void(nlohmann::json payload)>;

class StageSelectTool final : public app_tools::AppTool {
  public:
    StageSelectTool(std::shared_ptr<services::ServerCatalogSource> catalog, StageSelectSink select)
        : AppTool("StageSelect"), catalog_(std::move(catalog)), select_(std::move(select)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::ServerCatalogSource> catalog_;
    StageSelectSink select_;
};

class ServerOptionsTool final : public app_tools::AppTool {
  public:
    explicit ServerOptionsTool(std::shared_ptr<services::ServerCatalogSource> catalog)
        : AppTool("ServerOptions"), catalog_(std::move(catalog)) {}
    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::ServerCatalogSource> catalog_;
};

}  // namespace tolm::node_tools
