// The engine's "NotebookEdit" tool: replaces, inserts or deletes one cell of a Jupyter notebook, found by its
// id or as "cell-N"; the whole notebook is read, changed in memory and written back as sorted, two-space
// pretty JSON through the bound atomic replacement, under the file's write lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "engine/tools/tool.hpp"

namespace ostrel::tools {

struct NotebookEditInput {
    std::string notebook_path;
    std::optional<std::string> cell_id;
    std::optional<std::string> new_source;
    std::string cell_type = "code";
    std::string edit_mode = "replace";
};
tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, NotebookEditInput& out);

// A cell's "source" array: the text cut after every "\n", no empty element.
nlohmann::json source_lines(std::string_view text);

// The index of the cell a reference names ("cell-N" an index, else an "id"), or the message.
tolm::base::Result<std::size_t, std::string> find_cell_index(const nlohmann::json& cells,
                                                             const std::string& ref);
tolm::base::Result<std::string, std::string> delete_cell(nlohmann::json& notebook, const std::string& ref);
tolm::base::Result<std::string, std::string> insert_cell(nlohmann::json& notebook,
                                                         const std::optional<std::string>& after,
                                                         const std::string& source,
                                                         const std::string& cell_type);
tolm::base::Result<std::string, std::string> replace_cell(nlohmann::json& notebook, const std::string& ref,
                                                          const std::string& source);

class NotebookEditTool final : public BuiltinTool {
  public:
    NotebookEditTool() : BuiltinTool("NotebookEdit") {}
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override;
};

}  // namespace ostrel::tools
