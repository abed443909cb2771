/*
 * Takes the background component from an update check to a started upgrade job. execute wraps run,
 * which validates the input, reads the current version, claims the attempt, checks for updates,
 * picks a target, asks the user and then starts the job. The first error ends the run, so the
 * upgrade call is reached after the user's consent has been consumed for that same version and
 * hash. Claimed attempts live in a process-wide set under a mutex. Versions are ordered through
 * SemVer, and many errors carry the current version in their details so that execute can show it.
 */
#include "src/net_tools/core_upgrade.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include "base/utf8.hpp"
#include "engine/tools/tool_context.hpp"
#include "src/app_tools/policy.hpp"
#include "src/app_tools/service_error.hpp"
#include "src/app_tools/tool_result.hpp"
#include "src/i18n/card_texts.hpp"
#include "src/net_tools/common.hpp"
#include "src/services/services.hpp"

namespace tolm::net_tools {

namespace {

constexpr std::size_t kMaxAttempts = 512;

// Empty text is refused, which is how a doubled dot as in "1..3" gets caught after split_dots has
// yielded an empty part.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Reads one of the three core numbers. A leading zero is refused, so "0" passes and "01" does not.
// from_chars reports a value beyond 64 bits as an error, so 99999999999999999999 gives nullopt and
// not a wrapped number.
std::optional<std::uint64_t> number_part(std::string_view text) {
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Returns views into the caller's text, which must outlive them. There is at least one part: ""
// gives one empty part, and "1." gives "1" and an empty one. Rejecting empty parts is left to the
// callers.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        out.push_back(
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return out;
        start = dot + 1;
    }
}

// Numeric identifiers by value (then by length, for build metadata with leading zeros), before textual ones.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num) {
        // Digits are compared as text without conversion, so a long identifier cannot overflow.
        // With leading zeros gone, the longer run is the larger number: "10" beats "9" by length,
        // and runs of equal length can be compared character by character. Zero strips to an empty
        // view.
        const auto strip = [](std::string_view s) {
            const auto first = s.find_first_not_of('0');
            return first == std::string_view::npos ? std::string_view() : s.substr(first);
        };
        const auto sa = strip(a);
        const auto sb = strip(b);
        if (auto c = sa.size() <=> sb.size(); c != 0)
            return c;
        if (auto c = sa.compare(sb) <=> 0; c != 0)
            return c;
        // Equal values fall back to the raw length, so "007" ranks above "7" and identifiers with
        // different text do not compare as equal.
        return a.size() <=> b.size();
    }
    if (a_num != b_num)
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0)
            return c;
    // When one list is a prefix of the other, the longer one ranks higher: rc.1 is above rc.
    return a.size() <=> b.size();
}

// An active version takes precedence over the bundled one. An empty result means that neither is
// known, and run stops on it before an attempt is claimed.
std::string current_version_of(const json& info) {
    if (const auto* active = nonempty_text_at(info, "active_version"))
        return *active;
    if (const auto* bundled = nonempty_text_at(info, "bundled_version"))
        return *bundled;
    return {};
}

// execute reads this key back from an error's details to show the current version beside the
// failure, so both places must use the same name.
json current_details(const std::string& current) {
    return json{{"current_version", current}};
}

OrvenError check_failed(std::string_view code, const std::string& why, const std::string& current) {
    return OrvenError::make(
               std::string(code),
               fmt::format("检查更新失败（{}），升级没有发起；现在运行的是 {}，未做任何改动", why, current))
        .with_details(current_details(current));
}

OrvenError not_listed(const std::string& requested, const std::string& current) {
    return OrvenError::make("NOT_FOUND", fmt::format("官方清单里没有可用版本 {}，升级没有发起", requested))
        .with_details(current_details(current));
}

OrvenError incomplete_package(const std::string& current) {
    return OrvenError::make(
               "SOURCE_UNAVAILABLE",
               fmt::format("有可用更新，但更新包信息不完整，升级没有发起；现在运行的是 {}，未做任何改动",
                           current))
        .with_details(current_details(current));
}

// What the model is told stays in Chinese.
std::string effect_text(bool restart_required, bool connected) {
    return std::string(i18n::cards::upgrade_effect(restart_required, connected));
}

}  // namespace

// Takes the text apart from the right: build metadata after '+', then the pre-release after '-',
// then exactly three numbers. "1.15.0-rc.1+a-b" gives build {a-b}, pre {rc, 1} and the numbers 1,
// 15, 0. One malformed part fails the whole parse.
std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    // The '+' has to be cut first because build metadata may itself hold a '-'. Looking for the
    // dash first would split "1.2.3+a-b" inside the metadata.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (const auto id : split_dots(rest.substr(plus + 1))) {
            if (!identifier_chars(id))
                return std::nullopt;
            v.build.emplace_back(id);
        }
        rest = rest.substr(0, plus);
    }
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (const auto id : split_dots(rest.substr(dash + 1))) {
            // A numeric pre-release identifier may not start with a zero unless it is "0" itself,
            // so "rc.01" fails here, while the build loop above accepts "01".
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
                return std::nullopt;
            v.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    const auto parts = split_dots(rest);
    if (parts.size() != 3)
        return std::nullopt;
    const auto major = number_part(parts[0]);
    const auto minor = number_part(parts[1]);
    const auto patch = number_part(parts[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0)
        return c;
    // A release outranks its own pre-releases, so 1.15.0-rc.1 is below 1.15.0. This needs its own
    // test because the list comparison below would put the empty list first.
    if (pre.empty() != other.pre.empty())
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(pre, other.pre); c != 0)
        return c;
    // Build metadata breaks the last tie, although SemVer precedence ignores it. Here 1.15.0 is
    // below 1.15.0+1, so a candidate that differs just in its metadata can count as newer.
    return compare_identifiers(build, other.build);
}

// Gives an empty optional when no version was asked for, which later means the newest candidate,
// and the trimmed text otherwise. Unknown keys are refused and not ignored, so a caller cannot
// believe that an extra argument had an effect. An explicit null counts as not given.
base::Result<std::optional<std::string>, OrvenError> validate_upgrade_input(const json& input) {
    if (!input.is_object())
        return base::err(OrvenError::make("INVALID_ARGUMENT", "参数必须是一个对象"));
    for (const auto& [key, value] : input.items()) {
        if (key != "version")
            return base::err(OrvenError::make("INVALID_ARGUMENT",
                                              fmt::format("不支持的参数 {}；升级目标只能由版本号决定", key))
                                 .with_details(json{{"reason", "unknown_argument"}}));
    }
    const auto it = input.find("version");
    if (it == input.end() || it->is_null())
        return std::optional<std::string>();
    if (it->is_string()) {
        const auto trimmed = base::utf8::trim(it->get_ref<const std::string&>());
        const auto parts = split_dots(trimmed);
        // This checks the shape and not the numbers: "01.2.3" passes here and is turned away in
        // pick_target, where SemVer::parse fails on the leading zero.
        if (parts.size() == 3 && std::all_of(parts.begin(), parts.end(), all_digits))
            return std::optional<std::string>(std::string(trimmed));
    }
    return base::err(OrvenError::make("INVALID_ARGUMENT", "version 必须是形如 1.15.0 的版本号"));
}

// Claims the pair of session and request, and returns false if it is already claimed. Test and
// insert are one step under the lock, so two concurrent calls for the same request cannot both get
// true. A claim is not released when the upgrade later fails or is cancelled. The set is emptied
// when a call finds more than 512 pairs in it, which bounds its memory.
bool begin_attempt(const std::string& session_id, const std::string& request_id) {
    static std::mutex mu;
    // Allocated once and not deleted, so no destructor for the set runs at process exit while
    // another thread might still use it.
    static auto* attempts = new std::set<std::pair<std::string, std::string>>();
    std::lock_guard lock(mu);
    if (attempts->size() > kMaxAttempts)
        attempts->clear();
    return attempts->emplace(session_id, request_id).second;
}

// Prefers the structured service code, then a code split from the display text, then INTERNAL.
// check_with_retry depends on this to tell a network failure, which it retries, from other errors.
std::string service_error_code(const services::Error& error) {
    if (const auto* s = error.service())
        return s->code;
    if (auto split = app_tools::split_code(error.display()))
        return split->first;
    return "INTERNAL";
}

// Returns the update record once its network field is "ok". It makes at most two attempts under
// one shared deadline, with no pause between them. Timeouts and unreachable networks are retried;
// another failure ends the check at once with SOURCE_UNAVAILABLE.
base::Result<json, OrvenError> check_with_retry(const std::shared_ptr<services::VpnToolServices>& services,
                                                const std::string& current, const CheckWaits& waits,
                                                const base::CancellationToken& token) {
    const auto deadline = std::chrono::steady_clock::now() + waits.whole;
    std::string last_failure;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // If no more time is left than one attempt may take, a timeout here has used up the whole
        // budget. With 10 s in all and 6 s per attempt, a first timeout leaves about 4 s; a second
        // timeout is then reported as the overall limit and not as a failed attempt.
        const bool whole_bounds = left <= waits.attempt;
        // An abandoned check keeps its own reference to the service object while it finishes.
        auto answer =
            run_limited([services] { return services->core_check_updates(); },
                        std::max(std::min(waits.attempt, left), std::chrono::milliseconds(0)), token);
        // Cancellation is tested before the time limit, or a cancel during the last stretch would
        // be reported as a network failure.
        if (!answer && answer.error() == LimitedEnd::Cancelled) {
            return base::err(
                OrvenError::make("CANCELLED",
                                 fmt::format("用户取消了升级，没有下载任何内容；现在运行的是 {}", current))
                    .with_details(current_details(current)));
        }
        if (!answer && whole_bounds) {
            return base::err(
                OrvenError::make(
                    "NETWORK_UNREACHABLE",
                    fmt::format("检查更新超过 12 秒，升级没有发起；现在运行的是 {}，未做任何改动", current))
                    .with_details(current_details(current)));
        }
        bool retryable = false;
        if (!answer) {
            last_failure = "检查更新超时";
            retryable = true;
        } else if (*answer) {
            const json& record = **answer;
            const auto* network = text_at(record, "network");
            if (network && *network == "ok")
                return record;
            const auto* message = text_at(record, "message");
            last_failure = message ? *message : std::string("更新服务不可用");
            // A record can arrive and still describe a failed check. One without a network field
            // is not retried.
            retryable = network && *network == "unreachable";
        } else {
            last_failure = answer->error().display();
            retryable = service_error_code(answer->error()) == "NETWORK_UNREACHABLE";
        }
        if (!retryable)
            return base::err(check_failed("SOURCE_UNAVAILABLE", last_failure, current));
    }
    return base::err(check_failed("NETWORK_UNREACHABLE", last_failure, current));
}

// Has three outcomes: a target to confirm, an empty optional for "already up to date", or an
// error. Nothing newer is a normal result when no version was requested, but asking for a version
// that is not newer is an error.
base::Result<std::optional<UpgradeTarget>, OrvenError> pick_target(
    const json& update, const std::string& current, const std::optional<std::string>& requested) {
    const auto current_parsed = SemVer::parse(current);
    if (!current_parsed)
        return base::err(OrvenError::make("INTERNAL", "当前后台组件版本号不是 semver，无法比较"));
    std::vector<UpgradeTarget> candidates;
    if (const json* listed = array_at(update, "candidates")) {
        for (const auto& candidate : *listed) {
            const auto* version = text_at(candidate, "version");
            if (version == nullptr)
                continue;
            auto parsed = SemVer::parse(*version);
            if (!parsed)
                continue;
            // A missing hash or size does not drop the entry. The hash stays empty and is rejected
            // by usable if this entry gets chosen; the size becomes 0, which the card details
            // carry as null.
            const auto* sha = text_at(candidate, "sha256");
            candidates.push_back(UpgradeTarget{*version, sha ? *sha : std::string(),
                                               count_at(candidate, "size").value_or(0), *parsed});
        }
    }
    // Newest first, so front() is the default target. The stable sort keeps the listed order among
    // equal versions.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const UpgradeTarget& a, const UpgradeTarget& b) { return a.parsed > b.parsed; });
    // Consent and the upgrade call are both tied to the hash, so a target without one is refused
    // before a card is shown.
    const auto usable =
        [&](const UpgradeTarget& t) -> base::Result<std::optional<UpgradeTarget>, OrvenError> {
        if (t.sha256.empty())
            return base::err(incomplete_package(current));
        return std::optional<UpgradeTarget>(t);
    };
    if (!requested) {
        if (candidates.empty() || !(candidates.front().parsed > *current_parsed))
            return std::optional<UpgradeTarget>();
        return usable(candidates.front());
    }
    // The request must equal an entry of known_versions character for character, and later a
    // candidate's version in the same way. That separates a version that is not listed at all from
    // one that is listed but has no usable candidate entry.
    bool known = false;
    if (const json* versions = array_at(update, "known_versions"))
        known = std::any_of(versions->begin(), versions->end(), [&](const json& v) {
            return v.is_string() && v.get<std::string>() == *requested;
        });
    const auto requested_parsed = SemVer::parse(*requested);
    if (!known || !requested_parsed)
        return base::err(not_listed(*requested, current));
    // With 1.15.0 requested, a current 1.15.0-rc.1 lets it through, while a current 1.15.0 or
    // 1.15.0+1 stops it, since build metadata ranks above none.
    if (!(*requested_parsed > *current_parsed)) {
        return base::err(
            OrvenError::make("PRECONDITION_FAILED",
                             fmt::format("目标版本 {} 不高于当前 {}，无需升级", *requested, current))
                .with_details(json{
                    {"reason", "not_newer"}, {"current_version", current}, {"target_version", *requested}}));
    }
    const auto it = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const UpgradeTarget& t) { return t.version == *requested; });
    if (it == candidates.end()) {
        return base::err(
            OrvenError::make("NOT_FOUND", fmt::format("版本 {} 缺少可用的产物信息，升级没有发起", *requested))
                .with_details(current_details(current)));
    }
    return usable(*it);
}

std::string size_text(std::uint64_t size) {
    return i18n::cards::download_size(size);
}

// Builds the reply for an upgrade call that failed. The reason artifact_changed gets its own text,
// which asks for a new user message because this request's attempt is already claimed.
OrvenError upgrade_error(const services::Error& error, const std::string& current) {
    std::string code;
    std::string message;
    json details = json::object();
    std::string reason;
    if (const auto* s = error.service()) {
        code = s->code;
        message = s->message;
        // Details that are not an object are dropped, since writing a string key into, say, a JSON
        // array throws.
        if (s->details && s->details->is_object())
            details = *s->details;
        if (const auto* r = text_at(details, "reason"))
            reason = *r;
    } else {
        code = service_error_code(error);
        message = error.display();
    }
    // Written after the service's details are copied, so these two values replace equal keys from
    // the service.
    details["current_version"] = current;
    details["changed"] = false;
    const std::string text =
        reason == "artifact_changed"
            ? fmt::format(
                  "更新内容已变化，需要重新确认。现在运行的是 "
                  "{}，本次没有改动任何文件。本轮不能再试，请让用户再发一条消息重试。",
                  current)
            : fmt::format("升级失败：{}。现在运行的是 {}，本次没有改动任何文件。", message, current);
    return OrvenError::make(std::move(code), text).with_details(std::move(details));
}

nlohmann::json CoreUpgradeTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"version",
               {{"type", "string"},
                {"pattern", "^[0-9]+\\.[0-9]+\\.[0-9]+$"},
                {"description", "可选；不传则升级到官方清单里的最新版本"}}}}},
            {"additionalProperties", false}};
}

// A failed status read counts as not connected. The answer shapes the texts and the card, and does
// not decide whether an upgrade may go ahead.
bool CoreUpgradeTool::is_connected() const {
    auto status = services_->runtime_status();
    if (!status)
        return false;
    const auto* state = text_at(*status, "state");
    return state && (*state == "running" || *state == "degraded");
}

// Succeeds when the card returns the consent answer and the registry also yields a consent for
// this session, request, version and hash. Otherwise the result is CANCELLED and nothing has been
// started.
base::Result<void, OrvenError> CoreUpgradeTool::ask_for_confirmation(const std::string& current,
                                                                     const UpgradeTarget& target,
                                                                     bool restart_required,
                                                                     const ostrel::tools::ToolContext& ctx,
                                                                     const std::string& request_id) const {
    const bool connected = is_connected();
    app_commands::questions::QuestionExtras card;
    card.kind = "core_upgrade_confirm";
    card.default_index = 1;
    card.upgrade_version = target.version;
    card.upgrade_sha256 = target.sha256;
    // A size of 0 stands for "not known" and is sent as null, so that the card is not given a
    // zero-byte download.
    card.details = json{{"current_version", current},
                        {"target_version", target.version},
                        {"size", target.size == 0 ? json(nullptr) : json(target.size)},
                        {"source", "official"},
                        {"restart_required", restart_required},
                        {"connected", connected}};
    // The window draws the card in its language from the kind and the details (the effect it names depends
    // on the connection the question was asked with); the answer is the option.
    auto& questions = questions_ ? *questions_ : app_commands::questions::Registry::global();
    const std::string answer = ask_on_card(
        questions, ctx.session_id, request_id,
        i18n::cards::core_upgrade_question(current, target.version, target.size, restart_required, connected),
        i18n::cards::confirm_options(i18n::cards::kUpgrade), std::move(card), ctx.cancel_token);
    // The order matters: && stops at a different answer, so the stored consent is consumed just
    // when the user agreed.
    if (answer == app_commands::questions::kUpgradeConsentAnswer &&
        questions.consume_upgrade_consent(ctx.session_id, request_id, target.version, target.sha256))
        return {};
    return base::err(
        OrvenError::make("CANCELLED",
                         fmt::format("用户取消了升级，没有下载任何内容；现在运行的是 {}", current))
            .with_details(current_details(current)));
}

base::Result<ToolOutcome, OrvenError> CoreUpgradeTool::run(const json& input,
                                                           const ostrel::tools::ToolContext& ctx) const {
    auto requested = validate_upgrade_input(input);
    if (!requested)
        return base::err(std::move(requested.error()));
    const auto request_id = app_tools::policy::current_request_id(ctx.session_id);
    if (!request_id)
        return base::err(OrvenError::make("INTERNAL", "无法确定当前请求，升级没有发起"));
    auto info = services_->core_info();
    if (!info)
        return base::err(
            OrvenError::make("INTERNAL", fmt::format("读取后台组件信息失败：{}", info.error().display())));
    const std::string current = current_version_of(*info);
    if (current.empty())
        return base::err(OrvenError::make("NOT_FOUND", "读不到当前后台组件版本，升级没有发起"));
    // Claimed after the input, the request id and the current version have been read, so a failure
    // there leaves the attempt open. It comes before the update check, so every later outcome uses
    // the attempt up, including a cancel or "already up to date".
    if (!begin_attempt(ctx.session_id, *request_id)) {
        return base::err(
            OrvenError::make("BUSY", "本轮已经尝试过一次升级，不会自动重试；需要的话请用户再发一条消息")
                .with_details(current_details(current)));
    }
    const bool restart_required = bool_at(*info, "restart_required").value_or(false);
    auto update = check_with_retry(services_, current, waits_, ctx.cancel_token);
    if (!update)
        return base::err(std::move(update.error()));
    auto target = pick_target(*update, current, *requested);
    if (!target)
        return base::err(std::move(target.error()));
    if (!*target) {
        return ToolOutcome::success(fmt::format("后台组件 {} 已是最新版本，没有需要下载的内容。", current),
                                    json{{"changed", false},
                                         {"confirmation", "not_needed"},
                                         {"current_version", current},
                                         {"job_id", nullptr},
                                         {"target_version", current}})
            .with_display({fact(FactKey::CoreCurrentVersion, json{{"version", current}})}, Changed::None);
    }
    const UpgradeTarget& chosen = **target;
    if (auto approved = ask_for_confirmation(current, chosen, restart_required, ctx, *request_id); !approved)
        return base::err(std::move(approved.error()));
    // Passes on the hash that was put on the card, so the request names the same package the user
    // agreed to.
    auto started = services_->core_upgrade(chosen.version, "agent", chosen.sha256);
    if (!started)
        return base::err(upgrade_error(started.error(), current));
    const auto* job = text_at(*started, "job_id");
    const std::string job_id = job ? *job : std::string();
    // Both states are read again because the user may have connected or disconnected while the
    // card was open. A failed read does not turn the started job into an error; it falls back to
    // no restart required.
    auto fresh_info = services_->core_info();
    const bool restart_now = fresh_info && bool_at(*fresh_info, "restart_required").value_or(false);
    const bool connected_now = is_connected();
    return ToolOutcome::success(fmt::format("已开始升级到 {}（任务 {}）。{}。进度可用 JobGet 查询。",
                                            chosen.version, job_id, effect_text(restart_now, connected_now)),
                                json{{"changed", true},
                                     {"confirmation", "accepted"},
                                     {"current_version", current},
                                     {"job_id", job_id},
                                     {"target_version", chosen.version}})
        .with_display({fact(FactKey::CoreVersionChange, json{{"from", current}, {"to", chosen.version}}),
                       fact(connected_now ? FactKey::EffectReconnect : FactKey::EffectNextConnect)},
                      Changed::None);
}

ostrel::tools::ToolResult CoreUpgradeTool::execute(nlohmann::json input,
                                                   const ostrel::tools::ToolContext& ctx) const {
    auto ran = run(input, ctx);
    if (ran)
        return app_tools::finish(ctx, "CoreUpgrade", std::move(*ran));
    std::vector<app_tools::display::Fact> facts;
    // Details are optional, and errors raised before the current version was read carry no such
    // key; the failure is then shown without a fact.
    if (ran.error().details)
        if (const auto* current = text_at(*ran.error().details, "current_version"))
            facts.push_back(fact(FactKey::CoreCurrentVersion, json{{"version", *current}}));
    return app_tools::finish(
        ctx, "CoreUpgrade",
        ToolOutcome::fail(std::move(ran.error())).with_display(std::move(facts), Changed::None));
}

}  // namespace tolm::net_tools
