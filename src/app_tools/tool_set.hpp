// The application's 34 assistant tools in the fixed order the model is offered them, each over its own
// reference to the shared service object. The area that builds a tool installs its factory at start-up; a
// tool whose area has not done so stands in with its name, level and description and answers every call with
// INTERNAL {"reason": "not_built"} through the envelope. Also the base every application tool builds on.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/tools/tool.hpp"
#include "src/app_tools/description.hpp"

namespace tolm::services {
class ServerCatalogSource;
class VpnToolServices;
}  // namespace tolm::services

namespace tolm::app_tools {

inline constexpr std::size_t kAppToolCount = 34;

// Makes one tool over the service object it is given (never null).
using AppToolFactory =
    std::function<std::unique_ptr<ostrel::tools::Tool>(const std::shared_ptr<services::VpnToolServices>&)>;

// Makes one tool over the server catalogue source the tool set asked the service object for (never null:
// when the service object gave none, a source whose fetches answer the error it gave).
using CatalogToolFactory = std::function<std::unique_ptr<ostrel::tools::Tool>(
    const std::shared_ptr<services::ServerCatalogSource>&)>;

// Puts the tool of that name into the set in place of its stand-in (at start-up, before the first vpn_tools;
// a later call for the same name replaces the factory). False for a name outside the description table.
bool install_app_tool(std::string_view name, AppToolFactory factory);
// The same for a tool over the server catalogue source.
bool install_catalog_tool(std::string_view name, CatalogToolFactory factory);

// Asks the service object for its server catalogue once, then builds the tools one after the other. With no
// service object, installed tools get one on which every operation answers not_built.
ostrel::tools::ToolList vpn_tools(const std::shared_ptr<services::VpnToolServices>& services);

// {"additionalProperties": false, "properties": {}, "type": "object"}, made anew on every call: the input of
// the tools that take no arguments.
nlohmann::json empty_input_schema();

// A tool of the set: its name, level, self-gating flag and Chinese description come from the description
// table (which must hold the name; the table outlives every tool).
class AppTool : public ostrel::tools::Tool {
  public:
    explicit AppTool(std::string_view name);

    std::string name() const override { return std::string(text_->name); }
    std::string description() const override { return std::string(text_->zh); }
    ostrel::tools::PermissionLevel permission_level() const override {
        return static_cast<ostrel::tools::PermissionLevel>(text_->level);
    }
    bool self_gates() const override { return text_->self_gates; }
    // A tool that changes something is never cut off by a stop: what it did, or what a stop at one of its own
    // waits left, is what the model and the user are told.
    ostrel::tools::OnStop on_stop() const override {
        return text_->level >= static_cast<std::uint8_t>(ostrel::tools::PermissionLevel::Write)
                   ? ostrel::tools::OnStop::AwaitResult
                   : ostrel::tools::OnStop::Abandon;
    }

  private:
    const description::ToolText* text_;
};

}  // namespace tolm::app_tools
