// Keeping the history inside the model's context window: the window and the estimated size of the
// conversation, the pre-request check (warnings and automatic compaction), the summarising endpoint, the
// recovery after a context-window error, and the installation of a compaction (journal, status, event).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/anthropic_client.hpp"
#include "engine/api/provider.hpp"
#include "engine/api/retry.hpp"
#include "engine/core/error.hpp"
#include "engine/core/types.hpp"
#include "engine/query/model_catalogue.hpp"
#include "engine/query/query.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::query {

// The prompt tokens of the last response and the number of messages its request carried.
struct LastUsage {
    std::uint64_t prompt_tokens = 0;
    std::size_t message_count = 0;
};

// The catalogue's window for the model; else 200000 for the current Claude families; else 100000.
std::uint32_t resolve_context_window(const ModelCatalogue* catalogue, std::string_view provider_id,
                                     std::string_view model);
std::uint64_t estimate_context_tokens(const std::vector<core::Message>& messages,
                                      const std::optional<LastUsage>& last_usage);

// The model endpoint that writes summaries.
struct SummaryEndpoint {
    api::SharedProvider provider;
    std::string model;
};

// An Anthropic provider over a copy of the client's settings (through the installed provider factory);
// nothing when this build has none.
api::SharedProvider anthropic_summariser(const api::AnthropicClient& client);

bool engine_error_is_overflow(const core::EngineError& error);
bool provider_error_is_overflow(const api::ProviderError& error);

// Automatic compaction's guard for one run: three failures in a row turn it off for the rest of the run.
struct AutoCompactState {
    std::uint32_t compaction_count = 0;
    std::uint32_t failures = 0;
    bool disabled = false;
    void on_failure();
};

// Everything a compaction installs through: where the record goes and who hears of it.
struct CompactionSinks {
    std::shared_ptr<core::SessionJournal> journal;
    std::optional<QueryEventSender>& events;
};

// After a context-window error: PreCompact hooks, a status line, then a compaction of the older part (a
// failed summary drops that part behind a notice). True when the history was replaced and the request
// should be sent again.
bool compact_after_overflow(std::vector<core::Message>& messages, const SummaryEndpoint& endpoint,
                            std::uint32_t window, const api::RetryConfig& retry, CompactionSinks sinks,
                            std::uint32_t max_tokens, const tools::ToolContext& ctx);

struct ContextCheck {
    std::uint32_t window = 0;
    std::uint64_t tokens = 0;
    double ratio = 0;
    std::optional<std::uint8_t> warning_level;
    std::uint64_t trigger = 0;
};
// Window, size, warning level and trigger for a threshold fraction (0 < f < 1, else 0.9) and the run's
// maximum output tokens.
ContextCheck measure_context(std::uint32_t window, std::uint64_t tokens, float threshold,
                             std::uint32_t max_tokens);

// Before a request: warns the consumer as the window fills and, when `compaction_allowed`, compacts the
// history. True when the history was replaced.
bool compact_before_request(std::vector<core::Message>& messages, const ContextCheck& check,
                            const std::optional<SummaryEndpoint>& endpoint, bool compaction_allowed,
                            AutoCompactState& state, const api::RetryConfig& retry, CompactionSinks sinks,
                            std::uint32_t max_tokens, const tools::ToolContext& ctx);

// Brings the session journal in line with the history; a failure is logged and swallowed.
void persist_step(const QueryConfig& config, const std::vector<core::Message>& messages);

}  // namespace ostrel::query
