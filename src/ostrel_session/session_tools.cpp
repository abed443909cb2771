/*
 * Builds the list of tools a chat session offers and answers the permission requests raised for
 * them. session_tool_list starts from the VPN tools, localizes them, then appends the Read, Glob
 * and Grep tools, each wrapped with the session's readable roots. FileTools::from_engine supplies
 * those three from the engine's full list and puts a refusing placeholder where the engine has
 * none. Both permission methods go through decide, so they give the same answer for the same
 * request.
 */
#include "src/ostrel_session/session_tools.hpp"

#include "src/tools/description.hpp"
#include "src/tools/tool_set.hpp"

namespace tolm::ostrel_session {

namespace {

// A file tool this build does not have: offered under its name, refuses every call.
class MissingFileTool final : public ostrel::tools::Tool {
  public:
    explicit MissingFileTool(std::string name, std::string path_key)
        : name_(std::move(name)), path_key_(std::move(path_key)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return name_ + " is not available in this build."; }
    ostrel::tools::PermissionLevel permission_level() const override {
        return ostrel::tools::PermissionLevel::ReadOnly;
    }
    // Declares one string property under path_key_ and no "required" list. execute ignores its
    // arguments, so nothing here depends on them.
    nlohmann::json input_schema() const override {
        return {{"type", "object"}, {"properties", {{path_key_, {{"type", "string"}}}}}};
    }
    ostrel::tools::ToolResult execute(nlohmann::json, const ostrel::tools::ToolContext&) const override {
        return ostrel::tools::ToolResult::error(name_ + " is not available in this build.");
    }

  private:
    std::string name_;
    std::string path_key_;
};

// Moves the match out and leaves a null entry in the list, which is why the loop tests the pointer
// before calling name(). The result is never null: a name that is not found, or was already taken,
// gives a MissingFileTool.
std::unique_ptr<ostrel::tools::Tool> take(ostrel::tools::ToolList& tools, std::string_view name,
                                          std::string_view path_key) {
    for (auto& tool : tools)
        if (tool && tool->name() == name)
            return std::move(tool);
    return std::make_unique<MissingFileTool>(std::string(name), std::string(path_key));
}

ostrel::core::PermissionDecision decide(const std::vector<std::filesystem::path>& roots,
                                        const ostrel::core::PermissionRequest& request) {
    // A request without a path is allowed; one with a path is allowed only when is_allowed accepts
    // it for these roots.
    if (!request.path || readonly_paths::is_allowed(roots, *request.path))
        return ostrel::core::PermissionDecision::allow();
    return ostrel::core::PermissionDecision::deny();
}

}  // namespace

FileTools FileTools::from_engine() {
    auto all = ostrel::tools::all_tools();
    FileTools files;
    files.read = take(all, "Read", "file_path");
    files.glob = take(all, "Glob", "path");
    files.grep = take(all, "Grep", "path");
    return files;
}

ostrel::tools::ToolList session_tool_list(const std::shared_ptr<services::VpnToolServices>& services,
                                          std::string_view language_tag, FileTools files,
                                          const readonly_paths::ReadableRoots& roots) {
    auto tools = tools::vpn_tools(services);
    // Runs before the file tools are appended, so only the VPN tools are localized.
    tools::description::localize(tools, language_tag);
    // Null slots are skipped, so a caller may leave out a file tool.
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

}  // namespace tolm::ostrel_session
