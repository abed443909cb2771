// One form for every streamed reply: provider stream events mapped to the Anthropic stream events the
// consumer reads, and the stream handler that forwards the direct path's events into the run's channel.
#pragma once

#include <mutex>
#include <optional>

#include "engine/api/anthropic_stream.hpp"
#include "engine/api/provider.hpp"
#include "engine/query/query.hpp"

namespace ostrel::query {

// Nothing for a rate-limit report (the loop sends that as RateLimits).
std::optional<api::anthropic::AnthropicStreamEvent> map_to_anthropic_event(const api::StreamEvent& event);

// Sends every event it sees as a Stream event, until the attempt it serves is closed; a closed channel is
// ignored. The stream task may still read a few events after the loop has left the attempt: those never
// reach the consumer, so what `close` reports is exactly what the consumer was sent.
class ChannelStreamHandler final : public api::anthropic::StreamHandler {
  public:
    explicit ChannelStreamHandler(QueryEventSender sender) : sender_(std::move(sender)) {}
    void on_event(const api::anthropic::AnthropicStreamEvent& event) override;
    // Stops forwarding; the text and thinking forwarded so far.
    StreamedText close();

  private:
    std::mutex mu_;
    bool closed_ = false;
    StreamedText sent_;
    QueryEventSender sender_;
};

// Sends without waiting; a channel whose receiver is gone drops the event.
void send_event(std::optional<QueryEventSender>& events, QueryEvent::Variant event);

}  // namespace ostrel::query
