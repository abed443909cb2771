/*
 * Merges caller options into JSON request bodies, with a separate rule for each request format,
 * and strips messages of blocks that have no content. The merge functions change the body in
 * place, let the option win over a value already there, and do nothing unless both sides are JSON
 * objects. The message functions leave their input alone and return copies. Both of these share
 * one test for empty blocks, but only the Anthropic one also drops foreign reasoning and rewrites
 * tool ids.
 */
#include "engine/api/options.hpp"

#include <array>
#include <stdexcept>

#include "base/utf8.hpp"

namespace ostrel::api {

// Goes down only where both sides hold an object; anything else, arrays and null included,
// replaces the old value whole. Merging {"a":{"y":3},"b":[4]} into {"a":{"x":1,"y":2}} gives
// {"a":{"x":1,"y":3},"b":[4]}.
void merge_maps(nlohmann::json& target, const nlohmann::json& source) {
    if (!target.is_object() || !source.is_object())
        return;
    for (const auto& [key, value] : source.items()) {
        auto it = target.find(key);
        if (it != target.end() && it->is_object() && value.is_object())
            merge_maps(*it, value);
        else
            target[key] = value;
    }
}

// Options named in the list go into "generationConfig", the others to the top level of the body.
// Both are plain replacements: a "thinkingConfig" option replaces the earlier one entirely.
void merge_google_options(nlohmann::json& body, const nlohmann::json& options) {
    static constexpr std::array<std::string_view, 17> kGenerationKeys = {"seed",
                                                                         "topK",
                                                                         "topP",
                                                                         "logprobs",
                                                                         "temperature",
                                                                         "speechConfig",
                                                                         "stopSequences",
                                                                         "candidateCount",
                                                                         "responseSchema",
                                                                         "thinkingConfig",
                                                                         "maxOutputTokens",
                                                                         "mediaResolution",
                                                                         "presencePenalty",
                                                                         "frequencyPenalty",
                                                                         "responseLogprobs",
                                                                         "responseMimeType",
                                                                         "responseModalities"};
    if (!body.is_object() || !options.is_object())
        return;
    // Indexing adds a null member when there is none, and the next step turns it into an object.
    // The body therefore has a "generationConfig" afterwards even if no option belongs in it.
    auto& generation = body["generationConfig"];
    if (generation.is_null())
        generation = nlohmann::json::object();
    if (!generation.is_object())
        throw std::logic_error("generationConfig must be an object");
    // Top-level keys wait until the loop is done, so that `generation` keeps pointing at the same
    // object throughout. A complete "generationConfig" among the options is thus written last and
    // replaces what was gathered. The pointers refer into `options`, which isn't changed here.
    std::vector<std::pair<std::string, const nlohmann::json*>> top_level;
    for (const auto& [key, value] : options.items()) {
        if (std::find(kGenerationKeys.begin(), kGenerationKeys.end(), key) != kGenerationKeys.end())
            generation[key] = value;
        else
            top_level.emplace_back(key, &value);
    }
    for (const auto& [key, value] : top_level)
        body[key] = *value;
}

// Four keys are merged in depth, the rest replaced. With {"maxTokens":256} in the body's
// "inferenceConfig", an option {"inferenceConfig":{"topP":0.9}} keeps both settings.
void merge_bedrock_options(nlohmann::json& body, const nlohmann::json& options) {
    if (!body.is_object() || !options.is_object())
        return;
    for (const auto& [key, value] : options.items()) {
        const bool nested = key == "inferenceConfig" || key == "reasoningConfig" || key == "toolConfig" ||
                            key == "additionalModelRequestFields";
        auto it = body.find(key);
        // If the body lacks the key, or either side isn't an object, the option's value is stored
        // as it is.
        if (nested && it != body.end() && it->is_object() && value.is_object())
            merge_maps(*it, value);
        else
            body[key] = value;
    }
}

// Renames two options to their names in the request and passes the others through, replacing
// without merging. If the options hold both spellings, the request's own name wins: keys are
// visited in sorted order, and it comes later in both pairs.
void merge_openai_compatible_options(nlohmann::json& body, const nlohmann::json& options) {
    if (!options.is_object() || !body.is_object())
        return;
    for (const auto& [key, value] : options.items()) {
        if (key == "textVerbosity")
            body["verbosity"] = value;
        else if (key == "reasoningEffort")
            body["reasoning_effort"] = value;
        else
            body[key] = value;
    }
}

namespace {

// Thinking that carries a signature isn't foreign and stays.
bool is_foreign_reasoning(const ContentBlock& b) {
    if (b.get_if<ContentBlock::ResponsesReasoning>())
        return true;
    const auto* t = b.get_if<ContentBlock::Thinking>();
    return t && t->signature.empty();
}

// Block kinds other than text and thinking never count as empty, so a tool result without content
// is kept. Thinking without text is empty even when signed.
bool is_empty_block(const ContentBlock& b) {
    if (const auto* t = b.get_if<ContentBlock::Text>())
        return t->text.empty();
    if (const auto* t = b.get_if<ContentBlock::Thinking>())
        return t->thinking.empty();
    return false;
}

// Same number of characters: each one outside [A-Za-z0-9_-] (a multi-byte one included) becomes "_".
std::string sanitize_tool_id(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    std::size_t i = 0;
    while (i < id.size()) {
        const char c = id[i];
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        out.push_back(keep ? c : '_');
        // A replaced character is skipped with all its bytes, so it yields one "_" and not one per
        // byte: "a.文" becomes "a__". The loop relies on a decoded length of at least 1 to move on.
        i += keep ? 1 : tolm::base::utf8::decode_at(id, i).length;
    }
    return out;
}

}  // namespace

// Filters first and rewrites ids afterwards, on the copies that are left. Messages with nothing
// left disappear, so the result can be shorter than the input and positions may not match.
std::vector<Message> normalize_anthropic_messages(const std::vector<Message>& messages) {
    std::vector<Message> out;
    out.reserve(messages.size());
    for (const auto& message : messages) {
        const auto* blocks = std::get_if<std::vector<ContentBlock>>(&message.content);
        if (!blocks) {
            if (!std::get<std::string>(message.content).empty())
                out.push_back(message);
            continue;
        }
        const bool has_foreign = std::any_of(blocks->begin(), blocks->end(), is_foreign_reasoning);
        std::vector<ContentBlock> kept;
        kept.reserve(blocks->size());
        for (const auto& block : *blocks) {
            if ((has_foreign && is_foreign_reasoning(block)) || is_empty_block(block))
                continue;
            kept.push_back(block);
        }
        if (kept.empty())
            continue;
        // A tool use and its result go through the same function, so the two ids still match
        // afterwards: "a.b" becomes "a_b" in both.
        for (auto& block : kept) {
            if (auto* use = block.get_if<ContentBlock::ToolUse>())
                use->id = sanitize_tool_id(use->id);
            else if (auto* result = block.get_if<ContentBlock::ToolResult>())
                result->tool_use_id = sanitize_tool_id(result->tool_use_id);
        }
        // The message is rebuilt field by field, here and in remove_empty_message; a field added
        // to Message has to be carried over in both places.
        Message copy{message.role, std::move(kept), message.uuid, message.cost, message.snapshot_patch};
        out.push_back(std::move(copy));
    }
    return out;
}

// Unlike the Anthropic version, this keeps unsigned thinking that has text and leaves tool ids as
// they are. nullopt means that nothing was left to send.
std::optional<Message> remove_empty_message(const Message& message) {
    const auto* blocks = std::get_if<std::vector<ContentBlock>>(&message.content);
    if (!blocks) {
        // Only a string of length zero is empty; blanks alone keep the message.
        if (std::get<std::string>(message.content).empty())
            return std::nullopt;
        return message;
    }
    std::vector<ContentBlock> kept;
    kept.reserve(blocks->size());
    for (const auto& block : *blocks)
        if (!is_empty_block(block))
            kept.push_back(block);
    if (kept.empty())
        return std::nullopt;
    return Message{message.role, std::move(kept), message.uuid, message.cost, message.snapshot_patch};
}

}  // namespace ostrel::api
