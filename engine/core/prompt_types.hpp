// The effort level and output style named in an engine configuration, and the narrow view of the output
// style catalogue that the configuration needs. The catalogue itself (built-in styles plus the user's
// "output-styles" directory) lives with the prompt code; the configuration only asks it for a list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

// Reasoning effort, weakest first.
enum class EffortLevel : std::uint8_t { None, Minimal, Low, Medium, High, XHigh, Max, Ultracode };

// Reads a level name, ignoring ASCII case (no trimming). Accepts "normal" for medium and "x-high" /
// "extra-high" for xhigh; nothing for the empty text or any other word.
std::optional<EffortLevel> effort_level_from_str(std::string_view text);
std::string_view to_string(EffortLevel level);

// Output style of the prompt; Default comes first and is what any unknown name means.
enum class OutputStyle : std::uint8_t { Default, Explanatory, Learning, Concise, Formal, Casual };

// Reads a style name, ignoring ASCII case; any other text gives Default.
OutputStyle output_style_from_str(std::string_view text);
std::string_view to_string(OutputStyle style);

// One entry of the style catalogue: its name and, when it has one, its prompt text.
struct OutputStyleEntry {
    std::string name;
    std::optional<std::string> prompt;

    bool operator==(const OutputStyleEntry&) const = default;
};

// Lists every output style (built-in and user-defined) for an engine home, in the catalogue's fixed order.
class OutputStyleCatalog {
  public:
    virtual ~OutputStyleCatalog() = default;
    virtual std::vector<OutputStyleEntry> all_styles(const std::filesystem::path& engine_home) const = 0;
};

}  // namespace ostrel::core
