/*
 * Settles how many output tokens a request may ask for, and reads lower limits out of services'
 * refusal texts. request_output_limit takes the smallest of the wanted number, the catalogue limit
 * its caller passes in and the learned limit. Reading a refusal stores nothing: a number found by
 * output_limit_in_refusal affects later requests only after remember_output_limit is called with
 * it. The learned table is shared by the whole process and is reached only under its mutex.
 */
#include "engine/api/output_limit.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>

#include "base/utf8.hpp"
#include "engine/api/model_registry.hpp"

namespace ostrel::api {

namespace {

// A refusal is read only when it speaks of the output limit, not of the context or the input.
constexpr std::array<std::string_view, 6> kLimitWords = {"max_tokens",        "max_completion_tokens",
                                                         "max_output_tokens", "maxoutputtokens",
                                                         "output tokens",     "completion tokens"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The number at `at` (after an optional backtick), when one stands there and fits 32 bits.
std::optional<std::uint32_t> number_at(std::string_view text, std::size_t at) {
    if (at < text.size() && text[at] == '`')
        ++at;
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (at < text.size() && is_digit(text[at])) {
        n = n * 10 + static_cast<std::uint64_t>(text[at] - '0');
        // UINT32_MAX has ten digits, and checking after each one keeps n small enough that the
        // next multiplication cannot overflow 64 bits. "4294967296" is refused at its tenth digit;
        // the digit count also stops long runs of leading zeros.
        if (++digits > 10 || n > UINT32_MAX)
            return std::nullopt;
        ++at;
    }
    if (digits == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] == ' ')
        ++at;
    return at;
}

// The upper end of a "[low, high]" range starting at `at` ('['), when it is one.
std::optional<std::uint32_t> range_end_at(std::string_view text, std::size_t at) {
    std::size_t i = skip_spaces(text, at + 1);
    if (i >= text.size() || !is_digit(text[i]))
        return std::nullopt;
    // The lower end is only stepped over, so its size does not matter.
    while (i < text.size() && is_digit(text[i]))
        ++i;
    i = skip_spaces(text, i);
    if (i >= text.size() || text[i] != ',')
        return std::nullopt;
    i = skip_spaces(text, i + 1);
    auto high = number_at(text, i);
    if (!high)
        return std::nullopt;
    // number_at does not report where it stopped, so the digits are walked again to reach the
    // bracket. In "[1, 8192]" this ends at "]" and gives 8192; "[1, 2, 3]" meets a comma and is no
    // range.
    while (i < text.size() && is_digit(text[i]))
        ++i;
    i = skip_spaces(text, i);
    if (i >= text.size() || text[i] != ']')
        return std::nullopt;
    return high;
}

// The key is the model name alone, so a limit learned through one provider also holds for the same
// name at another. std::less<> lets a string_view be looked up without building a string.
struct Learned {
    std::mutex mu;
    std::map<std::string, std::uint32_t, std::less<>> limits;
};

Learned& learned() {
    // Built on the first call; the language makes that initialization thread-safe.
    static Learned table;
    return table;
}

}  // namespace

namespace {

// The entry of `model` as `provider_id` serves it; when that provider lists no such model, as the provider
// the model's own name points to.
const ModelEntry* catalogue_entry(const ModelRegistry& registry, std::string_view provider_id,
                                  std::string_view model) {
    const ModelEntry* entry = registry.resolve_entry(provider_id, model);
    // The guess is tried only when it names another provider, since the same lookup would fail
    // again.
    if (entry == nullptr)
        if (auto guessed = registry.find_provider_for_model(model); guessed && *guessed != provider_id)
            entry = registry.resolve_entry(*guessed, model);
    return entry;
}

}  // namespace

std::optional<std::uint32_t> catalogue_output_limit(const ModelRegistry& registry,
                                                    std::string_view provider_id, std::string_view model) {
    const ModelEntry* entry = catalogue_entry(registry, provider_id, model);
    // A catalogue value of 0 counts as unknown; passed on, it would lower requests to 0.
    if (entry == nullptr || entry->info.max_output_tokens == 0)
        return std::nullopt;
    return entry->info.max_output_tokens;
}

std::optional<bool> catalogue_reasoning(const ModelRegistry& registry, std::string_view provider_id,
                                        std::string_view model) {
    const ModelEntry* entry = catalogue_entry(registry, provider_id, model);
    if (entry == nullptr)
        return std::nullopt;
    return entry->reasoning;
}

std::optional<std::uint32_t> output_limit_in_refusal(std::string_view text, std::uint32_t sent) {
    const std::string lower = tolm::base::utf8::to_ascii_lower(text);
    if (std::none_of(kLimitWords.begin(), kLimitWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; }))
        return std::nullopt;
    // A number equal to or above what was sent would not make a retry smaller: with 9000 sent, "at
    // most 16384" is no answer.
    const auto usable = [sent](std::optional<std::uint32_t> n) { return n && *n > 0 && *n < sent; };
    const std::string_view view = lower;
    // Tries each position as the start of a known wording and returns the first usable number from
    // the left; an unusable one does not end the scan. In "max_tokens: 32000 > 8192" with 32000
    // sent, nothing is read until ">", which gives 8192.
    for (std::size_t at = 0; at < view.size(); ++at) {
        std::optional<std::uint32_t> named;
        for (std::string_view lead : {"at most ", "less than or equal to "})
            if (view.substr(at).starts_with(lead))
                named = number_at(view, at + lead.size());
        if (!named && view[at] == '>')
            named = number_at(view, skip_spaces(view, at + 1));
        if (!named && view[at] == '[')
            named = range_end_at(view, at);
        if (usable(named))
            return named;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> learned_output_limit(std::string_view model) {
    auto& table = learned();
    std::lock_guard lock(table.mu);
    const auto it = table.limits.find(model);
    if (it == table.limits.end())
        return std::nullopt;
    // Copied while the lock is held, so the caller keeps no reference into the table.
    return it->second;
}

void remember_output_limit(std::string_view model, std::uint32_t limit) {
    auto& table = learned();
    std::lock_guard lock(table.mu);
    // The limit can only go down: after 12000, a report of 20000 changes nothing and 6000 replaces
    // it.
    const auto it = table.limits.find(model);
    if (it == table.limits.end())
        table.limits.emplace(std::string(model), limit);
    else
        it->second = std::min(it->second, limit);
}

std::uint32_t request_output_limit(std::uint32_t wanted, std::optional<std::uint32_t> catalogue,
                                   std::string_view model) {
    if (catalogue)
        wanted = std::min(wanted, *catalogue);
    // learned_output_limit locks the table itself, so this must not run with that mutex held. With
    // 32000 wanted, 16384 in the catalogue and 12000 learned, the result is 12000.
    if (const auto said = learned_output_limit(model))
        wanted = std::min(wanted, *said);
    return wanted;
}

}  // namespace ostrel::api
