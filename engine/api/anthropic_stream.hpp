// The Messages API event stream as typed events, and the fold of those events into the finished assistant
// message. Frames come from SseLineParser; frame_to_event reads one frame's JSON; process_sse_stream runs
// the whole body through the decoders and hands each event to a handler and then to a bounded channel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "engine/api/stream_parser.hpp"
#include "engine/core/cost.hpp"
#include "engine/core/error.hpp"
#include "engine/core/types.hpp"

namespace tolm::base {
class HttpStream;
}

namespace ostrel::api {
class AnthropicClient;
}

namespace ostrel::api::anthropic {

struct CreateMessageRequest;

struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
};
struct InputJsonDelta {
    std::string partial_json;
    bool operator==(const InputJsonDelta&) const = default;
};
struct ThinkingDelta {
    std::string thinking;
    bool operator==(const ThinkingDelta&) const = default;
};
struct SignatureDelta {
    std::string signature;
    bool operator==(const SignatureDelta&) const = default;
};
using ContentDelta = std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta>;

struct MessageStart {
    std::string id;
    std::string model;
    core::UsageInfo usage;
    bool operator==(const MessageStart&) const = default;
};
struct ContentBlockStart {
    std::uint64_t index = 0;
    core::ContentBlock content_block;
    bool operator==(const ContentBlockStart&) const = default;
};
struct ContentBlockDelta {
    std::uint64_t index = 0;
    ContentDelta delta;
    bool operator==(const ContentBlockDelta&) const = default;
};
struct ContentBlockStop {
    std::uint64_t index = 0;
    bool operator==(const ContentBlockStop&) const = default;
};
// The usage of a message_delta holds running totals for the whole answer, not increments. Only the output
// count is always there; a count the server leaves out (or sends as null) reads as 0.
struct MessageDelta {
    std::optional<std::string> stop_reason;
    std::optional<core::UsageInfo> usage;
    bool operator==(const MessageDelta&) const = default;
};
struct MessageStop {
    bool operator==(const MessageStop&) const = default;
};
struct StreamError {
    std::string error_type;
    std::string message;
    bool operator==(const StreamError&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};

// The order of the alternatives is fixed: consumers match on it.
using AnthropicStreamEvent = std::variant<MessageStart, ContentBlockStart, ContentBlockDelta,
                                          ContentBlockStop, MessageDelta, MessageStop, StreamError, Ping>;

// One frame as an event. Frames whose data is unreadable are dropped silently; an unknown or missing event
// name is dropped with a debug log entry.
std::optional<AnthropicStreamEvent> frame_to_event(const std::optional<std::string>& event,
                                                   std::string_view data);

// Sees every delivered event before the channel does, on the stream task's thread.
class StreamHandler {
  public:
    virtual ~StreamHandler() = default;
    virtual void on_event(const AnthropicStreamEvent& event) = 0;
};

class NullStreamHandler final : public StreamHandler {
  public:
    void on_event(const AnthropicStreamEvent&) override {}
};

// The response body, pulled one chunk at a time: a chunk, nothing at the end, or the HTTP client's error
// text.
using BodyReader = std::function<tolm::base::Result<std::optional<std::string>, std::string>()>;

// The body's chunks as events: the line decoders, the frame reader and the check that the answer ended with
// message_stop. One per streamed answer.
class StreamDecoder {
  public:
    // Appends the events the chunk completes. False once a line went past the line cap: the body is no
    // stream, nothing more is decoded, and the stream ends with a read error.
    [[nodiscard]] bool push(std::string&& chunk, std::vector<AnthropicStreamEvent>& events);
    // The event owed when the body ended: "stream_incomplete" unless message_stop came.
    std::optional<AnthropicStreamEvent> end() const;

  private:
    SseByteDecoder bytes_;
    SseLineParser frames_;
    std::vector<std::string_view> lines_;
    bool saw_stop_ = false;
};

// Decodes the body into events until it ends, a read fails, or the receiver is gone (then it stops quietly).
// Gives the read failure, if any. A body that ends without "message_stop" delivers a "stream_incomplete"
// error event.
std::optional<core::EngineError> process_sse_stream(const BodyReader& body,
                                                    tolm::base::Sender<AnthropicStreamEvent> tx,
                                                    StreamHandler& handler);

// The stream task's body: process_sse_stream, then a "stream_error" event (not shown to the handler) when
// reading the body failed. The channel closes when this returns and the caller's senders are gone.
void run_stream_task(const BodyReader& body, tolm::base::Sender<AnthropicStreamEvent> tx,
                     std::shared_ptr<StreamHandler> handler);

// Reads an HTTP response body chunk by chunk. The stream must outlive the reader.
BodyReader body_reader(tolm::base::HttpStream& stream);

// The stream read by its consumer, on the consumer's thread: the events the stream task would send, in the
// same order (a read failure as a last "stream_error" event), with no thread or channel in between. For
// consumers that only pull, so that no event waits for a thread switch.
class PulledStream {
  public:
    explicit PulledStream(BodyReader body);
    // Reads `response`'s body; the stream owns the response.
    explicit PulledStream(tolm::base::HttpStream response);
    ~PulledStream();
    PulledStream(PulledStream&&) noexcept;
    PulledStream& operator=(PulledStream&&) noexcept;

    // The next event; nothing once the stream has ended.
    std::optional<AnthropicStreamEvent> next();

  private:
    std::unique_ptr<tolm::base::HttpStream> response_;
    BodyReader body_;
    StreamDecoder decoder_;
    std::vector<AnthropicStreamEvent> events_;
    std::size_t next_ = 0;
    bool ended_ = false;
};

// Capacity of the channel between the stream task and its receiver: the only backpressure on the body.
inline constexpr std::size_t kStreamChannelCapacity = 256;

// Starts the stream task on a detached thread of its own over a response whose head has arrived, and gives
// the receiving end. Nobody joins the task: it ends with the body, a read error or a dropped receiver.
tolm::base::Receiver<AnthropicStreamEvent> start_stream_task(tolm::base::HttpStream response,
                                                             std::shared_ptr<StreamHandler> handler);

// Sends `request` as a streaming call through the client's retrying sender and starts the stream task once
// the response head has arrived. Errors: Other for a Codex client (no streaming there), the missing-key
// refusal for an empty key, Json when the request cannot be written, else the sender's error unchanged.
tolm::base::Result<tolm::base::Receiver<AnthropicStreamEvent>, core::EngineError> open_stream(
    const AnthropicClient& client, CreateMessageRequest request, std::shared_ptr<StreamHandler> handler,
    const tolm::base::CancellationToken& cancel = tolm::base::CancellationToken::none());

// open_stream for a consumer that pulls: the same request and errors, the body read as a PulledStream.
tolm::base::Result<PulledStream, core::EngineError> open_pulled_stream(
    const AnthropicClient& client, CreateMessageRequest request,
    const tolm::base::CancellationToken& cancel = tolm::base::CancellationToken::none());

// A message_delta's usage into what is known: each count is the larger of the two, since delta counts are
// running totals and a count the delta leaves out (read as 0) keeps message_start's.
void fold_delta_usage(core::UsageInfo& total, const core::UsageInfo& delta);

// Folds one streamed answer. Feed every event, take the invalid tool inputs, then finish.
class StreamAccumulator {
  public:
    void on_event(const AnthropicStreamEvent& event);
    // Tool-use id to the reader's error text; empties the map.
    std::map<std::string, std::string> take_invalid_tool_inputs();
    // The assistant message (blocks in the order they stopped), the usage and the stop reason. Blocks that
    // never stopped are left out.
    std::tuple<core::Message, core::UsageInfo, std::optional<std::string>> finish() &&;

  private:
    struct TextPart {
        std::string text;
    };
    struct ToolPart {
        std::string id;
        std::string name;
        std::string input_json;
    };
    struct ThinkingPart {
        std::string thinking;
        std::string signature;
    };
    // A block that comes whole in its start event (redacted thinking): the next request must carry it back
    // as it came.
    struct WholePart {
        core::ContentBlock block;
    };
    using PartialBlock = std::variant<TextPart, ToolPart, ThinkingPart, WholePart>;

    std::vector<core::ContentBlock> content_;
    std::optional<std::string> message_id_;
    std::optional<std::string> model_;
    std::optional<std::string> stop_reason_;
    std::map<std::uint64_t, PartialBlock> partial_blocks_;
    std::map<std::string, std::string> invalid_tool_inputs_;
    core::UsageInfo usage_;
};

}  // namespace ostrel::api::anthropic
