#include "src/tools/tool_set.hpp"

#include <fmt/format.h>

#include "src/services/services.hpp"
#include "src/tools/ask_user_guard.hpp"
#include "src/tools/description.hpp"
#include "src/tools/tool_result.hpp"

namespace tolm::tools {

namespace {

// A tool of an area that has not built it: the model sees it as it will be; a call changes nothing.
class PendingTool final : public ostrel::tools::Tool {
  public:
    PendingTool(const description::ToolText& text, std::shared_ptr<services::VpnToolServices> services)
        : text_(text), services_(std::move(services)) {}

    std::string name() const override { return std::string(text_.name); }
    std::string description() const override { return std::string(text_.zh); }
    ostrel::tools::PermissionLevel permission_level() const override {
        return static_cast<ostrel::tools::PermissionLevel>(text_.level);
    }
    bool self_gates() const override { return text_.self_gates; }
    nlohmann::json input_schema() const override {
        return {{"type", "object"}, {"properties", nlohmann::json::object()}};
    }
    ostrel::tools::ToolResult execute(nlohmann::json, const ostrel::tools::ToolContext& ctx) const override {
        return finish(ctx, text_.name,
                      envelope::ToolOutcome::fail(
                          envelope::OrvenError::make("INTERNAL", fmt::format("{} 还没有实现", text_.name))
                              .with_details({{"reason", "not_built"}})));
    }

  private:
    const description::ToolText& text_;
    std::shared_ptr<services::VpnToolServices> services_;
};

}  // namespace

ostrel::tools::ToolList vpn_tools(const std::shared_ptr<services::VpnToolServices>& services) {
    // The stage and server-options tools share the one catalogue source.
    std::shared_ptr<services::ServerCatalogSource> catalog;
    if (services)
        if (auto source = services->server_catalog())
            catalog = std::move(*source);
    ostrel::tools::ToolList tools;
    tools.reserve(kAppToolCount);
    for (const auto& text : description::tool_texts())
        tools.push_back(std::make_unique<PendingTool>(text, services));
    tools.push_back(std::make_unique<ask_user::AskUserQuestionGuard>(std::string(ask_user::kDescriptionZh)));
    return tools;
}

}  // namespace tolm::tools
