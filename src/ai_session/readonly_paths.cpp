#include "src/ai_session/readonly_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/utf8.hpp"
#include "engine/tools/glob_tool.hpp"
#include "engine/tools/tool_context.hpp"

namespace tolm::ai_session::readonly_paths {
namespace {

using Json = nlohmann::json;

bool contains(const std::vector<fs::path>& list, const fs::path& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
}

// Whether `path` is `root` or lies below it, component by component.
bool within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end())
            break;  // a trailing separator
        if (p == path.end() || *r != *p)
            return false;
    }
    return true;
}

std::optional<fs::path> resolve(const fs::path& p) {
    std::error_code ec;
    auto out = fs::canonical(p, ec);
    if (ec)
        return std::nullopt;
    return out;
}

}  // namespace

ReadableRoots readable_roots(const fs::path& data_dir, std::string_view language,
                             const std::vector<fs::path>& log_dirs) {
    ReadableRoots out;
    out.released_dir = data_dir / "prompts" / std::string(language);
    out.roots.push_back(out.released_dir);
    out.roots.push_back(data_dir / "prompts" / "override" / std::string(language));
    for (const auto& dir : log_dirs) {
        if (!contains(out.roots, dir))
            out.roots.push_back(dir);
    }
    return out;
}

fs::path normalize(const fs::path& path) {
    fs::path out;
    for (const auto& part : path) {
        if (part == ".")
            continue;
        if (part == "..") {
            if (out.empty() || out == out.root_path())
                out /= part;
            else if (out.filename() == "..")
                out /= part;
            else
                out = out.parent_path();
            continue;
        }
        if (part.empty())
            continue;
        out /= part;
    }
    return out;
}

fs::path canonical_or_lexical(const fs::path& path) {
    if (auto whole = resolve(path))
        return *whole;
    fs::path lexical = normalize(path);
    std::vector<fs::path> tail;
    fs::path prefix = lexical;
    for (;;) {
        if (auto resolved = resolve(prefix)) {
            fs::path out = *resolved;
            for (auto it = tail.rbegin(); it != tail.rend(); ++it)
                out /= *it;
            return normalize(out);
        }
        fs::path name = prefix.filename();
        if (name.empty() || name == ".." || !prefix.has_parent_path() || prefix.parent_path() == prefix)
            return lexical;
        tail.push_back(name);
        prefix = prefix.parent_path();
    }
}

bool is_allowed(const std::vector<fs::path>& roots, const fs::path& path) {
    fs::path resolved = canonical_or_lexical(path);
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return within(canonical_or_lexical(root), resolved); });
}

fs::path resolve_input(const fs::path& base, std::string_view path) {
    fs::path p{std::string(path)};
    return p.is_absolute() ? p : base / p;
}

std::string rejection(const std::vector<fs::path>& roots, const fs::path& path) {
    std::string list;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (i > 0)
            list += "、";
        list += roots[i].string();
    }
    return fmt::format("path_not_allowed: {} 不在允许读取的目录内。可读目录：{}", path.string(), list);
}

PathGate PathGate::read(ReadableRoots roots) {
    return PathGate(std::move(roots), "file_path", false);
}
PathGate PathGate::glob(ReadableRoots roots) {
    return PathGate(std::move(roots), "path", true);
}
PathGate PathGate::grep(ReadableRoots roots) {
    return PathGate(std::move(roots), "path", false);
}

base::Result<Json, std::string> PathGate::check(const Json& input, const fs::path& working_dir) const {
    if (!input.is_object())
        return base::err(std::string("path_not_allowed: 入参必须是 JSON 对象"));
    Json out = input;
    std::string path_text;
    auto given = input.find(path_key_);
    if (given != input.end() && given->is_string())
        path_text = std::string(base::utf8::trim(given->get_ref<const std::string&>()));
    if (path_text.empty()) {
        if (path_key_ == "file_path")
            return out;
        path_text = roots_.released_dir.string();
        out[path_key_] = path_text;
    }
    fs::path resolved = resolve_input(working_dir, path_text);
    if (!is_allowed(roots_.roots, resolved))
        return base::err(rejection(roots_.roots, resolved));
    if (path_key_ == "file_path") {
        std::error_code ec;
        if (fs::is_directory(resolved, ec))
            return base::err(
                fmt::format("Read 只接受文件路径；{} 是目录，列出目录请用 Glob", resolved.string()));
    }
    if (check_pattern_) {
        auto pattern = input.find("pattern");
        if (pattern != input.end() && pattern->is_string()) {
            // Judged as Glob will read it (a backslash is a separator there, so "..\\x" climbs too).
            const std::string text =
                ostrel::tools::normalised_glob_pattern(pattern->get_ref<const std::string&>());
            fs::path p{text};
            bool climbs = std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
            if (p.is_absolute() || climbs)
                return base::err(rejection(roots_.roots, p));
            fs::path joined = resolve_input(resolved, text);
            if (!is_allowed(roots_.roots, joined))
                return base::err(rejection(roots_.roots, joined));
        }
    }
    return out;
}

Json PathGate::input_schema(Json schema) const {
    if (!schema.is_object())
        return schema;
    auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object())
        return schema;
    auto property = properties->find(path_key_);
    if (property == properties->end() || !property->is_object())
        return schema;
    (*property)["description"] =
        path_key_ == "file_path" ? "Absolute path. Only the app's prompts and logs directories are readable."
                                 : "Directory to search in. Defaults to the bundled content docs directory; "
                                   "only the app's prompts and "
                                   "logs directories are readable.";
    return schema;
}

nlohmann::json ReadOnlyPathTool::input_schema() const {
    return gate_.input_schema(inner().input_schema());
}

ostrel::tools::ToolResult ReadOnlyPathTool::execute(nlohmann::json input,
                                                    const ostrel::tools::ToolContext& ctx) const {
    auto checked = gate_.check(input, ctx.working_dir);
    if (!checked)
        return ostrel::tools::ToolResult::error(std::move(checked.error()));
    return inner().execute(std::move(*checked), ctx);
}

std::unique_ptr<ostrel::tools::Tool> wrap_file_tool(std::unique_ptr<ostrel::tools::Tool> tool,
                                                    ReadableRoots roots) {
    const auto name = tool->name();
    if (name == "Read")
        return std::make_unique<ReadOnlyPathTool>(std::move(tool), PathGate::read(std::move(roots)));
    if (name == "Glob")
        return std::make_unique<ReadOnlyPathTool>(std::move(tool), PathGate::glob(std::move(roots)));
    if (name == "Grep")
        return std::make_unique<ReadOnlyPathTool>(std::move(tool), PathGate::grep(std::move(roots)));
    return tool;
}

}  // namespace tolm::ai_session::readonly_paths
