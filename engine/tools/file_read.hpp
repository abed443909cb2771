// The engine's "Read" tool: a text file page by page, every line numbered, at most 2000 lines (or the given
// limit) and about 50 KB of line text per call, lines over 2000 bytes cut, and a trailer naming the offset
// to continue from. Images and PDFs are only confirmed to exist; files with a NUL byte or invalid UTF-8 in
// the page are refused as binary. The file is streamed: a long line costs 2000-odd bytes of memory, not its
// length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tools/tool.hpp"

namespace ostrel::tools {

struct FileReadInput {
    std::string file_path;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, FileReadInput& out);

inline constexpr std::size_t kReadLineCut = 2000;

// A line of at most 2000 bytes unchanged; a longer one cut at the last character boundary at or below byte
// 2000, followed by "... [line truncated: {full length} bytes]".
std::string cut_line(std::string_view line);
// The same for a line of which only the first bytes are at hand (at least 2001 of them when it is longer
// than 2000 bytes) and whose full length is `full_length`.
std::string cut_line_prefix(std::string_view prefix, std::uint64_t full_length);

class FileReadTool final : public BuiltinTool {
  public:
    FileReadTool() : BuiltinTool("Read") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
