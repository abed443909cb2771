/*
 * Turns the JSON answers of the service object into tool results made of a Chinese text, JSON data
 * and display facts. Each execute() checks its preconditions or arguments first, then makes a
 * single service call, and leaves through app_tools::finish on success and failure alike.
 * MyServers sends the rows through visible_server before row_line prints them and before they go
 * into the data, while the facts are taken from the raw rows. Between calls the tools hold no
 * state of their own beyond the service pointer and, for two of them, the sign-in callable.
 */
#include "src/node_tools/my_servers.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <vector>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/app_tools/fields.hpp"
#include "src/app_tools/service_error.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/services/services.hpp"

namespace tolm::node_tools {

namespace {

using app_tools::count_at;
using app_tools::text_at;
using app_tools::display::Changed;
using app_tools::display::Fact;
using app_tools::display::FactKey;
using app_tools::envelope::OrvenError;
using app_tools::envelope::ToolOutcome;
using nlohmann::json;

// Counts rows looked at, not facts made: a row without a name or region among the first four uses
// up its place, and the fifth row is not tried instead.
constexpr std::size_t kRowFacts = 4;
constexpr std::size_t kListedEvents = 20;

// The members of a server row the model may see.
constexpr std::array<std::string_view, 17> kVisibleMembers = {"server_id",
                                                              "name",
                                                              "region",
                                                              "state",
                                                              "ip",
                                                              "node_ready",
                                                              "monthly_usd",
                                                              "daily_price_cents",
                                                              "transfer_gib",
                                                              "failure",
                                                              "paid_until",
                                                              "billing_state",
                                                              "traffic_used_bytes",
                                                              "traffic_limit_bytes",
                                                              "traffic_reset_at",
                                                              "traffic_state",
                                                              "provider_gone"};

// For service failures, unmet preconditions and unusable answers. It reports Changed::Unknown with
// no facts, where refused arguments and successes report Changed::None.
ToolOutcome failed(OrvenError error) {
    return ToolOutcome::fail(std::move(error)).with_display({}, Changed::Unknown);
}

// The reason "auth_required" lets a caller recognise a missing sign-in without reading the message
// text.
OrvenError sign_in_required(std::string message) {
    return OrvenError::make("PRECONDITION_FAILED", std::move(message))
        .with_details(json{{"reason", "auth_required"}});
}

// The fallback stands in when the member is missing or is not a text. An empty text is returned as
// it is, so a failure message of "" prints as nothing and not as "没有说明".
std::string text_or(const json& value, std::string_view key, std::string_view fallback) {
    const auto* text = text_at(value, key);
    return text ? *text : std::string(fallback);
}

// The trimmed text when the member is a text that keeps something after trimming.
std::optional<std::string> trimmed_text(const json& value, std::string_view key) {
    const auto* text = text_at(value, key);
    if (text == nullptr)
        return std::nullopt;
    // A text of blanks counts as missing: a currency of "  " becomes "USD" in the wallet, and a
    // server_id of "  " is refused.
    const auto trimmed = base::utf8::trim(*text);
    return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

// A time shown in local time when it reads as RFC 3339, else as written.
std::string shown_time(const std::string& text) {
    return my_servers::friendly_time(text).value_or(text);
}

// Gives an empty text when the failure object or its code is missing, so callers can compare the
// result with known codes without a null check.
std::string failure_code(const json& row) {
    const json* failure = app_tools::object_at(row, "failure");
    return failure ? text_or(*failure, "code", "") : std::string();
}

// Expects a row that has been through visible_server, which adds destroyed_reason; a raw row would
// lose that last part. Optional parts are appended in a fixed order, and an absent one leaves no
// empty column.
std::string row_line(const json& row) {
    std::string line =
        fmt::format("- {} | {} | {} | {} | {}", text_or(row, "server_id", "-"),
                    text_or(row, "name", "(未命名)"), text_or(row, "region", "-"),
                    my_servers::state_label(text_or(row, "state", "")), text_or(row, "ip", "地址未就绪"));
    // For a server the provider has removed, this note replaces both the price and the paid-until
    // date. The state label earlier in the line is not touched, so an "active" row still reads
    // "可用" here while server_row_fact reports "gone".
    if (app_tools::bool_at(row, "provider_gone") == true) {
        line += " | 云服务商已删除，不再扣费";
    } else {
        // A missing or negative price counts as 0 and prints "0.00"; 20 cents prints "0.20".
        const auto cents = count_at(row, "daily_price_cents").value_or(0);
        line += fmt::format(" | 每天 {:.2f} 美元", static_cast<double>(cents) / 100.0);
        const auto paid_until = trimmed_text(row, "paid_until");
        // The sentence promises a daily renewal, so it needs active billing as well as a date; a
        // stopped server with a date left in its row shows neither.
        if (text_or(row, "billing_state", "") == "active" && paid_until)
            line += fmt::format(" | 已付至 {}（每天自动续扣；扣不到即停机）", shown_time(*paid_until));
    }
    const auto used = count_at(row, "traffic_used_bytes");
    const auto limit = count_at(row, "traffic_limit_bytes");
    // A missing or zero limit drops the whole traffic part, and with it the plan quota and reset
    // time that are added in brackets inside this block.
    if (used && limit && *limit > 0) {
        line += fmt::format(" | 本月流量 {}", my_servers::traffic_text(*used, *limit));
        std::vector<std::string> details;
        if (const auto gib = app_tools::int_at(row, "transfer_gib"); gib && *gib > 0)
            details.push_back(fmt::format("机型月额度 {} GiB", *gib));
        if (const auto reset = trimmed_text(row, "traffic_reset_at"))
            details.push_back(fmt::format("{} 清零", shown_time(*reset)));
        if (!details.empty())
            line += fmt::format("（{}）", fmt::join(details, "，"));
    }
    // Any text other than "ok" brings the note, an empty one included; a missing or null member
    // does not.
    if (const auto* traffic = text_at(row, "traffic_state"); traffic && *traffic != "ok")
        line += " | 流量超支已停机（未付费）";
    if (app_tools::bool_at(row, "node_ready") == true)
        line += " | 可建配置";
    if (const auto* reason = text_at(row, "destroyed_reason"))
        line += fmt::format(" | {}", *reason);
    return line;
}

// The label of a failure's stage, and the word the display fact carries.
std::pair<std::string_view, std::string_view> stage_of(const json& failure) {
    const auto* stage = text_at(failure, "stage");
    const std::string_view s = stage ? std::string_view(*stage) : std::string_view();
    if (s == "error")
        return {"出错", "error"};
    if (s == "booting")
        return {"开机", "booting"};
    if (s == "creating")
        return {"创建", "creating"};
    if (s == "verifying")
        return {"校验", "verifying"};
    if (s == "installing")
        return {"装环境", "installing"};
    // A stage outside the five is not passed through: "boot" gives "unknown" although "booting" is
    // known. The returned views point at literals, so they stay valid after the failure object is
    // gone.
    return {"未知阶段", "unknown"};
}

// Both spellings of the cancelled state are accepted. A missing or unlisted state gets the neutral
// "状态更新", so the event still has a line.
std::string_view event_label(const json& event) {
    const auto* state = text_at(event, "state");
    const std::string_view s = state ? std::string_view(*state) : std::string_view();
    if (s == "pending_payment")
        return "待支付";
    if (s == "paid")
        return "已支付";
    if (s == "provisioning")
        return "开通中";
    if (s == "ready")
        return "已就绪";
    if (s == "failed")
        return "失败";
    if (s == "canceled" || s == "cancelled")
        return "已取消";
    return "状态更新";
}

std::string events_text(const json& report) {
    const json* events = app_tools::array_at(report, "recent_events");
    // This form has no line break at its end, so the caller's closing sentence follows on the same
    // line. The filled form ends each event with a break, which puts that sentence on a line of
    // its own.
    if (events == nullptr || events->empty())
        return "最近 0 条订单事件。";
    // Takes events from the front and does not sort them, so the heading's "新的在前" rests on the
    // order the service gives. With 30 events the first 20 are printed.
    const std::size_t shown = std::min(events->size(), kListedEvents);
    std::string text = fmt::format("最近 {} 条订单事件（新的在前）：\n", shown);
    for (std::size_t i = 0; i < shown; ++i) {
        const json& event = (*events)[i];
        const auto* at = text_at(event, "at");
        const std::string when = at ? shown_time(*at) : std::string("时间未知");
        text += fmt::format("- {} | {}", when, event_label(event));
        if (const auto detail = trimmed_text(event, "detail"))
            text += fmt::format(" | {}", *detail);
        text += "\n";
    }
    return text;
}

}  // namespace

namespace my_servers {

// The comparison is exact and case-sensitive, so "Active" gets "状态未知". The four set-up states
// share one label here; stage_of is what tells them apart in a failure report.
std::string_view state_label(std::string_view state) {
    if (state == "creating" || state == "booting" || state == "installing" || state == "verifying")
        return "安装中";
    if (state == "active" || state == "healthy")
        return "可用";
    if (state == "error")
        return "出错";
    if (state == "destroying")
        return "正在销毁";
    if (state == "destroyed")
        return "已销毁";
    if (state == "gone")
        return "已失效";
    return "状态未知";
}

std::optional<std::string> friendly_time(std::string_view text) {
    const auto ms = base::parse_rfc3339(text);
    if (!ms)
        return std::nullopt;
    // Rounds down to whole seconds before 1970 as well, where plain division would round towards
    // zero: -1 ms gives (-1 - 999) / 1000 = -1, and -1000 ms gives -1999 / 1000 = -1.
    const std::time_t seconds = static_cast<std::time_t>(*ms >= 0 ? *ms / 1000 : (*ms - 999) / 1000);
    std::tm local{};
    // The zone is the one the C library currently holds. A time that cannot be converted gives
    // nothing, as unreadable text does, so callers have a single failure case.
    if (localtime_r(&seconds, &local) == nullptr)
        return std::nullopt;
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    if (n == 0)
        return std::nullopt;
    return std::string(buf, n);
}

std::string traffic_text(std::uint64_t used_bytes, std::uint64_t accumulated_bytes) {
    constexpr double kGiB = 1073741824.0;
    // Divides by 1024³, not by 10⁹: 1610612736 / 1073741824 = 1.5, shown as "1.5 GiB".
    const auto gib = [&](std::uint64_t bytes) {
        return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB);
    };
    if (accumulated_bytes == 0)
        return fmt::format("已用 {}", gib(used_bytes));
    return fmt::format("已用 {} / 已累计 {}", gib(used_bytes), gib(accumulated_bytes));
}

json visible_server(const json& row) {
    json out = json::object();
    // A row that is not an object becomes {} and is not dropped, so it still counts in the total
    // that MyServers prints.
    if (!row.is_object())
        return out;
    // Works as an allow list: a member the service adds later stays hidden until it is named in
    // kVisibleMembers, whose written length must then grow too. Values are copied unchanged, null
    // included.
    for (const auto member : kVisibleMembers)
        if (const auto it = row.find(member); it != row.end())
            out[std::string(member)] = *it;
    // The failure is set to null even if the row had none, so a destroyed row always carries the
    // member. Its code is then read from row, because out has already lost it.
    if (text_or(row, "state", "") == "destroyed") {
        out["failure"] = nullptr;
        const std::string code = failure_code(row);
        out["destroyed_reason"] = code == "traffic_overage"  ? "因流量超支停机删除"
                                  : code == "billing_unpaid" ? "因余额不足停机删除"
                                                             : "已销毁";
    }
    return out;
}

std::optional<Fact> server_row_fact(const json& row) {
    // Takes the raw row: visible_server has cleared the failure code from which the "destroyed"
    // parameter is derived below.
    const auto* name = app_tools::nonempty_text_at(row, "name");
    const auto* region = app_tools::nonempty_text_at(row, "region");
    if (name == nullptr || region == nullptr)
        return std::nullopt;
    std::string state = text_or(row, "state", "");
    // A removed server overrides any state but "destroyed": "active" becomes "gone", while a
    // destroyed row keeps its state and so still gets its reason below.
    if (app_tools::bool_at(row, "provider_gone") == true && state != "destroyed")
        state = "gone";
    static constexpr std::array<std::string_view, 10> kKnown = {
        "gone",     "error",     "active",    "booting",    "healthy",
        "creating", "verifying", "destroyed", "installing", "destroying"};
    // A new service state reaches the display as "unknown" until it is added to kKnown;
    // state_label has its own list and needs the same addition.
    const bool known = std::find(kKnown.begin(), kKnown.end(), state) != kKnown.end();
    json params{{"name", *name}, {"region", *region}, {"state", known ? state : std::string("unknown")}};
    if (const auto* ip = text_at(row, "ip"))
        params["ip"] = *ip;
    if (state == "destroyed") {
        const std::string code = failure_code(row);
        // Only the two billing codes are passed on; any other code, or none, is reported as
        // "user". visible_server words the same two codes, so a new one belongs in both places.
        params["destroyed"] =
            code == "traffic_overage" || code == "billing_unpaid" ? code : std::string("user");
    }
    return app_tools::display::fact(FactKey::ServerRow, std::move(params));
}

OrvenError failure(const services::Error& error) {
    return app_tools::tool_error(error);
}

}  // namespace my_servers

ostrel::tools::ToolResult MyServersTool::execute(json, const ostrel::tools::ToolContext& ctx) const {
    // The test for an empty callable must come first, since calling an empty std::function throws
    // std::bad_function_call. The callable is asked on each run, so a change of sign-in takes
    // effect without rebuilding the tool.
    if (!signed_in_ || !signed_in_())
        return app_tools::finish(ctx, "MyServers",
                                 failed(sign_in_required("需要先登录才能查看自己的服务器")));
    auto answer = services_->my_servers();
    if (!answer)
        return app_tools::finish(ctx, "MyServers", failed(my_servers::failure(answer.error())));
    const json& listed = *answer;
    const json* rows = app_tools::array_at(listed, "servers");
    json visible = json::array();
    std::vector<Fact> facts;
    if (rows != nullptr) {
        for (const auto& row : *rows)
            visible.push_back(my_servers::visible_server(row));
        for (std::size_t i = 0; i < rows->size() && i < kRowFacts; ++i)
            if (auto fact = my_servers::server_row_fact((*rows)[i]))
                facts.push_back(std::move(*fact));
    }
    // An answer without a "servers" array ends here like one with an empty array: a successful
    // result that says there are no servers.
    if (visible.empty())
        facts.push_back(app_tools::display::fact(FactKey::ServersEmpty));

    std::optional<json> pool;
    if (const json* given = app_tools::object_at(listed, "traffic_pool")) {
        const auto used = count_at(*given, "used_bytes");
        const auto limit = count_at(*given, "limit_bytes");
        // The pool is used only when both counts can be read; otherwise it is left out of the text
        // and the data alike. Other members of the service's pool object are not copied.
        if (used && limit)
            pool = json{{"used_bytes", *used}, {"limit_bytes", *limit}};
    }

    std::vector<std::string> lines;
    if (pool) {
        const auto used = (*pool)["used_bytes"].get<std::uint64_t>();
        const auto limit = (*pool)["limit_bytes"].get<std::uint64_t>();
        lines.push_back(
            limit != 0
                ? fmt::format("本月流量：{}（已累计按月逐日增长，不是整月一次性给满；账号级「上限」另算，"
                              "这里不列）",
                              my_servers::traffic_text(used, limit))
                : fmt::format("本月流量：{}", my_servers::traffic_text(used, 0)));
    }
    if (visible.empty()) {
        lines.emplace_back("你名下还没有自建服务器。");
    } else {
        lines.push_back(fmt::format("共 {} 台服务器：", visible.size()));
        for (const auto& row : visible)
            lines.push_back(row_line(row));
    }
    // visible and then pool are moved from here on, so the text lines that read them have to be
    // finished first.
    json data{{"servers", std::move(visible)}};
    if (pool)
        data["traffic_pool"] = std::move(*pool);
    return app_tools::finish(ctx, "MyServers",
                             ToolOutcome::success(fmt::format("{}", fmt::join(lines, "\n")), std::move(data))
                                 .with_display(std::move(facts), Changed::None));
}

ostrel::tools::ToolResult MyServerWalletTool::execute(json, const ostrel::tools::ToolContext& ctx) const {
    if (!signed_in_ || !signed_in_())
        return app_tools::finish(ctx, "MyServerWallet", failed(sign_in_required("需要先登录才能查看余额")));
    auto answer = services_->my_server_wallet();
    if (!answer)
        return app_tools::finish(ctx, "MyServerWallet", failed(my_servers::failure(answer.error())));
    const json& wallet = *answer;
    // A balance must be a whole number of cents: 12.5 gives no value and ends in the INTERNAL
    // error below, without rounding. Negative balances are valid, and -250 prints "-2.50".
    const auto balance = app_tools::int_at(wallet, "balance_cents");
    const std::string currency = trimmed_text(wallet, "currency").value_or("USD");
    const auto updated_at = trimmed_text(wallet, "updated_at");
    json data{{"balance_cents", balance ? json(*balance) : json(nullptr)},
              {"currency", currency},
              {"updated_at", updated_at ? json(*updated_at) : json(nullptr)}};
    if (!balance)
        return app_tools::finish(ctx, "MyServerWallet",
                                 failed(OrvenError::make("INTERNAL", "余额数据不完整")));
    const std::string amount = fmt::format("{:.2f} {}", static_cast<double>(*balance) / 100.0,
                                           currency == "USD" ? std::string("美元") : currency);
    // A time that cannot be read is not repeated in the sentence, which then calls it unknown; the
    // data still holds its trimmed text.
    const auto when = updated_at ? my_servers::friendly_time(*updated_at) : std::nullopt;
    std::string summary = when ? fmt::format("余额 {}，截至 {}。这是最近一次快照。", amount, *when)
                               : fmt::format("余额 {}，读取时间未知。这是最近一次快照。", amount);
    return app_tools::finish(
        ctx, "MyServerWallet",
        ToolOutcome::success(std::move(summary), std::move(data)).with_display({}, Changed::None));
}

// minLength 1 still admits a text of blanks, so execute() trims the value and checks it again.
json MyServerFailureTool::input_schema() const {
    return {{"type", "object"},
            {"properties", {{"server_id", {{"type", "string"}, {"minLength", 1}}}}},
            {"required", {"server_id"}},
            {"additionalProperties", false}};
}

ostrel::tools::ToolResult MyServerFailureTool::execute(json input,
                                                       const ostrel::tools::ToolContext& ctx) const {
    // Refusals happen before the service is called, which is why they can state Changed::None.
    auto refuse = [&](std::string_view reason, std::string message) {
        return app_tools::finish(ctx, "MyServerFailure",
                                 ToolOutcome::fail(app_tools::invalid_argument(reason, std::move(message)))
                                     .with_display({}, Changed::None));
    };
    if (!input.is_object())
        return refuse("invalid_payload", "参数必须是一个对象");
    // Runs before the server_id check, so an input with both problems names the unknown argument.
    // Among several, the first in key order is named, since nlohmann::json keeps object keys
    // sorted: "alpha" before "zeta".
    if (auto key = app_tools::first_key_outside(input, {"server_id"}))
        return refuse("unknown_argument", fmt::format("不支持的参数 {}", *key));
    const auto server_id = trimmed_text(input, "server_id");
    if (!server_id)
        return refuse("missing_server_id", "缺少 server_id");

    auto answer = services_->my_server_failure(*server_id);
    if (!answer)
        return app_tools::finish(ctx, "MyServerFailure", failed(my_servers::failure(answer.error())));
    const json& report = *answer;
    const std::string name = text_or(report, "name", "这台服务器");
    const std::string state = text_or(report, "state", "");
    const std::string events = events_text(report);

    std::vector<Fact> facts;
    std::string summary;
    // A null failure is treated like a missing one. The object and key checks must come first,
    // because operator[] on a const json requires an object that has the key.
    const json* failure = report.is_object() && report.contains("failure") && !report["failure"].is_null()
                              ? &report["failure"]
                              : nullptr;
    if (failure != nullptr) {
        const auto [stage_label, stage_word] = stage_of(*failure);
        const bool retryable = app_tools::bool_at(*failure, "retryable") == true;
        // The code fact is optional and goes first, so a failure gives two or three facts, and
        // stage is not at a fixed index.
        if (const auto* code = text_at(*failure, "code"))
            facts.push_back(app_tools::display::fact(FactKey::ServerFailureCode, json{{"code", *code}}));
        facts.push_back(app_tools::display::fact(FactKey::ServerStage, json{{"stage", stage_word}}));
        facts.push_back(
            app_tools::display::fact(FactKey::ServerRetryable, json{{"value", retryable ? "yes" : "no"}}));
        summary =
            fmt::format("{}（{}）这次失败在「{}」：{}，{}。\n{}没有建机原始日志。", name,
                        my_servers::state_label(state), stage_label, text_or(*failure, "message", "没有说明"),
                        retryable ? "可以重试" : "不能重试", events);
    } else if (state == "error") {
        // The server is in error but there is no failure to describe, so the facts carry advice
        // where the stage and the retry answer would be.
        facts.push_back(app_tools::display::fact(FactKey::ServerRecordIncomplete));
        facts.push_back(app_tools::display::fact(FactKey::ServerAdviceRebuild));
        summary =
            fmt::format("{}这次失败的记录不完整，建议重建或联系支持；{}没有建机原始日志。", name, events);
    } else {
        facts.push_back(app_tools::display::fact(FactKey::ServerNoRecord));
        summary = fmt::format("{}（{}）本次进程内没有失败记录；这不代表从未失败。\n{}没有建机原始日志。",
                              name, my_servers::state_label(state), events);
    }
    // Finding no failure record is still a success, as the question has been answered. The data is
    // the whole report, so it also holds the events beyond the 20 printed.
    return app_tools::finish(
        ctx, "MyServerFailure",
        ToolOutcome::success(std::move(summary), report).with_display(std::move(facts), Changed::None));
}

}  // namespace tolm::node_tools
