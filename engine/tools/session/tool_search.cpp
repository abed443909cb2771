#include "engine/tools/session/tool_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "engine/core/unicode.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::session {

namespace {

namespace utf8 = tolm::base::utf8;

constexpr std::size_t kOneLineMaxChars = 160;
constexpr std::uint64_t kMaxSearchResults = 20;
constexpr std::string_view kAgentDescription =
    "Launch a sub-agent to handle a complex, multi-step task in parallel.";

struct KeywordRow {
    std::string_view tool;
    std::span<const std::string_view> words;
};

constexpr std::array<std::string_view, 5> kBashWords = {"shell", "run", "command", "exec", "terminal"};
constexpr std::array<std::string_view, 4> kReadWords = {"file", "cat", "content", "open"};
constexpr std::array<std::string_view, 5> kEditWords = {"file", "modify", "replace", "patch", "change"};
constexpr std::array<std::string_view, 4> kGlobWords = {"find", "pattern", "files", "filename"};
constexpr std::array<std::string_view, 4> kGrepWords = {"search", "regex", "content", "ripgrep"};
constexpr std::array<std::string_view, 4> kWriteWords = {"file", "create", "save", "new"};
constexpr std::array<std::string_view, 5> kAgentWords = {"agent", "subagent", "delegate", "parallel",
                                                         "spawn"};
constexpr std::array<std::string_view, 5> kSkillWords = {"skill", "slash", "command", "template", "prompt"};
constexpr std::array<std::string_view, 4> kConfigWords = {"config", "settings", "model", "permission"};
constexpr std::array<std::string_view, 6> kWebFetchWords = {"web",      "url",    "http",
                                                            "download", "browse", "internet"};
constexpr std::array<std::string_view, 5> kWebSearchWords = {"web", "internet", "google", "browse", "news"};
constexpr std::array<std::string_view, 4> kTodoWords = {"todo", "task", "plan", "checklist"};
constexpr std::array<std::string_view, 4> kSendMessageWords = {"message", "broadcast", "inbox",
                                                               "communicate"};
constexpr std::array<std::string_view, 4> kNotebookWords = {"notebook", "jupyter", "ipynb", "cell"};
constexpr std::array<std::string_view, 4> kAskWords = {"ask", "question", "clarify", "choose"};

constexpr std::array<KeywordRow, 15> kKeywordTable = {{
    {"Bash", kBashWords},
    {"Read", kReadWords},
    {"Edit", kEditWords},
    {"Glob", kGlobWords},
    {"Grep", kGrepWords},
    {"Write", kWriteWords},
    {"Agent", kAgentWords},
    {"Skill", kSkillWords},
    {"Config", kConfigWords},
    {"WebFetch", kWebFetchWords},
    {"WebSearch", kWebSearchWords},
    {"TodoWrite", kTodoWords},
    {"SendMessage", kSendMessageWords},
    {"NotebookEdit", kNotebookWords},
    {"AskUserQuestion", kAskWords},
}};

// Splits `text` where `is_separator` holds for a character, keeping the non-empty pieces.
template <class Pred>
std::vector<std::string_view> split_text(std::string_view text, Pred is_separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode_at(text, i);
        if (is_separator(d.scalar)) {
            if (i > start)
                pieces.push_back(text.substr(start, i - start));
            start = i + d.length;
        }
        i += d.length;
    }
    if (start < text.size())
        pieces.push_back(text.substr(start));
    return pieces;
}

// The piece without the characters at either end that are neither letters nor numbers.
std::string_view trim_non_alphanumeric(std::string_view piece) {
    std::size_t start = 0;
    std::size_t end = piece.size();
    while (start < end) {
        const auto d = utf8::decode_at(piece, start);
        if (core::is_unicode_alphanumeric(d.scalar))
            break;
        start += d.length;
    }
    while (end > start) {
        const std::size_t begin = utf8::floor_char_boundary(piece, end - 1);
        if (core::is_unicode_alphanumeric(utf8::decode_at(piece, begin).scalar))
            break;
        end = begin;
    }
    return piece.substr(start, end - start);
}

std::vector<std::string> query_words(std::string_view query) {
    const std::string lowered = core::to_lowercase(query);
    std::vector<std::string> words;
    for (auto piece : split_text(lowered, [](char32_t c) { return !core::is_unicode_alphanumeric(c); }))
        if (piece.size() >= 2)
            words.emplace_back(piece);
    return words;
}

bool equals_ignore_ascii(std::string_view a, std::string_view b) {
    return utf8::equals_ignore_ascii_case(a, b);
}

std::string select_tools(const std::vector<CatalogEntry>& catalog, std::string_view names_text) {
    std::vector<std::string> found;
    std::vector<std::string> missing;
    for (auto piece : split_text(utf8::trim(names_text), [](char32_t c) { return c == U','; })) {
        const std::string_view requested = utf8::trim(piece);
        if (requested.empty())
            continue;
        const auto hit = std::find_if(catalog.begin(), catalog.end(), [&](const CatalogEntry& e) {
            return equals_ignore_ascii(e.name, requested);
        });
        if (hit != catalog.end())
            found.push_back(fmt::format("{}: {}", hit->name, hit->description));
        else
            missing.emplace_back(requested);
    }
    if (found.empty())
        return fmt::format("No matching tools found for: {}", fmt::join(missing, ", "));
    std::string text = fmt::format("{}", fmt::join(found, "\n"));
    if (!missing.empty())
        text += fmt::format("\n\nNot found: {}", fmt::join(missing, ", "));
    return text;
}

}  // namespace

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ToolSearchInput& out) {
    return tolm::base::JsonRecord("ToolSearchInput")
        .required("query", out.query)
        .defaulted("max_results", out.max_results)
        .read(node);
}

std::span<const std::string_view> keywords_for(std::string_view tool_name) {
    for (const auto& row : kKeywordTable)
        if (row.tool == tool_name)
            return row.words;
    return {};
}

std::string one_line(std::string_view description) {
    const auto pieces = split_text(description, utf8::is_whitespace);
    std::string text = fmt::format("{}", fmt::join(pieces, " "));
    if (const auto stop = text.find(". "); stop != std::string::npos)
        text.resize(stop + 1);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    text = std::string(utf8::trim(text));
    if (utf8::count(text) > kOneLineMaxChars)
        text = std::string(utf8::trim_end(utf8::truncate(text, kOneLineMaxChars - 3))) + "...";
    return text;
}

std::vector<CatalogEntry> build_catalog(const ToolList& builtin, const std::vector<mcp::McpToolEntry>& mcp) {
    std::vector<CatalogEntry> catalog;
    catalog.reserve(builtin.size() + mcp.size() + 1);
    for (const auto& tool : builtin) {
        std::string name = tool->name();
        const auto keywords = keywords_for(name);
        catalog.push_back(CatalogEntry{std::move(name), one_line(tool->description()), keywords});
    }
    if (std::none_of(catalog.begin(), catalog.end(), [](const CatalogEntry& e) { return e.name == "Agent"; }))
        catalog.push_back(CatalogEntry{"Agent", one_line(kAgentDescription), keywords_for("Agent")});
    for (const auto& entry : mcp)
        catalog.push_back(CatalogEntry{
            entry.offered_name, one_line("[" + entry.server_name + "] " + entry.description), {}});
    std::stable_sort(catalog.begin(), catalog.end(),
                     [](const CatalogEntry& a, const CatalogEntry& b) { return a.name < b.name; });
    return catalog;
}

std::uint64_t score_entry(const CatalogEntry& entry, const std::vector<std::string>& words) {
    const std::string name = core::to_lowercase(entry.name);
    const std::string description = core::to_lowercase(entry.description);
    std::vector<std::string_view> tokens;
    for (auto piece : split_text(description, utf8::is_whitespace))
        tokens.push_back(trim_non_alphanumeric(piece));
    std::uint64_t score = 0;
    for (const auto& word : words) {
        if (name == word)
            score += 25;
        else if (name.find(word) != std::string::npos)
            score += 10;
        for (auto keyword : entry.keywords) {
            if (keyword == word)
                score += 8;
            else if (keyword.find(word) != std::string_view::npos)
                score += 3;
        }
        if (std::find(tokens.begin(), tokens.end(), word) != tokens.end())
            score += 5;
        else if (description.find(word) != std::string::npos)
            score += 2;
    }
    return score;
}

std::string ToolSearchTool::description() const {
    return "Find the right tool for a task. Search all available tools by name or keyword and get back the "
           "best-matching tool names with a one-line description each. Use a natural phrase (e.g. 'search "
           "the "
           "web', 'edit a file') to discover a capability, or 'select:ToolName' for a direct lookup. Returns "
           "up "
           "to 5 results by default.";
}

nlohmann::json ToolSearchTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"query",
           {{"type", "string"},
            {"description",
             "A task description or keywords to find a tool, or 'select:ToolName' for a direct lookup"}}},
          {"max_results",
           {{"type", "number"}, {"description", "Maximum results to return (default: 5, max: 20)"}}}}},
        {"required", {"query"}},
    };
}

ToolResult ToolSearchTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<ToolSearchInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const std::string query(utf8::trim(parsed->query));
    const std::size_t limit = static_cast<std::size_t>(
        parsed->max_results == 0 ? 1 : std::min(parsed->max_results, kMaxSearchResults));
    const ToolList builtin = all_tools();
    const auto catalog = build_catalog(builtin, ctx.mcp_manager ? ctx.mcp_manager->all_tool_definitions()
                                                                : std::vector<mcp::McpToolEntry>{});

    if (query.starts_with("select:"))
        return ToolResult::success(select_tools(catalog, std::string_view(query).substr(7)));

    const auto words = query_words(query);
    if (words.empty())
        return ToolResult::success(
            fmt::format("Empty query. Provide keywords or a task description, or use 'select:ToolName'. {} "
                        "tools available.",
                        catalog.size()));
    std::vector<std::pair<std::uint64_t, const CatalogEntry*>> scored;
    for (const auto& entry : catalog)
        if (const auto score = score_entry(entry, words); score > 0)
            scored.emplace_back(score, &entry);
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second->name < b.second->name;
    });
    if (scored.size() > limit)
        scored.resize(limit);
    if (scored.empty())
        return ToolResult::success(fmt::format(
            "No tools matched '{}'. Try broader keywords or use 'select:ToolName'. {} tools are available.",
            query, catalog.size()));
    std::vector<std::string> lines;
    for (const auto& [score, entry] : scored)
        lines.push_back(fmt::format("{}: {}", entry->name, entry->description));
    return ToolResult::success(
        fmt::format("Tools matching '{}' (use one of these for the task):\n\n{}\n\n{} of {} tools shown.",
                    query, fmt::join(lines, "\n"), lines.size(), catalog.size()));
}

}  // namespace ostrel::tools::session
