// Which model service answers a turn and with which vendor options: the provider route (provider id, the
// model as that provider knows it, the provider object or the built-in Anthropic client), the provider
// options of a request, and the progress word shown while a route's answer is awaited.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/api/anthropic_client.hpp"
#include "engine/api/provider.hpp"
#include "engine/core/config.hpp"
#include "engine/core/prompt_types.hpp"
#include "engine/query/query.hpp"

namespace ostrel::query {

struct ProviderRoute {
    std::string provider_id;
    std::string model;
    api::SharedProvider provider;  // none when no provider object could be found or built
    bool use_provider = false;     // false: the built-in Anthropic client carries the request
};

// True when the text names one of the providers a model id may be prefixed with ("openai/gpt-4o").
bool is_known_provider_id(std::string_view id);

ProviderRoute resolve_provider_route(const api::ProviderRegistry& registry, const QueryConfig& config,
                                     const core::Config& engine_config, const std::string& model,
                                     const api::AnthropicClient& client);

// The effort a request that may write at most `max_tokens` output tokens, reasoning included, reasons at:
// the wanted effort while the thinking budget it stands for (effort_support::thinking_switch) leaves the
// answer at least as much again, else the highest lower one that does, down to low (which sends no budget
// of its own). A model with a small output limit then still has room to answer after it reasoned.
std::optional<core::EffortLevel> effort_within_output_limit(std::optional<core::EffortLevel> effort,
                                                            std::uint32_t max_tokens);

// Null when no option applies.
nlohmann::json build_provider_options(std::string_view provider_id, std::string_view model,
                                      std::optional<core::EffortLevel> effort, bool thinking,
                                      std::uint32_t budget);

// Where `keyword` stands in `text` as a whole word (ASCII case ignored; letters and digits around it make it
// no match), as byte ranges [start, end), not overlapping.
std::vector<std::pair<std::size_t, std::size_t>> keyword_match_ranges(std::string_view text,
                                                                      std::string_view keyword);
bool text_triggers_ultracode(std::string_view text);
// Ultracode when the last user message's text names it, else the configured effort.
std::optional<core::EffortLevel> effective_effort_for_turn(std::optional<core::EffortLevel> configured,
                                                           const std::vector<core::Message>& history);

// One of 205 progress words, chosen by (length of the provider id XOR length of the model id) mod 205.
std::string_view progress_word(std::string_view provider_id, std::string_view model);

}  // namespace ostrel::query
