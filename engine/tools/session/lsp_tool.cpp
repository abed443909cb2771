/*
 * Answers one code-intelligence question about one file through a manager shared by the whole
 * process. A call checks its strings, asks permission, loads the run's server settings into the
 * manager, finds the server for the path, opens the file there and then branches on the action.
 * Each step that touches the manager takes its lock in a scope of its own, so other runs can get
 * in between steps. Finding nothing is a success with a plain sentence; errors are kept for bad
 * input, refusal, cancellation and server failures.
 */
#include "engine/tools/session/lsp_tool.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "base/cancel.hpp"
#include "base/utf8.hpp"
#include "engine/lsp/lsp_manager.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::session {

namespace {

// How long a diagnostics call waits before it reads what the server has published.
constexpr std::chrono::milliseconds kDiagnosticsSettle{200};

// A non-negative integer reduced modulo 2^32; 1 for anything else.
std::uint32_t lsp_position_value(const nlohmann::json& input, const char* key) {
    const auto it = input.find(key);
    if (it == input.end())
        return 1;
    // The cast keeps the low 32 bits, so 4294967297 (2^32 + 1) becomes 1. Zero stays 0 and is
    // passed on as it is.
    if (it->is_number_unsigned())
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    // Reached by integers held as signed, such as those built from an int in code. Negative ones
    // fall through to 1, as do 2.5 and the string "7".
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return 1;
}

// The pointer refers into the input itself, so it holds only while that object lives and is not
// changed. Null covers three cases alike: the input is no object, the key is absent, or its value
// is no string.
const std::string* string_member(const nlohmann::json& input, const char* key) {
    if (!input.is_object())
        return nullptr;
    const auto it = input.find(key);
    return it != input.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string LspTool::description() const {
    return "Query a language server for code intelligence. Supports hover documentation, go-to-definition, "
           "find-references, document symbols, and diagnostics. Language servers must be configured in "
           "settings "
           "(lsp_servers).";
}

nlohmann::json LspTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"action",
           {{"type", "string"},
            {"enum", {"hover", "definition", "references", "symbols", "diagnostics"}},
            {"description", "The LSP action to perform."}}},
          {"file",
           {{"type", "string"},
            {"description", "Absolute or working-directory-relative path to the source file."}}},
          {"line",
           {{"type", "integer"},
            {"description", "1-based line number (required for hover, definition, references)."}}},
          {"column",
           {{"type", "integer"},
            {"description", "1-based column number (required for hover, definition, references)."}}}}},
        {"required", {"action", "file"}},
    };
}

// The action name is compared only after the file has been opened, so an unknown action still asks
// permission, and for a file no server takes it gets the "No LSP server configured" text instead
// of the unknown-action error.
ToolResult LspTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    const std::string* action = string_member(input, "action");
    if (!action)
        return ToolResult::error("'action' is required");
    const std::string* file = string_member(input, "file");
    if (!file)
        return ToolResult::error("'file' is required");
    // Made valid UTF-8 here because the path goes into the permission request, the messages and
    // the manager's calls.
    const std::string path = tolm::base::utf8::lossy(ctx.resolve_path(*file).string());
    if (auto refused =
            ctx.check_permission_for_path("LSP", fmt::format("LSP {} {}", *action, path), path, true))
        return ToolResult::error(refused->display());
    const std::uint32_t line = lsp_position_value(input, "line");
    const std::uint32_t column = lsp_position_value(input, "column");
    const std::string root = ctx.working_dir.string();

    const auto shared = lsp::global_lsp_manager();
    // The lock is awaited without a time limit, but the cancel token ends the wait and leaves the
    // guard empty. Test each guard before touching the manager.
    auto locked = [&]() { return shared->mutex.lock_for(tolm::base::kForever, ctx.cancel_token); };
    const std::string cancelled = core::EngineError::cancelled().display();
    std::optional<std::string> server;
    {
        auto guard = locked();
        if (!guard)
            return ToolResult::error(cancelled);
        // Settings and lookup share one lock scope, so no other run can load its own servers
        // between the two.
        shared->manager.seed_from_config(ctx.config.lsp_servers);
        server = shared->manager.server_name_for_file_pub(path);
    }
    if (!server)
        return ToolResult::success(fmt::format(
            "No LSP server configured for '{}'. Add a server entry to lsp_servers in your settings to enable "
            "code intelligence for this file type.",
            path));
    {
        // The file is opened before any question is sent about it. A server that cannot start need
        // not show up here: the hover that follows then reports it as not running.
        auto guard = locked();
        if (!guard)
            return ToolResult::error(cancelled);
        if (auto opened = shared->manager.open_file(path, root); !opened)
            return ToolResult::error("Failed to open file in LSP: " + opened.error());
    }

    // Shows the numbers after reduction, so a missing line or column reads as 1 and a line of 0
    // reads as 0.
    const std::string at = fmt::format("{}:{}:{}", path, line, column);
    if (*action == "hover" || *action == "definition" || *action == "references") {
        // This lock is held until the server answers, so other users of the manager wait as well;
        // the cancel token passed to the request lets a cancelled run give up early.
        auto guard = locked();
        if (!guard)
            return ToolResult::error(cancelled);
        auto& manager = shared->manager;
        if (*action == "hover") {
            auto text = manager.hover(path, root, line, column, ctx.cancel_token);
            if (!text)
                return ToolResult::error("hover failed: " + text.error());
            // Two levels: the outer result carries a failed request, the inner optional a server
            // that answered but had nothing to say.
            return ToolResult::success(*text ? std::move(**text) : "No hover information at " + at);
        }
        const bool definition = *action == "definition";
        auto lines = definition ? manager.definition(path, root, line, column, ctx.cancel_token)
                                : manager.references(path, root, line, column, ctx.cancel_token);
        if (!lines)
            return ToolResult::error(fmt::format("{} failed: {}", *action, lines.error()));
        if (lines->empty())
            return ToolResult::success(
                fmt::format("No {} found at {}", definition ? "definition" : "references", at));
        // Definitions are bare locations, one a line; references get a count line first, as in "3
        // reference(s):".
        if (definition)
            return ToolResult::success(fmt::format("{}", fmt::join(*lines, "\n")));
        return ToolResult::success(
            fmt::format("{} reference(s):\n{}", lines->size(), fmt::join(*lines, "\n")));
    }
    if (*action == "symbols") {
        auto guard = locked();
        if (!guard)
            return ToolResult::error(cancelled);
        // Covers the whole file, so line and column play no part.
        auto lines = shared->manager.document_symbols(path, root, ctx.cancel_token);
        if (!lines)
            return ToolResult::error("symbols failed: " + lines.error());
        if (lines->empty())
            return ToolResult::success(fmt::format("No symbols found in '{}'.", path));
        return ToolResult::success(fmt::format("{}", fmt::join(*lines, "\n")));
    }
    if (*action == "diagnostics") {
        // Give the server a moment to publish for a file it was just sent, without holding the lock.
        if (ctx.cancel_token.wait_for(kDiagnosticsSettle))
            return ToolResult::error(cancelled);
        auto guard = locked();
        if (!guard)
            return ToolResult::error(cancelled);
        // Reads what the manager already holds for the path and sends no question, so an empty
        // list can also mean that the server has not published yet.
        const auto diagnostics = shared->manager.get_diagnostics_for_file(path);
        if (diagnostics.empty())
            return ToolResult::success(fmt::format("No diagnostics for '{}'.", path));
        return ToolResult::success(lsp::LspManager::format_diagnostics(diagnostics));
    }
    // The match is exact and case-sensitive, so "Hover" ends up here.
    return ToolResult::error(fmt::format(
        "Unknown action '{}'. Valid actions: hover, definition, references, symbols, diagnostics", *action));
}

}  // namespace ostrel::tools::session
