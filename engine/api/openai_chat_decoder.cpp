/*
 * Payloads of "data:" lines are decoded in two stages. The read functions walk one payload and
 * only fill a ChunkFields; feed_line makes events from it after the whole payload has parsed, so
 * key order does not matter and a payload damaged near its end leaves no events behind. Between
 * lines the decoder remembers whether the message is started or finished and which thinking and
 * tool blocks are open, and this decides which start and stop events are still due. Text goes
 * through the markup parser when there is one, and its segments become text or tool blocks. Lines
 * must be fed in stream order.
 */
#include "engine/api/openai_chat_decoder.hpp"

#include <array>
#include <limits>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/openai_mapping.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;
namespace utf8 = tolm::base::utf8;
using tolm::base::JsonReader;

constexpr std::string_view kOpenaiChatDecoderLog = "ostrel_api::protocol::openai_chat";

constexpr std::array<std::string_view, 3> kReasoningKeys{"reasoning_content", "reasoning_text", "reasoning"};

// The members of one chunk that the decoder uses. The chunk is walked once without building a tree (a
// streamed answer is hundreds of thousands of them); a repeated key replaces what its earlier occurrence
// gave, as a parsed tree would.
struct ChunkFields {
    std::optional<std::string> id;
    std::optional<std::string> model;
    bool choices_array = false;
    bool has_choice = false;
    bool choice_object = false;
    // Set for a "delta" of any type, so a null delta beside a finish reason still ends the answer.
    bool has_delta = false;
    bool delta_object = false;
    std::optional<std::string> content;
    // Slot 0: the vendor's own reasoning key; then kReasoningKeys in order.
    std::array<std::optional<std::string>, 1 + kReasoningKeys.size()> reasoning;
    std::optional<json> tool_calls;
    std::optional<std::string> finish_reason;
    std::optional<json> usage;
    std::optional<json> choice_usage;  // the first choice's own "usage"
    bool error = false;                // the vendor reported an error in the stream

    // Runs at the start of each "delta", so a repeated one inherits nothing: with {"content":"a"}
    // followed by {}, content ends up empty.
    void reset_delta() {
        has_delta = delta_object = false;
        content.reset();
        for (auto& r : reasoning)
            r.reset();
        tool_calls.reset();
    }
    void reset_choices() {
        choices_array = has_choice = choice_object = false;
        reset_delta();
        finish_reason.reset();
        choice_usage.reset();
    }
};

// A value that is no string, such as null, leaves the slot empty and also clears what an earlier
// occurrence of the key put there.
void read_string_member(JsonReader& r, std::optional<std::string>& slot) {
    slot.emplace();
    if (!r.read_string(*slot))
        slot.reset();
}

void read_delta(JsonReader& r, ChunkFields& f, const std::optional<std::string>& reasoning_field) {
    f.reset_delta();
    f.has_delta = true;
    if (!r.begin_object())
        return;
    f.delta_object = true;
    std::string key;
    while (r.next_member(key)) {
        if (key == "content") {
            read_string_member(r, f.content);
        } else if (key == "tool_calls") {
            f.tool_calls = r.value();
        } else {
            // The vendor's key may also be one of the common spellings, but the reader gives a
            // value only once. The first match reads it and each match copies it: with
            // reasoning_field "reasoning", that key fills slots 0 and 3.
            std::optional<std::string> text;
            bool wanted = false;
            auto keep = [&](std::size_t slot) {
                if (!wanted) {
                    read_string_member(r, text);
                    wanted = true;
                }
                f.reasoning[slot] = text;
            };
            if (reasoning_field && key == *reasoning_field)
                keep(0);
            for (std::size_t i = 0; i < kReasoningKeys.size(); ++i)
                if (key == kReasoningKeys[i])
                    keep(i + 1);
        }
    }
}

void read_choices(JsonReader& r, ChunkFields& f, const std::optional<std::string>& reasoning_field) {
    f.reset_choices();
    if (!r.begin_array())
        return;
    f.choices_array = true;
    if (!r.next_element())
        return;
    f.has_choice = true;
    if (r.begin_object()) {
        f.choice_object = true;
        std::string key;
        while (r.next_member(key)) {
            if (key == "delta")
                read_delta(r, f, reasoning_field);
            else if (key == "finish_reason")
                read_string_member(r, f.finish_reason);
            else if (key == "usage")
                f.choice_usage = r.value();
        }
    }
    // The rest must still be walked to bring the reader to the end of the array, where read_chunk
    // goes on with the next member.
    while (r.next_element()) {  // only the first choice is used
    }
}

void read_chunk(JsonReader& r, ChunkFields& f, const std::optional<std::string>& reasoning_field) {
    if (!r.begin_object())
        return;
    std::string key;
    while (r.next_member(key)) {
        if (key == "id")
            read_string_member(r, f.id);
        else if (key == "model")
            read_string_member(r, f.model);
        else if (key == "choices")
            read_choices(r, f, reasoning_field);
        else if (key == "usage")
            f.usage = r.value();
        else if (key == "error")
            f.error = !r.value().is_null();
    }
}

std::string* non_empty(std::optional<std::string>& text) {
    return text && !text->empty() ? &*text : nullptr;
}

const std::string* non_empty_string(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    const auto& text = it->get_ref<const std::string&>();
    return text.empty() ? nullptr : &text;
}

// An index whose block number would not fit (the largest one would wrap to the text block 0) counts as
// missing.
std::size_t tool_block_index(const json& call) {
    // Block 0 is the text, so the vendor's index moves up by one: 0 gives block 1 and 2 gives
    // block 3.
    auto it = call.find("index");
    if (it != call.end()) {
        if (it->is_number_unsigned() && it->get<std::uint64_t>() < std::numeric_limits<std::size_t>::max())
            return static_cast<std::size_t>(it->get<std::uint64_t>()) + 1;
        // is_number_integer holds for unsigned values too. The largest one gets here, reads as -1
        // and is refused; negative numbers end the same way, in block 1.
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            return static_cast<std::size_t>(it->get<std::int64_t>()) + 1;
    }
    return 1;
}

}  // namespace

// Does nothing when the block is not open. Reasoning that comes later starts it again under the
// same index.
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
    // The length test comes first, so front is not called on an empty line. The prefix is matched
    // by exact case, and the space after the colon is optional.
    if (line.size() < 5 || line.front() == ':' || line.substr(0, 5) != "data:")
        return false;
    std::string_view payload = utf8::trim(line.substr(5));
    if (payload == "[DONE]") {
        finished = true;
        flush_dsml(out);
        out.emplace_back(StreamEvent::MessageStop{});
        return true;
    }
    ChunkFields chunk;
    tolm::base::JsonParseOptions options;
    options.duplicates = tolm::base::DuplicateKeys::LastWins;
    auto read = tolm::base::read_json(
        payload, [&](JsonReader& r) { read_chunk(r, chunk, reasoning_field); }, options);
    // The chunk may be partly filled when the read fails, so nothing may be emitted before this
    // check. The message is not opened either: an unreadable first payload leaves that to the next
    // one.
    if (!read) {
        tolm::base::log::debug(kOpenaiChatDecoderLog, "{}: {}: {}", parse_failure_text,
                               read.error().to_string(), payload);
        return false;
    }

    // The stream goes on (or ends short of its finish, which the provider reports); what the vendor said is
    // kept in the log.
    if (chunk.error)
        tolm::base::log::warn(kOpenaiChatDecoderLog, "The stream reported an error: {}",
                              utf8::truncate(payload, 400));

    // Any JSON value opens the message; one that is not an object has no members to read.
    if (!started) {
        // Only the payload that opens the message sets these two; where it lacks one, the value
        // already in the decoder stays.
        if (chunk.id)
            message_id = std::move(*chunk.id);
        if (chunk.model)
            model = std::move(*chunk.model);
        // Decided before the first content is handled, so that no markup slips out as text. A
        // parser the decoder already has is kept.
        if (!dsml && markup_by_model && utf8::to_ascii_lower(model).find("deepseek") != std::string::npos)
            dsml.emplace();
        out.emplace_back(StreamEvent::MessageStart{message_id, model, UsageInfo{}});
        out.emplace_back(StreamEvent::ContentBlockStart{0, ContentBlock::text("")});
        started = true;
    }

    if (!chunk.choices_array) {
        if (chunk.usage)
            out.emplace_back(StreamEvent::MessageDelta{std::nullopt, parse_usage(&*chunk.usage)});
        return false;
    }
    if (!chunk.has_choice) {
        // The last chunk of a stream asked for usage ("stream_options.include_usage") has no choices.
        if (chunk.usage && !chunk.usage->is_null())
            out.emplace_back(StreamEvent::MessageDelta{std::nullopt, parse_usage(&*chunk.usage)});
        return false;
    }
    // A first choice without a "delta" key is passed over whole, its finish reason included.
    if (!chunk.choice_object || !chunk.has_delta)
        return false;

    if (chunk.delta_object) {
        // Reasoning: the vendor's own key first, then the common spellings; only one is used.
        std::string* reasoning = nullptr;
        // Empty strings are skipped, so "reasoning_content":"" does not hide a filled "reasoning".
        for (auto& candidate : chunk.reasoning)
            if ((reasoning = non_empty(candidate)) != nullptr)
                break;
        if (reasoning != nullptr) {
            if (!thinking_open) {
                out.emplace_back(
                    StreamEvent::ContentBlockStart{kThinkingBlockIndex, ContentBlock::Thinking{"", ""}});
                thinking_open = true;
            }
            out.emplace_back(StreamEvent::ReasoningDelta{kThinkingBlockIndex, std::move(*reasoning)});
        }

        // Empty content leaves the thinking block open, so reasoning chunks that carry
        // "content":"" do not split it.
        if (std::string* content = non_empty(chunk.content)) {
            close_thinking(out);
            if (dsml) {
                std::vector<DsmlSegment> segments;
                dsml->push(*content, segments);
                emit_dsml_segments(segments, out);
            } else {
                out.emplace_back(StreamEvent::TextDelta{0, std::move(*content)});
            }
        }

        if (chunk.tool_calls && chunk.tool_calls->is_array()) {
            close_thinking(out);
            for (const auto& call : *chunk.tool_calls) {
                if (!call.is_object())
                    continue;
                std::size_t index = tool_block_index(call);
                const json* function = nullptr;
                if (auto f = call.find("function"); f != call.end() && f->is_object())
                    function = &*f;
                // A string id opens the block; entries without one only add arguments to the block
                // their index names.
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
                // Arguments are passed on as raw fragments, such as {"a" and then :1}, which form
                // JSON only once joined.
                if (function != nullptr)
                    if (const std::string* arguments = non_empty_string(*function, "arguments"))
                        out.emplace_back(StreamEvent::InputJsonDelta{index, *arguments});
            }
        }
    }

    if (chunk.finish_reason) {
        const auto& reason = *chunk.finish_reason;
        // An empty reason or the text "null" is no finish, so the stream goes on.
        if (!reason.empty() && reason != "null") {
            finished = true;
            // The order matters: the flush can still add text to block 0 and open tool blocks, so
            // it has to come before block 0 and the set of open blocks are stopped. The set yields
            // its indices in ascending order.
            close_thinking(out);
            flush_dsml(out);
            out.emplace_back(StreamEvent::ContentBlockStop{0});
            for (auto index : open_tool_blocks)
                out.emplace_back(StreamEvent::ContentBlockStop{static_cast<std::size_t>(index)});
            StopReason stop = map_finish_reason(reason);
            // A call found in the text may come with an ordinary "stop"; the consumer has to see
            // tool use instead. Other reasons, such as a length limit, are kept.
            if (dsml_tool_calls > 0 && stop.kind == StopReason::Kind::EndTurn)
                stop = StopReason::tool_use();
            std::optional<UsageInfo> usage;
            if (chunk.usage)
                usage = parse_usage(&*chunk.usage);
            else if (usage_in_choice && chunk.choice_usage)
                usage = parse_usage(&*chunk.choice_usage);
            out.emplace_back(StreamEvent::MessageDelta{std::move(stop), usage});
        }
    }
    return false;
}

void OpenAiChatDecoder::finish(std::vector<StreamEvent>& out) {
    // Without a finish reason nothing is added, so an answer cut short gets no MessageStop here.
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
        // The counter runs over the whole answer, so the first call gets kTextToolCallBase and the
        // second the next index, even when they come in separate chunks.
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
