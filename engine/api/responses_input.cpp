#include "engine/api/responses_input.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>

namespace ostrel::api {

namespace {

using core::ContentBlock;

nlohmann::json part(const char* type, const std::string& text) {
    return nlohmann::json{{"type", type}, {"text", text}};
}

nlohmann::json message_item(const char* role, nlohmann::json content) {
    return nlohmann::json{{"role", role}, {"content", std::move(content)}};
}

std::string compact(const nlohmann::json& value, const char* fallback) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return fallback;
    }
}

std::string tool_result_output(const core::ToolResultContent& content) {
    if (content.is_text())
        return content.text();
    std::string joined;
    bool first = true;
    for (const auto& block : content.blocks()) {
        if (const auto* text = block.get_if<ContentBlock::Text>()) {
            if (!first)
                joined += "\n";
            joined += text->text;
            first = false;
        }
    }
    if (!joined.empty())
        return joined;
    try {
        std::string out;
        core::write_compact(content.blocks(), out);
        return out;
    } catch (const std::exception&) {
        return "[]";
    }
}

struct Flush {
    std::vector<nlohmann::json>& items;
    const char* role;
    nlohmann::json pending = nlohmann::json::array();
    void operator()() {
        if (!pending.empty()) {
            items.push_back(message_item(role, std::move(pending)));
            pending = nlohmann::json::array();
        }
    }
};

void user_blocks(const std::vector<ContentBlock>& blocks, std::vector<nlohmann::json>& items) {
    Flush flush{items, "user"};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const ContentBlock& block = blocks[i];
        if (const auto* text = block.get_if<ContentBlock::Text>()) {
            flush.pending.push_back(part("input_text", text->text));
        } else if (const auto* image = block.get_if<ContentBlock::Image>()) {
            const auto& s = image->source;
            std::string url = s.url ? *s.url
                                    : fmt::format("data:{};base64,{}", s.media_type.value_or("image/png"),
                                                  s.data.value_or(""));
            flush.pending.push_back({{"type", "input_image"}, {"image_url", std::move(url)}});
        } else if (const auto* doc = block.get_if<ContentBlock::Document>()) {
            const auto& s = doc->source;
            if (s.media_type != "application/pdf")
                continue;
            if (s.url)
                flush.pending.push_back({{"type", "input_file"}, {"file_url", *s.url}});
            else if (s.data)
                flush.pending.push_back({{"type", "input_file"},
                                         {"filename", fmt::format("document-{}.pdf", i)},
                                         {"file_data", "data:application/pdf;base64," + *s.data}});
        } else if (const auto* result = block.get_if<ContentBlock::ToolResult>()) {
            flush();
            items.push_back({{"type", "function_call_output"},
                             {"call_id", result->tool_use_id},
                             {"output", tool_result_output(result->content)}});
        }
    }
    flush();
}

void assistant_blocks(const std::vector<ContentBlock>& blocks, core::ResponsesReasoningProvider provider,
                      std::vector<nlohmann::json>& items) {
    Flush flush{items, "assistant"};
    for (const ContentBlock& block : blocks) {
        if (const auto* text = block.get_if<ContentBlock::Text>()) {
            flush.pending.push_back(part("output_text", text->text));
        } else if (const auto* use = block.get_if<ContentBlock::ToolUse>()) {
            flush();
            items.push_back({{"type", "function_call"},
                             {"call_id", use->id},
                             {"name", use->name},
                             {"arguments", compact(use->input, "{}")}});
        } else if (const auto* reasoning = block.get_if<ContentBlock::ResponsesReasoning>()) {
            if (reasoning->provider != provider)
                continue;
            flush();
            nlohmann::json item{{"type", "reasoning"}, {"summary", nlohmann::json::array()}};
            if (!reasoning->summary.empty())
                item["summary"].push_back(part("summary_text", reasoning->summary));
            if (reasoning->item_id)
                item["id"] = *reasoning->item_id;
            if (reasoning->encrypted_content)
                item["encrypted_content"] = *reasoning->encrypted_content;
            items.push_back(std::move(item));
        }
    }
    flush();
}

}  // namespace

std::vector<nlohmann::json> to_responses_input_with(const ProviderRequest& request,
                                                    core::ResponsesReasoningProvider reasoning_provider) {
    std::vector<nlohmann::json> items;
    if (request.system_prompt) {
        std::string text;
        if (const auto* plain = std::get_if<std::string>(&*request.system_prompt)) {
            text = *plain;
        } else {
            const auto& blocks = std::get<std::vector<SystemBlock>>(*request.system_prompt);
            for (std::size_t i = 0; i < blocks.size(); ++i)
                text += (i > 0 ? "\n" : "") + blocks[i].text;
        }
        items.push_back(message_item("system", nlohmann::json::array({part("input_text", text)})));
    }
    for (const auto& message : request.messages) {
        const bool user = message.role == core::Role::User;
        if (const auto* text = std::get_if<std::string>(&message.content)) {
            items.push_back(
                message_item(user ? "user" : "assistant",
                             nlohmann::json::array({part(user ? "input_text" : "output_text", *text)})));
            continue;
        }
        const auto& blocks = std::get<std::vector<ContentBlock>>(message.content);
        if (user)
            user_blocks(blocks, items);
        else
            assistant_blocks(blocks, reasoning_provider, items);
    }
    return items;
}

void apply_responses_provider_options(nlohmann::json& body, const nlohmann::json& options) {
    if (!options.is_object())
        return;
    auto effort = options.find("reasoningEffort");
    auto summary = options.find("reasoningSummary");
    if (effort != options.end() || summary != options.end()) {
        nlohmann::json reasoning = nlohmann::json::object();
        if (effort != options.end())
            reasoning["effort"] = *effort;
        if (summary != options.end())
            reasoning["summary"] = *summary;
        body["reasoning"] = std::move(reasoning);
    }
    if (auto verbosity = options.find("textVerbosity"); verbosity != options.end())
        body["text"] = nlohmann::json{{"verbosity", *verbosity}};
    if (auto include = options.find("include"); include != options.end())
        body["include"] = *include;
    for (const auto& [key, value] : options.items()) {
        if (key == "include" || key == "reasoningEffort" || key == "reasoningSummary" ||
            key == "textVerbosity" || key == "thinking_budget")
            continue;
        body[key] = value;
    }
}

}  // namespace ostrel::api
