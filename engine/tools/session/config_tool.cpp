/*
 * Reads or changes one setting of the global settings file per call. Each call loads the file
 * afresh under a mutex, then either formats the current value or checks and applies the new one to
 * the loaded copy, which is saved only if that succeeded. A rejected value therefore leaves the
 * file as it was. Values are read from the file's configuration and not from the calling context,
 * which serves for asking the user when the permission mode is to be raised.
 */
#include "engine/tools/session/config_tool.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <mutex>

#include "base/utf8.hpp"
#include "engine/api/registry.hpp"
#include "engine/core/settings.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::session {

namespace {

// This table feeds the help text only. A new setting also needs its branch in read_setting and
// write_setting and a mention in the tool's description, or it is listed but answered as unknown.
struct SupportedSetting {
    std::string_view name;
    std::string_view help;
};
constexpr std::array<SupportedSetting, 7> kSupportedSettings = {{
    {"model", "LLM model to use (e.g. 'claude-opus-4-6')"},
    {"provider", "Active provider id (e.g. 'anthropic', 'openai', 'together-ai'); applies to new sessions"},
    {"effort", "Reasoning effort: none | minimal | low | medium | high | xhigh | max | ultracode"},
    {"max_tokens", "Maximum output tokens per response"},
    {"verbose", "Enable verbose logging (true/false)"},
    {"permission_mode", "Permission mode: default | accept_edits | bypass_permissions | plan"},
    {"auto_compact", "Auto-compact conversation when context fills (true/false)"},
}};

// Shown when the file sets no max_tokens. It is used for the reply to a read and is not written to
// the file.
constexpr std::uint32_t kDefaultMaxTokens = 32000;

// Load, change and save of the settings file run one call at a time, so that no change is lost.
std::mutex& settings_file_mutex() {
    // A local static is initialised once, on first use, even when several threads arrive together;
    // every instance of the tool shares it.
    static std::mutex mu;
    return mu;
}

// A handler that leaves every decision to the user: the rules and the mode in force must not approve a
// raise of the permission mode on the model's word.
class AskTheUser final : public core::PermissionHandler {
  public:
    // Both entry points give the same answer, so the outcome does not depend on which of them the
    // permission request goes through.
    core::PermissionDecision check_permission(core::PermissionRequest) override {
        return core::PermissionDecision::ask("changing the permission mode needs the user's approval");
    }
    core::PermissionDecision request_permission(core::PermissionRequest) override {
        return core::PermissionDecision::ask("changing the permission mode needs the user's approval");
    }
};

std::string help_text() {
    std::string text = "Supported settings:";
    for (const auto& s : kSupportedSettings)
        text += fmt::format("\n  {} \u2014 {}", s.name, s.help);
    return text;
}

// Without a default branch the compiler can warn when a mode is added and not handled here. Plan
// leaves the switch for the final return, which gives every path a value.
std::string_view permission_mode_name(core::PermissionMode mode) {
    switch (mode) {
        case core::PermissionMode::Default:
            return "default";
        case core::PermissionMode::AcceptEdits:
            return "accept_edits";
        case core::PermissionMode::BypassPermissions:
            return "bypass_permissions";
        case core::PermissionMode::Plan:
            break;
    }
    return "plan";
}

ToolResult unknown_setting(const std::string& setting) {
    return ToolResult::error(
        fmt::format("Unknown setting '{}'. Use setting='list' to see all supported settings.", setting));
}

// Returns nothing for a name it does not know, which the caller turns into the unknown-setting
// error. Model, provider and effort are read through the configuration's own accessors and not
// from the raw fields, so the reply can differ from the text stored in the file.
std::optional<ToolResult> read_setting(const core::Config& config, const std::string& setting) {
    if (setting == "model")
        return ToolResult::success(fmt::format("model = \"{}\"", config.effective_model()));
    if (setting == "provider")
        return ToolResult::success(fmt::format("provider = \"{}\"", config.selected_provider_id()));
    if (setting == "effort") {
        if (auto level = config.effective_effort_level())
            return ToolResult::success(fmt::format("effort = \"{}\"", core::to_string(*level)));
        return ToolResult::success(
            "effort = unset (no thinking-budget/temperature override applied; model/provider defaults are "
            "used, not equivalent to any specific level)");
    }
    if (setting == "max_tokens")
        return ToolResult::success(
            fmt::format("max_tokens = {}", config.max_tokens.value_or(kDefaultMaxTokens)));
    if (setting == "verbose")
        return ToolResult::success(fmt::format("verbose = {}", config.verbose));
    if (setting == "auto_compact")
        return ToolResult::success(fmt::format("auto_compact = {}", config.auto_compact));
    if (setting == "permission_mode")
        return ToolResult::success(
            fmt::format("permission_mode = \"{}\"", permission_mode_name(config.permission_mode)));
    return std::nullopt;
}

// Accepts whole numbers from 1 to 4294967295. 4096 passes, while 0, -5, 4294967296, 4096.0 and the
// string "4096" all give nothing.
std::optional<std::uint32_t> positive_u32(const nlohmann::json& value) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values, and a very large one would not fit the signed read below.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(n);
    } else if (value.is_number_integer()) {
        // The comparison is made in 64 bits, so a negative number stays negative and fails the
        // lower bound before the narrowing cast.
        const auto n = value.get<std::int64_t>();
        if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

// Takes two spellings for the two-word modes, but reading back uses only the underscore form: a
// mode set as "acceptEdits" is later shown as "accept_edits".
std::optional<core::PermissionMode> permission_mode_from(std::string_view text) {
    if (text == "default")
        return core::PermissionMode::Default;
    if (text == "acceptEdits" || text == "accept_edits")
        return core::PermissionMode::AcceptEdits;
    if (text == "bypassPermissions" || text == "bypass_permissions")
        return core::PermissionMode::BypassPermissions;
    if (text == "plan")
        return core::PermissionMode::Plan;
    return std::nullopt;
}

// The user's answer to a raise of the permission mode: nothing when approved, else the refusal's text.
std::optional<std::string> ask_for_mode_raise(const ToolContext& ctx, const std::string& value) {
    // The handler is replaced in a copy, so the caller's context keeps its own handler for all
    // other requests.
    ToolContext asking = ctx;
    asking.permission_handler = std::make_shared<AskTheUser>();
    auto granted = asking.request_permission_inner(asking.build_permission_request(
        "Config", "Set permission_mode to " + value, std::nullopt, std::nullopt, false));
    // Any error from the request counts as a refusal. Its text goes back through write_setting as
    // the tool's error, and the mode stays unchanged.
    if (!granted)
        return granted.error().display();
    return std::nullopt;
}

// Checks `value` for `setting` and puts it into `config`: the success text, or the error result.
tolm::base::Result<std::string, ToolResult> write_setting(core::Config& config, const std::string& setting,
                                                          const nlohmann::json& value,
                                                          const ToolContext& ctx) {
    using tolm::base::err;
    // Unlike provider and effort, the model name is not compared with a list, so a string the
    // program does not know is accepted.
    if (setting == "model") {
        if (!value.is_string())
            return err(ToolResult::error("'model' must be a string"));
        config.model = value.get<std::string>();
        return fmt::format("model = \"{}\"", *config.model);
    }
    if (setting == "provider") {
        if (!value.is_string())
            return err(ToolResult::error("'provider' must be a string"));
        // get_ref throws when the value has another type, so the string check above must come
        // first. The reference points into the caller's value, which outlives this call.
        const auto& id = value.get_ref<const std::string&>();
        if (!api::is_known_provider_id(id))
            return err(
                ToolResult::error(fmt::format("Unknown provider '{}'. Use a provider id from /connect (e.g. "
                                              "anthropic, openai, together-ai, "
                                              "ollama).",
                                              id)));
        config.provider = id;
        return fmt::format("provider = \"{}\" (applies to new sessions)", id);
    }
    if (setting == "effort") {
        if (!value.is_string())
            return err(ToolResult::error("'effort' must be a string"));
        const auto& word = value.get_ref<const std::string&>();
        // The parse serves as a check only; the configuration stores the word as given and not the
        // parsed level.
        if (!core::effort_level_from_str(word))
            return err(
                ToolResult::error(fmt::format("Unknown effort level '{}'. Use: none | minimal | low | medium "
                                              "| high | xhigh | max | ultracode",
                                              word)));
        config.effort = word;
        return fmt::format("effort = \"{}\" (applies to new sessions)", word);
    }
    if (setting == "max_tokens") {
        const auto n = positive_u32(value);
        if (!n)
            return err(ToolResult::error("'max_tokens' must be a positive integer"));
        config.max_tokens = *n;
        return fmt::format("max_tokens = {}", *n);
    }
    if (setting == "verbose" || setting == "auto_compact") {
        // Only JSON booleans count: the string "true" and the number 1 are refused and not
        // converted.
        if (!value.is_boolean())
            return err(ToolResult::error(fmt::format("'{}' must be true or false", setting)));
        (setting == "verbose" ? config.verbose : config.auto_compact) = value.get<bool>();
        return fmt::format("{} = {}", setting, value.get<bool>());
    }
    if (setting == "permission_mode") {
        if (!value.is_string())
            return err(ToolResult::error("'permission_mode' must be a string"));
        // The word is checked before anyone is asked, so a misspelt mode fails without bothering
        // the user.
        const auto& word = value.get_ref<const std::string&>();
        const auto mode = permission_mode_from(word);
        if (!mode)
            return err(ToolResult::error(fmt::format(
                "Unknown permission_mode '{}'. Use: default | accept_edits | bypass_permissions | plan",
                word)));
        // Only the two modes that loosen permission checks need approval; "default" and "plan" are
        // applied directly. The assignment must stay below this test, or a refused raise would
        // already be in the configuration.
        if (*mode == core::PermissionMode::AcceptEdits || *mode == core::PermissionMode::BypassPermissions)
            if (auto refused = ask_for_mode_raise(ctx, word))
                return err(ToolResult::error(std::move(*refused)));
        config.permission_mode = *mode;
        return fmt::format("permission_mode = \"{}\"", word);
    }
    // Reached when no branch matched the name; the text is the same as for reading an unknown
    // setting.
    return err(unknown_setting(setting));
}

}  // namespace

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, ConfigInput& out) {
    return tolm::base::JsonRecord("ConfigInput")
        .required("setting", out.setting)
        .optional("value", out.value)
        .read(node);
}

std::string ConfigTool::description() const {
    return "Get or set Ostrel configuration settings. Omit 'value' to read the current value. Supported "
           "settings: model, provider, effort, max_tokens, verbose, permission_mode, auto_compact. Changes "
           "persist to ~/.ostrel/settings.json.";
}

// "value" carries no type because that depends on the setting: a string, a positive integer or a
// boolean. write_setting does the type check that the schema leaves open.
nlohmann::json ConfigTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"setting",
           {{"type", "string"},
            {"description", "Setting key (e.g. 'model', 'verbose', 'max_tokens', 'permission_mode')"}}},
          {"value", {{"description", "New value to set. Omit to read the current value."}}}}},
        {"required", {"setting"}},
    };
}

ToolResult ConfigTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<ConfigInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    // Outer whitespace is dropped but case is kept, so " model " is found and "Model" is unknown.
    const std::string setting(tolm::base::utf8::trim(parsed->setting));
    // Answered before the lock and the load, so the list is available even when the settings file
    // cannot be read.
    if (setting == "list" || setting == "help")
        return ToolResult::success(help_text());

    // Taken before the load and held until return. If two calls could both load first, one setting
    // the model and the other verbose, the later save would write back its older copy and undo the
    // earlier change.
    std::lock_guard lock(settings_file_mutex());
    auto settings = core::Settings::load_from_path_sync(core::Settings::global_settings_path());
    if (!settings)
        return ToolResult::error("Failed to load settings: " + settings.error().message);
    // Only a missing value means a read. A value of false is still a value, so verbose with false
    // goes on to the write below.
    if (!parsed->value) {
        if (auto answer = read_setting(settings->config, setting))
            return std::move(*answer);
        return unknown_setting(setting);
    }
    auto written = write_setting(settings->config, setting, *parsed->value, ctx);
    if (!written)
        return std::move(written).error();
    // The success text is returned only after the save, so a reported change has been written;
    // when saving fails, the change existed only in this call's copy and is dropped with it.
    if (auto saved = settings->save(); !saved)
        return ToolResult::error("Failed to save settings: " + saved.error().message);
    return ToolResult::success(std::move(*written));
}

}  // namespace ostrel::tools::session
