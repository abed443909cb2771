/*
 * Carries one mode switch through up to three service calls: one without consent, one after the
 * user agreed on a card, and one more after the helper was approved. The refusal of the first call
 * supplies the configuration id and mode that the card shows, the consent is checked against and
 * the later calls repeat, so they all speak of the same switch. Steps hand errors back as results,
 * and execute turns whatever error is left into a failed outcome with a sentence on where the
 * connection stands.
 */
#include "src/net_tools/config_mode.hpp"

#include <fmt/format.h>

#include <vector>

#include "engine/tools/tool_context.hpp"
#include "src/app_commands/questions.hpp"
#include "src/app_tools/policy.hpp"
#include "src/app_tools/service_error.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/i18n/card_texts.hpp"
#include "src/net_tools/common.hpp"
#include "src/services/services.hpp"

namespace tolm::net_tools {

namespace {

using app_tools::display::Fact;
using RunResult = base::Result<ToolOutcome, OrvenError>;

base::Result<std::string, OrvenError> parse_mode_input(const json& input) {
    if (!input.is_object())
        return base::err(app_tools::invalid_argument("invalid_payload", "参数必须是一个对象"));
    // Foreign keys are refused before the mode is looked at. {"mode": "tun", "confirm": true}
    // therefore fails on "confirm" instead of being run as a plain switch, and a caller cannot
    // supply consent as an argument.
    for (const auto& [key, value] : input.items()) {
        if (key != "mode")
            return base::err(app_tools::invalid_argument(
                "unknown_argument", fmt::format("不支持的参数 {}；确认由界面卡片完成", key)));
    }
    const auto* mode = text_at(input, "mode");
    // A mode that is not text, such as 1, ends here as well and is reported as missing.
    if (mode == nullptr)
        return base::err(app_tools::invalid_argument("invalid_connect_mode", "缺少 mode"));
    if (*mode != "tun" && *mode != "system_proxy")
        return base::err(app_tools::invalid_argument("invalid_connect_mode",
                                                     "只支持「Tun 模式」与「Proxy 模式」两种方式"));
    return *mode;
}

// The service's "system_proxy" becomes "proxy" in the fact. An empty or unfamiliar mode yields no
// fact rather than a wrong one.
std::vector<Fact> mode_facts(const std::string& mode) {
    if (mode == "system_proxy")
        return {fact(FactKey::ModeCurrent, json{{"mode", "proxy"}})};
    if (mode == "tun")
        return {fact(FactKey::ModeCurrent, json{{"mode", "tun"}})};
    return {};
}

ToolOutcome mode_success_outcome(const json& value) {
    const auto* mode_text = text_at(value, "mode");
    const std::string mode = mode_text ? *mode_text : std::string();
    const std::string label = mode_label(mode);
    auto facts = mode_facts(mode);
    std::string text;
    // `changed` is tested first, so an unchanged mode says nothing about the connection even if
    // the answer has connected true. A missing flag counts as false in both tests.
    if (!bool_at(value, "changed").value_or(false)) {
        text = fmt::format("已经是「{}」，没有改动。", label);
    } else if (bool_at(value, "connected").value_or(false)) {
        text = fmt::format(
            "已切换到「{}」，连接已恢复。切换会顺带应用这套配置其它待生效的改动（DNS、分流、节点集）。",
            label);
        facts.push_back(fact(FactKey::ConnectionState, json{{"state", "restored"}}));
    } else {
        text = fmt::format("已换成「{}」，下次连接生效。", label);
        facts.push_back(fact(FactKey::ConnectionState, json{{"state", "unchanged"}}));
        facts.push_back(fact(FactKey::EffectNextConnect));
    }
    return ToolOutcome::success(std::move(text), value).with_display(std::move(facts), Changed::None);
}

RunResult switched_or_error(const services::JsonResult& answer) {
    if (answer)
        return mode_success_outcome(*answer);
    return base::err(app_tools::service_error(answer.error()));
}

}  // namespace

std::string mode_label(const std::string& mode) {
    return std::string(i18n::cards::mode_name(mode));
}

std::optional<ModeConfirmation> confirmation_request(const services::Error& error) {
    const auto* s = error.service();
    if (s == nullptr || !s->details)
        return std::nullopt;
    const json& d = *s->details;
    const auto* reason = text_at(d, "reason");
    const auto* config_id = text_at(d, "config_id");
    const auto* mode = text_at(d, "mode");
    const auto* previous = text_at(d, "previous_mode");
    // All the fields are required together. A refusal that gives the reason but lacks, say,
    // previous_mode yields nothing, and run then reports it as an ordinary error without showing a
    // card.
    if (!reason || *reason != "confirmation_required" || !config_id || !mode || !previous)
        return std::nullopt;
    return ModeConfirmation{*config_id, *mode, *previous};
}

ToolOutcome mode_failure_outcome(OrvenError error) {
    // The details and the retry flag are copied out here because the error is moved into the
    // outcome further down.
    const json details = error.details ? *error.details : json();
    const bool retryable = error.retryable;
    Changed changed = Changed::None;
    const auto restored = bool_at(details, "restored");
    // restored true gives Restored and restored false gives Unknown; without the field the marker
    // stays None. A cancelled run keeps None whatever its details hold.
    if (error.code != "CANCELLED" && error.details && restored)
        changed = *restored ? Changed::Restored : Changed::Unknown;
    const auto* mode_text = text_at(details, "mode");
    const auto* previous_text = text_at(details, "previous_mode");
    const std::string mode = mode_text ? *mode_text : std::string();
    const std::string previous = previous_text ? *previous_text : std::string();

    std::vector<Fact> facts;
    std::string sentence;
    // `restored` is an optional, and an empty one equals neither true nor false. An error without
    // the field, such as {"reason": "switch_in_progress"}, thus passes all the branches and gets
    // no facts and no sentence on the connection.
    if (restored == true) {
        facts = mode_facts(previous);
        facts.push_back(fact(FactKey::ConnectionState, json{{"state", "restored"}}));
        sentence = fmt::format("已回到原来的「{}」，连接已恢复。", mode_label(previous));
    } else if (restored == false && bool_at(details, "changed") == false) {
        // The mode was rolled back but the connection was not, so the previous mode is the one to
        // name.
        facts = mode_facts(previous);
        facts.push_back(fact(FactKey::ConnectionState, json{{"state", "disconnected"}}));
        sentence = fmt::format("接管方式已回到「{}」，但连接没恢复，现在是断开状态。", mode_label(previous));
    } else if (restored == false) {
        // Also taken when `changed` is missing: only an explicit false counts as a rollback.
        facts = mode_facts(mode);
        facts.push_back(fact(FactKey::ConnectionState, json{{"state", "disconnected"}}));
        sentence = fmt::format("当前是断开状态，接管方式已改为「{}」但未连上。", mode_label(mode));
    }
    auto outcome = ToolOutcome::fail(std::move(error));
    if (!sentence.empty())
        push_sentence(outcome.summary, sentence);
    if (retryable)
        push_sentence(outcome.summary, "稍后可以重试一次。");
    outcome = std::move(outcome).with_display(std::move(facts), changed);
    // Reconnecting is offered only in the two cases that end disconnected.
    if (restored == false)
        outcome = std::move(outcome).with_next(NextAction{"重新连接", "VpnConnect", json::object()});
    return outcome;
}

// States the same limits that parse_mode_input enforces; a new mode or argument has to be added in
// both places.
nlohmann::json ConfigSetModeTool::input_schema() const {
    return {{"type", "object"},
            {"properties", {{"mode", {{"type", "string"}, {"enum", {"system_proxy", "tun"}}}}}},
            {"required", {"mode"}},
            {"additionalProperties", false}};
}

RunResult ConfigSetModeTool::run(const json& input, const ostrel::tools::ToolContext& ctx) const {
    auto mode = parse_mode_input(input);
    if (!mode)
        return base::err(std::move(mode.error()));
    // Read before the card blocks this thread, so the helper guide is later started for the
    // request that was current when the tool was called.
    const auto scope = app_tools::policy::current_request_id(ctx.session_id);
    // No configuration id means the one in use, and false means no consent yet. If this call
    // succeeds, no card is shown.
    auto first = services_->config_set_mode(std::nullopt, *mode, false);
    if (first)
        return mode_success_outcome(*first);
    const auto confirmation = confirmation_request(first.error());
    if (!confirmation)
        return base::err(app_tools::service_error(first.error()));
    auto consented = ask_for_confirmation(*confirmation, ctx);
    if (!consented)
        return consented;
    // Uses the id from the refusal instead of an empty one, so the switch applies to the
    // configuration the user agreed to even if another came into use while the card was open.
    auto switched = services_->config_set_mode(confirmation->config_id, confirmation->mode, true);
    if (switched)
        return mode_success_outcome(*switched);
    return recover_helper_permission(switched.error(), *confirmation, scope, ctx.cancel_token);
}

RunResult ConfigSetModeTool::ask_for_confirmation(const ModeConfirmation& confirmation,
                                                  const ostrel::tools::ToolContext& ctx) const {
    const auto request = app_tools::policy::current_request_id(ctx.session_id);
    // The card is registered under a request id and the consent is looked up by it, so without one
    // the run stops before asking.
    if (!request)
        return base::err(OrvenError::make("INTERNAL", "无法确定当前请求，接管方式没有切换"));
    app_commands::questions::QuestionExtras card;
    card.kind = "config_set_mode_confirm";
    // Index 1 is the cancel option, so the preselected choice changes nothing.
    card.default_index = 1;
    card.details = json{{"config_id", confirmation.config_id},
                        {"mode", confirmation.mode},
                        {"previous_mode", confirmation.previous_mode},
                        {"will_disconnect", true}};
    // The window draws the card in its language from the kind and the details; the answer is the option.
    auto& questions = questions_ ? *questions_ : app_commands::questions::Registry::global();
    const std::string answer =
        ask_on_card(questions, ctx.session_id, *request,
                    i18n::cards::mode_switch_question(confirmation.previous_mode, confirmation.mode),
                    i18n::cards::confirm_options(i18n::cards::kSwitch), std::move(card), ctx.cancel_token);
    // The answer text alone is not enough: the registry must also hold a consent for this session,
    // request, configuration and mode. The text is compared first, so a refusal never touches the
    // consent record.
    const bool consented =
        answer == app_commands::questions::kModeConsentAnswer &&
        questions.consume_mode_consent(ctx.session_id, *request, confirmation.config_id, confirmation.mode);
    if (!consented) {
        return base::err(OrvenError::make("CANCELLED", "用户取消了切换，接管方式没有改动")
                             .with_details(json{{"config_id", confirmation.config_id},
                                                {"mode", confirmation.mode},
                                                {"previous_mode", confirmation.previous_mode}}));
    }
    // The empty text only tells run to go on; this outcome is not shown to anyone.
    return ToolOutcome::success(std::string());
}

RunResult ConfigSetModeTool::recover_helper_permission(const services::Error& error,
                                                       const ModeConfirmation& confirmation,
                                                       const std::optional<std::string>& scope,
                                                       const base::CancellationToken& token) const {
    if (!helper_guide::is_guideable(error, *services_))
        return base::err(app_tools::service_error(error));
    helper_guide::ServicesReadiness readiness(services_);
    auto guide = helper_guide::start(scope, readiness, true, waits_.registry_or_global());
    // Without a guide to wait for, the retry below is made at once.
    if (guide) {
        const auto waited = helper_guide::wait(*guide, readiness, waits_.interval, waits_.limit, token);
        if (waited != helper_guide::GuideOutcome::Approved) {
            // The service's own message is kept and the reason the wait ended is added after it.
            auto e = app_tools::service_error(error);
            push_sentence(e.message, waited == helper_guide::GuideOutcome::Timeout
                                         ? "等待授权超时，接管方式没有改动。"
                                         : "已取消等待授权，接管方式没有改动。");
            return base::err(std::move(e));
        }
    }
    // The consent given on the card covers this retry, so no second card appears. Its error is
    // returned as it is, without another guide, which keeps the run from looping.
    return switched_or_error(services_->config_set_mode(confirmation.config_id, confirmation.mode, true));
}

ostrel::tools::ToolResult ConfigSetModeTool::execute(nlohmann::json input,
                                                     const ostrel::tools::ToolContext& ctx) const {
    auto ran = run(input, ctx);
    return app_tools::finish(ctx, "ConfigSetMode",
                             ran ? std::move(*ran) : mode_failure_outcome(std::move(ran.error())));
}

}  // namespace tolm::net_tools
