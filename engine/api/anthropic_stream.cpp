#include "engine/api/anthropic_stream.hpp"

#include <algorithm>
#include <thread>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "engine/api/anthropic_client.hpp"
#include "engine/api/anthropic_wire.hpp"
#include "engine/api/stream_parser.hpp"
#include "engine/api/tool_input.hpp"

namespace ostrel::api::anthropic {

namespace {

using nlohmann::json;

constexpr std::string_view kClientTarget = "ostrel_api::client";
constexpr std::string_view kTarget = "ostrel_api";

std::optional<json> parse_data(std::string_view data) {
    auto parsed =
        tolm::base::parse_json(data, tolm::base::JsonParseOptions{tolm::base::DuplicateKeys::LastWins, 127});
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return std::move(parsed).value();
}

// Only an integer that fits 64 unsigned bits is an index; negative and fractional numbers are not.
std::optional<std::uint64_t> read_index(const json& obj) {
    auto it = obj.find("index");
    if (it == obj.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    if (v < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

using UsageReader = tolm::base::JsonStatus (*)(const tolm::base::JsonNode&, core::UsageInfo&);

// The "usage" member of `obj` read by `read`; nothing when absent or unreadable.
std::optional<core::UsageInfo> read_usage_member(const json& obj, UsageReader read) {
    auto it = obj.find("usage");
    if (it == obj.end())
        return std::nullopt;
    core::UsageInfo usage;
    if (!read(tolm::base::JsonNode::from_value(*it), usage))
        return std::nullopt;
    return usage;
}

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

std::string string_or(const json& obj, const char* key, std::string fallback) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string())
        return it->get<std::string>();
    return fallback;
}

}  // namespace

std::optional<ContentDelta> read_content_delta(const json& value) {
    if (value.is_array()) {
        if (value.size() != 2 || !value[0].is_string() || !value[1].is_string())
            return std::nullopt;
        return make_delta(value[0].get_ref<const std::string&>(), value[1].get<std::string>());
    }
    if (!value.is_object())
        return std::nullopt;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string())
        return std::nullopt;
    const auto& tag = type->get_ref<const std::string&>();
    const auto field = field_of(tag);
    if (field.empty())
        return std::nullopt;
    auto it = value.find(field);
    if (it == value.end() || !it->is_string())
        return std::nullopt;
    // The parser keeps the last of repeated keys, so a repeated field cannot be seen here once parsed; the
    // frame reader parses with last-wins like every other stream reader.
    return make_delta(tag, it->get<std::string>());
}

std::optional<AnthropicStreamEvent> frame_to_event(const std::optional<std::string>& event,
                                                   std::string_view data) {
    const std::string_view name = event ? std::string_view(*event) : std::string_view();
    if (name == "ping")
        return Ping{};
    if (name == "message_stop")
        return MessageStop{};
    const bool known = name == "message_start" || name == "content_block_start" ||
                       name == "content_block_delta" || name == "content_block_stop" ||
                       name == "message_delta" || name == "error";
    if (!known) {
        tolm::base::log::debug(kClientTarget, "Unhandled SSE event type event={}", name);
        return std::nullopt;
    }
    auto parsed = parse_data(data);
    if (!parsed)
        return std::nullopt;
    const json& obj = *parsed;

    if (name == "message_start") {
        auto m = obj.find("message");
        if (m == obj.end() || !m->is_object())
            return std::nullopt;
        auto id = m->find("id");
        auto model = m->find("model");
        if (id == m->end() || !id->is_string() || model == m->end() || !model->is_string())
            return std::nullopt;
        return MessageStart{id->get<std::string>(), model->get<std::string>(),
                            read_usage_member(*m, read_usage).value_or(core::UsageInfo{})};
    }
    if (name == "content_block_start") {
        auto index = read_index(obj);
        auto b = obj.find("content_block");
        if (!index || b == obj.end())
            return std::nullopt;
        auto block = core::read_block_value(*b);
        if (!block)
            return std::nullopt;
        return ContentBlockStart{*index, std::move(block).value()};
    }
    if (name == "content_block_delta") {
        auto index = read_index(obj);
        auto d = obj.find("delta");
        if (!index || d == obj.end())
            return std::nullopt;
        auto delta = read_content_delta(*d);
        if (!delta)
            return std::nullopt;
        return ContentBlockDelta{*index, std::move(*delta)};
    }
    if (name == "content_block_stop") {
        auto index = read_index(obj);
        if (!index)
            return std::nullopt;
        return ContentBlockStop{*index};
    }
    if (name == "message_delta") {
        auto d = obj.find("delta");
        if (d == obj.end() || !d->is_object())
            return std::nullopt;
        MessageDelta out;
        auto reason = d->find("stop_reason");
        if (reason != d->end() && reason->is_string())
            out.stop_reason = reason->get<std::string>();
        out.usage = read_usage_member(obj, read_delta_usage);
        return out;
    }
    // "error"
    auto e = obj.find("error");
    if (e == obj.end() || !e->is_object())
        return std::nullopt;
    return StreamError{string_or(*e, "type", "unknown"), string_or(*e, "message", "Unknown error")};
}

std::optional<core::EngineError> process_sse_stream(const BodyReader& body,
                                                    tolm::base::Sender<AnthropicStreamEvent> tx,
                                                    StreamHandler& handler) {
    SseByteDecoder bytes;
    SseLineParser lines;
    bool saw_stop = false;
    std::vector<std::string_view> completed;
    for (;;) {
        auto chunk = body();
        if (!chunk)
            return core::EngineError::api("stream read error: " + chunk.error());
        if (!*chunk)
            break;
        completed.clear();
        bytes.push(**chunk, completed);
        if (bytes.line_too_long())
            return core::EngineError::api("stream read error: " + std::string(SseByteDecoder::kLineTooLong));
        for (auto line : completed) {
            while (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            auto frame = lines.feed_line(line);
            if (!frame)
                continue;
            auto event = frame_to_event(frame->event, frame->data);
            if (!event)
                continue;
            if (std::holds_alternative<MessageStop>(*event))
                saw_stop = true;
            handler.on_event(*event);
            if (!tx.send(std::move(*event)))
                return std::nullopt;  // nobody listens any more
        }
    }
    if (!saw_stop) {
        AnthropicStreamEvent incomplete =
            StreamError{"stream_incomplete", "stream ended before message_stop"};
        handler.on_event(incomplete);
        (void)tx.send(std::move(incomplete));
    }
    return std::nullopt;
}

void run_stream_task(const BodyReader& body, tolm::base::Sender<AnthropicStreamEvent> tx,
                     std::shared_ptr<StreamHandler> handler) {
    auto own = tx;
    NullStreamHandler none;
    StreamHandler& h = handler ? *handler : none;
    auto result = process_sse_stream(body, std::move(tx), h);
    if (result)
        (void)own.send(StreamError{"stream_error", result->display()});
}

BodyReader body_reader(tolm::base::HttpStream& stream) {
    return [&stream]() -> tolm::base::Result<std::optional<std::string>, std::string> {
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
    std::thread([response = std::move(response), tx = std::move(tx), handler = std::move(handler)]() mutable {
        run_stream_task(body_reader(response), std::move(tx), std::move(handler));
    }).detach();
    return std::move(rx);
}

tolm::base::Result<tolm::base::Receiver<AnthropicStreamEvent>, core::EngineError> open_stream(
    const AnthropicClient& client, CreateMessageRequest request, std::shared_ptr<StreamHandler> handler,
    const tolm::base::CancellationToken& cancel) {
    const auto& config = client.config();
    if (config.use_codex)
        return tolm::base::err(core::EngineError::other("Codex provider does not support streaming yet"));
    if (config.api_key.empty())
        return tolm::base::err(missing_api_key_error(request.model));
    request.stream = true;
    json body;
    try {
        body = request.to_json();
    } catch (const json::exception& e) {
        return tolm::base::err(core::EngineError::json(e.what()));
    }
    auto response = client.send_with_retry(body, config.retry.max_retries, cancel);
    if (!response)
        return tolm::base::err(std::move(response).error());
    return start_stream_task(std::move(response).value(), std::move(handler));
}

void StreamAccumulator::on_event(const AnthropicStreamEvent& event) {
    if (const auto* start = std::get_if<MessageStart>(&event)) {
        message_id_ = start->id;
        model_ = start->model;
        usage_ = start->usage;
    } else if (const auto* bs = std::get_if<ContentBlockStart>(&event)) {
        const auto& block = bs->content_block;
        if (const auto* t = block.get_if<core::ContentBlock::Text>())
            partial_blocks_[bs->index] = TextPart{t->text};
        else if (const auto* u = block.get_if<core::ContentBlock::ToolUse>())
            partial_blocks_[bs->index] = ToolPart{u->id, u->name, {}};
        else if (const auto* k = block.get_if<core::ContentBlock::Thinking>())
            partial_blocks_[bs->index] = ThinkingPart{k->thinking, k->signature};
    } else if (const auto* bd = std::get_if<ContentBlockDelta>(&event)) {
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
        auto node = partial_blocks_.extract(stop->index);
        if (node.empty())
            return;
        auto& part = node.mapped();
        if (auto* t = std::get_if<TextPart>(&part)) {
            content_.push_back(core::ContentBlock::Text{std::move(t->text)});
        } else if (auto* k = std::get_if<ThinkingPart>(&part)) {
            content_.push_back(core::ContentBlock::Thinking{std::move(k->thinking), std::move(k->signature)});
        } else if (auto* u = std::get_if<ToolPart>(&part)) {
            auto input = parse_tool_input(u->input_json);
            nlohmann::json value = json::object();
            if (input) {
                value = std::move(input).value();
            } else {
                tolm::base::log::warn(kTarget, "Invalid tool-call JSON tool={} tool_id={} error={}", u->name,
                                      u->id, input.error());
                invalid_tool_inputs_[u->id] = input.error();
            }
            content_.push_back(
                core::ContentBlock::ToolUse{std::move(u->id), std::move(u->name), std::move(value), {}});
        }
    } else if (const auto* md = std::get_if<MessageDelta>(&event)) {
        if (md->stop_reason)
            stop_reason_ = md->stop_reason;
        if (md->usage)
            fold_delta_usage(usage_, *md->usage);
    }
}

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

std::tuple<core::Message, core::UsageInfo, std::optional<std::string>> StreamAccumulator::finish() && {
    core::Message message = core::Message::assistant(std::move(content_));
    message.uuid = std::move(message_id_);
    return {std::move(message), usage_, std::move(stop_reason_)};
}

}  // namespace ostrel::api::anthropic
