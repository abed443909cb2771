#include "src/app_tools/tool_set.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "src/app_tools/ask_user_guard.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/services/not_built_services.hpp"
#include "src/services/services.hpp"

namespace tolm::app_tools {

namespace {

// The match is exact and case-sensitive. The pointer leads into the description table itself, and
// AppTool keeps it for its whole life, so the table's entries must not move.
const description::ToolText* find_text(std::string_view name) {
    for (const auto& text : description::tool_texts())
        if (text.name == name)
            return &text;
    return nullptr;
}

// A tool of an area that has not built it: the model sees it as it will be; a call changes nothing.
class PendingTool final : public AppTool {
  public:
    explicit PendingTool(std::string_view name) : AppTool(name) {}

    nlohmann::json input_schema() const override {
        return {{"type", "object"}, {"properties", nlohmann::json::object()}};
    }
    ostrel::tools::ToolResult execute(nlohmann::json, const ostrel::tools::ToolContext& ctx) const override {
        const auto tool = name();
        return finish(ctx, tool,
                      envelope::ToolOutcome::fail(
                          envelope::OrvenError::make("INTERNAL", fmt::format("{} 还没有实现", tool))
                              .with_details({{"reason", "not_built"}}))
                          .with_display({}, display::Changed::None));
    }
};

// Every installed factory, whichever of the two inputs it takes.
using AnyToolFactory = std::function<std::unique_ptr<ostrel::tools::Tool>(
    const std::shared_ptr<services::VpnToolServices>&,
    const std::shared_ptr<services::ServerCatalogSource>&)>;

// `mu` guards `by_name`. The transparent std::less<> lets a string_view be looked up without
// building a string first.
struct InstalledTools {
    std::mutex mu;
    std::map<std::string, AnyToolFactory, std::less<>> by_name;
};

// The catalogue source of a service object that could not give one: each fetch answers its error.
class FailedCatalogSource final : public services::ServerCatalogSource {
  public:
    explicit FailedCatalogSource(services::Error error) : error_(std::move(error)) {}
    services::JsonResult fetch() override { return base::err(error_); }
    services::JsonResult fetch_fresh() override { return base::err(error_); }

  private:
    services::Error error_;
};

InstalledTools& installed() {
    // Made on first use, so installers running during static initialisation find it ready, and
    // never deleted, so nothing that still uses it at exit meets a destroyed map or mutex.
    static auto* tools = new InstalledTools();
    return *tools;
}

bool install_any(std::string_view name, AnyToolFactory factory) {
    if (find_text(name) == nullptr)
        return false;
    auto& tools = installed();
    std::lock_guard lock(tools.mu);
    tools.by_name.insert_or_assign(std::string(name), std::move(factory));
    return true;
}

}  // namespace

AppTool::AppTool(std::string_view name) : text_(find_text(name)) {
    // Throwing here keeps `text_` non-null in every constructed tool, which the accessors rely on
    // when they dereference it unchecked.
    if (text_ == nullptr)
        throw std::invalid_argument(fmt::format("no description for tool {}", name));
}

bool install_app_tool(std::string_view name, AppToolFactory factory) {
    // An empty std::function would throw only when vpn_tools called it; refusing it here also
    // leaves an earlier factory of that name in place.
    if (!factory)
        return false;
    return install_any(name, [factory = std::move(factory)](const auto& services, const auto&) {
        return factory(services);
    });
}

bool install_catalog_tool(std::string_view name, CatalogToolFactory factory) {
    if (!factory)
        return false;
    return install_any(
        name, [factory = std::move(factory)](const auto&, const auto& catalog) { return factory(catalog); });
}

nlohmann::json empty_input_schema() {
    return {{"type", "object"}, {"properties", nlohmann::json::object()}, {"additionalProperties", false}};
}

ostrel::tools::ToolList vpn_tools(const std::shared_ptr<services::VpnToolServices>& services) {
    // The stage and server-options tools share the one catalogue source.
    const std::shared_ptr<services::VpnToolServices> tool_services =
        services ? services : std::make_shared<services::NotBuiltServices>();
    std::shared_ptr<services::ServerCatalogSource> catalog;
    // Two things can be missing: the result may be an error, or it may succeed with a null
    // pointer. The first passes its own error on to the failed source, the second gets a not-built
    // error for server_catalog, so `catalog` is never null below.
    if (auto source = tool_services->server_catalog(); source && *source)
        catalog = std::move(*source);
    else
        catalog = std::make_shared<FailedCatalogSource>(source ? services::not_built_error("server_catalog")
                                                               : std::move(source).error());
    // Factories run on a copy, after the lock is released. One that installed another tool would
    // otherwise lock the same non-recursive mutex twice.
    std::map<std::string, AnyToolFactory, std::less<>> factories;
    {
        auto& tools = installed();
        std::lock_guard lock(tools.mu);
        factories = tools.by_name;
    }
    ostrel::tools::ToolList tools;
    tools.reserve(kAppToolCount);
    // The texts decide order and membership; the order of installation has no effect.
    // kAppToolCount only reserves space, with room for the question guard appended after the loop.
    for (const auto& text : description::tool_texts()) {
        const auto it = factories.find(text.name);
        if (it != factories.end())
            tools.push_back(it->second(tool_services, catalog));
        else
            tools.push_back(std::make_unique<PendingTool>(text.name));
    }
    tools.push_back(std::make_unique<ask_user::AskUserQuestionGuard>(std::string(ask_user::kDescriptionZh)));
    return tools;
}

}  // namespace tolm::app_tools
