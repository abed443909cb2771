#include "engine/query/engine_tools.hpp"

#include <memory>
#include <mutex>

#include "engine/tools/session/session_tools.hpp"
#include "engine/tools/tasks/cron.hpp"
#include "engine/tools/tasks/remote_trigger.hpp"
#include "engine/tools/tasks/send_message.hpp"
#include "engine/tools/tasks/task_tools.hpp"
#include "engine/tools/tasks/team_tool.hpp"
#include "engine/tools/tasks/todo_write.hpp"
#include "engine/tools/tasks/worktree.hpp"
#include "engine/tools/tool.hpp"
#include "engine/tools/web/web_tools.hpp"

namespace ostrel::query {

namespace {

template <class T>
void install_tool() {
    (void)tools::install_builtin_tool(T().name(), [] { return std::make_unique<T>(); });
}

void install_families() {
    tools::web::install_web_tools();
    tools::session::install_session_tools();
    namespace t = tools::tasks;
    install_tool<t::TaskCreateTool>();
    install_tool<t::TaskGetTool>();
    install_tool<t::TaskUpdateTool>();
    install_tool<t::TaskListTool>();
    install_tool<t::TaskStopTool>();
    install_tool<t::TaskOutputTool>();
    install_tool<t::TodoWriteTool>();
    install_tool<t::CronCreateTool>();
    install_tool<t::CronDeleteTool>();
    install_tool<t::CronListTool>();
    install_tool<t::EnterWorktreeTool>();
    install_tool<t::ExitWorktreeTool>();
    install_tool<t::SendMessageTool>();
    install_tool<t::TeamCreateTool>();
    install_tool<t::TeamDeleteTool>();
    install_tool<t::RemoteTriggerTool>();
}

}  // namespace

void install_engine_tools() {
    static std::once_flag once;
    std::call_once(once, install_families);
}

}  // namespace ostrel::query
