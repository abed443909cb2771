#include "engine/tools/tasks/team_tool.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/error.hpp"
#include "engine/core/settings.hpp"
#include "engine/core/unicode.hpp"
#include "engine/tools/tasks/sharded.hpp"
#include "engine/tools/tasks/tool_text.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::tasks {

namespace {

namespace utf8 = tolm::base::utf8;
using tolm::base::CancellationToken;

class ActiveTeams {
  public:
    void insert(const std::string& name, std::vector<CancellationToken> tokens) {
        auto& part = parts_.part_of(name);
        std::unique_lock lock(part.mu);
        part.map.insert_or_assign(name, std::move(tokens));
    }
    std::optional<std::vector<CancellationToken>> remove(const std::string& name) {
        auto& part = parts_.part_of(name);
        std::unique_lock lock(part.mu);
        auto it = part.map.find(name);
        if (it == part.map.end())
            return std::nullopt;
        auto tokens = std::move(it->second);
        part.map.erase(it);
        return tokens;
    }

  private:
    Sharded<std::unordered_map<std::string, std::vector<CancellationToken>>> parts_;
};

ActiveTeams& active_teams() {
    static ActiveTeams teams;
    return teams;
}

std::atomic<const AgentRunner*> g_agent_runner{nullptr};

nlohmann::ordered_json member_record(const TeamMember& m) {
    nlohmann::ordered_json j;
    j["agent_id"] = m.agent_id;
    j["name"] = m.name;
    j["role"] = m.role;
    j["joined_at"] = m.joined_at;
    if (m.tools)
        j["tools"] = *m.tools;
    return j;
}

std::string results_text(const std::vector<std::pair<std::string, std::string>>& results) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [agent, output] : results) {
        nlohmann::ordered_json entry;
        entry["agent"] = agent;
        entry["output"] = output;
        list.push_back(std::move(entry));
    }
    return pretty_json(list);
}

// One member's run: started at once (or answered without starting), then awaited against its token and the
// call's own cancellation.
class MemberRun {
  public:
    MemberRun(CancellationToken token, std::string name) : token_(std::move(token)), name_(std::move(name)) {}

    void start(std::string label, std::string task, std::optional<std::vector<std::string>> tools,
               std::string system_prompt, const std::shared_ptr<const ToolContext>& ctx) {
        if (token_.is_cancelled()) {
            output_ = "[Cancelled before start]";
            return;
        }
        const AgentRunner* runner = agent_runner();
        if (runner == nullptr) {
            output_ = std::string(kNoAgentRunner);
            return;
        }
        running_ = tolm::base::spawn([runner, label = std::move(label), task = std::move(task),
                                      tools = std::move(tools), prompt = std::move(system_prompt), ctx,
                                      token = token_]() mutable {
            std::string output = (*runner)(std::move(label), std::move(task), std::move(tools),
                                           std::move(prompt), 1, 10, std::move(ctx), token);
            // A runner that returns after its team was deleted was stopped: its output is dropped.
            return token.is_cancelled() ? std::nullopt : std::optional<std::string>(std::move(output));
        });
    }

    // The member's output; nothing when the call itself was cancelled first.
    std::optional<std::string> finish(const CancellationToken& call) {
        if (output_)
            return output_;
        CancellationToken either = call.child();
        auto relay = token_.on_cancel([either] { either.cancel(); });
        if (!running_.wait_for(tolm::base::kForever, either)) {
            if (token_.is_cancelled())
                return "[Agent cancelled by TeamDelete]";
            return std::nullopt;
        }
        auto joined = running_.join();
        if (!joined)
            return "[Agent runner failed: " + joined.error().message + "]";
        if (!*joined)
            return "[Agent cancelled by TeamDelete]";
        return std::move(**joined);
    }

    const std::string& name() const { return name_; }

  private:
    CancellationToken token_;
    std::string name_;
    std::optional<std::string> output_;
    tolm::base::Task<std::optional<std::string>> running_;
};

std::string member_prompt(const std::string& member, const std::string& team, const std::string& role) {
    return fmt::format(
        "You are agent '{}' on team '{}'.  Your role: {}.\nWork on the assigned task thoroughly and return "
        "your complete findings.",
        member, team, role);
}

nlohmann::json typed(std::string_view type, std::string_view description) {
    return {{"type", type}, {"description", description}};
}

}  // namespace

std::string sanitize_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t pos = 0;
    while (pos < name.size()) {
        const auto d = utf8::decode_at(name, pos);
        const std::size_t len = d.length == 0 ? 1 : d.length;
        if (d.valid && (d.scalar == U'_' || core::is_unicode_alphanumeric(d.scalar)))
            out.append(name.substr(pos, len));
        else
            out.push_back('-');
        pos += len;
    }
    return out;
}

fs::path team_dir(std::string_view name) {
    return core::Settings::config_dir() / "teams" / sanitize_name(name);
}

std::string team_config_text(const TeamConfig& c) {
    nlohmann::ordered_json j;
    j["name"] = c.name;
    j["task"] = c.task;
    if (c.description)
        j["description"] = *c.description;
    j["created_at"] = c.created_at;
    j["lead_agent_id"] = c.lead_agent_id;
    j["lead_session_id"] = c.lead_session_id;
    j["parallel"] = c.parallel;
    j["members"] = nlohmann::ordered_json::array();
    for (const auto& m : c.members)
        j["members"].push_back(member_record(m));
    return pretty_json(j);
}

void insert_active_team(const std::string& name, std::vector<CancellationToken> tokens) {
    active_teams().insert(name, std::move(tokens));
}

std::optional<std::vector<CancellationToken>> remove_active_team(const std::string& name) {
    return active_teams().remove(name);
}

bool install_agent_runner(AgentRunner runner) {
    // Kept for the life of the process: readers use the pointer without a lock.
    auto* slot = new AgentRunner(std::move(runner));
    const AgentRunner* expected = nullptr;
    if (g_agent_runner.compare_exchange_strong(expected, slot))
        return true;
    delete slot;
    return false;
}

const AgentRunner* agent_runner() {
    return g_agent_runner.load(std::memory_order_acquire);
}

JsonStatus json_read(const tolm::base::JsonNode& node, AgentSpec& out) {
    return JsonRecord("AgentSpec")
        .required("name", out.name)
        .defaulted("role", out.role)
        .defaulted("tools", out.tools)
        .defaulted("task", out.task)
        .read(node);
}

JsonStatus json_read(const tolm::base::JsonNode& node, TeamCreateInput& out) {
    return JsonRecord("TeamCreateInput")
        .required("team_name", out.team_name)
        .required("task", out.task)
        .defaulted("agents", out.agents)
        .defaulted("parallel", out.parallel)
        .defaulted("description", out.description)
        .read(node);
}

JsonStatus json_read(const tolm::base::JsonNode& node, TeamDeleteInput& out) {
    return JsonRecord("TeamDeleteInput").required("team_name", out.team_name).read(node);
}

// ---- TeamCreate ----

std::string TeamCreateTool::description() const {
    return "Create a named team of agents that collectively work on a shared task. Each agent gets a "
           "restricted tool list and its own prompt. Agents run in parallel by default and their outputs are "
           "aggregated. Input: { team_name, task, agents: [{name, role?, tools?, task?}], parallel?, "
           "description? }";
}

nlohmann::json TeamCreateTool::input_schema() const {
    nlohmann::json item = {
        {"type", "object"},
        {"required", nlohmann::json::array({"name"})},
        {"properties",
         {
             {"name", {{"type", "string"}}},
             {"role", typed("string", "Role/persona description.")},
             {"tools",
              {{"type", "array"},
               {"items", {{"type", "string"}}},
               {"description", "Allowed tool names.  Omit to use all tools."}}},
             {"task", typed("string", "Per-agent task override.  Falls back to top-level task.")},
         }},
    };
    nlohmann::json agents = typed("array", "The members of the team.  Each agent runs independently.");
    agents["items"] = std::move(item);
    return {
        {"type", "object"},
        {"required", nlohmann::json::array({"team_name", "task"})},
        {"properties",
         {
             {"team_name", typed("string", "Name for the new team.")},
             {"task", typed("string", "The shared task all agents should work on.")},
             {"agents", std::move(agents)},
             {"parallel",
              typed("boolean", "Run all agents in parallel (default: true).  Set false for sequential.")},
             {"description", typed("string", "Optional team description stored in config.")},
         }},
    };
}

ToolResult TeamCreateTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<TeamCreateInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    TeamCreateInput& in = *parsed;
    if (utf8::trim(in.team_name).empty())
        return ToolResult::error("team_name is required for TeamCreate");
    if (utf8::trim(in.task).empty())
        return ToolResult::error("task is required for TeamCreate");

    const std::string base = sanitize_name(in.team_name);
    const std::string lead_id = "team-lead@" + base;
    std::string settled = base;
    fs::path dir = team_dir(base);
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        settled = base + "-" + tolm::base::uuid_v4().substr(0, 6);
        dir = team_dir(settled);
    }
    if (auto made = tolm::base::ensure_dir(dir); !made)
        return ToolResult::error("Failed to create team directory: " + made.error().message());

    TeamConfig config;
    config.name = settled;
    config.task = in.task;
    config.description = in.description;
    config.created_at = unix_ms_now();
    config.lead_agent_id = lead_id;
    config.lead_session_id = ctx.session_id;
    config.parallel = in.parallel;
    for (std::size_t i = 0; i < in.agents.size(); ++i) {
        const AgentSpec& spec = in.agents[i];
        config.members.push_back(TeamMember{"agent-" + std::to_string(i) + "@" + settled, spec.name,
                                            spec.role.value_or("assistant"), config.created_at, spec.tools});
    }
    const fs::path config_path = dir / "config.json";
    if (auto w = tolm::base::write_file_atomic(config_path, team_config_text(config)); !w)
        return ToolResult::error("Failed to write config.json: " + w.error().code.message());
    if (auto w = tolm::base::write_file_atomic(dir / "results.json", "[]"); !w)
        return ToolResult::error("Failed to write results.json: " + w.error().code.message());

    nlohmann::json answer = {{"agents_spawned", in.agents.size()},
                             {"lead_agent_id", lead_id},
                             {"results", nlohmann::json::array()},
                             {"team_file_path", path_text(config_path)},
                             {"team_name", settled}};
    if (in.agents.empty())
        return ToolResult::success(compact_json(answer));

    std::vector<CancellationToken> tokens(in.agents.size());
    insert_active_team(settled, tokens);
    const auto shared_ctx = std::make_shared<const ToolContext>(ctx);
    std::vector<MemberRun> runs;
    runs.reserve(in.agents.size());
    for (std::size_t i = 0; i < in.agents.size(); ++i)
        runs.emplace_back(tokens[i], in.agents[i].name);
    auto start = [&](std::size_t i) {
        const AgentSpec& spec = in.agents[i];
        runs[i].start(settled + "/" + spec.name, spec.task.value_or(in.task), spec.tools,
                      member_prompt(spec.name, settled, spec.role.value_or("assistant")), shared_ctx);
    };
    std::vector<std::pair<std::string, std::string>> results;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (in.parallel && i == 0)
            for (std::size_t j = 0; j < runs.size(); ++j)
                start(j);
        else if (!in.parallel)
            start(i);
        auto output = runs[i].finish(ctx.cancel_token);
        // An abandoned call leaves its registry entry for TeamDelete, as its runs are dropped unfinished.
        if (!output)
            return ToolResult::error(core::EngineError::cancelled().display());
        results.emplace_back(runs[i].name(), std::move(*output));
    }
    (void)remove_active_team(settled);
    (void)tolm::base::write_file_atomic(dir / "results.json", results_text(results));

    std::string aggregated;
    for (const auto& [agent, output] : results)
        aggregated += "## Agent: " + agent + "\n\n" + output + "\n\n";
    answer["aggregated_output"] = std::string(utf8::trim(aggregated));
    answer["parallel"] = in.parallel;
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [agent, output] : results)
        rows.push_back({{"agent", agent}, {"output", output}});
    answer["results"] = std::move(rows);
    return ToolResult::success(compact_json(answer));
}

// ---- TeamDelete ----

std::string TeamDeleteTool::description() const {
    return "Cancel a running team and clean up its directories. Signals all in-flight agents to stop, then "
           "removes ~/.ostrel/teams/{team_name}/.";
}

nlohmann::json TeamDeleteTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", nlohmann::json::array({"team_name"})},
        {"properties", {{"team_name", typed("string", "Name of the team to delete.")}}},
    };
}

ToolResult TeamDeleteTool::execute(nlohmann::json input, const ToolContext&) const {
    auto parsed = read_tool_input<TeamDeleteInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const std::string& name = parsed->team_name;
    if (utf8::trim(name).empty())
        return ToolResult::error("team_name is required for TeamDelete");
    std::size_t cancelled = 0;
    if (auto tokens = remove_active_team(sanitize_name(name))) {
        for (const auto& token : *tokens)
            token.cancel();
        cancelled = tokens->size();
    }
    const fs::path dir = team_dir(name);
    std::error_code ec;
    const auto status = fs::symlink_status(dir, ec);
    auto answer = [&](std::string message) {
        nlohmann::json j = {{"cancelled_agents", cancelled},
                            {"message", std::move(message)},
                            {"success", true},
                            {"team_name", name}};
        return ToolResult::success(compact_json(j));
    };
    if (!fs::exists(status))
        return answer(fmt::format(
            "Team '{}' directory not found (may have been cleaned up already). Cancelled {} agent(s).", name,
            cancelled));
    std::error_code removal;
    if (!fs::is_directory(status))
        removal = std::make_error_code(std::errc::not_a_directory);
    // The members just stopped may still be writing "results.json" into the directory being removed.
    for (int attempt = 0; !removal && attempt < 5; ++attempt) {
        auto removed = tolm::base::remove_tree(dir);
        if (removed)
            break;
        removal = removed.error();
        if (removal == std::errc::directory_not_empty && attempt < 4)
            removal.clear();
    }
    if (removal)
        return ToolResult::error(
            fmt::format("Failed to remove team directory '{}': {}", path_text(dir), removal.message()));
    return answer(fmt::format("Cleaned up team \"{}\" and cancelled {} agent(s).", name, cancelled));
}

}  // namespace ostrel::tools::tasks
