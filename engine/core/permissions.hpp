// Permission questions about tool calls and the stored rules that deny tools outright: the request a tool
// builds, the six answers a handler can give, the handler interface (the application's, or the loop's hook
// wrappers) and the manager whose deny rules hide and refuse tools.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/config.hpp"

namespace ostrel::core {

struct PermissionRequest {
    std::string tool_name;
    std::string description;
    std::vector<std::filesystem::path> allowed_roots;
    std::optional<std::string> details;
    std::optional<std::string> path;  // display text of the path or command the request is about
    std::filesystem::path working_dir;
    std::optional<std::string> extra;  // left empty by the tool framework
    bool read_only = false;
};

struct PermissionDecision {
    // In this order: two allowing answers, two plain denials, a denial with a reason, an ask with a reason.
    enum class Kind : std::uint8_t { Allow, AllowAlways, Deny, DenyAlways, DenyWithReason, Ask };
    Kind kind = Kind::Deny;
    std::string reason;  // DenyWithReason and Ask

    static PermissionDecision allow() { return {Kind::Allow, {}}; }
    static PermissionDecision allow_always() { return {Kind::AllowAlways, {}}; }
    static PermissionDecision deny() { return {Kind::Deny, {}}; }
    static PermissionDecision deny_always() { return {Kind::DenyAlways, {}}; }
    static PermissionDecision deny_with_reason(std::string r) { return {Kind::DenyWithReason, std::move(r)}; }
    static PermissionDecision ask(std::string r) { return {Kind::Ask, std::move(r)}; }

    bool allows() const { return kind == Kind::Allow || kind == Kind::AllowAlways; }
    bool denies() const {
        return kind == Kind::Deny || kind == Kind::DenyAlways || kind == Kind::DenyWithReason;
    }
    bool operator==(const PermissionDecision&) const = default;
};

// Decides permission requests. Shared by the contexts of a run; both calls may block (a handler may ask the
// user) and may come from several threads at once.
class PermissionHandler {
  public:
    virtual ~PermissionHandler() = default;
    virtual PermissionDecision check_permission(PermissionRequest request) = 0;
    virtual PermissionDecision request_permission(PermissionRequest request) = 0;
};

// Rules of the same shape as the stored ones, in four lists consulted in order.
struct PermissionManager {
    std::array<std::vector<SerializedPermissionRule>, 4> lists;

    // True when a Deny rule without a path pattern names the tool, names no tool at all, or names the whole
    // MCP server the tool belongs to.
    bool denies_tool(std::string_view tool_name) const;
};

// A rule naming "mcp__<server>" or "mcp__<server>__*" matches every tool "mcp__<server>__<name>".
bool mcp_server_rule_matches(std::string_view rule_tool_name, std::string_view tool_name);

}  // namespace ostrel::core
