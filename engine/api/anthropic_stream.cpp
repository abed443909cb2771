/*
 * Turns the server-sent event body of a streamed Messages API answer into typed events, and folds
 * those events into one finished assistant message. Body chunks pass through StreamDecoder, which
 * cuts them into lines and frames, and event_of turns a frame into an event or drops it with a log
 * entry. The same decoding is driven in two ways: a detached thread that sends into a channel, or
 * PulledStream on the consumer's own thread. Both take their response from send_stream_request,
 * and both report a failed body read as a last "stream_error" event. StreamAccumulator works on
 * events alone, so it can sit behind either way.
 */
#include "engine/api/anthropic_stream.hpp"

#include <algorithm>
#include <thread>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/anthropic_wire.hpp"
#include "engine/api/stream_parser.hpp"
#include "engine/api/tool_input.hpp"

namespace ostrel::api::anthropic {

namespace {

using nlohmann::json;

constexpr std::string_view kClientTarget = "ostrel_api::client";
constexpr std::string_view kTarget = "ostrel_api";

// Stream frames are read like every other stream reader: the last of repeated keys counts.
const tolm::base::JsonParseOptions kFrameJson{tolm::base::DuplicateKeys::LastWins, 127};

// Arrays, bare numbers and strings are refused here along with broken JSON, so known_event_of can
// look members up by name without checking the root again.
std::optional<json> parse_data(std::string_view data) {
    auto parsed = tolm::base::parse_json(data, kFrameJson);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return std::move(parsed).value();
}

// Only an integer that fits 64 unsigned bits is an index; negative and fractional numbers are not.
std::optional<std::uint64_t> index_value(const json& value) {
    if (!value.is_number_integer())
        return std::nullopt;
    // The unsigned test has to come first: 9223372036854775808 fits 64 unsigned bits, but read as
    // a signed number it would turn negative and be refused below.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    const auto v = value.get<std::int64_t>();
    if (v < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// A missing index and an unusable one give the same empty result; callers then skip the frame
// instead of assuming block 0.
std::optional<std::uint64_t> read_index(const json& obj) {
    auto it = obj.find("index");
    if (it == obj.end())
        return std::nullopt;
    return index_value(*it);
}

using UsageReader = tolm::base::JsonStatus (*)(const tolm::base::JsonNode&, core::UsageInfo&);

// The "usage" member of `obj` read by `read`; nothing when absent or unreadable.
std::optional<core::UsageInfo> read_usage_member(const json& obj, UsageReader read) {
    auto it = obj.find("usage");
    if (it == obj.end())
        return std::nullopt;
    // The counts are read into a local, so a read that fails halfway leaves no partly filled usage
    // behind.
    core::UsageInfo usage;
    if (!read(tolm::base::JsonNode::from_value(*it), usage))
        return std::nullopt;
    return usage;
}

// Knows the same four type names as field_of. A new kind of delta has to be added to both, and to
// the field lists of the two readers below, or its frames are skipped.
std::optional<ContentDelta> make_delta(std::string_view type, std::string value) {
    if (type == "text_delta")
        return TextDelta{std::move(value)};
    if (type == "input_json_delta")
        return InputJsonDelta{std::move(value)};
    if (type == "thinking_delta")
        return ThinkingDelta{std::move(value)};
    if (type == "signature_delta")
        return SignatureDelta{std::move(value)};
    return std::nullopt;
}

// Names the member of a delta that carries its string, which is not always the type without its
// suffix: "input_json_delta" carries "partial_json". An unknown type gives an empty name, which
// equals none of the names it is compared with, so such a delta finds no value.
std::string_view field_of(std::string_view type) {
    if (type == "text_delta")
        return "text";
    if (type == "input_json_delta")
        return "partial_json";
    if (type == "thinking_delta")
        return "thinking";
    if (type == "signature_delta")
        return "signature";
    return {};
}

// A member that is present but not a string, null included, counts as absent.
std::string string_or(const json& obj, const char* key, std::string fallback) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string())
        return it->get<std::string>();
    return fallback;
}

// A string member's last value: empty when the last one was not a string.
void read_string_member(tolm::base::JsonReader& reader, std::optional<std::string>& slot) {
    // Resetting the slot is what makes the last of repeated keys count even when it is unusable:
    // {"text": "a", "text": 5} ends with no text, not with "a".
    std::string value;
    if (reader.read_string(value))
        slot = std::move(value);
    else
        slot.reset();
}

// read_content_delta over the reader, which stands before the delta's value.
std::optional<ContentDelta> read_content_delta(tolm::base::JsonReader& reader, std::string& key) {
    // A delta may also come as a pair, such as ["text_delta", "Hi"], which gives the same
    // TextDelta as the object form.
    if (reader.begin_array()) {
        std::string parts[2];
        std::size_t count = 0;
        bool strings = true;
        while (reader.next_element()) {
            // The read stands left of && so that the second element is still read after the first
            // turned out not to be a string.
            if (count < 2)
                strings = reader.read_string(parts[count]) && strings;
            // Elements past the second are only counted: a list of three ends with a count of 3
            // and is refused, not cut down to its first two.
            ++count;
        }
        if (count != 2 || !strings)
            return std::nullopt;
        return make_delta(parts[0], std::move(parts[1]));
    }
    if (!reader.begin_object())
        return std::nullopt;
    // Members may come in any order, so the type can follow the string it describes. All four
    // candidates are therefore kept until the object has been read to its end.
    std::optional<std::string> type;
    std::optional<std::string> fields[4];  // text, partial_json, thinking, signature
    constexpr std::string_view kFields[4] = {"text", "partial_json", "thinking", "signature"};
    while (reader.next_member(key)) {
        if (key == "type") {
            read_string_member(reader, type);
            continue;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            if (key == kFields[i])
                read_string_member(reader, fields[i]);
        }
    }
    if (!type)
        return std::nullopt;
    // The type decides which string counts. With type "thinking_delta" and both "text" and
    // "thinking" present, "thinking" is taken and "text" ignored; with only "text" present there
    // is no delta.
    const auto field = field_of(*type);
    for (std::size_t i = 0; i < 4; ++i) {
        if (field == kFields[i] && fields[i])
            return make_delta(*type, std::move(*fields[i]));
    }
    return std::nullopt;
}

// A content_block_delta of the usual form (an index, a delta object whose type names the string it carries)
// read in one pass; nothing for any other form, which the general reading below then decides about.
std::optional<AnthropicStreamEvent> plain_block_delta(std::string_view data) {
    // The positions matter below: 0 is the index, 1 the delta itself, 2 its type, and from 3 on
    // come the strings a delta can carry.
    PlainJsonField fields[] = {{"index"},
                               {"delta"},
                               {"delta", "type"},
                               {"delta", "text"},
                               {"delta", "partial_json"},
                               {"delta", "thinking"},
                               {"delta", "signature"}};
    using Kind = PlainJsonField::Kind;
    if (!read_plain_json(data, fields) || fields[0].kind != Kind::Unsigned ||
        fields[1].kind != Kind::Object || fields[2].kind != Kind::String)
        return std::nullopt;
    // Without escapes the type is compared in place, with no copy. With escapes the decoded text
    // needs a named owner, because the view on the next line points into it.
    const std::string escaped_type = fields[2].escaped ? fields[2].text() : std::string();
    const std::string_view type = fields[2].escaped ? std::string_view(escaped_type) : fields[2].raw;
    const auto field = field_of(type);
    // Starts behind index, delta and type. The second path element is the member name inside the
    // delta, so the one entry that matches the type's field is decoded and the others are never
    // copied out.
    for (std::size_t i = 3; i < std::size(fields); ++i) {
        if (fields[i].path[1] != field || fields[i].kind != Kind::String)
            continue;
        if (auto delta = make_delta(type, fields[i].text()))
            return ContentBlockDelta{fields[0].number, std::move(*delta)};
    }
    return std::nullopt;
}

// content_block_delta, nearly every frame of an answer, read in one pass over its text without building a
// tree. The results are the tree's: the whole text must be JSON and the last of repeated keys counts.
std::optional<AnthropicStreamEvent> block_delta_event(std::string_view data) {
    // An empty result means "not decided", not "refused": the frame may still be good in a form
    // that only the reader below takes, such as the pair form of a delta.
    if (auto plain = plain_block_delta(data))
        return plain;
    bool object = false;
    // Kept as a plain value and judged only after the whole object was read, since a later "index"
    // replaces an earlier one: {"index": -1, "index": 2, ...} is block 2.
    std::optional<json> index;
    bool has_delta = false;
    std::optional<ContentDelta> delta;
    auto read = tolm::base::read_json(
        data,
        [&](tolm::base::JsonReader& reader) {
            if (!reader.begin_object())
                return;
            object = true;
            std::string key;
            while (reader.next_member(key)) {
                if (key == "index") {
                    index = reader.value();
                } else if (key == "delta") {
                    has_delta = true;
                    // A repeated "delta" replaces the earlier one even when it is unreadable,
                    // which then costs the whole frame. The call also reuses key as its buffer, so
                    // key no longer holds "delta" afterwards; next_member sets it again.
                    delta = read_content_delta(reader, key);
                }
            }
        },
        kFrameJson);
    // The result of the read is checked as well as the members, because text that breaks off after
    // a good index and delta has already filled both.
    if (!read || !object || !index || !has_delta)
        return std::nullopt;
    auto at = index_value(*index);
    if (!at || !delta)
        return std::nullopt;
    return ContentBlockDelta{*at, std::move(*delta)};
}

// A block as its start event carries it. Vendors leave out what the deltas fill in afterwards (a thinking
// block comes as {"type": "thinking", "thinking": ""} and its signature as signature_delta): such a member
// starts empty, as the block itself does.
json started_block(json block) {
    // A value that is not an object, or has no string type, goes on unchanged; read_block_value in
    // the caller then decides about it.
    if (!block.is_object())
        return block;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string())
        return block;
    const std::string kind = type->get<std::string>();
    // Fills only what is absent. A tool_use block without "input" gains {}, while a member that is
    // present keeps its value, even null.
    const auto fill = [&block](const char* key, json value) {
        if (!block.contains(key))
            block[key] = std::move(value);
    };
    if (kind == "text") {
        fill("text", "");
    } else if (kind == "thinking") {
        fill("thinking", "");
        fill("signature", "");
    } else if (kind == "tool_use") {
        fill("input", json::object());
    }
    return block;
}

// A frame the reader cannot use is skipped, never silently: the answer may be missing a piece.
void log_skipped(std::string_view name, std::string_view data, std::string_view why) {
    // Only the start of the data is logged, cut by the UTF-8 helper, so a huge frame does not
    // flood the log.
    tolm::base::log::warn(kClientTarget, "Skipped an unreadable stream frame event={} reason={} data={}",
                          name, why, tolm::base::utf8::truncate(data, 200));
}

std::optional<AnthropicStreamEvent> known_event_of(std::string_view name, std::string_view data);

// One frame as an event; an absent event name reads as "".
std::optional<AnthropicStreamEvent> event_of(std::string_view name, std::string_view data) {
    if (name == "content_block_delta") {
        auto delta = block_delta_event(data);
        if (!delta)
            log_skipped(name, data, "no index and delta of a known kind");
        return delta;
    }
    // These two events carry nothing that is used, so their data is not parsed. A message_stop
    // with unreadable data still counts as the end of the answer.
    if (name == "ping")
        return Ping{};
    if (name == "message_stop")
        return MessageStop{};
    // Names are sorted out before any parsing. known_event_of takes whatever is left after its own
    // branches as "error", so a name added here needs a branch there too.
    const bool known = name == "message_start" || name == "content_block_start" ||
                       name == "content_block_stop" || name == "message_delta" || name == "error";
    if (!known) {
        tolm::base::log::debug(kClientTarget, "Unhandled SSE event type event={}", name);
        return std::nullopt;
    }
    return known_event_of(name, data);
}

std::optional<AnthropicStreamEvent> known_event_of(std::string_view name, std::string_view data) {
    // Every refusal below goes through this, which keeps the log entry and the empty result
    // together.
    const auto skipped = [&](std::string_view why) -> std::optional<AnthropicStreamEvent> {
        log_skipped(name, data, why);
        return std::nullopt;
    };
    auto parsed = parse_data(data);
    if (!parsed)
        return skipped("not a JSON object");
    const json& obj = *parsed;

    if (name == "message_start") {
        auto m = obj.find("message");
        if (m == obj.end() || !m->is_object())
            return skipped("no message object");
        auto id = m->find("id");
        auto model = m->find("model");
        if (id == m->end() || !id->is_string() || model == m->end() || !model->is_string())
            return skipped("no message id and model");
        // Id and model are required, usage is not: when it is missing or unreadable the event
        // starts from default counts, so the start of the message is not lost over it.
        return MessageStart{id->get<std::string>(), model->get<std::string>(),
                            read_usage_member(*m, read_usage).value_or(core::UsageInfo{})};
    }
    if (name == "content_block_start") {
        auto index = read_index(obj);
        auto b = obj.find("content_block");
        if (!index || b == obj.end())
            return skipped("no index and content block");
        // started_block works on its own copy of the block, so the parsed frame stays as it was
        // received.
        auto block = core::read_block_value(started_block(*b));
        if (!block)
            return skipped(block.error().message);
        return ContentBlockStart{*index, std::move(block).value()};
    }
    if (name == "content_block_stop") {
        auto index = read_index(obj);
        if (!index)
            return skipped("no index");
        return ContentBlockStop{*index};
    }
    if (name == "message_delta") {
        auto d = obj.find("delta");
        if (d == obj.end() || !d->is_object())
            return skipped("no delta object");
        // Neither part is required: a null or absent stop_reason stays unset, and the event is
        // delivered even when it carries no usage either.
        MessageDelta out;
        auto reason = d->find("stop_reason");
        if (reason != d->end() && reason->is_string())
            out.stop_reason = reason->get<std::string>();
        // The usage stands beside "delta" in the frame, not inside it, so it is read from the
        // outer object.
        out.usage = read_usage_member(obj, read_delta_usage);
        return out;
    }
    // "error"
    auto e = obj.find("error");
    if (e == obj.end() || !e->is_object())
        return skipped("no error object");
    return StreamError{string_or(*e, "type", "unknown"), string_or(*e, "message", "Unknown error")};
}

core::EngineError read_error(std::string_view what) {
    return core::EngineError::api("stream read error: " + std::string(what));
}

// The last event of a stream whose body could not be read to its end.
AnthropicStreamEvent failure_event(const core::EngineError& error) {
    return StreamError{"stream_error", error.display()};
}

}  // namespace

std::optional<AnthropicStreamEvent> frame_to_event(const std::optional<std::string>& event,
                                                   std::string_view data) {
    return event_of(event ? std::string_view(*event) : std::string_view(), data);
}

bool StreamDecoder::push(std::string&& chunk, std::vector<AnthropicStreamEvent>& events) {
    // The vector is a member only so that its storage is reused from chunk to chunk; the views in
    // it are not read after this call.
    lines_.clear();
    bytes_.push(std::move(chunk), lines_);
    // Checked before any line is decoded, so lines that the same chunk completed ahead of the
    // overlong one are dropped too, and events is left untouched.
    if (bytes_.line_too_long())
        return false;
    for (auto line : lines_) {
        // Lines may end in CR LF. Without this the blank line that closes a frame would arrive as
        // "\r" and not be empty.
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Most frames take several lines; the frame's name and data are read only when take_line
        // reports that the frame is complete.
        if (!frames_.take_line(line))
            continue;
        auto event = event_of(frames_.event(), frames_.data());
        if (!event)
            continue;
        // Has to be noted before the event is moved out below. Once set it stays set, and frames
        // after message_stop are still decoded and delivered.
        if (std::holds_alternative<MessageStop>(*event))
            saw_stop_ = true;
        events.push_back(std::move(*event));
    }
    return true;
}

std::optional<AnthropicStreamEvent> StreamDecoder::end() const {
    if (saw_stop_)
        return std::nullopt;
    return StreamError{"stream_incomplete", "stream ended before message_stop"};
}

std::optional<core::EngineError> process_sse_stream(const BodyReader& body,
                                                    tolm::base::Sender<AnthropicStreamEvent> tx,
                                                    StreamHandler& handler) {
    StreamDecoder decoder;
    // The events of one chunk go out together: a receiver that waits is woken once for them.
    std::vector<AnthropicStreamEvent> events;
    for (;;) {
        auto chunk = body();
        // Two layers are unpacked here: a failed result is a read error, while a good result
        // without a chunk is the regular end of the body.
        if (!chunk)
            return read_error(chunk.error());
        if (!*chunk)
            break;
        events.clear();
        if (!decoder.push(std::move(**chunk), events))
            return read_error(SseByteDecoder::kLineTooLong);
        for (auto& event : events) {
            // The handler has to come first, because the send moves the event's contents away.
            handler.on_event(event);
            // A closed channel is not a failure: the empty result keeps run_stream_task from
            // sending an error event, and the check for message_stop is skipped as well.
            if (!tx.send(std::move(event)))
                return std::nullopt;  // nobody listens any more
        }
    }
    // Reached only when the body ended normally. A read failure returns earlier, so one stream
    // does not report both "stream_error" and "stream_incomplete".
    if (auto incomplete = decoder.end()) {
        handler.on_event(*incomplete);
        (void)tx.send(std::move(*incomplete));
    }
    return std::nullopt;
}

void run_stream_task(const BodyReader& body, tolm::base::Sender<AnthropicStreamEvent> tx,
                     std::shared_ptr<StreamHandler> handler) {
    // A second sender, copied before tx is moved away, keeps the channel open after
    // process_sse_stream returns, so that the failure event can still be sent.
    auto own = tx;
    // Stands in for a null handler, so the code that delivers events needs no null check.
    NullStreamHandler none;
    StreamHandler& h = handler ? *handler : none;
    auto result = process_sse_stream(body, std::move(tx), h);
    if (result)
        (void)own.send(failure_event(*result));
}

BodyReader body_reader(tolm::base::HttpStream& stream) {
    return [&stream]() -> tolm::base::Result<std::optional<std::string>, std::string> {
        // Goes round again only after a deadline result: the break in that case leaves the switch,
        // not the loop. Data, end and error all return.
        for (;;) {
            auto read = stream.next_chunk();
            if (!read)
                return tolm::base::err(read.error().message());
            switch (read->kind) {
                case tolm::base::StreamRead::Kind::data:
                    return std::optional<std::string>(std::move(read->bytes));
                case tolm::base::StreamRead::Kind::end:
                    return std::optional<std::string>();
                case tolm::base::StreamRead::Kind::deadline:
                    break;  // no deadline of our own was set; the client's time-outs still end the wait
            }
        }
    };
}

tolm::base::Receiver<AnthropicStreamEvent> start_stream_task(tolm::base::HttpStream response,
                                                             std::shared_ptr<StreamHandler> handler) {
    auto [tx, rx] = tolm::base::channel<AnthropicStreamEvent>(kStreamChannelCapacity);
    // The thread is detached and can outlive the caller, so it owns all it uses. The lambda is
    // mutable because a const capture could be neither read from nor moved on.
    std::thread([response = std::move(response), tx = std::move(tx), handler = std::move(handler)]() mutable {
        // The reader refers to the captured response, which lives in the thread's own callable and
        // so lasts until the task has returned.
        run_stream_task(body_reader(response), std::move(tx), std::move(handler));
    }).detach();
    // The move is needed: rx is a structured binding, and a return statement does not move those
    // by itself.
    return std::move(rx);
}

namespace {

// The streaming request through the client's retrying sender, up to the response head.
tolm::base::Result<tolm::base::HttpStream, core::EngineError> send_stream_request(
    const AnthropicClient& client, CreateMessageRequest request,
    const tolm::base::CancellationToken& cancel) {
    // Both refusals come before the request is written or sent. The Codex check is first, so a
    // Codex client with an empty key hears about streaming, not about the key.
    const auto& config = client.config();
    if (config.use_codex)
        return tolm::base::err(core::EngineError::other("Codex provider does not support streaming yet"));
    if (config.api_key.empty())
        return tolm::base::err(missing_api_key_error(request.model));
    // The request was taken by value, so setting the flag here does not touch the caller's object.
    request.stream = true;
    json body;
    // Turns the JSON library's exceptions, for instance on text that is not valid UTF-8, into an
    // ordinary error result. Exceptions of other kinds pass through.
    try {
        body = request.to_json();
    } catch (const json::exception& e) {
        return tolm::base::err(core::EngineError::json(e.what()));
    }
    // Retries end with the response head. A body that breaks off later is not requested again; the
    // consumer sees an error event instead.
    return client.send_with_retry(body, config.retry.max_retries, cancel);
}

}  // namespace

tolm::base::Result<tolm::base::Receiver<AnthropicStreamEvent>, core::EngineError> open_stream(
    const AnthropicClient& client, CreateMessageRequest request, std::shared_ptr<StreamHandler> handler,
    const tolm::base::CancellationToken& cancel) {
    // The handler joins in only once this has succeeded, so request errors reach the caller as a
    // result and never the handler.
    auto response = send_stream_request(client, std::move(request), cancel);
    if (!response)
        return tolm::base::err(std::move(response).error());
    return start_stream_task(std::move(response).value(), std::move(handler));
}

PulledStream::PulledStream(BodyReader body) : body_(std::move(body)) {}

// body_ holds a reference to the response. Keeping the response on the heap gives it a fixed
// address, so the reference survives a move of the PulledStream. response_ must stay declared
// before body_, since members are initialised in that order.
PulledStream::PulledStream(tolm::base::HttpStream response)
    : response_(std::make_unique<tolm::base::HttpStream>(std::move(response))),
      body_(body_reader(*response_)) {}

// Defaulted here and not in the header, where HttpStream is only declared: destroying the
// unique_ptr needs the complete type.
PulledStream::~PulledStream() = default;
PulledStream::PulledStream(PulledStream&&) noexcept = default;
PulledStream& PulledStream::operator=(PulledStream&&) noexcept = default;

std::optional<AnthropicStreamEvent> PulledStream::next() {
    // A loop, because a chunk may complete no event at all, for example when it ends in the middle
    // of a frame; then the next chunk is read. With two events buffered, two calls take next_ from
    // 0 to 2, and the third call reads on.
    while (next_ == events_.size()) {
        // Looked at only when the buffer is used up, so a last error event is still handed out.
        // After that the body is not read again.
        if (ended_)
            return std::nullopt;
        events_.clear();
        next_ = 0;
        auto chunk = body_();
        if (!chunk || !*chunk) {
            ended_ = true;
            // As the stream task ends: a read failure after the events, else the check for message_stop.
            if (!chunk)
                events_.push_back(failure_event(read_error(chunk.error())));
            else if (auto incomplete = decoder_.end())
                events_.push_back(std::move(*incomplete));
        } else if (!decoder_.push(std::move(**chunk), events_)) {
            ended_ = true;
            events_.push_back(failure_event(read_error(SseByteDecoder::kLineTooLong)));
        }
    }
    return std::move(events_[next_++]);
}

tolm::base::Result<PulledStream, core::EngineError> open_pulled_stream(
    const AnthropicClient& client, CreateMessageRequest request,
    const tolm::base::CancellationToken& cancel) {
    auto response = send_stream_request(client, std::move(request), cancel);
    if (!response)
        return tolm::base::err(std::move(response).error());
    return PulledStream(std::move(response).value());
}

// Blocks are collected by index from start to stop and then moved to content_. Ping, message_stop
// and StreamError change nothing here, so the caller has to notice a broken stream itself.
void StreamAccumulator::on_event(const AnthropicStreamEvent& event) {
    if (const auto* start = std::get_if<MessageStart>(&event)) {
        message_id_ = start->id;
        model_ = start->model;
        usage_ = start->usage;
    } else if (const auto* bs = std::get_if<ContentBlockStart>(&event)) {
        // A second start for an index still open replaces what was gathered. Text and thinking
        // begin with what the start event carries, but a tool's input does not: it is built from
        // the deltas alone.
        const auto& block = bs->content_block;
        if (const auto* t = block.get_if<core::ContentBlock::Text>())
            partial_blocks_[bs->index] = TextPart{t->text};
        else if (const auto* u = block.get_if<core::ContentBlock::ToolUse>())
            partial_blocks_[bs->index] = ToolPart{u->id, u->name, {}};
        else if (const auto* k = block.get_if<core::ContentBlock::Thinking>())
            partial_blocks_[bs->index] = ThinkingPart{k->thinking, k->signature};
        else
            partial_blocks_[bs->index] = WholePart{block};
    } else if (const auto* bd = std::get_if<ContentBlockDelta>(&event)) {
        // A delta whose block was never started, or has already stopped, is dropped. One of the
        // wrong kind for its block, such as text for a tool call, is ignored in the branches
        // below.
        auto it = partial_blocks_.find(bd->index);
        if (it == partial_blocks_.end())
            return;
        auto& part = it->second;
        if (auto* t = std::get_if<TextPart>(&part)) {
            if (const auto* d = std::get_if<TextDelta>(&bd->delta))
                t->text += d->text;
        } else if (auto* u = std::get_if<ToolPart>(&part)) {
            if (const auto* d = std::get_if<InputJsonDelta>(&bd->delta))
                u->input_json += d->partial_json;
        } else if (auto* k = std::get_if<ThinkingPart>(&part)) {
            if (const auto* d = std::get_if<ThinkingDelta>(&bd->delta))
                k->thinking += d->thinking;
            else if (const auto* s = std::get_if<SignatureDelta>(&bd->delta))
                k->signature += s->signature;
        }
    } else if (const auto* stop = std::get_if<ContentBlockStop>(&event)) {
        // Taking the node out of the map allows its strings to be moved into the message, and
        // makes a repeated stop for the same index do nothing.
        auto node = partial_blocks_.extract(stop->index);
        if (node.empty())
            return;
        auto& part = node.mapped();
        if (auto* t = std::get_if<TextPart>(&part)) {
            content_.push_back(core::ContentBlock::Text{std::move(t->text)});
        } else if (auto* whole = std::get_if<WholePart>(&part)) {
            content_.push_back(std::move(whole->block));
        } else if (auto* k = std::get_if<ThinkingPart>(&part)) {
            content_.push_back(core::ContentBlock::Thinking{std::move(k->thinking), std::move(k->signature)});
        } else if (auto* u = std::get_if<ToolPart>(&part)) {
            // The pieces are parsed only now because a single one need not be JSON: {"path": and
            // "a"} mean something only once joined.
            auto input = parse_tool_input(u->input_json);
            // Stays an empty object when parsing fails. The tool call is then still in the
            // message, and its error waits under its id for take_invalid_tool_inputs.
            nlohmann::json value = json::object();
            if (input) {
                value = std::move(input).value();
            } else {
                tolm::base::log::warn(kTarget, "Invalid tool-call JSON tool={} tool_id={} error={}", u->name,
                                      u->id, input.error());
                // Must come before the block is built, which moves the id away. If two calls share
                // an id, the later error replaces the earlier one.
                invalid_tool_inputs_[u->id] = input.error();
            }
            content_.push_back(
                core::ContentBlock::ToolUse{std::move(u->id), std::move(u->name), std::move(value), {}});
        }
    } else if (const auto* md = std::get_if<MessageDelta>(&event)) {
        // A delta without a stop reason leaves an earlier one in place.
        if (md->stop_reason)
            stop_reason_ = md->stop_reason;
        if (md->usage)
            fold_delta_usage(usage_, *md->usage);
    }
}

// With 25 input and 1 output tokens from message_start, a delta of 0 and 15 gives 25 and 15.
// Adding them would give 16 output tokens and count the first one twice.
void fold_delta_usage(core::UsageInfo& total, const core::UsageInfo& delta) {
    total.input_tokens = std::max(total.input_tokens, delta.input_tokens);
    total.output_tokens = std::max(total.output_tokens, delta.output_tokens);
    total.cache_creation_input_tokens =
        std::max(total.cache_creation_input_tokens, delta.cache_creation_input_tokens);
    total.cache_read_input_tokens = std::max(total.cache_read_input_tokens, delta.cache_read_input_tokens);
}

std::map<std::string, std::string> StreamAccumulator::take_invalid_tool_inputs() {
    return std::exchange(invalid_tool_inputs_, {});
}

// Callable only on an rvalue, since it moves the blocks, id and stop reason out and leaves the
// accumulator used up. Invalid tool inputs are not part of the result, so they have to be taken
// beforehand.
std::tuple<core::Message, core::UsageInfo, std::optional<std::string>> StreamAccumulator::finish() && {
    core::Message message = core::Message::assistant(std::move(content_));
    // Without a message_start the id is still unset, and the message then gets no uuid from here.
    message.uuid = std::move(message_id_);
    return {std::move(message), usage_, std::move(stop_reason_)};
}

}  // namespace ostrel::api::anthropic
