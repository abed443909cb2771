/*
 * Turns an engine error into its display text by kind: most kinds put a fixed prefix before the
 * message, some have a fixed text alone, and Other shows the message bare.
 */
#include "engine/core/error.hpp"

#include <fmt/format.h>

namespace ostrel::core {

std::string EngineError::display() const {
    switch (kind_) {
        case Kind::Api:
            return "API error: " + message_;
        case Kind::ApiStatus:
            // The status appears just for this kind, as in "API error 429: slow down".
            return fmt::format("API error {}: {}", status_, message_);
        case Kind::Authentication:
            return "Authentication error: " + message_;
        case Kind::PermissionDenied:
            return "Permission denied: " + message_;
        case Kind::ToolFailure:
            return "Tool error: " + message_;
        case Kind::Io:
            return "IO error: " + message_;
        case Kind::Json:
            return "JSON error: " + message_;
        case Kind::Http:
            return "HTTP error: " + message_;
        case Kind::RateLimitExceeded:
            return "Rate limit exceeded";
        case Kind::ContextWindowExceeded:
            return "Context window exceeded";
        case Kind::MaxTokensReached:
            return "Max tokens reached";
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::Configuration:
            return "Configuration error: " + message_;
        case Kind::Mcp:
            return "MCP error: " + message_;
        case Kind::Other:
            return message_;
    }
    // Reached only if kind_ holds a value outside the enumeration. Leaving out a default label
    // lets compilers warn when a new kind has no case.
    return message_;
}

}  // namespace ostrel::core
