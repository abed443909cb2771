/*
 * Marks the session's goal as complete once the caller has supplied an audit in words. The input
 * is decoded first, then blank texts are refused, and only after that is the default goal store
 * opened, so bad input never reaches the store. The goal is looked up before its status is
 * written, and both of those failures go through one helper that words the error. The audit texts
 * are not handed to the store; they appear only in the result.
 */
#include "engine/tools/session/goal_complete.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "engine/core/goal.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::session {

namespace {

// Puts the reason in the middle of a fixed sentence, so pass a fragment without a closing full
// stop: "no goal for this session" gives "Failed to mark goal complete: no goal for this session.
// There may be ...".
ToolResult goal_not_marked(std::string_view reason) {
    return ToolResult::error(fmt::format(
        "Failed to mark goal complete: {}. There may be no active goal for this session.", reason));
}

}  // namespace

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, GoalCompleteInput& out) {
    return tolm::base::JsonRecord("GoalCompleteInput")
        .required("audit_summary", out.audit_summary)
        .required("evidence", out.evidence)
        .read(node);
}

std::string GoalCompleteTool::description() const {
    return "Mark the active goal as complete. ONLY call this after a genuine completion audit:\n"
           "1. Restate the goal as concrete deliverables.\n"
           "2. Check each deliverable against real output, test results, or file diffs.\n"
           "3. Confirm all deliverables are satisfied.\n"
           "Calling this without a real audit is a goal contract violation.";
}

nlohmann::json GoalCompleteTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"audit_summary",
           {{"type", "string"}, {"description", "Concise summary of what was accomplished and verified"}}},
          {"evidence",
           {{"type", "string"},
            {"description", "Concrete evidence of completion: test output, diffs, command results"}}}}},
        {"required", {"audit_summary", "evidence"}},
    };
}

ToolResult GoalCompleteTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<GoalCompleteInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    // Trimming serves the test alone: a summary of spaces or newlines is refused, while an
    // accepted one is echoed below with its outer whitespace intact.
    if (tolm::base::utf8::trim(parsed->audit_summary).empty())
        return ToolResult::error(
            "audit_summary cannot be empty. Provide a concise description of what was completed.");
    if (tolm::base::utf8::trim(parsed->evidence).empty())
        return ToolResult::error("evidence cannot be empty. Provide test output, diffs, or command results.");
    auto store = core::GoalStore::open_default();
    if (!store)
        return ToolResult::error("Could not open goal store.");
    if (!store->get_goal(ctx.session_id))
        return goal_not_marked("no goal for this session");
    // The present status is not examined, so a goal that is already complete is simply set to
    // complete again.
    if (auto marked = store->set_status(ctx.session_id, core::GoalStatus::Complete); !marked)
        return goal_not_marked(marked.error().to_string());
    return ToolResult::success(fmt::format("Goal marked complete.\n\nAudit summary: {}\n\nEvidence: {}",
                                           parsed->audit_summary, parsed->evidence));
}

}  // namespace ostrel::tools::session
