// The interface every tool of the agent engine implements (the engine's own tools and the application's
// assistant tools alike), the result of one call, the registry of built-in tools and the catalogue a chat
// session builds from its tool list. Tools carry no state: everything a call needs reaches it through its
// ToolContext or through process-wide stores owned by the tool's module.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "engine/core/error.hpp"
#include "engine/core/types.hpp"

namespace ostrel::tools {

class ToolContext;

// How much a tool can change. The loop asks centrally for tools of level Write and above that do not ask
// for themselves.
enum class PermissionLevel : std::uint8_t {
    None = 0,
    ReadOnly = 1,
    Write = 2,
    Execute = 3,
    Elevated = 4,
    Privileged = 5,
};
// "none", "read_only", "write", "execute" (also for the two levels above execute).
std::string_view permission_label(PermissionLevel level);

// What the loop does with a call that is still running when its run is stopped.
enum class OnStop : std::uint8_t {
    // The call is left to end on its own and recorded as cancelled before it completed: right for a call
    // that changes nothing, whose result no one needs.
    Abandon,
    // The call's own result is waited for and kept. For a call whose effect may already have happened: the
    // tool either finishes what it started or, at a wait of its own, stops soon after its token fires and
    // says what it left; either way its result, not a cancellation text, reaches the model and the user.
    AwaitResult,
};

struct ToolResult {
    std::string content;                     // what the model reads
    std::vector<core::ContentBlock> blocks;  // further content (images...) next to the text
    std::optional<nlohmann::json> metadata;  // for the caller; never shown to the model
    bool is_error = false;

    static ToolResult success(std::string text) {
        return ToolResult{std::move(text), {}, std::nullopt, false};
    }
    static ToolResult error(std::string text) { return ToolResult{std::move(text), {}, std::nullopt, true}; }
    // The same result with `value` as its metadata (an earlier value is replaced).
    ToolResult with_metadata(nlohmann::json value) && {
        metadata = std::move(value);
        return std::move(*this);
    }
};

class Tool {
  public:
    virtual ~Tool() = default;

    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual PermissionLevel permission_level() const = 0;
    // The tool asks for permission itself through its context; the loop does not ask again.
    virtual bool self_gates() const { return false; }
    virtual bool advanced() const { return false; }
    virtual OnStop on_stop() const { return OnStop::Abandon; }
    virtual nlohmann::json input_schema() const = 0;
    // Runs one call to its end and gives its result; every failure is an error result, never an exception.
    // Blocking: the caller runs it on the task runtime. A call whose context's cancellation token fires
    // stops what it started and returns soon after.
    virtual ToolResult execute(nlohmann::json input, const ToolContext& ctx) const = 0;
    virtual core::ToolDefinition to_definition() const;
};

using ToolList = std::vector<std::unique_ptr<Tool>>;

// A tool around another (to change its description language or restrict its paths). The level, the two
// flags and the stop behaviour always come from the wrapped tool.
class WrappedTool : public Tool {
  public:
    explicit WrappedTool(std::unique_ptr<Tool> inner) : inner_(std::move(inner)) {}

    std::string name() const override { return inner_->name(); }
    std::string description() const override { return inner_->description(); }
    PermissionLevel permission_level() const final { return inner_->permission_level(); }
    bool self_gates() const final { return inner_->self_gates(); }
    bool advanced() const final { return inner_->advanced(); }
    OnStop on_stop() const final { return inner_->on_stop(); }
    nlohmann::json input_schema() const override { return inner_->input_schema(); }
    ToolResult execute(nlohmann::json input, const ToolContext& ctx) const override {
        return inner_->execute(std::move(input), ctx);
    }

  protected:
    const Tool& inner() const { return *inner_; }

  private:
    std::unique_ptr<Tool> inner_;
};

// ---- built-in tools ----

struct BuiltinToolEntry {
    std::string_view name;
    PermissionLevel level;
    bool self_gates;
};
// The 43 built-in tools in registry order, whether or not this build has them.
std::span<const BuiltinToolEntry> builtin_tool_table();

// A built-in tool whose name, level and self-gating are its row of builtin_tool_table(), so that the table
// is the one place they are written.
class BuiltinTool : public Tool {
  public:
    std::string name() const override { return std::string(entry_->name); }
    PermissionLevel permission_level() const override { return entry_->level; }
    bool self_gates() const override { return entry_->self_gates; }

  protected:
    // `name` is a row of the table (std::logic_error otherwise).
    explicit BuiltinTool(std::string_view name);

  private:
    const BuiltinToolEntry* entry_;
};

using ToolFactory = std::function<std::unique_ptr<Tool>()>;
// Lets a tool family built in another library put its tool into the registry (at start-up, before the
// first all_tools()). False for a name that is not in the table.
bool install_builtin_tool(std::string_view name, ToolFactory factory);

// A fresh list of the built-in tools this build has, in registry order.
ToolList all_tools();

// ---- the chat session's catalogue ----

struct CatalogueEntry {
    std::string name;
    std::string permission_label;
    std::optional<nlohmann::json> input_schema;
};
std::vector<CatalogueEntry> tool_catalogue(const ToolList& tools);

// ---- input ----

// Reads a tool's input record; a failure is the error result "Invalid input: " + the reader's text.
template <class T>
tolm::base::Result<T, ToolResult> read_tool_input(const nlohmann::json& input) {
    auto r = tolm::base::json_from_value<T>(input);
    if (!r)
        return tolm::base::err(ToolResult::error("Invalid input: " + r.error().to_string()));
    return std::move(*r);
}

}  // namespace ostrel::tools
