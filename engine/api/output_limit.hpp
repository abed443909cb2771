// How many tokens a model request may ask a model to write: the configured number, no more than the model
// catalogue's output limit for the model where it lists one, and no more than a service said the model takes
// when it refused a larger number. What a service said is kept for that model for the rest of the process, in
// one table shared by every caller (the conversation loop, its compaction and the AI service test).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::api {

class ModelRegistry;

// The output limit of a request when nothing smaller is known.
inline constexpr std::uint32_t kDefaultMaxTokens = 32000;

// The catalogue's output limit of `model` as `provider_id` serves it; when that provider lists no such model,
// as the provider the model's own name points to (a bare "deepseek-chat" behind an application's own
// provider id is DeepSeek's model). Nothing when the catalogue does not know the model.
std::optional<std::uint32_t> catalogue_output_limit(const ModelRegistry& registry,
                                                    std::string_view provider_id, std::string_view model);

// The catalogue's reasoning flag of `model` as `provider_id` serves it, found as catalogue_output_limit
// finds the limit; nothing when the catalogue does not know the model.
std::optional<bool> catalogue_reasoning(const ModelRegistry& registry, std::string_view provider_id,
                                        std::string_view model);

// The largest output-token count that a service's refusal of a request asking for `sent` names, as the
// vendors word it: "supports at most 16384 completion tokens", "the valid range of max_tokens is [1, 8192]",
// "max_tokens: 32000 > 8192, which is the maximum allowed", "must be less than or equal to `8192`". The text
// must speak of the output limit; a number that is not below `sent` (or is 0) is no answer.
std::optional<std::uint32_t> output_limit_in_refusal(std::string_view text, std::uint32_t sent);

// What a service said `model` takes, when one did in this process.
std::optional<std::uint32_t> learned_output_limit(std::string_view model);
// Keeps `limit` for `model` (the smaller one when a limit is known already).
void remember_output_limit(std::string_view model, std::uint32_t limit);

// `wanted`, lowered to the catalogue's limit and to the learned one where they are smaller.
std::uint32_t request_output_limit(std::uint32_t wanted, std::optional<std::uint32_t> catalogue,
                                   std::string_view model);

}  // namespace ostrel::api
