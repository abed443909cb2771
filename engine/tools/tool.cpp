#include "engine/tools/tool.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>

#include "engine/tools/apply_patch.hpp"
#include "engine/tools/batch_edit.hpp"
#include "engine/tools/file_edit.hpp"
#include "engine/tools/file_read.hpp"
#include "engine/tools/file_write.hpp"
#include "engine/tools/glob_tool.hpp"
#include "engine/tools/grep_tool.hpp"
#include "engine/tools/monitor_tool.hpp"
#include "engine/tools/notebook_edit.hpp"
#include "engine/tools/powershell.hpp"
#include "engine/tools/pty_bash.hpp"
#include "engine/tools/repl_tool.hpp"
#include "engine/tools/sleep.hpp"

namespace ostrel::tools {

namespace {

using P = PermissionLevel;

constexpr std::array<BuiltinToolEntry, 43> kBuiltinTools = {{
    {"Bash", P::Execute, true},
    {"Read", P::ReadOnly, true},
    {"Edit", P::Write, true},
    {"Write", P::Write, true},
    {"BatchEdit", P::Write, true},
    {"ApplyPatch", P::Write, true},
    {"Glob", P::ReadOnly, true},
    {"Grep", P::ReadOnly, true},
    {"WebFetch", P::ReadOnly, true},
    {"WebSearch", P::ReadOnly, false},
    {"NotebookEdit", P::Write, true},
    {"TaskCreate", P::None, false},
    {"TaskGet", P::None, false},
    {"TaskUpdate", P::None, false},
    {"TaskList", P::None, false},
    {"TaskStop", P::Execute, false},
    {"TaskOutput", P::None, false},
    {"TodoWrite", P::None, false},
    {"AskUserQuestion", P::None, false},
    {"EnterPlanMode", P::None, false},
    {"ExitPlanMode", P::None, false},
    {"PowerShell", P::Execute, true},
    {"Sleep", P::None, false},
    {"CronCreate", P::Execute, true},
    {"CronDelete", P::None, false},
    {"CronList", P::None, false},
    {"EnterWorktree", P::Write, true},
    {"ExitWorktree", P::Write, false},
    {"ListMcpResources", P::ReadOnly, true},
    {"ReadMcpResource", P::ReadOnly, true},
    {"ToolSearch", P::None, false},
    {"Brief", P::None, false},
    {"Config", P::Write, false},
    {"SendMessage", P::None, false},
    {"Skill", P::ReadOnly, true},
    {"LSP", P::ReadOnly, true},
    {"REPL", P::Execute, true},
    {"TeamCreate", P::Write, false},
    {"TeamDelete", P::Write, false},
    {"mcp__auth", P::None, true},
    {"RemoteTrigger", P::None, true},
    {"monitor", P::ReadOnly, false},
    {"GoalComplete", P::None, false},
}};

struct Factories {
    std::mutex mu;
    std::map<std::string, ToolFactory, std::less<>> by_name;

    Factories() {
        by_name.emplace("Bash", [] { return std::make_unique<PtyBashTool>(); });
        by_name.emplace("Read", [] { return std::make_unique<FileReadTool>(); });
        by_name.emplace("Edit", [] { return std::make_unique<FileEditTool>(); });
        by_name.emplace("Write", [] { return std::make_unique<FileWriteTool>(); });
        by_name.emplace("BatchEdit", [] { return std::make_unique<BatchEditTool>(); });
        by_name.emplace("ApplyPatch", [] { return std::make_unique<ApplyPatchTool>(); });
        by_name.emplace("Glob", [] { return std::make_unique<GlobTool>(); });
        by_name.emplace("Grep", [] { return std::make_unique<GrepTool>(); });
        by_name.emplace("NotebookEdit", [] { return std::make_unique<NotebookEditTool>(); });
        by_name.emplace("PowerShell", [] { return std::make_unique<PowerShellTool>(); });
        by_name.emplace("Sleep", [] { return std::make_unique<SleepTool>(); });
        by_name.emplace("REPL", [] { return std::make_unique<ReplTool>(); });
        by_name.emplace("monitor", [] { return std::make_unique<MonitorTool>(); });
    }
};

Factories& factories() {
    static Factories f;
    return f;
}

}  // namespace

std::string_view permission_label(PermissionLevel level) {
    switch (level) {
        case P::None:
            return "none";
        case P::ReadOnly:
            return "read_only";
        case P::Write:
            return "write";
        case P::Execute:
        case P::Elevated:
        case P::Privileged:
            return "execute";
    }
    return "execute";
}

core::ToolDefinition Tool::to_definition() const {
    return core::ToolDefinition{name(), description(), input_schema()};
}

std::span<const BuiltinToolEntry> builtin_tool_table() {
    return kBuiltinTools;
}

BuiltinTool::BuiltinTool(std::string_view name) {
    const auto* entry = std::find_if(kBuiltinTools.begin(), kBuiltinTools.end(),
                                     [&](const BuiltinToolEntry& e) { return e.name == name; });
    if (entry == kBuiltinTools.end())
        throw std::logic_error("not a built-in tool: " + std::string(name));
    entry_ = entry;
}

bool install_builtin_tool(std::string_view name, ToolFactory factory) {
    const bool known = std::any_of(kBuiltinTools.begin(), kBuiltinTools.end(),
                                   [&](const BuiltinToolEntry& e) { return e.name == name; });
    if (!known || !factory)
        return false;
    auto& f = factories();
    std::lock_guard lock(f.mu);
    f.by_name.insert_or_assign(std::string(name), std::move(factory));
    return true;
}

ToolList all_tools() {
    auto& f = factories();
    std::lock_guard lock(f.mu);
    ToolList out;
    for (const auto& entry : kBuiltinTools) {
        auto it = f.by_name.find(entry.name);
        if (it != f.by_name.end())
            out.push_back(it->second());
    }
    return out;
}

std::vector<CatalogueEntry> tool_catalogue(const ToolList& tools) {
    std::vector<CatalogueEntry> out;
    out.reserve(tools.size());
    for (const auto& tool : tools)
        out.push_back(CatalogueEntry{tool->name(), std::string(permission_label(tool->permission_level())),
                                     tool->input_schema()});
    return out;
}

}  // namespace ostrel::tools
