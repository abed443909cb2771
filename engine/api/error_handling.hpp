// What kind of failure a provider's answer is: context overflow in any vendor's wording, a refusal of
// thinking for a model that takes none, and the ProviderError for a failed HTTP answer. The texts are read
// as the vendors send them: in any case, with the field names in backticks or quotes. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/api/provider.hpp"

namespace tolm::base {
struct HttpError;
}

namespace ostrel::api {

// True when the text says the context window was exceeded (and does not speak of a rate limit).
bool is_context_overflow(std::string_view text);

// True when the text refuses thinking for the model ("'claude-3-5-haiku-20241022' does not support
// thinking.", "thinking is not supported for this model"), not some other field next to it.
bool refuses_thinking(std::string_view text);

// The error for a failed answer with this status and body (possibly empty), raised by `provider`.
ProviderError parse_error_response(std::uint16_t status, std::string_view body, const ProviderId& provider);

// The error for a request that got no answer (the transport failed).
ProviderError http_request_failed(const ProviderId& provider, const tolm::base::HttpError& error);

}  // namespace ostrel::api
