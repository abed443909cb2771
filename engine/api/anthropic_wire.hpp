// Records exchanged with the Anthropic Messages API: the request body of POST "/v1/messages" with its
// builder, the non-streaming answer, the error body and the model list of GET "/v1/models".
//
// Request records are only written, answer records only read. Writers produce a JSON tree whose objects keep
// their keys sorted (nlohmann::json is a sorted map), so member order never depends on the order fields were
// set in. The typed request stays editable until it is written (cache markers are added to it just before).
// They live in their own namespace: the provider layer has neutral records of the same names (SystemBlock,
// ThinkingConfig) with other shapes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "engine/core/cost.hpp"
#include "engine/core/error.hpp"
#include "engine/core/types.hpp"

namespace ostrel::api::anthropic {

// A prompt-cache marker; the API's only kind is "ephemeral" and no time-to-live is ever sent.
struct CacheControl {
    std::string type = "ephemeral";
    static CacheControl ephemeral() { return CacheControl{}; }
    bool operator==(const CacheControl&) const = default;
};

struct SystemBlock {
    std::string type = "text";
    std::string text;
    std::optional<CacheControl> cache_control;
    bool operator==(const SystemBlock&) const = default;
};

// Written untagged: the text form as a JSON string, the block form as an array of block objects.
struct SystemPrompt {
    using Text = std::string;
    using Blocks = std::vector<SystemBlock>;
    std::variant<Text, Blocks> value;

    static SystemPrompt text(std::string t) { return SystemPrompt{std::move(t)}; }
    static SystemPrompt blocks(std::vector<SystemBlock> b) { return SystemPrompt{std::move(b)}; }
    bool is_text() const { return std::holds_alternative<Text>(value); }
    bool operator==(const SystemPrompt&) const = default;
};

struct ApiMessage {
    std::string role;  // "user" or "assistant"
    // A JSON string for plain text, or an array of content-block objects.
    nlohmann::json content;

    // Every block is written by the engine's own block writer, engine-only kinds included: callers that
    // must not send those filter the messages first.
    static ApiMessage from(const core::Message& message);
    bool operator==(const ApiMessage&) const = default;
};

struct ApiToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
    std::optional<CacheControl> cache_control;

    static ApiToolDefinition from(const core::ToolDefinition& tool);
    bool operator==(const ApiToolDefinition&) const = default;
};

struct ThinkingConfig {
    std::string type;                    // "enabled" or "adaptive"
    std::uint32_t budget_tokens = 0;     // not written when 0
    std::optional<std::string> display;  // "summarized" or unset

    static ThinkingConfig enabled(std::uint32_t budget_tokens);
    static ThinkingConfig adaptive();
    static ThinkingConfig adaptive_summarized();
    bool operator==(const ThinkingConfig&) const = default;
};

struct OutputConfig {
    std::string effort;
    bool operator==(const OutputConfig&) const = default;
};

struct CreateMessageRequest {
    std::string model;
    std::uint32_t max_tokens = 0;
    std::vector<ApiMessage> messages;
    std::optional<SystemPrompt> system;
    std::optional<std::vector<ApiToolDefinition>> tools;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    std::optional<std::vector<std::string>> stop_sequences;
    bool stream = true;
    std::optional<ThinkingConfig> thinking;
    std::optional<OutputConfig> output_config;

    // The request body; unset optional fields are left out.
    nlohmann::json to_json() const;

    // Places prompt-cache markers just before sending (defined in cache_markers.cpp).
    void apply_cache_breakpoints();
};

nlohmann::json to_json(const CacheControl& c);
nlohmann::json to_json(const SystemBlock& b);
nlohmann::json to_json(const SystemPrompt& s);
nlohmann::json to_json(const ApiMessage& m);
nlohmann::json to_json(const ApiToolDefinition& t);
nlohmann::json to_json(const ThinkingConfig& t);
nlohmann::json to_json(const OutputConfig& o);

// Each setter replaces what the field held; calls chain on a temporary builder.
class CreateMessageRequestBuilder {
  public:
    CreateMessageRequestBuilder(std::string model, std::uint32_t max_tokens);

    CreateMessageRequestBuilder messages(std::vector<ApiMessage> list) &&;
    CreateMessageRequestBuilder messages(const std::vector<core::Message>& list) &&;
    CreateMessageRequestBuilder system(SystemPrompt prompt) &&;
    CreateMessageRequestBuilder tools(std::vector<ApiToolDefinition> list) &&;
    CreateMessageRequestBuilder tools(const std::vector<core::ToolDefinition>& list) &&;
    CreateMessageRequestBuilder thinking(ThinkingConfig config) &&;
    CreateMessageRequestBuilder effort(std::string_view word) &&;
    CreateMessageRequest build() &&;

  private:
    CreateMessageRequest request_;
};

// ---- answers ----

struct CreateMessageResponse {
    std::string id;
    std::string type;
    std::string role;
    std::vector<nlohmann::json> content;  // the answer's blocks as raw JSON objects
    std::string model;
    std::optional<std::string> stop_reason;
    std::optional<std::string> stop_sequence;
    core::UsageInfo usage;
};

struct ApiErrorDetail {
    std::string type;
    std::string message;
};

struct ApiErrorResponse {
    std::string type;
    ApiErrorDetail error;
};

struct AvailableModel {
    std::string id;
    std::optional<std::string> display_name;
    std::optional<std::string> created_at;  // as the API sends it; nothing reads it
};

struct ModelsResponse {
    std::vector<AvailableModel> data;
};

// Each reader takes a whole body; a failure carries the JSON reader's error with its position.
tolm::base::Result<CreateMessageResponse, tolm::base::JsonError> read_create_message_response(
    std::string_view text);
tolm::base::Result<ApiErrorResponse, tolm::base::JsonError> read_api_error_response(std::string_view text);
tolm::base::Result<ModelsResponse, tolm::base::JsonError> read_models_response(std::string_view bytes);

// The "usage" of an answer or of message_start: "input_tokens" and "output_tokens" are required; a cache
// count that is absent or null reads as 0.
tolm::base::JsonStatus read_usage(const tolm::base::JsonNode& node, core::UsageInfo& out);
// The "usage" of a message_delta: only "output_tokens" is required, every other count reads as 0 when
// absent or null.
tolm::base::JsonStatus read_delta_usage(const tolm::base::JsonNode& node, core::UsageInfo& out);

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, CreateMessageResponse& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ApiErrorDetail& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ApiErrorResponse& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, AvailableModel& out);
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ModelsResponse& out);

}  // namespace ostrel::api::anthropic
