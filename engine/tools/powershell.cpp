/*
 * Runs a PowerShell command in a "pwsh" child once its risk level has been settled, and turns both
 * output streams and the exit status into one tool result. The input is parsed first, then the
 * classifier's level decides whether the command is refused, asked about or let through, and only
 * then is a process started. Each refusal returns before the spawn, so a refused command has no
 * effect. The helpers at the top clean up the captured bytes before they are joined and cut to the
 * output limit.
 */
#include "engine/tools/powershell.hpp"

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/log_mask.hpp"
#include "engine/core/ps_classifier.hpp"
#include "engine/core/truncate.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;
using core::ps_classifier::PsRiskLevel;

namespace {

// The lines of one stream: split at line feeds (a carriage return before one dropped, a last line without
// one counted), up to the first line that is not valid UTF-8.
std::vector<std::string> utf8_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        // Without a line feed `nl` is npos and substr takes all that is left. A carriage return at
        // the end of such a last line stays, as it is not part of a line ending.
        std::string_view line = bytes.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        // Validity is checked line by line, so the lines before a bad one are kept:
        // "good\n\377bad\nafter\n" gives just "good".
        if (!utf8::is_valid(line))
            break;
        lines.emplace_back(line);
        if (nl == std::string_view::npos)
            break;
        bytes.remove_prefix(nl + 1);
    }
    return lines;
}

// Puts line feeds between lines only, so output "one\ntwo\n" comes back as "one\ntwo", and no
// lines give an empty text.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

}  // namespace

// The command is the one required field. The timeout is stored as sent; the upper limit is applied
// later, in execute.
JsonStatus json_read(const JsonNode& node, PowerShellInput& out) {
    return tolm::base::JsonRecord("PowerShellInput")
        .required("command", out.command)
        .defaulted("description",
                   [&](const JsonNode& n) { return tolm::base::json_read(n, out.description); })
        .defaulted("timeout", out.timeout)
        .defaulted("require_confirmation", out.require_confirmation)
        .read(node);
}

std::string PowerShellTool::description() const {
    return "Execute a PowerShell command. Use for Windows-native operations, .NET APIs, registry access, and "
           "Windows-specific system administration.";
}

// The property names must match the ones json_read looks up, and the two numbers in the timeout
// text repeat kPowerShellDefaultTimeoutMs and kPowerShellMaxTimeoutMs, so they have to change
// together.
nlohmann::json PowerShellTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"command", {{"type", "string"}, {"description", "The PowerShell command or script to execute"}}},
          {"description", {{"type", "string"}, {"description", "Description of what this command does"}}},
          {"timeout", {{"type", "number"}, {"description", "Timeout in ms (default 120000, max 600000)"}}},
          {"require_confirmation",
           {{"type", "boolean"},
            {"description", "When true, Medium-risk commands also prompt for approval"}}}}},
        {"required", {"command"}},
    };
}

ToolResult PowerShellTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<PowerShellInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const PowerShellInput in = std::move(*parsed);

    // The level depends on the command alone. A description only changes the wording of the
    // question, and the command text goes along with every request.
    const PsRiskLevel risk = core::ps_classifier::classify_ps_command(in.command);
    const std::string& titled = in.description ? *in.description : in.command;
    switch (risk) {
        case PsRiskLevel::Critical:
            return ToolResult::error(
                "PowerShell command classified as CRITICAL risk \u2014 execution blocked.\nReason: the "
                "command "
                "contains destructive or remote-code-execution patterns.\nCommand: " +
                in.command);
        case PsRiskLevel::High:
            // A value here means refused, and its text becomes the error; an empty result lets the
            // command go on to the spawn.
            if (auto r = ctx.check_permission_with_details_and_path(
                    "PowerShell", "[High risk] " + titled,
                    "[High risk] This may modify system-wide security policy, the registry (HKLM), user "
                    "accounts, "
                    "or firewall rules.",
                    in.command, false);
                r) {
                return ToolResult::error(r->display());
            }
            break;
        case PsRiskLevel::Medium: {
            // These two modes skip the question for Medium risk, but `require_confirmation` brings
            // it back even under BypassPermissions.
            const bool lets_edits_through = ctx.permission_mode == core::PermissionMode::AcceptEdits ||
                                            ctx.permission_mode == core::PermissionMode::BypassPermissions;
            if (in.require_confirmation || !lets_edits_through) {
                if (auto r = ctx.check_permission_with_details_and_path(
                        "PowerShell", "[Medium risk] " + titled,
                        "[Medium risk] This may delete files, control services, or make network requests.",
                        in.command, false);
                    r) {
                    return ToolResult::error(r->display());
                }
            }
            break;
        }
        case PsRiskLevel::Low: {
            // A description of blanks counts as none, so "   " leads to the default question.
            const std::string_view trimmed =
                in.description ? utf8::trim(*in.description) : std::string_view();
            auto request = ctx.build_permission_request(
                "PowerShell",
                trimmed.empty() ? std::string("This will execute a PowerShell command.")
                                : std::string(trimmed),
                std::nullopt, in.command, false);
            // The test is the other way round from the calls above: here a false result is the
            // refusal.
            if (auto r = ctx.request_permission_inner(std::move(request)); !r)
                return ToolResult::error(r.error().display());
            break;
        }
    }

    tolm::base::log::debug("ostrel_tools::powershell", "Executing PowerShell command command={} risk={}",
                           core::mask_for_log(in.command), core::ps_classifier::to_string(risk));
    // Only the upper end is limited: 900000 becomes 600000, while 0 stays 0 and times out at once.
    const std::uint64_t timeout = std::min(in.timeout, kPowerShellMaxTimeoutMs);

    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    o.cwd = ctx.working_dir.string();
    o.stdin_mode = tolm::base::Input::null;
    // A group of its own lets a time-out or cancel also end what the command started itself, such
    // as a job put in the background.
    o.new_process_group = true;
    o.kill_on_drop = true;
    o.kill_group_on_drop = true;
    auto child =
        tolm::base::Child::spawn("pwsh", {"-NoProfile", "-NonInteractive", "-Command", in.command}, o);
    if (!child) {
        const auto& e = child.error();
        return ToolResult::error("Failed to spawn PowerShell: " +
                                 (e.detail.empty() ? e.message() : e.detail));
    }
    auto out = child->communicate({}, o.stdout_cap, o.stderr_cap, std::chrono::milliseconds(timeout),
                                  ctx.cancel_token);
    if (!out) {
        if (out.error().kind == tolm::base::ProcessErrorKind::timed_out)
            return ToolResult::error("PowerShell command timed out after " + std::to_string(timeout) + "ms");
        if (out.error().kind == tolm::base::ProcessErrorKind::cancelled)
            return ToolResult::error(core::EngineError::cancelled().display());
        // Other failures leave no exit status to report, so they share the -1 used below for a
        // child that did not exit normally.
        return ToolResult::error("PowerShell exited with code -1\n(no output)");
    }

    std::string text = joined(utf8_lines(out->stdout_bytes));
    const auto err_lines = utf8_lines(out->stderr_bytes);
    // Text on the error stream is labelled and placed after the normal output, but does not make
    // the result an error; only the exit code does.
    if (!err_lines.empty()) {
        if (!text.empty())
            text.push_back('\n');
        text += "STDERR:\n" + joined(err_lines);
    }
    if (text.empty())
        text = "(no output)";
    // Cut before the exit code line is put in front, so that line is never lost to the cut.
    text = core::truncate::truncate_middle(std::move(text), kPowerShellOutputLimit);
    const int code = out->status.exited ? out->status.code : -1;
    if (code == 0)
        return ToolResult::success(std::move(text));
    return ToolResult::error("PowerShell exited with code " + std::to_string(code) + "\n" + text);
}

}  // namespace ostrel::tools
