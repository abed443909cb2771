/*
 * Turns the bytes of a streamed Bedrock response into provider-neutral stream items.
 * BedrockEventStream is driven by its reader: when next() has no queued item it reads one chunk,
 * and drain_event_stream_frames cuts the complete frames off the buffer, names each through
 * read_names and lets map_frame queue the items. The message-started flag is passed by reference
 * down this chain, so a start is supplied once even if the wire omits it. Moving the message stop
 * behind the usage happens only in next(); a direct caller of the drain function sees wire order.
 */
#include "engine/api/bedrock_event_stream.hpp"

#include <cstdint>
#include <optional>

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "engine/api/vendor_json.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;

// The caller must make sure four bytes exist at `at`. Going through unsigned char keeps bytes from
// 0x80 up from being sign-extended; 00 00 01 02 gives 258.
std::uint32_t be32(const std::string& bytes, std::size_t at) {
    auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
    };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::size_t be16(std::string_view bytes, std::size_t at) {
    return (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) << 8) |
           static_cast<unsigned char>(bytes[at + 1]);
}

struct FrameNames {
    std::optional<std::string> event_type;
    std::optional<std::string> exception_type;
};

// Walks the headers section for the two names that matter; see the frame format for the sizes.
FrameNames read_names(std::string_view headers) {
    // Each header is a length byte, the name, a type byte and the value. The limits are tested as
    // `end - pos`, which cannot wrap because pos never passes end. Leaving by break keeps the
    // names found so far.
    FrameNames found;
    std::size_t pos = 0;
    const std::size_t end = headers.size();
    while (pos < end) {
        std::size_t name_length = static_cast<unsigned char>(headers[pos++]);
        if (name_length > end - pos)
            break;
        std::string_view name = headers.substr(pos, name_length);
        pos += name_length;
        // Ending here, or inside a fixed-size value below, drops the names already found, so the
        // frame counts as unnamed and is skipped.
        if (pos >= end)
            return {};
        auto type = static_cast<unsigned char>(headers[pos++]);
        // The size of an unknown type is not known, so the next header cannot be located; the test
        // also keeps the index into kFixed in range.
        if (type > 9)
            break;
        std::optional<std::string_view> text;
        // Types 6 and 7 carry a two-byte length before the value. Only 7 is taken as text; 6 is
        // stepped over.
        if (type == 6 || type == 7) {
            if (end - pos < 2)
                break;
            std::size_t length = be16(headers, pos);
            pos += 2;
            if (length > end - pos)
                break;
            if (type == 7)
                text = headers.substr(pos, length);
            pos += length;
        } else {
            // Value sizes in bytes by header type: type 5 takes 8, type 9 takes 16. The entries
            // for 6 and 7 are not used.
            static constexpr std::size_t kFixed[] = {0, 0, 1, 2, 4, 8, 0, 0, 8, 16};
            std::size_t size = kFixed[type];
            if (size > end - pos)
                return {};
            pos += size;
        }
        std::optional<std::string>* slot = name == ":event-type"       ? &found.event_type
                                           : name == ":exception-type" ? &found.exception_type
                                                                       : nullptr;
        if (slot == nullptr)
            continue;
        // The last header of a name wins: a repeat that is not a string, or not valid UTF-8,
        // clears the earlier value.
        if (text && tolm::base::utf8::valid_up_to(*text) == text->size())
            *slot = std::string(*text);
        else
            slot->reset();
    }
    return found;
}

// A missing, negative or non-integer index, such as 1.5, counts as block 0.
std::size_t block_index(const json& payload) {
    const json* index = json_at(payload, {"contentBlockIndex"});
    if (index == nullptr || !index->is_number_integer() ||
        (!index->is_number_unsigned() && index->get<std::int64_t>() < 0))
        return 0;
    return static_cast<std::size_t>(index->get<std::uint64_t>());
}

void start_message(bool& message_started, std::vector<StreamItem>& out) {
    // No id or model is read from the payload, so the id is generated here and the model stays
    // empty.
    out.push_back(StreamEvent::MessageStart{tolm::base::uuid_v4(), "", UsageInfo{}});
    message_started = true;
}

// Appends nothing for a name it does not know. The errors it appends do not end the stream; frames
// after them are still mapped.
void map_frame(std::string_view name, const json& payload, const ProviderId& provider, bool& message_started,
               std::vector<StreamItem>& out) {
    if (name == "messageStart") {
        if (!message_started)
            start_message(message_started, out);
    } else if (name == "contentBlockStart") {
        if (!message_started)
            start_message(message_started, out);
        std::size_t index = block_index(payload);
        if (const json* use = json_at(payload, {"start", "toolUse"})) {
            out.push_back(StreamEvent::ContentBlockStart{
                index, ContentBlock(ContentBlock::ToolUse{json_string_at(*use, {"toolUseId"}),
                                                          json_string_at(*use, {"name"}), json::object(),
                                                          std::nullopt})});
        } else {
            out.push_back(StreamEvent::ContentBlockStart{index, ContentBlock::text("")});
        }
    } else if (name == "contentBlockDelta") {
        // A stream that begins with a delta gets both a message start and an empty text block 0.
        // Once a message has started, a delta without a block start is passed on as it is.
        if (!message_started) {
            start_message(message_started, out);
            out.push_back(StreamEvent::ContentBlockStart{0, ContentBlock::text("")});
        }
        std::size_t index = block_index(payload);
        if (const json* text = json_at(payload, {"delta", "text"}); text && text->is_string()) {
            if (!text->get_ref<const std::string&>().empty())
                out.push_back(StreamEvent::TextDelta{index, text->get<std::string>()});
        } else if (const json* input = json_at(payload, {"delta", "toolUse", "input"});
                   input && input->is_string() && !input->get_ref<const std::string&>().empty()) {
            // Tool input arrives as fragments of JSON text that need not parse alone, so they are
            // forwarded unparsed.
            out.push_back(StreamEvent::InputJsonDelta{index, input->get<std::string>()});
        }
    } else if (name == "contentBlockStop") {
        out.push_back(StreamEvent::ContentBlockStop{block_index(payload)});
    } else if (name == "messageStop") {
        // The reason goes out ahead of the stop, because a consumer may quit reading at the stop.
        out.push_back(StreamEvent::MessageDelta{bedrock_stream_stop_reason(json_at(payload, {"stopReason"})),
                                                std::nullopt});
        out.push_back(StreamEvent::MessageStop{});
    } else if (name == "metadata") {
        if (const json* usage = json_at(payload, {"usage"}))
            out.push_back(StreamEvent::MessageDelta{
                std::nullopt, UsageInfo{json_count_at(*usage, {"inputTokens"}),
                                        json_count_at(*usage, {"outputTokens"}), 0, 0}});
    } else if (name == "validationException") {
        out.push_back(tolm::base::err(ProviderError::invalid_request(
            provider, json_string_at(payload, {"message"}, "Unknown Bedrock validation error"))));
    } else if (name == "internalServerException" || name == "throttlingException" ||
               name == "modelStreamErrorException") {
        out.push_back(tolm::base::err(ProviderError::stream_error(
            provider, json_string_at(payload, {"message"}, "Unknown Bedrock error"))));
    }
}

// A usage-only message delta: what a "metadata" frame yields.
bool is_usage_delta(const StreamItem& item) {
    if (!item)
        return false;
    const auto* delta = item->get_if<StreamEvent::MessageDelta>();
    // The stop reason must be absent, or the delta made from "messageStop" could pass for usage.
    return delta != nullptr && !delta->stop_reason && delta->usage;
}

class BedrockEventStream final : public EventStream {
  public:
    BedrockEventStream(tolm::base::HttpStream response, ProviderId provider)
        : response_(std::move(response)), provider_(std::move(provider)) {}

    // The token counts come in the "metadata" frame after "messageStop", and a consumer may stop reading at
    // the message stop: the stop is held back until the frame after it has been handed out when that frame
    // is the metadata, or until anything else comes (the body's end, an error, another event).
    std::optional<StreamItem> next() override {
        // Each pass returns an item, reads a chunk or changes a flag. Queued [stop, usage] comes
        // out as usage, stop; [stop, error] comes out as stop, error.
        while (true) {
            if (release_stop_) {
                release_stop_ = false;
                // Keeps read_chunk from adding a second stop when the body ends.
                stop_seen_ = true;
                return StreamItem(StreamEvent::MessageStop{});
            }
            if (next_item_ == items_.size()) {
                items_.clear();
                next_item_ = 0;
                if (!ended_) {
                    read_chunk();
                    continue;
                }
                if (!holding_stop_)
                    return std::nullopt;
                holding_stop_ = false;
                release_stop_ = true;
                continue;
            }
            StreamItem item = std::move(items_[next_item_++]);
            if (item && item->is<StreamEvent::MessageStop>()) {
                // Another stop arriving while one is held merges with it, so the two go out as
                // one.
                holding_stop_ = true;
                continue;
            }
            if (holding_stop_) {
                holding_stop_ = false;
                release_stop_ = true;
                if (!is_usage_delta(item)) {
                    // Puts the item back into the slot it was moved from, so it follows the stop
                    // on a later pass.
                    items_[--next_item_] = std::move(item);
                    continue;
                }
            }
            return item;
        }
    }

  private:
    void read_chunk() {
        auto read = response_.next_chunk();
        if (!read) {
            ended_ = true;
            // A stop still being held goes out before this error; no stop is made up after a
            // failed read.
            items_.push_back(tolm::base::err(
                ProviderError::stream_error(provider_, "Stream read error: " + read.error().message())));
            return;
        }
        if (read->kind == tolm::base::StreamRead::Kind::end) {
            ended_ = true;
            // A body that ends after a message start but without a stop gets one here. The queue
            // is empty whenever a chunk is read, so the flags already reflect all earlier items.
            if (started_ && !stop_seen_ && !holding_stop_)
                items_.push_back(StreamEvent::MessageStop{});
            return;
        }
        if (read->kind != tolm::base::StreamRead::Kind::data)
            return;
        buffer_ += read->bytes;
        // The bad frame is still in the buffer, so nothing more may be read or drained; the queued
        // error is handed out before the stream ends.
        if (!drain_event_stream_frames(buffer_, provider_, started_, items_))
            ended_ = true;
    }

    tolm::base::HttpStream response_;
    ProviderId provider_;
    // Carries the bytes of an unfinished frame from one chunk to the next.
    std::string buffer_;
    std::vector<StreamItem> items_;
    std::size_t next_item_ = 0;
    bool started_ = false;
    bool stop_seen_ = false;
    bool holding_stop_ = false;  // a message stop waits for the frame after it
    bool release_stop_ = false;  // the held stop goes out next
    bool ended_ = false;
};

}  // namespace

// A missing or non-string reason counts as a normal end of turn; an unknown one keeps its text, so
// "guardrail_intervened" becomes Other.
StopReason bedrock_stream_stop_reason(const json* reason) {
    if (reason == nullptr || !reason->is_string())
        return StopReason::end_turn();
    const auto& text = reason->get_ref<const std::string&>();
    if (text == "end_turn")
        return StopReason::end_turn();
    if (text == "tool_use")
        return StopReason::tool_use();
    if (text == "max_tokens")
        return StopReason::max_tokens();
    if (text == "stop_sequence")
        return StopReason::stop_sequence();
    return StopReason::make_other(text);
}

bool drain_event_stream_frames(std::string& buffer, const ProviderId& provider, bool& message_started,
                               std::vector<StreamItem>& out) {
    std::size_t at = 0;
    bool sound = true;
    // Twelve bytes are the prelude: both lengths and its checksum.
    while (buffer.size() - at >= 12) {
        std::uint32_t total = be32(buffer, at);
        std::uint32_t headers = be32(buffer, at + 4);
        // The smallest frame is 16 bytes, the prelude plus the closing checksum. That is tested
        // first because `total - 16` would wrap below it. Checking before the frame is complete
        // reports bad lengths at once and bounds how much is buffered.
        if (total < 16 || total - 16 < headers || total > kMaxEventStreamFrame) {
            out.push_back(
                tolm::base::err(ProviderError::stream_error(provider, std::string(kMalformedFrame))));
            sound = false;
            break;
        }
        if (buffer.size() - at < total)
            break;
        // A view into the buffer, valid only because nothing is erased until the loop is over.
        std::string_view frame(buffer.data() + at, total);
        FrameNames names = read_names(frame.substr(12, headers));
        // An event type wins over an exception type even when it is empty, and then the frame is
        // skipped.
        const std::optional<std::string>& name = names.event_type ? names.event_type : names.exception_type;
        if (name && !name->empty()) {
            // With total 100 and headers 40, the payload is the 44 bytes from offset 52. A payload
            // that does not parse is passed over like an unnamed frame.
            auto payload = tolm::base::parse_json(frame.substr(12 + headers, total - headers - 16));
            if (payload)
                map_frame(*name, *payload, provider, message_started, out);
        }
        at += total;
    }
    // Erasing once for all frames avoids shifting the remaining bytes after each one.
    if (sound)
        buffer.erase(0, at);
    return sound;
}

// Takes over the open response; no chunk is read until the first next().
EventStreamPtr make_bedrock_event_stream(tolm::base::HttpStream response, ProviderId provider) {
    return std::make_unique<BedrockEventStream>(std::move(response), std::move(provider));
}

}  // namespace ostrel::api
