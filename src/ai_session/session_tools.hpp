// The tool list of an assistant session and its permission handler: the application's 34 tools (with their
// English descriptions when the interface language is "en"), then the engine's Read, Glob and Grep, each kept
// inside the readable roots. The handler allows what names no path or a path inside the roots.
#pragma once

#include <memory>
#include <string_view>

#include "engine/core/permissions.hpp"
#include "engine/tools/tool.hpp"
#include "src/ai_session/readonly_paths.hpp"

namespace tolm::services {
class VpnToolServices;
}

namespace tolm::ai_session {

// The engine's three file tools; the program takes them from the engine's tool registry, tests give fakes.
struct FileTools {
    std::unique_ptr<ostrel::tools::Tool> read;
    std::unique_ptr<ostrel::tools::Tool> glob;
    std::unique_ptr<ostrel::tools::Tool> grep;

    // The engine's own Read, Glob and Grep from its built-in tools.
    static FileTools from_engine();
};

// 37 tools: the application's, then Read, Glob and Grep behind their gates.
ostrel::tools::ToolList session_tool_list(const std::shared_ptr<services::VpnToolServices>& services,
                                          std::string_view language_tag, FileTools files,
                                          const readonly_paths::ReadableRoots& roots);

class OrvenPermissionHandler final : public ostrel::core::PermissionHandler {
  public:
    explicit OrvenPermissionHandler(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}
    ostrel::core::PermissionDecision check_permission(ostrel::core::PermissionRequest request) override;
    ostrel::core::PermissionDecision request_permission(ostrel::core::PermissionRequest request) override;

  private:
    std::vector<std::filesystem::path> roots_;
};

}  // namespace tolm::ai_session
