#include "src/node_tools/configs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <vector>

#include "base/quote.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/app_commands/server_watch.hpp"
#include "src/app_tools/fields.hpp"
#include "src/app_tools/service_error.hpp"
#include "src/app_tools/stopped.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/services/services.hpp"

namespace tolm::node_tools {

namespace {

using app_tools::array_at;
using app_tools::count_at;
using app_tools::nonempty_text_at;
using app_tools::text_at;
using app_tools::display::Changed;
using app_tools::display::Fact;
using app_tools::display::FactKey;
using app_tools::envelope::OrvenError;
using app_tools::envelope::ToolOutcome;
using nlohmann::json;

constexpr std::size_t kListedImports = 20;

// The text, or "-" when the member is not one.
std::string text_or_dash(const json& value, std::string_view key) {
    const auto* text = text_at(value, key);
    return text != nullptr ? *text : std::string("-");
}

// text_or_dash on one line.
std::string line_text_or_dash(const json& value, std::string_view key) {
    return base::escape_controls(text_or_dash(value, key));
}

std::string shown_text_or_dash(const json& value, std::string_view key) {
    const auto* text = text_at(value, key);
    return text != nullptr ? configs::content_text(*text) : std::string("-");
}

ToolOutcome failed(OrvenError error, Changed changed) {
    return ToolOutcome::fail(std::move(error)).with_display({}, changed);
}

std::string_view source_label(const json& node) {
    const auto* source = text_at(node, "source");
    if (source == nullptr || source->empty())
        return {};
    if (*source == "url")
        return "订阅";
    if (*source == "seed")
        return "Tolm 免费";
    if (*source == "community")
        return "公开免费";
    if (*source == "owned")
        return "托管";
    if (*source == "manual")
        return "手动";
    return *source;
}

std::string node_line(const json& node, const std::string* current_id) {
    std::vector<std::string_view> labels;
    if (const auto label = source_label(node); !label.empty())
        labels.push_back(label);
    if (const auto* reason = text_at(node, "unavailable_reason"); reason && *reason == "server_destroyed")
        labels.push_back("服务器已销毁");
    const std::string bracket =
        labels.empty() ? std::string() : fmt::format("（{}）", fmt::join(labels, "，"));
    const auto* id = text_at(node, "node_id");
    const bool current = current_id != nullptr && *current_id == (id ? *id : std::string("-"));
    return fmt::format("- {} | {}{} | {}:{}{}", line_text_or_dash(node, "node_id"),
                       line_text_or_dash(node, "name"), bracket, line_text_or_dash(node, "server"),
                       count_at(node, "port").value_or(0), current ? " | 当前" : "");
}

// The node ids of a profile detail's "nodes", in order (entries without one left out).
std::vector<std::string> node_ids_of(const json& profile) {
    std::vector<std::string> ids;
    if (const json* nodes = array_at(profile, "nodes"))
        for (const auto& node : *nodes)
            if (const auto* id = text_at(node, "node_id"))
                ids.push_back(*id);
    return ids;
}

std::size_t node_count(const json& profile) {
    const json* nodes = array_at(profile, "nodes");
    return nodes ? nodes->size() : 0;
}

// The profile in use as a stopped import left it.
app_tools::LeftState nodes_now(services::VpnToolServices& services) {
    auto profile = services.config_detail(std::nullopt);
    if (!profile)
        return {"现在读不到这套配置的节点。", {}, nullptr};
    const std::size_t count = node_count(*profile);
    return {fmt::format("这套配置现在有 {} 个节点。", count),
            {app_tools::display::fact(FactKey::ConfigNodeCount, json{{"count", count}})},
            json{{"node_count", count}}};
}

// Whether a member differs between the two profile details; without a "before", whether the input names it.
bool member_changed(const std::optional<json>& before, const json& after, const json& input,
                    std::string_view key) {
    if (!before)
        return input.contains(key);
    const auto b = before->find(key);
    const auto a = after.is_object() ? after.find(key) : after.end();
    const bool has_b = b != before->end();
    const bool has_a = after.is_object() && a != after.end();
    if (has_b != has_a)
        return true;
    return has_b && *b != *a;
}

// What ConfigUpdate says it changed, from the profile before (when it could be read) and after the update.
std::string config_update_content(const std::optional<json>& before, const json& after, const json& input) {
    std::vector<std::string> entries;
    const auto* before_name = before ? text_at(*before, "name") : nullptr;
    const auto* after_name = text_at(after, "name");
    const bool name_changed = before_name != nullptr ? (after_name == nullptr || *after_name != *before_name)
                                                     : input.contains("name");
    if (name_changed)
        entries.push_back(fmt::format("名称「{}」（立即生效）", after_name ? *after_name : std::string()));
    if (member_changed(before, after, input, "dns"))
        entries.emplace_back("DNS（下一次连接生效）");
    if (member_changed(before, after, input, "tun_excludes"))
        entries.emplace_back("内网排除（下一次连接生效）");
    const bool nodes_changed =
        before ? node_ids_of(*before) != node_ids_of(after) : input.contains("node_ids");
    if (nodes_changed)
        entries.push_back(fmt::format("节点集（{} 个，下一次连接生效）", node_count(after)));
    if (entries.empty())
        return "参数与当前配置一致，本次未改动。";

    std::string summary = fmt::format("已更新：{}。", fmt::join(entries, "、"));
    if (!before)
        return summary;
    const auto* now_current = text_at(after, "current_node_id");
    const auto* was_current = text_at(*before, "current_node_id");
    if (now_current != nullptr && (was_current == nullptr || *was_current != *now_current)) {
        if (const json* nodes = array_at(after, "nodes")) {
            for (const auto& node : *nodes) {
                const auto* id = text_at(node, "node_id");
                if (id == nullptr || *id != *now_current)
                    continue;
                if (const auto* name = text_at(node, "name"))
                    summary += fmt::format("当前节点已改为「{}」。", *name);
                break;
            }
        }
    } else if (now_current == nullptr && was_current != nullptr) {
        summary += "当前节点已清空，连接前需要先选一个节点。";
    }
    return summary;
}

// An array of texts when the value is one (null and anything else: nothing).
std::optional<std::vector<std::string>> texts_of(const json& value) {
    if (!value.is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string())
            return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

json node_id_schema() {
    return {{"type", "object"},
            {"properties", {{"node_id", {{"type", "string"}}}}},
            {"required", {"node_id"}},
            {"additionalProperties", false}};
}

// The second line of a typed node's report, from the service's rebuild outcome.
std::optional<std::string_view> rebuild_line(const json& answer) {
    const json* rebuild = app_tools::object_at(answer, "runtime_rebuild");
    const auto* status = rebuild ? text_at(*rebuild, "status") : nullptr;
    if (status == nullptr)
        return std::nullopt;
    if (*status == "applied")
        return "已连接，运行配置已重建（连接可能短暂中断）。";
    if (*status == "skipped")
        return "节点已入池，本次未重建运行配置，下次连接生效。";
    if (*status != "failed")
        return std::nullopt;
    const auto* reason = text_at(*rebuild, "reason");
    if (reason && *reason == "replaced_by_new_connection")
        return "重建期间连接被新的操作接管，连接仍在；改动已落库，下次连接生效。";
    if (reason && *reason == "user_disconnected")
        return "重建被断开操作取消，未回滚；改动已落库，下次连接生效。";
    if (app_tools::bool_at(*rebuild, "restored") == true)
        return "重建失败，已回滚（连接可能短暂中断）。";
    return "重建失败，当前连接状态无法确认；改动已落库，下次连接生效。";
}

ToolOutcome typed_node_report(const json& answer, const std::string& name, const std::string& server,
                              std::uint16_t port, const std::string& method) {
    const auto* answered_name = text_at(answer, "name");
    const std::string& chosen_name = answered_name ? *answered_name : name;
    const auto* answered_server = text_at(answer, "server");
    const auto* answered_method = text_at(answer, "method");
    const auto answered_port = count_at(answer, "port");
    std::string summary = fmt::format("节点「{}」已创建：{}:{} | {}。密码只进本地加密文件，未回显。",
                                      configs::content_text(chosen_name),
                                      configs::content_text(answered_server ? *answered_server : server),
                                      answered_port ? *answered_port : port,
                                      configs::content_text(answered_method ? *answered_method : method));
    if (const auto second = rebuild_line(answer))
        summary += fmt::format("\n{}", *second);
    return ToolOutcome::success(std::move(summary), answer)
        .with_display({app_tools::display::fact(FactKey::NodeName, json{{"name", chosen_name}})},
                      Changed::Unknown);
}

// The checks and the service call of NodeImport; an error ends the call with nothing stored.
struct ImportFailure {
    OrvenError error;
    Changed changed = Changed::None;
};

base::Result<ToolOutcome, ImportFailure> run_import(services::VpnToolServices& services, const json& input) {
    auto refuse = [](OrvenError e) { return base::err(ImportFailure{std::move(e), Changed::None}); };
    if (!input.is_object())
        return refuse(configs::invalid("invalid_argument", "参数必须是一个对象"));
    const auto source_it = input.find("source");
    if (source_it == input.end() || source_it->is_null())
        return refuse(configs::missing_source_field(std::nullopt, "source"));
    if (!source_it->is_string())
        return refuse(configs::invalid("invalid_argument", "source 必须是字符串"));
    const std::string source = source_it->get<std::string>();
    static constexpr std::array<std::string_view, 6> kManualKeys = {"source", "name",   "server",
                                                                    "port",   "method", "password"};
    static constexpr std::array<std::string_view, 2> kTextKeys = {"source", "text"};
    static constexpr std::array<std::string_view, 2> kUrlKeys = {"source", "url"};
    std::span<const std::string_view> allowed;
    if (source == "manual")
        allowed = kManualKeys;
    else if (source == "text")
        allowed = kTextKeys;
    else if (source == "url")
        allowed = kUrlKeys;
    else
        return refuse(configs::invalid("invalid_argument", "source 只能是 url / text / manual"));
    if (auto key = app_tools::first_key_outside(input, allowed))
        return refuse(configs::invalid("unknown_argument", fmt::format("不支持的参数 {}", *key)));
    std::map<std::string_view, std::string> texts;
    for (const auto key : allowed) {
        if (key == "source" || key == "port")
            continue;
        auto read = app_tools::optional_string(input, key);
        if (!read)
            return refuse(std::move(read).error());
        if (*read)
            texts.emplace(key, std::move(**read));
    }

    auto service_failure = [](const services::Error& e) {
        auto error = configs::failure(e);
        const Changed changed = app_tools::refused_before_writing(error) ? Changed::None : Changed::Unknown;
        return base::err(ImportFailure{std::move(error), changed});
    };
    if (source != "manual") {
        const auto given = texts.find(source);
        if (given == texts.end())
            return refuse(configs::missing_source_field(source, source));
        auto answer = source == "url" ? services.node_import_url(std::nullopt, given->second)
                                      : services.node_import_text(std::nullopt, given->second);
        if (!answer)
            return service_failure(answer.error());
        return configs::import_outcome(*answer);
    }
    for (const auto key : {"name", "server", "method", "password"})
        if (!texts.contains(key))
            return refuse(configs::missing_source_field(source, key));
    const auto port_it = input.find("port");
    if (port_it == input.end())
        return refuse(configs::missing_source_field(source, "port"));
    const auto port = count_at(input, "port");
    if (!port || *port > 65535)
        return refuse(configs::invalid("invalid_argument", "port 不合法"));
    json record{{"name", texts["name"]},
                {"server", texts["server"]},
                {"port", *port},
                {"method", texts["method"]},
                {"password", texts["password"]}};
    auto answer = services.node_create(std::move(record));
    if (!answer)
        return service_failure(answer.error());
    return typed_node_report(*answer, texts["name"], texts["server"], static_cast<std::uint16_t>(*port),
                             texts["method"]);
}

}  // namespace

namespace configs {

OrvenError failure(const services::Error& error) {
    return app_tools::service_error(error);
}

OrvenError invalid(std::string_view reason, std::string message) {
    return app_tools::invalid_argument(reason, std::move(message));
}

std::optional<Fact> config_name_fact(const json& profile) {
    const auto* name = nonempty_text_at(profile, "name");
    if (name == nullptr)
        return std::nullopt;
    return app_tools::display::fact(FactKey::ConfigName, json{{"name", *name}});
}

OrvenError missing_source_field(std::optional<std::string_view> source, std::string_view field) {
    return OrvenError::make("INVALID_ARGUMENT", fmt::format("缺少 {}", field))
        .with_details(json{{"field", field},
                           {"reason", "missing_source_field"},
                           {"source", source ? json(*source) : json(nullptr)}});
}

std::string content_text(std::string_view text) {
    const std::string valid = base::utf8::lossy(text);
    std::string out;
    bool gap = false;
    for (std::size_t pos = 0; pos < valid.size();) {
        const auto d = base::utf8::decode_at(valid, pos);
        const char32_t c = d.scalar;
        const bool blank = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'|' || base::utf8::is_whitespace(c);
        if (blank) {
            gap = !out.empty();
        } else {
            if (gap)
                out += ' ';
            gap = false;
            out.append(valid, pos, d.length);
        }
        pos += d.length;
    }
    return out.empty() ? std::string("-") : out;
}

ToolOutcome import_outcome(const json& answer) {
    const std::int64_t imported = app_tools::int_at(answer, "imported").value_or(0);
    const json* skipped = array_at(answer, "skipped");
    const std::size_t skipped_count = skipped ? skipped->size() : 0;

    std::vector<std::string> lines;
    if (const json* nodes = array_at(answer, "nodes")) {
        for (std::size_t i = 0; i < nodes->size() && i < kListedImports; ++i) {
            const json& node = (*nodes)[i];
            const auto port = count_at(node, "port");
            lines.push_back(fmt::format(
                "- {} | {}:{} | {}", shown_text_or_dash(node, "name"), shown_text_or_dash(node, "server"),
                port ? std::to_string(*port) : std::string("-"), shown_text_or_dash(node, "method")));
        }
        if (nodes->size() > kListedImports)
            lines.push_back(fmt::format("…还有 {} 个未列出", nodes->size() - kListedImports));
    }
    if (skipped_count > 0) {
        std::map<std::string, std::size_t> by_label;
        for (const auto& entry : *skipped) {
            const auto* reason = text_at(entry, "reason");
            std::string label = "unknown";
            if (reason != nullptr) {
                label = *reason;
                if (*reason == "unsupported_scheme")
                    label = "不支持的链接类型";
                else if (*reason == "unsupported_method")
                    label = "不支持的加密方式";
                else if (*reason == "malformed")
                    label = "格式不合法";
                else if (*reason == "duplicate")
                    label = "重复";
                else if (*reason == "subscription_empty")
                    label = "链接里没有可用的节点";
            }
            ++by_label[label];
        }
        std::vector<std::string> items;
        for (const auto& [label, count] : by_label)
            items.push_back(fmt::format("{} × {}", label, count));
        lines.push_back(fmt::format("跳过原因：{}。", fmt::join(items, "、")));
    }
    lines.push_back(fmt::format("共导入 {} 个节点，跳过 {} 个。", imported, skipped_count));

    std::vector<Fact> facts;
    if (imported > 0)
        facts.push_back(app_tools::display::fact(FactKey::ImportAdded, json{{"count", imported}}));
    if (skipped_count > 0)
        facts.push_back(app_tools::display::fact(FactKey::ImportSkipped, json{{"count", skipped_count}}));
    return ToolOutcome::success(fmt::format("{}", fmt::join(lines, "\n")), answer)
        .with_display(std::move(facts), Changed::None);
}

}  // namespace configs

ostrel::tools::ToolResult ConfigDetailTool::execute(json, const ostrel::tools::ToolContext& ctx) const {
    auto answer = services_->config_detail(std::nullopt);
    if (!answer)
        return app_tools::finish(ctx, "ConfigDetail",
                                 failed(configs::failure(answer.error()), Changed::Unknown));
    const json& profile = *answer;
    const auto* current_id = text_at(profile, "current_node_id");

    std::vector<Fact> facts;
    if (auto name = configs::config_name_fact(profile))
        facts.push_back(std::move(*name));
    facts.push_back(app_tools::display::fact(FactKey::ConfigNodeCount, json{{"count", node_count(profile)}}));
    if (const json* nodes = array_at(profile, "nodes"); nodes && current_id) {
        for (const auto& node : *nodes) {
            const auto* id = text_at(node, "node_id");
            if (id == nullptr || *id != *current_id)
                continue;
            if (const auto* name = text_at(node, "name"))
                facts.push_back(app_tools::display::fact(FactKey::ConfigCurrentNode, json{{"name", *name}}));
            break;
        }
    }

    const auto* name = text_at(profile, "name");
    std::vector<std::string> lines{fmt::format("配置「{}」：{} 个节点",
                                               name ? base::escape_controls(*name) : std::string("(未命名)"),
                                               node_count(profile))};
    if (const json* nodes = array_at(profile, "nodes"))
        for (const auto& node : *nodes)
            lines.push_back(node_line(node, current_id));
    if (current_id == nullptr)
        lines.emplace_back("当前节点：未选定");
    return app_tools::finish(ctx, "ConfigDetail",
                             ToolOutcome::success(fmt::format("{}", fmt::join(lines, "\n")), profile)
                                 .with_display(std::move(facts), Changed::None));
}

json ConfigUpdateTool::input_schema() const {
    const json texts{{"type", "array"}, {"items", {{"type", "string"}}}};
    return {{"type", "object"},
            {"properties",
             {{"name", {{"type", "string"}, {"maxLength", 40}}},
              {"dns", {{"type", "object"}}},
              {"tun_excludes", texts},
              {"node_ids", texts}}},
            {"additionalProperties", false}};
}

ostrel::tools::ToolResult ConfigUpdateTool::execute(json input, const ostrel::tools::ToolContext& ctx) const {
    auto refuse = [&](OrvenError e) {
        return app_tools::finish(ctx, "ConfigUpdate", failed(std::move(e), Changed::None));
    };
    if (!input.is_object())
        return refuse(configs::invalid("invalid_argument", "参数必须是一个对象"));
    if (input.contains("connect_mode"))
        return refuse(configs::invalid("use_config_set_mode", "改接管方式请到设置里切换"));
    if (auto key = app_tools::first_key_outside(input, {"dns", "name", "node_ids", "tun_excludes"}))
        return refuse(configs::invalid("unknown_argument", fmt::format("不支持的参数 {}", *key)));
    json record = json::object();
    for (const auto& [key, reason] :
         {std::pair{"node_ids", "invalid_node_ids"}, std::pair{"tun_excludes", "invalid_tun_excludes"}}) {
        const auto it = input.find(key);
        if (it == input.end())
            continue;
        auto texts = texts_of(*it);
        if (!texts)
            return refuse(configs::invalid(reason, fmt::format("{} 必须是字符串数组", key)));
        record[key] = *texts;
    }
    auto name = app_tools::optional_string(input, "name");
    if (!name)
        return refuse(std::move(name).error());
    if (*name)
        record["name"] = **name;
    if (const auto dns = input.find("dns"); dns != input.end())
        record["dns"] = *dns;

    std::optional<json> before;
    if (auto detail = services_->config_detail(std::nullopt))
        before = std::move(*detail);
    auto answer = services_->config_update(std::nullopt, std::move(record));
    if (!answer) {
        auto e = configs::failure(answer.error());
        const bool untouched = e.code == "INVALID_ARGUMENT" || e.code == "NOT_FOUND" ||
                               e.code == "PRECONDITION_FAILED" || e.code == "CONFLICT";
        return app_tools::finish(ctx, "ConfigUpdate",
                                 failed(std::move(e), untouched ? Changed::None : Changed::Unknown));
    }
    const json& after = *answer;
    std::vector<Fact> facts;
    if (auto fact = configs::config_name_fact(after))
        facts.push_back(std::move(*fact));
    return app_tools::finish(ctx, "ConfigUpdate",
                             ToolOutcome::success(config_update_content(before, after, input), after)
                                 .with_display(std::move(facts), Changed::Unknown));
}

json NodeSwitchTool::input_schema() const {
    return node_id_schema();
}

ostrel::tools::ToolResult NodeSwitchTool::execute(json input, const ostrel::tools::ToolContext& ctx) const {
    const auto* node_id = text_at(input, "node_id");
    if (node_id == nullptr)
        return app_tools::finish(ctx, "NodeSwitch",
                                 failed(OrvenError::make("INVALID_ARGUMENT", "缺少 node_id"), Changed::None));
    auto answer = services_->node_switch(std::nullopt, *node_id);
    if (!answer) {
        auto e = configs::failure(answer.error());
        // A switch the running core was asked for and did not confirm may have happened; the check before
        // asking it names what it found ("detail").
        const auto* reason = e.details ? text_at(*e.details, "reason") : nullptr;
        const bool asked_core =
            reason && *reason == "runtime_switch_failed" && !e.details->contains("detail");
        const bool untouched = app_tools::refused_before_writing(e) && !asked_core;
        return app_tools::finish(ctx, "NodeSwitch",
                                 failed(std::move(e), untouched ? Changed::None : Changed::Unknown));
    }
    const json& result = *answer;
    const auto* now = text_at(result, "node_id");
    const auto* previous = text_at(result, "previous_node_id");
    const bool same = now != nullptr && previous != nullptr && *now == *previous;
    const bool connected = app_tools::bool_at(result, "connected") == true;
    const auto* name = nonempty_text_at(result, "node_name");

    std::string summary;
    Fact fact;
    if (same) {
        summary = name ? fmt::format("当前节点「{}」没有变化。", *name) : std::string("当前节点没有变化。");
        fact = app_tools::display::fact(FactKey::ConnectionState, json{{"state", "unchanged"}});
    } else if (connected) {
        summary = name ? fmt::format("已切换到节点「{}」（热切，连接未中断）。", *name)
                       : std::string("已切换节点（热切，连接未中断）。");
        fact = app_tools::display::fact(FactKey::ConnectionState, json{{"state", "intact"}});
    } else {
        summary = name ? fmt::format("已切换到节点「{}」（未连接，下次连接生效）。", *name)
                       : std::string("已切换当前节点（未连接，未启动 VPN）。");
        fact = app_tools::display::fact(FactKey::EffectNextConnect);
    }
    return app_tools::finish(
        ctx, "NodeSwitch",
        ToolOutcome::success(std::move(summary), result).with_display({std::move(fact)}, Changed::None));
}

json NodeProbeTool::input_schema() const {
    return node_id_schema();
}

ostrel::tools::ToolResult NodeProbeTool::execute(json input, const ostrel::tools::ToolContext& ctx) const {
    const auto* given = text_at(input, "node_id");
    if (given == nullptr)
        return app_tools::finish(ctx, "NodeProbe",
                                 failed(OrvenError::make("INVALID_ARGUMENT", "缺少 node_id"), Changed::None));
    const std::string node_id = *given;
    // The probe runs on its own task: when the wait ends first it still runs to its end, so that a probe
    // instance it started is noted as idle and expires rather than being left behind.
    auto task =
        base::spawn_blocking([services = services_, node_id] { return services->node_probe(node_id); });
    auto joined = task.join(waits_.answer, ctx.cancel_token);

    std::optional<ToolOutcome> outcome;
    bool reachable = false;
    if (!joined) {
        auto e = joined.error().kind == base::TaskErrorKind::timed_out
                     ? OrvenError::make("TIMEOUT", "测速超过 15 秒，稍后再试")
                     : OrvenError::make("INTERNAL", joined.error().kind == base::TaskErrorKind::cancelled
                                                        ? std::string("测速已取消")
                                                        : joined.error().message);
        e.retryable = joined.error().kind == base::TaskErrorKind::timed_out;
        outcome = failed(std::move(e), Changed::Unknown);
    } else if (!*joined) {
        // A node that is not there, say: refused before any probe was started.
        auto e = configs::failure(joined->error());
        const Changed changed = app_tools::refused_before_writing(e) ? Changed::None : Changed::Unknown;
        outcome = failed(std::move(e), changed);
    } else {
        const json& result = **joined;
        const auto* status = text_at(result, "status");
        if (status && *status == "ok") {
            reachable = true;
            const auto ms = count_at(result, "latency_ms").value_or(0);
            outcome = ToolOutcome::success(fmt::format("节点可达，延迟 {} ms。", ms), result)
                          .with_display({app_tools::display::fact(FactKey::ProbeLatencyMs, json{{"ms", ms}})},
                                        Changed::None);
        } else if (status && *status == "unreachable") {
            outcome = ToolOutcome::success("节点不可达。", result)
                          .with_display({app_tools::display::fact(FactKey::ProbeUnreachable)}, Changed::None);
        } else {
            const json* error = app_tools::object_at(result, "error");
            const auto* message = error ? text_at(*error, "message") : nullptr;
            outcome = ToolOutcome::success(message ? *message : std::string("暂时测不了，稍后再试。"), result)
                          .with_display({app_tools::display::fact(FactKey::ProbeUntested)}, Changed::None);
        }
    }
    // A node of the own server in use that does not answer may mean the server is gone.
    if (!reachable && !ctx.cancel_token.is_cancelled())
        if (const auto server = app_commands::server_watch::owned_server_of_node(node_id))
            app_commands::server_watch::ensure_current_server_alive(services_, *server, waits_.server_check);
    return app_tools::finish(ctx, "NodeProbe", std::move(*outcome));
}

json NodeImportTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"source", {{"type", "string"}, {"enum", {"url", "text", "manual"}}}},
              {"url", {{"type", "string"}, {"format", "uri"}, {"sensitive", true}}},
              {"text", {{"type", "string"}, {"maxLength", 65536}, {"sensitive", true}}},
              {"name", {{"type", "string"}, {"maxLength", 64}}},
              {"server", {{"type", "string"}}},
              {"port", {{"type", "integer"}, {"minimum", 1}, {"maximum", 65535}}},
              {"method", {{"type", "string"}}},
              {"password", {{"type", "string"}, {"sensitive", true}, {"maxLength", 256}}}}},
            {"required", {"source"}},
            {"additionalProperties", false}};
}

ostrel::tools::ToolResult NodeImportTool::execute(json input, const ostrel::tools::ToolContext& ctx) const {
    // A link is fetched before anything is stored, and the fetch is not cut off: a stop during it leaves the
    // import to finish on its own.
    auto outcome = app_tools::until_stopped(
        ctx, "导入节点",
        [services = services_, input = std::move(input)] {
            auto imported = run_import(*services, input);
            return imported ? std::move(*imported)
                            : failed(std::move(imported.error().error), imported.error().changed);
        },
        [&] { return nodes_now(*services_); });
    return app_tools::finish(ctx, "NodeImport", std::move(outcome));
}

}  // namespace tolm::node_tools
