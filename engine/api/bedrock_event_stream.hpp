// The streamed Bedrock answer: AWS event-stream frames (big-endian total length, headers length, prelude
// checksum, headers, JSON payload, message checksum) decoded as their bytes arrive and mapped onto the
// provider-neutral stream events. Frames are named by their ":event-type" (or ":exception-type") string
// header; checksums are not verified. A frame whose lengths cannot be right, or that claims more than
// 16 MiB, ends the stream with one StreamError "malformed event-stream frame". The stream hands out the
// message stop after the usage of the "metadata" frame that follows "messageStop" on the wire.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "engine/api/provider.hpp"

namespace ostrel::api {

inline constexpr std::size_t kMaxEventStreamFrame = 16 * 1024 * 1024;
inline constexpr std::string_view kMalformedFrame = "malformed event-stream frame";

// The stop reason of a streamed "messageStop" ("content_filtered" stays Other there).
StopReason bedrock_stream_stop_reason(const nlohmann::json* reason);

// Decodes every complete frame at the front of `buffer`, removes them and appends their events and errors
// to `out`; `message_started` is set once a message start has been produced. Returns false when a frame is
// malformed: the StreamError is appended, and the buffer is left as it is.
bool drain_event_stream_frames(std::string& buffer, const ProviderId& provider, bool& message_started,
                               std::vector<StreamItem>& out);

// The event stream over an open 2xx ConverseStream response.
EventStreamPtr make_bedrock_event_stream(tolm::base::HttpStream response, ProviderId provider);

}  // namespace ostrel::api
