// The settings tools: OpenSettings points the window at a settings section and row (once per turn; nothing is
// changed), SetUserRegion records the region the user states, LlmProviders lists the saved AI services and
// tests one. No key of an AI service reaches the model.
#include <fmt/format.h>

#include <array>

#include "base/http.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_tools/service_error.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/app_tools/turn_guard.hpp"
#include "src/rules/region.hpp"
#include "src/services/services.hpp"
#include "src/support_tools/support_tools.hpp"

namespace tolm::support_tools {

namespace {

using app_tools::display::Changed;
using app_tools::display::Fact;
using app_tools::display::FactKey;
using app_tools::envelope::ToolOutcome;
using nlohmann::json;

// The id is what the model passes and also the prefix of the section's row names; the label is the
// wording for the summary. Both are views, which is fine for the string literals in kSections
// because those live as long as the program.
struct SettingsSection {
    std::string_view id;
    std::string_view label;
};

// The same three ids stand in the enum of OpenSettingsTool::input_schema, so a new section has to
// be added in both places.
constexpr std::array<SettingsSection, 3> kSections{
    {{"ai", "AI"}, {"connection", "连接"}, {"advanced", "高级"}}};
// The part before the dot must be an id from kSections, because execute accepts a row only under
// its own section. A row name that is not in this list does not fail the call; it only loses the
// jump to the row.
constexpr std::array<std::string_view, 10> kRows{
    "ai.provider",     "ai.other",      "connection.mode", "connection.scope", "connection.port",
    "connection.sync", "advanced.core", "advanced.helper", "advanced.logs",    "advanced.reset"};

// The first key of the object (in byte order) outside `allowed`.
std::optional<std::string> unknown_key(const json& args, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : args.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return key;
    return std::nullopt;
}

// For OpenSettings and LlmProviders, whose failures report Changed::None. SetUserRegion builds its
// own failures because a write may have gone through before the error.
ToolOutcome settings_failure(OrvenError error) {
    return ToolOutcome::fail(std::move(error)).with_display({}, Changed::None);
}

// The base URL without user name and password.
json shown_base_url(const json& record) {
    const auto it = record.find("base_url");
    if (it == record.end() || !it->is_string())
        return nullptr;
    const auto& text = it->get_ref<const std::string&>();
    auto url = base::parse_url(text);
    if (!url || (!url->user && !url->password))
        return text;
    // Rebuilds the URL from its parsed parts and simply leaves the user name and password out.
    // With port 8443, an empty path and the query a=1, the text after the host is ":8443/?a=1". A
    // URL that parses without either of the two is returned above exactly as stored.
    std::string out = url->scheme + "://" + url->host;
    if (url->port)
        out += fmt::format(":{}", *url->port);
    out += url->path.empty() ? "/" : url->path;
    if (url->query)
        out += "?" + *url->query;
    return out;
}

// Blank text counts as missing, so callers can fall back to a default. The text itself comes back
// untrimmed, which is why provider_entry trims the error message on its own.
std::optional<std::string> filled_text(const json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string() || base::utf8::trim(it->get_ref<const std::string&>()).empty())
        return std::nullopt;
    return it->get<std::string>();
}

// Copies named fields one by one instead of passing the record on, so a field added to the stored
// record does not reach the model until it is listed here. The record must have a provider_id,
// since reading a missing key of a const object is undefined; LlmProvidersTool::execute filters
// for that.
json provider_entry(const json& record, const json& answer) {
    json entry{{"id", record["provider_id"]}};
    for (const char* key : {"name", "protocol", "model"})
        if (auto text = filled_text(record, key))
            entry[key] = *text;
    entry["base_url"] = shown_base_url(record);
    // Only whether a key is saved is passed on, as a plain boolean; a missing or non-boolean value
    // reads as false.
    entry["has_key"] = record.contains("has_key") && record["has_key"] == true;
    const auto tested = answer.find("tested_provider_id");
    const auto result = answer.find("last_result");
    // The answer holds one test result for the whole list, so it is attached only to the entry
    // whose id equals tested_provider_id. The other entries get no last_result at all.
    if (tested != answer.end() && *tested == entry["id"] && result != answer.end() && result->is_object()) {
        // Starts with null for latency and error so that both keys are present in every result,
        // and fills them only from a non-negative integer and a non-blank text.
        json last{{"ok", result->contains("ok") && (*result)["ok"] == true},
                  {"latency_ms", nullptr},
                  {"error", nullptr}};
        if (result->contains("latency_ms") && non_negative_integer((*result)["latency_ms"]))
            last["latency_ms"] = (*result)["latency_ms"];
        if (auto error = filled_text(*result, "error"))
            last["error"] = std::string(base::utf8::trim(*error));
        entry["last_result"] = std::move(last);
    }
    return entry;
}

// Reads two sources: data holds the filtered entries built by provider_entry, answer holds the
// active id and the test result. The answer must be a JSON object, because value() throws on other
// types. With no entries the function returns before it looks at a test result.
std::string providers_summary(const json& data, const json& answer) {
    const json& entries = data["providers"];
    if (entries.empty())
        return "还没有保存的 AI 服务商；要添加请到设置里操作。";
    std::string out = fmt::format("共 {} 个 AI 服务商：", entries.size());
    // When no provider is active this is null, which equals none of the string ids, so no line
    // gets the "current" mark.
    const json active = answer.value("active_provider_id", json());
    for (const auto& entry : entries) {
        out += fmt::format("\n- {}{} [id: {}] | 模型 {} | {}", entry.value("name", std::string("(未命名)")),
                           entry["id"] == active ? "（当前）" : "", entry["id"].get<std::string>(),
                           entry.value("model", std::string("-")),
                           entry["has_key"] == true ? "已保存密钥" : "未保存密钥");
    }
    const auto result = answer.find("last_result");
    if (result == answer.end())
        return out;
    // The generic name stays when the tested provider is not among the entries or has no name, so
    // the sentence about the result still reads properly.
    std::string name = "该服务商";
    const auto tested = answer.find("tested_provider_id");
    for (const auto& entry : entries)
        if (tested != answer.end() && entry["id"] == *tested && entry.contains("name"))
            name = entry["name"].get<std::string>();
    const bool ok = result->is_object() && result->contains("ok") && (*result)["ok"] == true;
    const bool timed = result->is_object() && result->contains("latency_ms") &&
                       non_negative_integer((*result)["latency_ms"]);
    // A success is worded with its time only if the latency is a non-negative integer, so 120 is
    // reported as 120 milliseconds, while a success without a usable number gets the shorter
    // sentence.
    if (ok && timed)
        out += fmt::format("\n测试结果：{} 连接正常，耗时 {} 毫秒。", name,
                           (*result)["latency_ms"].get<std::uint64_t>());
    else if (ok)
        out += fmt::format("\n测试结果：{} 连接正常。", name);
    else
        out += fmt::format("\n测试结果：{} 连不上：{}。", name,
                           result->is_object() && result->contains("error") && (*result)["error"].is_string()
                               ? (*result)["error"].get<std::string>()
                               : std::string("没有说明原因"));
    return out;
}

}  // namespace

// Hands the other constructor a callback that emits the settings event to the app's window.
// Because execute only calls on_point_, another receiver can be passed in without touching the
// tool's logic.
OpenSettingsTool::OpenSettingsTool()
    : OpenSettingsTool([](json payload) {
          app_commands::app_handle::emit(base::UiEvents::kSettingsPoint, std::move(payload));
      }) {}

json OpenSettingsTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"section", {{"enum", {"ai", "connection", "advanced"}}}},
              {"row", {{"type", "string"}, {"minLength", 1}, {"maxLength", 40}}}}},
            {"required", {"section"}},
            {"additionalProperties", false}};
}

// Section errors end the call, while an unmatched row only drops the row. The event is emitted
// after the checks and the claim for this turn, so a failed call leaves the window alone.
ostrel::tools::ToolResult OpenSettingsTool::execute(json input, const ostrel::tools::ToolContext& ctx) const {
    const auto fail = [&](OrvenError error) {
        return app_tools::finish(ctx, "OpenSettings", settings_failure(std::move(error)));
    };
    if (!input.is_object())
        return fail(invalid("invalid_payload", "参数必须是一个对象"));
    if (auto key = unknown_key(input, {"row", "section"}))
        return fail(invalid("unknown_argument", fmt::format("不支持的参数 {}", *key)));
    const auto section_it = input.find("section");
    if (section_it == input.end() || !section_it->is_string())
        return fail(invalid("invalid_section", "缺少 section"));
    const std::string& section_id = section_it->get_ref<const std::string&>();
    // This id gets its own answer ahead of the lookup, so the model can tell the user where the
    // account now is instead of only hearing that the section is invalid.
    if (section_id == "account")
        return fail(
            invalid("account_not_in_settings", "账户不在设置里了：请让用户点左下角的头像打开账户弹层。"));
    const SettingsSection* section = nullptr;
    for (const auto& s : kSections)
        if (s.id == section_id)
            section = &s;
    if (section == nullptr)
        return fail(invalid("invalid_section", "section 只能是 AI、连接、高级之一"));
    std::optional<std::string> row;
    if (const auto it = input.find("row"); it != input.end() && !it->is_null()) {
        if (!it->is_string())
            return fail(invalid("invalid_row", "row 必须是字符串"));
        const auto trimmed = base::utf8::trim(it->get_ref<const std::string&>());
        // The row must be known and belong to the chosen section. With section "ai", the row
        // "connection.port" is in kRows but does not start with "ai.", so row stays empty: the
        // section still opens and row_matched is false.
        if (std::find(kRows.begin(), kRows.end(), trimmed) != kRows.end() &&
            trimmed.starts_with(std::string(section->id) + "."))
            row = std::string(trimmed);
    }
    // Claimed only after the arguments have passed, so a call with a bad section does not use up
    // the one opening of this turn and the model can try again.
    if (!app_tools::turn_guard::claim("OpenSettings", ctx))
        return fail(OrvenError::make("PRECONDITION_FAILED", "这一轮已经打开过设置了")
                        .with_details({{"reason", "already_opened"}}));
    // One value serves the event and the tool's result, so the model is told of the same row, or
    // the same null, that the window received.
    const json row_value = row ? json(*row) : json(nullptr);
    on_point_(app_commands::app_handle::ui_event_payload(json{{"section", section_id}, {"row", row_value}}));
    const std::string summary = row ? fmt::format("已打开设置里的「{}」并定位到对应行。", section->label)
                                    : fmt::format("已打开设置里的「{}」。", section->label);
    auto outcome = ToolOutcome::success(summary, json{{"opened", true},
                                                      {"section", section_id},
                                                      {"row", row_value},
                                                      {"row_matched", row.has_value()}})
                       .with_display({}, Changed::None);
    return app_tools::finish(ctx, "OpenSettings", std::move(outcome));
}

json SetUserRegionTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"region",
               {{"type", "string"},
                {"pattern", "^[A-Za-z]{2}$"},
                {"description", "小写两字母国家/地区代码；写入时统一规范化成小写。"}}}}},
            {"required", {"region"}},
            {"additionalProperties", false}};
}

// Passes the region to the service as given, then reports the code the service answers with. Each
// way out goes through app_tools::finish.
ostrel::tools::ToolResult SetUserRegionTool::execute(json input,
                                                     const ostrel::tools::ToolContext& ctx) const {
    const auto it = input.is_object() ? input.find("region") : input.end();
    if (!input.is_object() || it == input.end() || !it->is_string())
        return app_tools::finish(
            ctx, "SetUserRegion",
            ToolOutcome::fail(invalid("invalid_region", "缺少 region")).with_display({}, Changed::None));
    const std::string given = it->get<std::string>();
    auto answer = services_->set_user_region(given);
    if (!answer) {
        // Starts from a general INTERNAL error and replaces it when the failure came from the
        // service, so that the service's own code, message and details reach the model. The code
        // also feeds the check that decides how the change is reported.
        OrvenError error = OrvenError::make("INTERNAL", answer.error().display());
        if (const auto* e = answer.error().service()) {
            error = OrvenError::make(e->code, e->message);
            if (e->details)
                error = std::move(error).with_details(*e->details);
        }
        // A region the service refuses was never written; a failed write may or may not have landed.
        const Changed changed = app_tools::refused_before_writing(error) ? Changed::None : Changed::Unknown;
        return app_tools::finish(ctx, "SetUserRegion",
                                 ToolOutcome::fail(std::move(error)).with_display({}, changed));
    }
    // The service's code is preferred because it may have been normalised on writing: if "JP" was
    // given and the service answers "jp", the outcome shows "jp". The given text is used only when
    // the answer has no region string.
    const std::string code =
        answer->is_object() && answer->contains("region") && (*answer)["region"].is_string()
            ? (*answer)["region"].get<std::string>()
            : given;
    const auto region = rules::Region::from_code(code);
    auto outcome =
        ToolOutcome::success("已记下地区：" + region.label(), *answer)
            .with_display({Fact{json{{"code", code}, {"label", region.label_en()}}, FactKey::RegionCode}},
                          Changed::None);
    return app_tools::finish(ctx, "SetUserRegion", std::move(outcome));
}

// Has no list of required arguments, since a call without test_provider_id just lists the
// providers.
json LlmProvidersTool::input_schema() const {
    return {{"type", "object"},
            {"properties", {{"test_provider_id", {{"type", "string"}, {"minLength", 1}}}}},
            {"additionalProperties", false}};
}

ostrel::tools::ToolResult LlmProvidersTool::execute(json input, const ostrel::tools::ToolContext& ctx) const {
    const auto fail = [&](OrvenError error) {
        return app_tools::finish(ctx, "LlmProviders", settings_failure(std::move(error)));
    };
    if (!input.is_object())
        return fail(invalid("invalid_payload", "参数必须是一个对象"));
    if (auto key = unknown_key(input, {"test_provider_id"}))
        return fail(invalid("unknown_argument", "不支持的参数 " + *key));
    // There are two layers here: the outer one fails on an invalid argument, the inner one is
    // empty when the argument was not given. Both have to be looked at before the text is used.
    auto id = app_tools::optional_string(input, "test_provider_id");
    if (!id)
        return fail(id.error());
    // An absent id and a blank one become the same empty string, so the service sees no difference
    // between them.
    const std::string wanted = *id ? std::string(base::utf8::trim(**id)) : std::string();
    auto answer = services_->llm_providers(wanted);
    if (!answer)
        return fail(app_tools::tool_error(answer.error()));
    // A new object is built from chosen fields instead of forwarding the service's answer, in line
    // with provider_entry. The active id becomes null unless it is a string.
    json data{{"active_provider_id", answer->is_object() && answer->contains("active_provider_id") &&
                                             (*answer)["active_provider_id"].is_string()
                                         ? (*answer)["active_provider_id"]
                                         : json(nullptr)},
              {"providers", json::array()}};
    // Records without a non-empty string id are skipped. provider_entry and providers_summary read
    // the id without checking it again, so this filter is what they depend on.
    if (answer->is_object() && answer->contains("providers") && (*answer)["providers"].is_array())
        for (const auto& record : (*answer)["providers"])
            if (record.is_object() && record.contains("provider_id") && record["provider_id"].is_string() &&
                !record["provider_id"].get_ref<const std::string&>().empty())
                data["providers"].push_back(provider_entry(record, *answer));
    // If the answer is not an object, data takes its place, which keeps the lookups in
    // providers_summary valid. The summary has to be made before data is moved into the outcome,
    // as both arguments may refer to it.
    const json& whole = answer->is_object() ? *answer : data;
    std::string summary = providers_summary(data, whole);
    return app_tools::finish(
        ctx, "LlmProviders",
        ToolOutcome::success(std::move(summary), std::move(data)).with_display({}, Changed::None));
}

}  // namespace tolm::support_tools
