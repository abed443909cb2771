#include "engine/query/tool_results.hpp"

#include "base/utf8.hpp"
#include "engine/core/truncate.hpp"

namespace ostrel::query {

core::ToolResultContent tool_result_for_history(std::string text, std::vector<core::ContentBlock> blocks,
                                                std::uint64_t max_bytes) {
    if (max_bytes != 0 && text.size() > max_bytes)
        text = core::truncate::truncate_tool_output(text, static_cast<std::size_t>(max_bytes));
    if (blocks.empty())
        return core::ToolResultContent(std::move(text));
    std::vector<core::ContentBlock> list;
    list.reserve(blocks.size() + 1);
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
        compact = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        compact.clear();
    }
    std::string taken(tolm::base::utf8::truncate(compact, 200));
    if (taken.empty() || taken == "{}" || taken == "null")
        return "Run tool '" + tool_name + "'";
    return "Run tool '" + tool_name + "' with input: " + taken;
}

tolm::base::Result<std::uint64_t, core::EngineError> apply_compact_result(
    std::vector<core::Message>& conversation, tolm::base::Result<CompactResult, core::EngineError> outcome) {
    if (!outcome)
        return tolm::base::err(std::move(outcome.error()));
    conversation = std::move(outcome->messages);
    return outcome->tokens_freed;
}

}  // namespace ostrel::query
