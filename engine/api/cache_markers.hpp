// Prompt-cache breakpoints: markers that tell the Messages API where a cacheable prompt prefix ends.
// CreateMessageRequest::apply_cache_breakpoints (declared with the request) places them on a finished
// request: the system prompt, the last tool and the last two user messages, never beyond four in all and
// never removing one the caller placed.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

#include "engine/api/anthropic_wire.hpp"

namespace ostrel::api::anthropic {

// The API accepts at most this many markers in one request.
inline constexpr std::size_t kMaxCacheMarkers = 4;

// {"type": "ephemeral"}, as placed on a message's content block.
nlohmann::json cache_marker_value();

// Whether a message content element can carry a marker: an object with a string "type" that is a non-empty
// text block, or any kind other than text and the two thinking kinds.
bool is_cacheable_block(const nlohmann::json& block);

// Marks the last cacheable block of one message's content (a plain non-empty string becomes a one-block
// array first). True when a marker was placed.
bool mark_last_cacheable_block(nlohmann::json& content);

}  // namespace ostrel::api::anthropic
