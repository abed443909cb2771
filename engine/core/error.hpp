// The one error type that the engine's loop, tools and providers hand to each other and to the application,
// and the small identifier and tool-definition records. The error is shown and logged through its display
// text, which is exactly `display()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace ostrel::core {

class EngineError {
  public:
    enum class Kind : std::uint8_t {
        Api,
        ApiStatus,
        Authentication,
        PermissionDenied,
        ToolFailure,
        Io,
        Json,
        Http,
        RateLimitExceeded,
        ContextWindowExceeded,
        MaxTokensReached,
        Cancelled,
        Configuration,
        Mcp,
        Other,
    };

    static EngineError api(std::string m) { return {Kind::Api, std::move(m)}; }
    // `retry_after` is what the vendor asked us to wait (Retry-After); it is not part of the display text.
    static EngineError api_status(std::uint16_t status, std::string m,
                                  std::optional<std::chrono::milliseconds> retry_after = std::nullopt) {
        EngineError e{Kind::ApiStatus, std::move(m)};
        e.status_ = status;
        e.retry_after_ = retry_after;
        return e;
    }
    static EngineError authentication(std::string m) { return {Kind::Authentication, std::move(m)}; }
    static EngineError permission_denied(std::string m) { return {Kind::PermissionDenied, std::move(m)}; }
    static EngineError tool_failure(std::string m) { return {Kind::ToolFailure, std::move(m)}; }
    static EngineError io(std::error_code ec) {
        EngineError e{Kind::Io, ec.message()};
        e.io_code_ = ec;
        return e;
    }
    // An I/O error known only by its text (for example one passed on by another library).
    static EngineError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static EngineError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static EngineError http(std::string text) { return {Kind::Http, std::move(text)}; }
    static EngineError rate_limit_exceeded() { return {Kind::RateLimitExceeded, {}}; }
    static EngineError context_window_exceeded() { return {Kind::ContextWindowExceeded, {}}; }
    static EngineError max_tokens_reached() { return {Kind::MaxTokensReached, {}}; }
    static EngineError cancelled() { return {Kind::Cancelled, {}}; }
    static EngineError configuration(std::string m) { return {Kind::Configuration, std::move(m)}; }
    static EngineError mcp(std::string m) { return {Kind::Mcp, std::move(m)}; }
    static EngineError other(std::string m) { return {Kind::Other, std::move(m)}; }

    Kind kind() const { return kind_; }
    // The message, or the wrapped error's own text for Io, Json and Http; empty for the variants that
    // carry nothing.
    const std::string& message() const { return message_; }
    std::uint16_t status() const { return status_; }
    std::optional<std::chrono::milliseconds> retry_after() const { return retry_after_; }
    std::error_code io_code() const { return io_code_; }

    std::string display() const;
    bool operator==(const EngineError&) const = default;

  private:
    // The error slot of Result<void, EngineError> starts from this state; nothing else makes one.
    friend class tolm::base::Result<void, EngineError>;
    EngineError() = default;
    EngineError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_ = Kind::Other;
    std::string message_;
    std::uint16_t status_ = 0;
    std::optional<std::chrono::milliseconds> retry_after_;
    std::error_code io_code_;
};

struct ProviderId {
    std::string id;
    const std::string& display() const { return id; }
    bool operator==(const ProviderId&) const = default;
    auto operator<=>(const ProviderId&) const = default;
};

struct ModelId {
    std::string id;
    const std::string& display() const { return id; }
    bool operator==(const ModelId&) const = default;
    auto operator<=>(const ModelId&) const = default;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json input_schema;  // objects keep their members ordered by key
    bool operator==(const ToolDefinition&) const = default;
};

}  // namespace ostrel::core

template <>
struct std::hash<ostrel::core::ProviderId> {
    std::size_t operator()(const ostrel::core::ProviderId& p) const noexcept {
        return std::hash<std::string>{}(p.id);
    }
};
template <>
struct std::hash<ostrel::core::ModelId> {
    std::size_t operator()(const ostrel::core::ModelId& p) const noexcept {
        return std::hash<std::string>{}(p.id);
    }
};
