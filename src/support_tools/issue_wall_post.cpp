// Posting the user's problem to the public issue wall: strict argument checks, the model's texts masked as a
// problem report's are (node addresses and names, credentials, public addresses, e-mail, home folders), a
// sign-in check, a confirmation card that shows exactly what will be published, and then one post under an
// idempotency key derived from the conversation and the model's correlation id.
#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/app_commands/questions.hpp"
#include "src/app_tools/policy.hpp"
#include "src/app_tools/service_error.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/control_plane/issues.hpp"
#include "src/i18n/card_texts.hpp"
#include "src/reports/redact.hpp"
#include "src/secrets/store.hpp"
#include "src/services/services.hpp"
#include "src/services/troubleshooting/report_context.hpp"
#include "src/store/db.hpp"
#include "src/support_tools/support_tools.hpp"

namespace tolm::support_tools {

namespace {

using app_tools::display::Changed;
using app_tools::envelope::NextAction;
using app_tools::envelope::ToolOutcome;
using nlohmann::json;

constexpr const char* kPostTarget = "tolm_lib::tools::issue_wall";
constexpr const char* kPostToolName = "submit_issue_to_public_wall";

// One diagnosis step as parse_steps accepts it. The two optional fields stay empty when the
// argument is absent or null, and step_json then leaves the key out instead of writing a null.
struct StepInput {
    std::string step;
    bool ok = false;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> reason;
};

// The checked arguments of one post. parse_submit fills it, mask_free_texts rewrites the free
// texts in place, and after that the confirmation card and the payload both read this same object,
// so the texts the user confirms are the texts that are sent.
struct SubmitInput {
    std::string title;
    std::string summary;
    std::string expected;
    std::string actual;
    std::string repro;
    std::string session_id;
    std::string stage;
    std::vector<StepInput> steps;
    std::optional<std::string> error_code;
};

using Checked = base::Result<std::string, OrvenError>;

// The default nlohmann::json object keeps its keys sorted, so with several unknown keys the error
// names the first in byte order, whatever order the model wrote them in. Callers check that the
// value is an object before they ask.
std::optional<std::string> first_unknown_key(const json& object,
                                             std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return key;
    return std::nullopt;
}

// Returns the trimmed text, or an error that names the key. A missing key, a value that is not a
// string and a blank string all give missing_field, and this test runs before the length checks,
// so a minimum of 0 still does not let a blank text through.
Checked required_text(const json& object, const char* key, std::size_t min_chars, std::size_t max_chars) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || base::utf8::trim(it->get_ref<const std::string&>()).empty())
        return base::err(invalid("missing_field", fmt::format("缺少 {}", key)));
    const std::string text(base::utf8::trim(it->get_ref<const std::string&>()));
    // The length is taken after trimming and with utf8::count instead of size(), because the
    // limits are meant in characters: a Chinese title of 8 characters takes 24 bytes in UTF-8 but
    // must count as 8.
    const auto chars = base::utf8::count(text);
    if (chars < min_chars)
        return base::err(invalid("too_short", fmt::format("{} 太短，多写一句实际发生了什么", key)));
    if (chars > max_chars)
        return base::err(invalid("too_long", fmt::format("{} 超过 {} 字", key, max_chars)));
    return text;
}

// Takes a pointer so that a missing key can arrive as null and share the missing_steps error with
// a value of the wrong type. The first bad item ends the parse, so a caller gets either the whole
// list in its given order or one error, and never a part of the list.
base::Result<std::vector<StepInput>, OrvenError> parse_steps(const json* steps) {
    if (steps == nullptr || !steps->is_array())
        return base::err(invalid("missing_steps", "缺少 diagnosis.steps"));
    if (steps->empty())
        return base::err(invalid("missing_steps", "diagnosis.steps 至少要有一条"));
    if (steps->size() > 3)
        return base::err(invalid("too_many_steps", "steps 最多 3 条"));
    std::vector<StepInput> out;
    for (const auto& item : *steps) {
        if (!item.is_object())
            return base::err(invalid("invalid_steps", "steps 的每一项必须是对象"));
        if (auto key = first_unknown_key(item, {"ok", "step", "reason", "duration_ms"}))
            return base::err(invalid("unknown_argument", fmt::format("steps 里不支持的参数 {}", *key)));
        StepInput step;
        auto name = required_text(item, "step", 1, 32);
        if (!name)
            return base::err(name.error());
        // Narrower than the check on stage in parse_submit: "ai" is a valid stage but not a valid
        // step. The enum for step in input_schema lists the same three names and has to change
        // together with this line.
        if (*name != "rotate" && *name != "config_update" && *name != "connectivity")
            return base::err(invalid("invalid_steps", "step 取值不合法"));
        step.step = *name;
        const auto ok = item.find("ok");
        if (ok == item.end() || !ok->is_boolean())
            return base::err(invalid("invalid_steps", "step.ok 必须是布尔值"));
        step.ok = ok->get<bool>();
        // An explicit null counts as absent, here and for reason and error_code. The sign and type
        // are checked before the conversion to an unsigned number, since a value such as -1 would
        // otherwise turn into a huge duration.
        if (const auto d = item.find("duration_ms"); d != item.end() && !d->is_null()) {
            if (!non_negative_integer(*d))
                return base::err(invalid("invalid_steps", "duration_ms 必须是非负整数"));
            step.duration_ms = d->get<std::uint64_t>();
        }
        if (const auto r = item.find("reason"); r != item.end() && !r->is_null()) {
            if (!r->is_string())
                return base::err(invalid("invalid_steps", "step.reason 必须是字符串"));
            // Unlike the texts read through required_text, the reason is neither trimmed nor
            // required to be filled, so surrounding spaces count towards the 64 and an empty
            // string is kept as a reason.
            if (base::utf8::count(r->get_ref<const std::string&>()) > 64)
                return base::err(invalid("invalid_steps", "step.reason 最长 64 字"));
            step.reason = r->get<std::string>();
        }
        out.push_back(std::move(step));
    }
    return out;
}

// Checks everything before run does any other work and stops at the first problem, so the model
// gets one error at a time. These are the limits of input_schema written out a second time in
// code; a limit changed in one place has to be changed in the other.
base::Result<SubmitInput, OrvenError> parse_submit(const json& args) {
    if (!args.is_object())
        return base::err(invalid("invalid_payload", "参数必须是一个对象"));
    if (auto key = first_unknown_key(args, {"title", "summary", "expected", "actual", "repro", "diagnosis"}))
        return base::err(invalid("unknown_argument", fmt::format("不支持的参数 {}", *key)));
    SubmitInput in;
    // Each row pairs an argument with the member it fills and its length limits, so one loop
    // serves all five texts. The row order is also the order in which errors are reported: if
    // title and repro are both missing, the error names title.
    for (const auto& [key, field, min_chars, max_chars] :
         std::initializer_list<std::tuple<const char*, std::string SubmitInput::*, std::size_t, std::size_t>>{
             {"title", &SubmitInput::title, 8, 120},
             {"summary", &SubmitInput::summary, 30, 2000},
             {"expected", &SubmitInput::expected, 0, 500},
             {"actual", &SubmitInput::actual, 0, 500},
             {"repro", &SubmitInput::repro, 0, 500}}) {
        auto text = required_text(args, key, min_chars, max_chars);
        if (!text)
            return base::err(text.error());
        in.*field = std::move(*text);
    }
    const auto diagnosis = args.find("diagnosis");
    if (diagnosis == args.end() || !diagnosis->is_object())
        return base::err(invalid("missing_diagnosis", "缺少 diagnosis"));
    if (auto key = first_unknown_key(*diagnosis, {"stage", "steps", "session_id", "error_code"}))
        return base::err(invalid("unknown_argument", fmt::format("diagnosis 里不支持的参数 {}", *key)));
    auto session = required_text(*diagnosis, "session_id", 1, 64);
    if (!session)
        return base::err(session.error());
    in.session_id = std::move(*session);
    auto stage = required_text(*diagnosis, "stage", 1, 64);
    if (!stage)
        return base::err(stage.error());
    if (*stage != "ai" && *stage != "rotate" && *stage != "connectivity" && *stage != "config_update")
        return base::err(invalid("invalid_stage", "stage 取值不合法"));
    in.stage = std::move(*stage);
    if (const auto code = diagnosis->find("error_code"); code != diagnosis->end() && !code->is_null()) {
        if (!code->is_string())
            return base::err(invalid("invalid_error_code", "error_code 必须是字符串"));
        const auto trimmed = base::utf8::trim(code->get_ref<const std::string&>());
        if (base::utf8::count(trimmed) > 64)
            return base::err(invalid("invalid_error_code", "error_code 过长"));
        // A blank code is treated as if none was given. The member stays empty and build_payload
        // omits the key, so no empty error_code is published.
        if (!trimmed.empty())
            in.error_code = std::string(trimmed);
    }
    const auto steps = diagnosis->find("steps");
    // The iterator must not be dereferenced when the key is missing, so that case is turned into a
    // null pointer, which parse_steps reports as missing_steps.
    auto parsed = parse_steps(steps != diagnosis->end() ? &*steps : nullptr);
    if (!parsed)
        return base::err(parsed.error());
    in.steps = std::move(*parsed);
    return in;
}

// The model's free texts masked as a report's are, with the user's own nodes and profiles as aliases.
void mask_free_texts(SubmitInput& in) {
    // Without an open store the context stays empty and the redactor still runs, only without the
    // user's own nodes and profiles as aliases. The texts are therefore passed through it in
    // either case.
    reports::ReportContext context;
    if (auto store = store::GLOBAL.get()) {
        auto conn = store->conn();
        services::fill_report_context(*conn, context, secrets::installed());
    }
    reports::Redactor redactor = reports::Redactor(false).with_aliases(
        context.node_servers, context.node_names, context.config_names, context.node_passwords);
    // The list holds pointers so that the members themselves are overwritten. A new free text in
    // SubmitInput has to be added here too, or it would reach the card and the payload unmasked.
    for (std::string* text : {&in.title, &in.summary, &in.expected, &in.actual, &in.repro})
        *text = redactor.redact_text(*text);
    for (auto& step : in.steps)
        if (step.reason)
            step.reason = redactor.redact_text(*step.reason);
    if (in.error_code)
        in.error_code = redactor.redact_text(*in.error_code);
}

json step_json(const StepInput& step) {
    json out{{"step", step.step}, {"ok", step.ok}};
    if (step.duration_ms)
        out["duration_ms"] = *step.duration_ms;
    if (step.reason)
        out["reason"] = *step.reason;
    return out;
}

// Used for both the card's details and the payload, which keeps the steps on the card identical to
// the steps that are posted.
json steps_json(const SubmitInput& in) {
    json out = json::array();
    for (const auto& step : in.steps)
        out.push_back(step_json(step));
    return out;
}

// Expects texts that mask_free_texts has already rewritten, because nothing is masked here. Nested
// braces become JSON objects when each element is a pair that starts with a string, so an entry
// with another shape would turn its whole level into an array.
json build_payload(const SubmitInput& in, const control_plane::issues::ClientInfo& client) {
    json diagnosis{{"session_id", in.session_id}, {"stage", in.stage}, {"steps", steps_json(in)}};
    if (in.error_code)
        diagnosis["error_code"] = *in.error_code;
    return {{"report_version", 1},
            {"client", client.to_json()},
            {"diagnosis", std::move(diagnosis)},
            {"issue",
             {{"title", in.title},
              {"summary", in.summary},
              {"expected", in.expected},
              {"actual", in.actual},
              {"repro", in.repro}}}};
}

// Gives the name used in the question text; the card's details and the payload carry the raw
// platform value. Whatever is neither "windows" nor "macos" is shown as Linux.
std::string platform_label(const std::string& platform) {
    if (platform == "windows")
        return "Windows";
    if (platform == "macos")
        return "macOS";
    return "Linux";
}

// The reason in the details matters as much as the code: failure_outcome looks for "not_logged_in"
// to add the hint on where to sign in, and PRECONDITION_FAILED alone would not trigger it.
OrvenError not_logged_in() {
    return OrvenError::make("PRECONDITION_FAILED", "先登录才能把问题发到问题墙")
        .with_details({{"reason", "not_logged_in"}});
}

// The reply's shape is not taken for granted: a url that is missing or not a string becomes empty,
// and duplicate counts only when it is exactly true. Duplicate is tested first so that a repeated
// post is not announced as a new one. The reply is moved into the outcome last, after the reads.
ToolOutcome success_outcome(const std::string& title, json reply) {
    const std::string url = reply.is_object() && reply.contains("url") && reply["url"].is_string()
                                ? reply["url"].get<std::string>()
                                : std::string();
    const bool duplicate = reply.is_object() && reply.contains("duplicate") && reply["duplicate"] == true;
    std::string summary;
    if (duplicate)
        summary = fmt::format("这个问题已经上报过，没有重复发布：{}（{}）", title, url);
    else if (!url.empty())
        summary = fmt::format("已发到问题墙：{}（{}）", title, url);
    else
        summary = fmt::format("已发到问题墙：{}", title);
    return ToolOutcome::success(std::move(summary), std::move(reply)).with_display({}, Changed::None);
}

// Turns an error from run into the tool's outcome. The three quiet codes report Changed::None.
// Other codes report Changed::Unknown, since a post that failed on the way may still have arrived,
// and they offer the local report as the next step.
ToolOutcome failure_outcome(OrvenError error) {
    // The code is copied and signed_out is worked out before the error is moved into the outcome,
    // because neither can be read from it afterwards.
    const std::string code = error.code;
    const bool quiet = code == "PRECONDITION_FAILED" || code == "INVALID_ARGUMENT" || code == "CANCELLED";
    const bool signed_out = error.details && error.details->is_object() &&
                            error.details->value("reason", json()) == json("not_logged_in");
    auto outcome =
        ToolOutcome::fail(std::move(error)).with_display({}, quiet ? Changed::None : Changed::Unknown);
    if (!quiet) {
        outcome.summary += "。本地报告仍然可用。";
        outcome.next_actions.push_back(NextAction{"生成本地报告", "IssueReport", json::object()});
    }
    if (signed_out)
        outcome.summary += "登录入口在左下角头像打开的账户弹层。";
    return outcome;
}

}  // namespace

// The same pair of sessions gives the same key, so a second attempt carries the key of the first
// even if the model has reworded the title. The separator byte keeps pairs apart that would
// otherwise join to the same text: "ab" with "c" and "a" with "bc" hash differently.
std::string submit_idempotency_key(std::string_view chat_session, std::string_view diagnosis_session) {
    const auto digest = base::sha256(std::string(chat_session) + '\x1f' + std::string(diagnosis_session));
    std::array<std::uint8_t, 16> b{};
    std::copy_n(digest.begin(), 16, b.begin());
    // Shapes the first 16 digest bytes as a version 4 UUID. The high half of byte 6 becomes 4, so
    // 0xAB turns into 0x4B, and the top two bits of byte 8 become 10, so 0xFF turns into 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which gives the usual groups of 8, 4, 4, 4 and 12
        // hex digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

json SubmitIssueToPublicWallTool::input_schema() const {
    const json step{{"type", "object"},
                    {"properties",
                     {{"step", {{"type", "string"}, {"enum", {"connectivity", "config_update", "rotate"}}}},
                      {"ok", {{"type", "boolean"}}},
                      {"duration_ms", {{"type", "integer"}, {"minimum", 0}}},
                      {"reason", {{"type", "string"}, {"maxLength", 64}}}}},
                    {"required", {"step", "ok"}},
                    {"additionalProperties", false}};
    return {
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}, {"minLength", 8}, {"maxLength", 120}}},
          {"summary", {{"type", "string"}, {"minLength", 30}, {"maxLength", 2000}}},
          {"expected", {{"type", "string"}, {"maxLength", 500}}},
          {"actual", {{"type", "string"}, {"maxLength", 500}}},
          {"repro", {{"type", "string"}, {"maxLength", 500}}},
          {"diagnosis",
           {{"type", "object"},
            {"properties",
             {{"session_id", {{"type", "string"}, {"minLength", 1}, {"maxLength", 64}}},
              {"stage", {{"type", "string"}, {"enum", {"connectivity", "config_update", "rotate", "ai"}}}},
              {"error_code", {{"type", "string"}, {"maxLength", 64}}},
              {"steps", {{"type", "array"}, {"maxItems", 3}, {"minItems", 1}, {"items", step}}}}},
            {"required", {"session_id", "stage", "steps"}},
            {"additionalProperties", false}}}}},
        {"required", {"title", "summary", "expected", "actual", "repro", "diagnosis"}},
        {"additionalProperties", false}};
}

// Both ways out of run, a finished outcome and an error, meet in app_tools::finish, so run can
// simply return an error at any step and failure_outcome words it for the model.
ostrel::tools::ToolResult SubmitIssueToPublicWallTool::execute(json input,
                                                               const ostrel::tools::ToolContext& ctx) const {
    auto outcome = run(std::move(input), ctx);
    return app_tools::finish(ctx, kPostToolName,
                             outcome ? std::move(*outcome) : failure_outcome(std::move(outcome.error())));
}

// The order of the steps carries the guarantees. Arguments and sign-in come first, so the user is
// not asked to confirm a post that would be turned down here. Masking comes before the card, so
// the user sees the masked texts. The submit call comes last and is reached only through the
// confirming answer.
base::Result<ToolOutcome, OrvenError> SubmitIssueToPublicWallTool::run(
    json input, const ostrel::tools::ToolContext& ctx) const {
    auto parsed = parse_submit(input);
    if (!parsed)
        return base::err(parsed.error());
    SubmitInput in = std::move(*parsed);
    // The log lines in this method carry ids, counts, codes and client data, but not the title or
    // the other free texts, which at this point are still unmasked.
    base::log::debug(kPostTarget, "问题墙上报 开始 session={} stage={} steps={}", ctx.session_id, in.stage,
                     in.steps.size());
    const auto signed_in = services_->issue_wall_logged_in();
    // A sign-in check that itself fails is handled like a signed-out user: without a clear yes,
    // nothing goes further.
    if (!signed_in || !*signed_in) {
        base::log::info(kPostTarget, "问题墙上报 拒绝：未登录");
        return base::err(not_logged_in());
    }
    std::optional<control_plane::issues::ClientInfo> client;
    if (auto info = services_->issue_wall_client_info())
        client = control_plane::issues::ClientInfo::from_json(*info);
    if (!client)
        client = control_plane::issues::ClientInfo::current("zh");
    base::log::debug(kPostTarget, "问题墙上报 客户端 platform={} version={} arch={}", client->platform,
                     client->app_version, client->arch);
    mask_free_texts(in);

    // The card is registered under this request id, so without one there is nothing to attach the
    // question to and the call ends before anything is shown.
    const auto request = app_tools::policy::current_request_id(ctx.session_id);
    if (!request)
        return base::err(OrvenError::make("INTERNAL", "无法确定当前请求，问题没有上报"));
    app_commands::questions::QuestionExtras card;
    card.kind = "issue_submit_confirm";
    card.default_index = 1;
    card.details = json{{"kind", "issue_submit_confirm"},
                        {"title", in.title},
                        {"summary", in.summary},
                        {"expected", in.expected},
                        {"actual", in.actual},
                        {"repro", in.repro},
                        {"platform", client->platform},
                        {"app_version", client->app_version},
                        {"steps", steps_json(in)}};
    // The window draws the card in its language from the kind and the details; the answer is the option.
    const std::string question = i18n::cards::issue_post_question(
        in.title, in.summary, platform_label(client->platform), client->app_version);
    auto& questions = questions_ ? *questions_ : app_commands::questions::Registry::global();
    // The sending half moves into the registered event and the receiving half stays here.
    // Registration has to come before the wait, since the answer can arrive only through the
    // registered sender.
    auto [tx, rx] = base::oneshot<std::string>();
    questions.register_with(ctx.session_id, *request,
                            app_commands::questions::UserQuestionEvent{
                                question, i18n::cards::confirm_options(i18n::cards::kPost), std::move(tx)},
                            std::move(card));
    // Waits without a time limit; besides an answer, the cancel token of the call is what ends it.
    // Only the exact Chinese label of the post option leads on to publishing, and a missing answer
    // or any other text ends as CANCELLED.
    auto answer = rx.recv(base::kForever, ctx.cancel_token);
    if (!answer || *answer != i18n::cards::kPost.zh) {
        base::log::info(kPostTarget, "问题墙上报 确认卡：取消或超时，没有发布");
        return base::err(OrvenError::make("CANCELLED", "用户取消了上报，没有发布任何内容"));
    }
    base::log::debug(kPostTarget, "问题墙上报 确认卡：用户选择上报");

    const std::string key = submit_idempotency_key(ctx.session_id, in.session_id);
    auto reply = services_->submit_issue_to_public_wall(build_payload(in, *client), key);
    if (!reply) {
        auto error = app_tools::service_error(reply.error());
        base::log::warn(kPostTarget, "问题墙上报 失败 key={} code={}", key, error.code);
        return base::err(std::move(error));
    }
    json data = std::move(*reply);
    // Adds the version only when the reply has none, so a value sent by the service is kept.
    if (data.is_object() && !data.contains("app_version"))
        data["app_version"] = client->app_version;
    base::log::info(kPostTarget, "问题墙上报 完成 issue_id={} duplicate={}",
                    data.is_object() && data.contains("issue_id") && data["issue_id"].is_string()
                        ? data["issue_id"].get<std::string>()
                        : std::string("-"),
                    data.is_object() && data.contains("duplicate") && data["duplicate"] == true);
    return success_outcome(in.title, std::move(data));
}

}  // namespace tolm::support_tools
