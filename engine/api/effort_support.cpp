/*
 * Turns a model id and an effort level into the thinking setting and effort word of a request.
 * request_reasoning is the full path: it fits the wanted budget under the output limit, lets
 * anthropic_reasoning choose by the generation parsed from the id, then drops thinking for a model
 * that takes none. Refusals live in one mutex-guarded table for the whole process, which
 * remember_thinking_refused fills and takes_thinking reads. Nothing here removes an entry.
 */
#include "engine/api/effort_support.hpp"

#include <charconv>
#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "base/utf8.hpp"

namespace ostrel::api::effort_support {

namespace {

// Family before version ("claude-opus-4-6"); the version must end at a non-digit so that a date suffix is
// not read as the minor number.
const std::regex& family_first() {
    // In "claude-sonnet-4-20250514" the optional minor could take "-20", but a digit follows, so
    // the match falls back to major 4 with no minor.
    static const std::regex re(R"((?:opus|sonnet|haiku|fable|mythos)-(\d{1,2})(?:[.-](\d{1,2}))?(?:\D|$))",
                               std::regex::ECMAScript | std::regex::icase);
    return re;
}

// Version before family ("claude-3-7-sonnet").
const std::regex& version_first() {
    // The major may have any number of digits here, so an oversized one still matches and is
    // turned down later by to_u32.
    static const std::regex re(R"(claude-(\d+)(?:[.-](\d{1,2}))?-(?:opus|sonnet|haiku|fable|mythos))",
                               std::regex::ECMAScript | std::regex::icase);
    return re;
}

std::optional<std::uint32_t> to_u32(const std::csub_match& group) {
    if (!group.matched)
        return std::nullopt;
    std::uint32_t value = 0;
    const char* first = &*group.first;
    const char* last = first + group.length();
    auto [ptr, ec] = std::from_chars(first, last, value);
    // An overflowing number is reported through ec; the ptr test demands that the whole group was
    // read.
    if (ec != std::errc() || ptr != last)
        return std::nullopt;
    return value;
}

std::optional<std::string> effort_word(std::optional<core::EffortLevel> effort, ModelGeneration gen) {
    if (!effort)
        return std::nullopt;
    switch (*effort) {
        case core::EffortLevel::None:
        case core::EffortLevel::Minimal:
        case core::EffortLevel::Low:
            return "low";
        case core::EffortLevel::Medium:
            return "medium";
        case core::EffortLevel::High:
            return "high";
        case core::EffortLevel::XHigh:
            // Comparison is by major first, so 5.0 gets "xhigh" as 4.7 does, while 4.6 falls back
            // to "high".
            return gen >= ModelGeneration{4, 7} ? "xhigh" : "high";
        case core::EffortLevel::Max:
        case core::EffortLevel::Ultracode:
            return "max";
    }
    return std::nullopt;
}

// mu must be held for every access to models. The transparent comparator lets a string_view be
// looked up without building a string.
struct RefusedThinking {
    std::mutex mu;
    std::set<std::string, std::less<>> models;
};

RefusedThinking& refused_thinking() {
    static RefusedThinking table;
    return table;
}

}  // namespace

std::optional<ModelGeneration> model_generation(std::string_view model_id) {
    std::cmatch m;
    const char* begin = model_id.data();
    const char* end = begin + model_id.size();
    // Both patterns keep the major in group 1 and the minor in group 2, so the code below need not
    // know which one matched.
    if (!std::regex_search(begin, end, m, family_first()) &&
        !std::regex_search(begin, end, m, version_first())) {
        return std::nullopt;
    }
    auto major = to_u32(m[1]);
    if (!major)
        return std::nullopt;
    return ModelGeneration{*major, to_u32(m[2]).value_or(0)};
}

AnthropicReasoning anthropic_reasoning(std::string_view model_id, std::optional<core::EffortLevel> effort,
                                       bool thinking_wanted, std::uint32_t budget_tokens) {
    auto gen = model_generation(model_id);
    // From 4.6 on, thinking_wanted and budget_tokens have no effect: thinking is adaptive even
    // when none was wanted.
    if (gen && *gen >= ModelGeneration{4, 6}) {
        return AnthropicReasoning{anthropic::ThinkingConfig::adaptive_summarized(),
                                  effort_word(effort, *gen)};
    }
    AnthropicReasoning out;
    if (thinking_wanted)
        out.thinking = anthropic::ThinkingConfig::enabled(budget_tokens);
    return out;
}

ThinkingSwitch thinking_switch(std::optional<core::EffortLevel> effort) {
    if (!effort)
        return {};
    switch (*effort) {
        case core::EffortLevel::None:
        case core::EffortLevel::Low:
            return {};
        case core::EffortLevel::Minimal:
            return {true, 1024};
        case core::EffortLevel::Medium:
            return {true, 5000};
        case core::EffortLevel::High:
            return {true, 10000};
        case core::EffortLevel::XHigh:
            return {true, 16000};
        case core::EffortLevel::Max:
        case core::EffortLevel::Ultracode:
            return {true, 20000};
    }
    return {};
}

ThinkingSwitch within_output_limit(ThinkingSwitch wanted, std::uint32_t max_tokens) {
    // The comparison is strict: a budget equal to the limit is halved too, since it would leave no
    // tokens for the answer.
    if (!wanted.on || wanted.budget < max_tokens)
        return wanted;
    if (max_tokens / 2 < kMinThinkingBudget)
        return {};
    return {true, max_tokens / 2};
}

bool takes_thinking(std::optional<bool> catalogue_reasoning, std::string_view model) {
    // Only an explicit false decides here; true and an unknown flag both go on to the table, so a
    // remembered refusal outweighs the catalogue.
    if (catalogue_reasoning && !*catalogue_reasoning)
        return false;
    auto& table = refused_thinking();
    std::lock_guard lock(table.mu);
    return !table.models.contains(model);
}

void remember_thinking_refused(std::string_view model) {
    auto& table = refused_thinking();
    std::lock_guard lock(table.mu);
    // Remembering a model twice changes nothing. Lookup is case-sensitive and request_reasoning
    // asks with the id as given, so the same spelling must be stored.
    table.models.emplace(model);
}

AnthropicReasoning request_reasoning(std::string_view model, std::optional<core::EffortLevel> effort,
                                     ThinkingSwitch wanted, std::optional<bool> catalogue_reasoning,
                                     std::uint32_t max_tokens) {
    const auto fitted = within_output_limit(wanted, max_tokens);
    auto reasoning =
        anthropic_reasoning(tolm::base::utf8::to_ascii_lower(model), effort, fitted.on, fitted.budget);
    // This clears adaptive thinking as well as a fixed budget, but leaves the effort word in
    // place.
    if (!takes_thinking(catalogue_reasoning, model))
        reasoning.thinking.reset();
    return reasoning;
}

}  // namespace ostrel::api::effort_support
