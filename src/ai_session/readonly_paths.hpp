// Keeps the engine's file tools (Read, Glob, Grep) inside the application's own prompt documents and logs:
// the path argument (and Glob's pattern) is resolved, links followed as far as the path exists, and refused
// when it leads outside the readable roots; Glob and Grep search the released prompt directory by default.
// The gate runs before the wrapped tool and never touches the disk beyond resolving paths.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/tools/tool.hpp"

namespace tolm::ai_session::readonly_paths {

namespace fs = std::filesystem;

struct ReadableRoots {
    std::vector<fs::path> roots;
    fs::path released_dir;  // the default directory of Glob and Grep
};

// data/prompts/L, data/prompts/override/L, then each log directory not already listed.
ReadableRoots readable_roots(const fs::path& data_dir, std::string_view language,
                             const std::vector<fs::path>& log_dirs);

// "." and ".." resolved lexically; a ".." with nothing before it to remove is kept.
fs::path normalize(const fs::path& path);
// Links resolved as far as the path exists, the rest appended, normalised.
fs::path canonical_or_lexical(const fs::path& path);
// Inside one of the roots, component by component, after resolving both sides.
bool is_allowed(const std::vector<fs::path>& roots, const fs::path& path);
// The path when absolute, else base joined with it.
fs::path resolve_input(const fs::path& base, std::string_view path);
// "path_not_allowed: {path} 不在允许读取的目录内。可读目录：{roots joined by 、}".
std::string rejection(const std::vector<fs::path>& roots, const fs::path& path);

// The gate of one wrapped tool.
class PathGate {
  public:
    // "Read" ("file_path"), "Glob" ("path", pattern checked) or "Grep" ("path").
    static PathGate read(ReadableRoots roots);
    static PathGate glob(ReadableRoots roots);
    static PathGate grep(ReadableRoots roots);

    // The input the wrapped tool gets (the default directory added where needed), or the refusal text.
    base::Result<nlohmann::json, std::string> check(const nlohmann::json& input,
                                                    const fs::path& working_dir) const;
    // The wrapped tool's schema with the path property's description telling the limits.
    nlohmann::json input_schema(nlohmann::json inner_schema) const;

    const ReadableRoots& roots() const { return roots_; }
    const std::string& path_key() const { return path_key_; }

  private:
    PathGate(ReadableRoots roots, std::string path_key, bool check_pattern)
        : roots_(std::move(roots)), path_key_(std::move(path_key)), check_pattern_(check_pattern) {}

    ReadableRoots roots_;
    std::string path_key_;
    bool check_pattern_ = false;
};

// One of the engine's file tools behind its gate: the same name, description and level, the schema with the
// path's limits, and a refusal returned as the call's error result.
class ReadOnlyPathTool final : public ostrel::tools::WrappedTool {
  public:
    ReadOnlyPathTool(std::unique_ptr<ostrel::tools::Tool> inner, PathGate gate)
        : WrappedTool(std::move(inner)), gate_(std::move(gate)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    PathGate gate_;
};

// "Read", "Glob" or "Grep" wrapped with its gate; another tool is returned unchanged.
std::unique_ptr<ostrel::tools::Tool> wrap_file_tool(std::unique_ptr<ostrel::tools::Tool> tool,
                                                    ReadableRoots roots);

}  // namespace tolm::ai_session::readonly_paths
