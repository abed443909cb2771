// The engine's "Edit" tool and the matcher it shares with BatchEdit. `resolve_edit` finds old_string in a
// file's text exactly (line endings normalised for the comparison only), else as a run of whole lines
// ignoring trailing white space, and builds the new text keeping every byte outside the replaced region;
// when nothing matches it describes the closest region of the file (`closest_region`) so the model can copy
// the real text. The tool itself asks permission, locks the path, checks the opened file is the one it asked
// about, writes through the bound atomic replacement, records the change and runs the formatter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools {

struct FileEditInput {
    std::string file_path;
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, FileEditInput& out);

struct EditResolution {
    std::string new_text;
    std::uint64_t replacements = 0;
    std::string match_kind;  // "exact" or "trailing_whitespace_normalized"
};

// The file's new text, or the message saying why old_string cannot be replaced. Pure.
tolm::base::Result<EditResolution, std::string> resolve_edit(std::string_view file_text,
                                                             std::string_view old_string,
                                                             std::string_view new_string, bool replace_all);

// The hint for an old_string that is not in the file: the most similar run of lines with numbers around it,
// or nothing when the file is empty, has more than 100000 lines or nothing scores 0.5. Both texts come with
// their "\r\n" already turned into "\n". Bounded by 250 ms.
std::optional<std::string> closest_region(std::string_view file_text, std::string_view old_text);

// A leading UTF-8 byte-order mark removed.
std::string_view without_bom(std::string_view text);

class FileEditTool final : public BuiltinTool {
  public:
    FileEditTool() : BuiltinTool("Edit") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
