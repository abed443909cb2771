/*
 * Shapes what tools and compaction produce into the forms the query code hands on: history
 * content, error results, permission descriptions and reminder texts. The functions share no
 * state, and the batch code calls the first three around each tool run.
 */
#include "engine/query/tool_results.hpp"

#include "base/utf8.hpp"
#include "engine/core/truncate.hpp"
#include "engine/tools/tasks/todo_write.hpp"

namespace ostrel::query {

core::ToolResultContent tool_result_for_history(std::string text, std::vector<core::ContentBlock> blocks,
                                                std::uint64_t max_bytes) {
    // A max_bytes of 0 means no limit, and text of exactly max_bytes is kept whole. Only the text
    // is measured; the extra blocks pass through uncut.
    if (max_bytes != 0 && text.size() > max_bytes)
        text = core::truncate::truncate_tool_output(text, static_cast<std::size_t>(max_bytes));
    if (blocks.empty())
        return core::ToolResultContent(std::move(text));
    std::vector<core::ContentBlock> list;
    list.reserve(blocks.size() + 1);
    // The text comes first even when it is empty, followed by the blocks in their order.
    list.push_back(core::ContentBlock::text(std::move(text)));
    for (auto& b : blocks)
        list.push_back(std::move(b));
    return core::ToolResultContent(std::move(list));
}

tools::ToolResult invalid_tool_input_result(const std::string& tool_name, const std::string& error) {
    return tools::ToolResult::error(
        "invalid JSON input for tool " + tool_name + ": " + error +
        ". The tool was not run; retry the call with complete, valid JSON arguments.");
}

std::string synthesize_permission_description(const std::string& tool_name, const nlohmann::json& input) {
    std::string compact;
    try {
        // The strict handler throws on invalid UTF-8; the description then leaves the input out
        // instead of failing the permission check.
        compact = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        compact.clear();
    }
    std::string taken(tolm::base::utf8::truncate(compact, 200));
    // Input with nothing to show is dropped: {} gives "Run tool 'X'", while {"a":1} gives "Run
    // tool 'X' with input: {"a":1}".
    if (taken.empty() || taken == "{}" || taken == "null")
        return "Run tool '" + tool_name + "'";
    return "Run tool '" + tool_name + "' with input: " + taken;
}

tolm::base::Result<std::uint64_t, core::EngineError> apply_compact_result(
    std::vector<core::Message>& conversation, tolm::base::Result<CompactResult, core::EngineError> outcome) {
    // On failure the conversation is left untouched; it is replaced only once a complete result is
    // there.
    if (!outcome)
        return tolm::base::err(std::move(outcome.error()));
    conversation = std::move(outcome->messages);
    return outcome->tokens_freed;
}

std::string todo_nudge_for(const std::vector<nlohmann::json>& todos) {
    std::size_t open = 0;
    for (const auto& item : todos) {
        const auto it = item.is_object() ? item.find("status") : item.end();
        // Anything but the exact string "completed" counts as open, including entries that are not
        // objects or lack a status. A completed item, a pending one and a bare number give 2.
        if (!item.is_object() || it == item.end() || !it->is_string() ||
            it->get<std::string>() != "completed")
            ++open;
    }
    // An empty string means there is nothing to remind of, which also covers an empty list.
    if (open == 0)
        return {};
    return "You have " + std::to_string(open) + " incomplete task" + (open == 1 ? "" : "s") +
           " in your TodoWrite list. Make sure to complete all tasks before ending your response.";
}

std::string build_todo_nudge(std::string_view session_id) {
    return todo_nudge_for(tools::tasks::load_todos(session_id));
}

}  // namespace ostrel::query
