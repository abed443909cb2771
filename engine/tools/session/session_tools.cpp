/*
 * Registers the session tools by name, each with a factory, so that an instance is made only when
 * the registry asks for one.
 */
#include "engine/tools/session/session_tools.hpp"

#include <memory>

#include "engine/tools/session/ask_user.hpp"
#include "engine/tools/session/brief.hpp"
#include "engine/tools/session/config_tool.hpp"
#include "engine/tools/session/goal_complete.hpp"
#include "engine/tools/session/lsp_tool.hpp"
#include "engine/tools/session/mcp_auth_tool.hpp"
#include "engine/tools/session/mcp_resources.hpp"
#include "engine/tools/session/plan_mode.hpp"
#include "engine/tools/session/skill_tool.hpp"
#include "engine/tools/session/tool_search.hpp"

namespace ostrel::tools::session {

namespace {

// T must be default-constructible: a temporary supplies the registered name, which keeps the name
// defined in the tool alone, and the factory constructs a new T at each call. The result of the
// registration is deliberately dropped, since repeated installation is allowed.
template <class T>
void install_session_tool() {
    (void)install_builtin_tool(T().name(), [] { return std::make_unique<T>(); });
}

}  // namespace

void install_session_tools() {
    install_session_tool<LspTool>();
    install_session_tool<ListMcpResourcesTool>();
    install_session_tool<ReadMcpResourceTool>();
    install_session_tool<McpAuthTool>();
    install_session_tool<ToolSearchTool>();
    install_session_tool<SkillTool>();
    install_session_tool<ConfigTool>();
    install_session_tool<AskUserQuestionTool>();
    install_session_tool<BriefTool>();
    install_session_tool<EnterPlanModeTool>();
    install_session_tool<ExitPlanModeTool>();
    install_session_tool<GoalCompleteTool>();
}

}  // namespace ostrel::tools::session
