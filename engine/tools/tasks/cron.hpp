// Stored schedules of prompts: the CronCreate, CronDelete and CronList tools over one process-wide store of
// entries (a prompt, a 5-field cron expression, whether it repeats, whether it outlives the process).
// Durable entries are also kept in "<engine home>/scheduled_tasks.json", loaded once per process (entries
// older than seven days are dropped then). Nothing runs a stored prompt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools::tasks {

// Field order is the order of keys in the file.
struct CronTask {
    std::string id;
    std::string cron;
    std::string prompt;
    bool recurring = true;
    bool durable = false;
    std::uint64_t created_at = 0;  // Unix seconds
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, CronTask& out);

// Five whitespace-separated fields, each "*", "*/" and a number, or numbers in range joined by "-".
bool is_valid_cron(std::string_view expression);
// "every minute", "every {n} minutes", "at minute {m} of every hour", "daily at {hh}:{mm}", else
// "cron({expression})"; anything but five fields comes back unchanged.
std::string cron_to_human(std::string_view expression);

// The store's file under the engine home.
std::filesystem::path scheduled_tasks_path();
// The durable entries as the file holds them (pretty JSON array, keys in field order).
std::string scheduled_tasks_text(const std::vector<CronTask>& durable);

// Loads the file into the store, once per process. A file that does not parse is renamed
// "scheduled_tasks.json.bad-<unix secs>" so that the first rewrite cannot destroy it.
void ensure_store_loaded();
// For tests: forgets every entry and that the file was loaded.
void reset_cron_store_for_tests();

class CronCreateTool final : public Tool {
  public:
    std::string name() const override { return "CronCreate"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::Execute; }
    bool self_gates() const override { return true; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

class CronDeleteTool final : public Tool {
  public:
    std::string name() const override { return "CronDelete"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

class CronListTool final : public Tool {
  public:
    std::string name() const override { return "CronList"; }
    std::string description() const override;
    PermissionLevel permission_level() const override { return PermissionLevel::None; }
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools::tasks
