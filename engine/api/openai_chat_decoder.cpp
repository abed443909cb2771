#include "engine/api/openai_chat_decoder.hpp"

#include <array>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/openai_mapping.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;
namespace utf8 = tolm::base::utf8;

constexpr std::string_view kLogTarget = "ostrel_api::protocol::openai_chat";

const std::string* non_empty_string(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    const auto& text = it->get_ref<const std::string&>();
    return text.empty() ? nullptr : &text;
}

std::size_t tool_block_index(const json& call) {
    auto it = call.find("index");
    if (it != call.end()) {
        if (it->is_number_unsigned())
            return static_cast<std::size_t>(it->get<std::uint64_t>()) + 1;
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            return static_cast<std::size_t>(it->get<std::int64_t>()) + 1;
    }
    return 1;
}

}  // namespace

void OpenAiChatDecoder::close_thinking(std::vector<StreamEvent>& out) {
    if (!thinking_open)
        return;
    out.emplace_back(StreamEvent::ContentBlockStop{kThinkingBlockIndex});
    thinking_open = false;
}

bool OpenAiChatDecoder::feed_line(std::string_view line, std::vector<StreamEvent>& out) {
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    line = utf8::trim(line);
    if (line.size() < 5 || line.front() == ':' || line.substr(0, 5) != "data:")
        return false;
    std::string_view payload = utf8::trim(line.substr(5));
    if (payload == "[DONE]") {
        finished = true;
        flush_dsml(out);
        out.emplace_back(StreamEvent::MessageStop{});
        return true;
    }
    auto parsed = tolm::base::parse_json(payload);
    if (!parsed) {
        tolm::base::log::debug(kLogTarget, "Failed to parse SSE chunk: {}: {}", parsed.error().to_string(),
                               payload);
        return false;
    }
    const json& chunk = *parsed;
    if (!chunk.is_object())
        return false;

    if (!started) {
        if (auto it = chunk.find("id"); it != chunk.end() && it->is_string())
            message_id = it->get<std::string>();
        if (auto it = chunk.find("model"); it != chunk.end() && it->is_string())
            model = it->get<std::string>();
        if (!dsml && utf8::to_ascii_lower(model).find("deepseek") != std::string::npos)
            dsml.emplace();
        out.emplace_back(StreamEvent::MessageStart{message_id, model, UsageInfo{}});
        out.emplace_back(StreamEvent::ContentBlockStart{0, ContentBlock::text("")});
        started = true;
    }

    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array()) {
        if (auto usage = chunk.find("usage"); usage != chunk.end())
            out.emplace_back(StreamEvent::MessageDelta{std::nullopt, parse_usage(&*usage)});
        return false;
    }
    if (choices->empty())
        return false;
    const json& choice = choices->front();
    if (!choice.is_object())
        return false;
    auto delta_it = choice.find("delta");
    if (delta_it == choice.end())
        return false;
    const json& delta = *delta_it;

    if (delta.is_object()) {
        // Reasoning: the vendor's own key first, then the common spellings; only one is used.
        const std::string* reasoning = nullptr;
        if (reasoning_field)
            reasoning = non_empty_string(delta, *reasoning_field);
        static constexpr std::array<std::string_view, 3> kReasoningKeys{"reasoning_content", "reasoning_text",
                                                                        "reasoning"};
        for (auto key : kReasoningKeys) {
            if (reasoning != nullptr)
                break;
            if (reasoning_field && *reasoning_field == key)
                continue;
            reasoning = non_empty_string(delta, key);
        }
        if (reasoning != nullptr) {
            if (!thinking_open) {
                out.emplace_back(
                    StreamEvent::ContentBlockStart{kThinkingBlockIndex, ContentBlock::Thinking{"", ""}});
                thinking_open = true;
            }
            out.emplace_back(StreamEvent::ReasoningDelta{kThinkingBlockIndex, *reasoning});
        }

        if (const std::string* content = non_empty_string(delta, "content")) {
            close_thinking(out);
            if (dsml) {
                std::vector<DsmlSegment> segments;
                dsml->push(*content, segments);
                emit_dsml_segments(segments, out);
            } else {
                out.emplace_back(StreamEvent::TextDelta{0, *content});
            }
        }

        if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
            close_thinking(out);
            for (const auto& call : *calls) {
                if (!call.is_object())
                    continue;
                std::size_t index = tool_block_index(call);
                const json* function = nullptr;
                if (auto f = call.find("function"); f != call.end() && f->is_object())
                    function = &*f;
                if (auto id = call.find("id"); id != call.end() && id->is_string()) {
                    std::string name;
                    if (function != nullptr)
                        if (auto n = function->find("name"); n != function->end() && n->is_string())
                            name = n->get<std::string>();
                    open_tool_blocks.insert(index);
                    out.emplace_back(StreamEvent::ContentBlockStart{
                        index, ContentBlock::ToolUse{id->get<std::string>(), std::move(name), json::object(),
                                                     std::nullopt}});
                }
                if (function != nullptr)
                    if (const std::string* arguments = non_empty_string(*function, "arguments"))
                        out.emplace_back(StreamEvent::InputJsonDelta{index, *arguments});
            }
        }
    }

    auto reason_it = choice.find("finish_reason");
    if (reason_it != choice.end() && reason_it->is_string()) {
        const auto& reason = reason_it->get_ref<const std::string&>();
        if (!reason.empty() && reason != "null") {
            finished = true;
            close_thinking(out);
            flush_dsml(out);
            out.emplace_back(StreamEvent::ContentBlockStop{0});
            for (auto index : open_tool_blocks)
                out.emplace_back(StreamEvent::ContentBlockStop{static_cast<std::size_t>(index)});
            StopReason stop = map_finish_reason(reason);
            if (dsml_tool_calls > 0 && stop.kind == StopReason::Kind::EndTurn)
                stop = StopReason::tool_use();
            std::optional<UsageInfo> usage;
            if (auto u = chunk.find("usage"); u != chunk.end())
                usage = parse_usage(&*u);
            out.emplace_back(StreamEvent::MessageDelta{std::move(stop), usage});
        }
    }
    return false;
}

void OpenAiChatDecoder::finish(std::vector<StreamEvent>& out) {
    if (!finished || !started)
        return;
    flush_dsml(out);
    out.emplace_back(StreamEvent::MessageStop{});
}

void OpenAiChatDecoder::emit_dsml_segments(std::vector<DsmlSegment>& segments,
                                           std::vector<StreamEvent>& out) {
    for (auto& segment : segments) {
        if (auto* text = std::get_if<std::string>(&segment)) {
            out.emplace_back(StreamEvent::TextDelta{0, std::move(*text)});
            continue;
        }
        auto& call = std::get<DsmlToolCall>(segment);
        std::size_t index = kTextToolCallBase + static_cast<std::size_t>(dsml_tool_calls);
        ++dsml_tool_calls;
        open_tool_blocks.insert(index);
        out.emplace_back(StreamEvent::ContentBlockStart{
            index, ContentBlock::ToolUse{new_text_tool_call_id(), call.name, json::object(), std::nullopt}});
        out.emplace_back(StreamEvent::InputJsonDelta{index, call.arguments.dump()});
    }
}

void OpenAiChatDecoder::flush_dsml(std::vector<StreamEvent>& out) {
    if (!dsml)
        return;
    std::vector<DsmlSegment> segments;
    dsml->finish(segments);
    emit_dsml_segments(segments, out);
}

}  // namespace ostrel::api
