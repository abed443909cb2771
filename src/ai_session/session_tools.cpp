#include "src/ai_session/session_tools.hpp"

#include "src/app_tools/description.hpp"
#include "src/app_tools/tool_set.hpp"

namespace tolm::ai_session {

namespace {

std::unique_ptr<ostrel::tools::Tool> take(ostrel::tools::ToolList& tools, std::string_view name) {
    for (auto& tool : tools)
        if (tool && tool->name() == name)
            return std::move(tool);
    return nullptr;
}

ostrel::core::PermissionDecision decide(const std::vector<std::filesystem::path>& roots,
                                        const ostrel::core::PermissionRequest& request) {
    if (!request.path || readonly_paths::is_allowed(roots, *request.path))
        return ostrel::core::PermissionDecision::allow();
    return ostrel::core::PermissionDecision::deny();
}

}  // namespace

FileTools FileTools::from_engine() {
    auto all = ostrel::tools::all_tools();
    FileTools files;
    files.read = take(all, "Read");
    files.glob = take(all, "Glob");
    files.grep = take(all, "Grep");
    return files;
}

ostrel::tools::ToolList session_tool_list(const std::shared_ptr<services::VpnToolServices>& services,
                                          std::string_view language_tag, FileTools files,
                                          const readonly_paths::ReadableRoots& roots) {
    auto tools = app_tools::vpn_tools(services);
    app_tools::description::localize(tools, language_tag);
    for (auto* file : {&files.read, &files.glob, &files.grep})
        if (*file)
            tools.push_back(readonly_paths::wrap_file_tool(std::move(*file), roots));
    return tools;
}

ostrel::core::PermissionDecision OrvenPermissionHandler::check_permission(
    ostrel::core::PermissionRequest request) {
    return decide(roots_, request);
}

ostrel::core::PermissionDecision OrvenPermissionHandler::request_permission(
    ostrel::core::PermissionRequest request) {
    return decide(roots_, request);
}

}  // namespace tolm::ai_session
