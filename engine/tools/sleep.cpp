/*
 * Turns a request into a cancellable wait: execute reads the input through json_read, caps the
 * length, waits on the context's cancel token and reports the length used. No state is kept
 * between calls.
 */
#include "engine/tools/sleep.hpp"

#include "base/cancel.hpp"
#include "base/log.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

// The length may come under either key; the tests expect both together to be refused.
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, SleepInput& out) {
    return tolm::base::JsonRecord("SleepInput").required("ms", out.ms).alias("duration_ms").read(node);
}

std::string SleepTool::description() const {
    return "Wait for a specified duration in milliseconds. Use instead of Bash(sleep ...) \u2014 it doesn't "
           "hold a "
           "shell process and can run concurrently with other tools. The user can interrupt the sleep at any "
           "time.";
}

nlohmann::json SleepTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"ms",
           {{"type", "number"},
            {"description", "Duration to sleep in milliseconds (max 300000 = 5 minutes)"}}}}},
        {"required", {"ms"}},
    };
}

ToolResult SleepTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<SleepInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    // A request for 600000 waits 300000, and the success text names the capped value.
    const std::uint64_t ms = std::min(parsed->ms, kSleepMaxMs);
    tolm::base::log::debug("ostrel_tools::sleep", "Sleeping ms={}", ms);
    // A false result means the token was cancelled before the time ran out.
    if (!tolm::base::sleep_for(ctx.cancel_token, std::chrono::milliseconds(ms)))
        return ToolResult::error(core::EngineError::cancelled().display());
    return ToolResult::success("Slept for " + std::to_string(ms) + "ms.");
}

}  // namespace ostrel::tools
