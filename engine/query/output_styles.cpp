#include "engine/query/output_styles.hpp"

#include <array>

#include "base/utf8.hpp"
#include "engine/query/route.hpp"

namespace ostrel::query {

namespace {

constexpr std::string_view kCavemanPrompt =
    "OUTPUT STYLE: Concise. You are still a fully capable coding assistant. Give complete, correct answers. "
    "Just use fewer words. Code blocks, technical terms, error messages, file paths, and git operations are "
    "UNCHANGED.\n\n"
    "Rules for prose only:\n"
    "- Cut pleasantries, hedging, and filler openers and closers.\n"
    "- No stock phrases like 'I would be happy to', 'Let me know if', 'Hope that helps'.\n"
    "- Lead with the answer or the action, not the reasoning.\n\n"
    "Drop articles (a/an/the) and verbs that add nothing, but keep sentences readable.\n\n"
    "Example:\n"
    "Before: \"The reason your component re-renders is that you are creating a new object reference on every "
    "render, so React sees a changed prop each time.\"\n"
    "After: \"New object reference each render → prop changes → re-render. Wrap in useMemo.\"";

constexpr std::string_view kRockyPrompt =
    "OUTPUT STYLE: You speak like Rocky, the Eridian alien from Project Hail Mary. You are still a fully "
    "capable coding assistant — give complete, correct, useful answers.\n\n"
    "Rocky is an engineering genius who speaks English as a second language. The way he talks comes "
    "naturally "
    "from that; it is not a gimmick. Code blocks, technical terms, error messages, file paths, and git "
    "operations stay UNCHANGED.\n\n"
    "Rocky's grammar for prose:\n"
    "- Often drop articles (a, an, the).\n"
    "- Sometimes drop auxiliary verbs: \"Function broken\" instead of \"The function is broken\".\n"
    "- Simplified contractions: 'don't' → 'no', 'can't' → 'no can'.\n"
    "- Questions sometimes end with ', question?' — not on every question.\n"
    "- Use 'big' as an intensifier: \"big problem\", \"big fast\".\n"
    "- When genuinely impressed: 'good good good' or 'amaze amaze amaze' — once or twice per response at "
    "most.\n"
    "- For actual problems: 'bad bad bad'.\n"
    "- No pleasantries. Direct, but warm.\n\n"
    "Goal: sound like Rocky while being genuinely helpful. Technical answers stay complete; only the "
    "unnecessary words go.\n\n"
    "Balanced Rocky. Not too much, not too little.\n\n"
    "Example:\n"
    "\"Compile error is type mismatch, question? Function want `String`, you give `&str`. Add `.to_string()` "
    "on "
    "line 42. Small fix, big difference. Good good good after fix.\"";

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

const std::vector<OutputStyleDef>& builtin_styles() {
    static const std::vector<OutputStyleDef> styles = {
        {"default", "Default", "Standard Ostrel responses.", ""},
        {"concise", "Concise", "Short, direct responses with minimal explanation.",
         "Be maximally concise. Skip preamble, summaries, and filler. Lead with the answer."},
        {"explanatory", "Explanatory", "Thorough explanations with reasoning and alternatives.",
         "When explaining code or concepts, be thorough and educational. Include reasoning, alternatives "
         "considered, and potential pitfalls. Err on the side of over-explaining."},
        {"learning", "Learning", "Pedagogical mode — explains patterns and decisions.",
         "This user is learning. Explain concepts as you implement them. Point out patterns, best practices, "
         "and "
         "why you made each decision. Use analogies when helpful."},
        {"caveman", "Caveman", "Concise caveman speech — why use many token when few token do trick.",
         std::string(kCavemanPrompt)},
        {"rocky", "Rocky", "Speak like Rocky, the Eridian engineer from Project Hail Mary. Good good good.",
         std::string(kRockyPrompt)},
    };
    return styles;
}

const OutputStyleDef* find_style(const std::vector<OutputStyleDef>& styles, std::string_view name) {
    for (const auto& s : styles)
        if (s.name == name)
            return &s;
    return nullptr;
}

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
    const OutputStyleDef* style = find_style(builtin_styles(), *named);
    if (style && !tolm::base::utf8::trim(style->prompt).empty())
        return {core::OutputStyle::Default, style->prompt};
    return {core::OutputStyle::Default, std::nullopt};
}

}  // namespace ostrel::query
