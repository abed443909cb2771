/*
 * Turns configuration words into enum values and back through fixed tables. Reading lower-cases
 * the text first, so table names must be lower case to be found. An unknown effort gives nothing,
 * while an unknown style gives Default.
 */
#include "engine/core/prompt_types.hpp"

#include <array>
#include <utility>

namespace ostrel::core {

namespace {

// Changes only A to Z, whatever the locale, and leaves the bytes of non-ASCII characters alone.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

constexpr std::array<std::pair<std::string_view, EffortLevel>, 11> kEffortNames{{
    {"none", EffortLevel::None},
    {"minimal", EffortLevel::Minimal},
    {"low", EffortLevel::Low},
    {"medium", EffortLevel::Medium},
    {"normal", EffortLevel::Medium},
    {"high", EffortLevel::High},
    {"xhigh", EffortLevel::XHigh},
    {"x-high", EffortLevel::XHigh},
    {"extra-high", EffortLevel::XHigh},
    {"max", EffortLevel::Max},
    {"ultracode", EffortLevel::Ultracode},
}};

// A name's position is its OutputStyle value: reading casts the index to the enum and to_string
// indexes with it, so both must keep the same order.
constexpr std::array<std::string_view, 6> kStyleNames{"default", "explanatory", "learning",
                                                      "concise", "formal",      "casual"};

}  // namespace

std::optional<EffortLevel> effort_level_from_str(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (const auto& [name, level] : kEffortNames)
        if (lower == name)
            return level;
    return std::nullopt;
}

std::string_view to_string(EffortLevel level) {
    // Indexed by the enum's value, with one spelling per level, so "x-high" reads as XHigh and is
    // written back as "xhigh". A value outside the enum makes at() throw.
    static constexpr std::array<std::string_view, 8> names{"none", "minimal", "low", "medium",
                                                           "high", "xhigh",   "max", "ultracode"};
    return names.at(static_cast<std::size_t>(level));
}

OutputStyle output_style_from_str(std::string_view text) {
    const std::string lower = ascii_lower(text);
    // "default" itself falls through to the same answer as an unknown name.
    for (std::size_t i = 1; i < kStyleNames.size(); ++i)
        if (lower == kStyleNames[i])
            return static_cast<OutputStyle>(i);
    return OutputStyle::Default;
}

std::string_view to_string(OutputStyle style) {
    return kStyleNames.at(static_cast<std::size_t>(style));
}

}  // namespace ostrel::core
