/*
 * Picks a turn's output style by looking for persona keywords in the newest user message.
 * effective_output_style_for_turn finds that message, passes its text to inline_persona_style and
 * turns the returned name into a style and prompt; without a message or a keyword it returns the
 * configured pair. Nothing is stored, so the choice is worked out again from the history on each
 * call.
 */
#include "engine/query/output_styles.hpp"

#include <array>

#include "base/utf8.hpp"
#include "engine/core/output_styles.hpp"
#include "engine/query/route.hpp"

namespace ostrel::query {

namespace {

// Persona keywords in table order; the first names no style (it is the effort keyword).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPersonaKeywords = {{
    {"ultracode", ""},
    {"rocky", "rocky"},
    {"caveman", "caveman"},
    {"normal", "default"},
}};

const core::Message* last_user_message(const std::vector<core::Message>& history) {
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->role == core::Role::User)
            return &*it;
    return nullptr;
}

}  // namespace

std::optional<std::string> inline_persona_style(std::string_view text) {
    std::optional<std::string> winner;
    std::size_t latest = 0;
    for (const auto& [keyword, style] : kPersonaKeywords) {
        if (style.empty())
            continue;
        const auto ranges = keyword_match_ranges(text, keyword);
        if (ranges.empty())
            continue;
        const std::size_t start = ranges.back().first;
        // Position decides, not table order: in "be caveman now, then normal" caveman starts at 3
        // and normal at 21, so "default" wins.
        if (!winner || start >= latest) {
            winner = std::string(style);
            latest = start;
        }
    }
    return winner;
}

std::pair<core::OutputStyle, std::optional<std::string>> effective_output_style_for_turn(
    const QueryConfig& config, const std::vector<core::Message>& history) {
    const core::Message* last = last_user_message(history);
    if (!last)
        return {config.output_style, config.output_style_prompt};
    const auto named = inline_persona_style(last->get_all_text());
    if (!named)
        return {config.output_style, config.output_style_prompt};
    if (*named == "default")
        return {core::OutputStyle::Default, std::nullopt};
    const auto* style = core::output_styles::find_style(core::output_styles::builtin_styles(), *named);
    // A blank prompt is treated like a missing style: the turn gets no prompt, not the configured
    // one.
    if (style && !tolm::base::utf8::trim(style->prompt).empty())
        return {core::OutputStyle::Default, style->prompt};
    return {core::OutputStyle::Default, std::nullopt};
}

}  // namespace ostrel::query
