/*
 * Builds the services' errors, converts those of other modules into them, and judges from an error
 * what a failed connect did to the network. There is no shared mutable state; the functions
 * cooperate through key names inside the details object, so renaming a key means changing its
 * writer and its reader together. For a failed connect, mark_old_connection_stopped has to run
 * before connect_changed_state, which reads its flag, and with_connect_changed then attaches the
 * resulting word. Rewriting functions return a new error and leave their argument as it was.
 */
#include "src/services/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/quote.hpp"
#include "src/rules/plan.hpp"
#include "src/runtime_error/error.hpp"
#include "src/secrets/store.hpp"
#include "src/store/error.hpp"

namespace tolm::services {
namespace {

// A missing or non-boolean key matches neither true nor false, so asking for false demands an
// explicit false.
bool bool_detail(const nlohmann::json& details, const char* key, bool value) {
    auto it = details.find(key);
    return it != details.end() && it->is_boolean() && it->get<bool>() == value;
}

std::string reason_text(const nlohmann::json& details) {
    auto it = details.find("reason");
    return it != details.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The connect failures that are known to have changed nothing by themselves.
bool reason_changes_nothing(const std::string& reason) {
    // Keep the array size equal to the number of words: a spare slot would be an empty word and
    // would match an error that has no reason.
    static constexpr std::array<std::string_view, 7> kReasons = {
        "quitting",        "no_config",        "tun_denied",           "helper_missing",
        "rules_not_ready", "config_not_found", "helper_install_failed"};
    for (auto r : kReasons) {
        if (reason == r)
            return true;
    }
    return false;
}

}  // namespace

std::string ServiceError::display() const {
    return code + ": " + message;
}

std::string ServiceError::debug() const {
    return fmt::format("ServiceError {{ code: {}, message: {}, retryable: {}, details: {} }}",
                       base::debug_quote(code), base::debug_quote(message), retryable,
                       details ? "Some(" + details->dump() + ")" : std::string("None"));
}

// Such an error has no code or details: service() gives null, and connect_changed_state answers
// "none" for it.
Error Error::other(std::string display) {
    return Error(Other{std::move(display)});
}

std::string Error::display() const {
    if (const auto* s = service())
        return s->display();
    // The variant has just two alternatives, so once service() is null this get cannot throw.
    return std::get<Other>(v_).text;
}

Error svc_error(std::string code, std::string message) {
    return Error(ServiceError{std::move(code), std::move(message), false, std::nullopt});
}

Error svc_error_with_details(std::string code, std::string message, nlohmann::json details) {
    return Error(ServiceError{std::move(code), std::move(message), false, std::move(details)});
}

Error svc_error_retryable(std::string code, std::string message, nlohmann::json details) {
    return Error(ServiceError{std::move(code), std::move(message), true, std::move(details)});
}

// The full disk is tested before the kind, because the mapping by kind would lose the reason word.
Error from_store(const store::StoreError& e) {
    if (e.disk_full())
        return svc_error_with_details("INTERNAL", e.display(), {{"reason", "disk_full"}});
    const char* code = e.is(store::StoreErrorKind::Invalid)    ? "INVALID_ARGUMENT"
                       : e.is(store::StoreErrorKind::NotFound) ? "NOT_FOUND"
                                                               : "INTERNAL";
    return svc_error(code, e.display());
}

// Details without a "reason" key are dropped, and only code and text remain.
Error from_runtime(const runtime::RuntimeError& e) {
    if (e.details.is_object() && e.details.contains("reason"))
        return svc_error_with_details(e.code(), e.display(), e.details);
    return svc_error(e.code(), e.display());
}

// A full disk gets the same code and reason as in from_store, so callers can recognise it without
// knowing which store failed.
Error from_secret(const secrets::SecretError& e) {
    if (e.disk_full)
        return svc_error_with_details("INTERNAL", e.message(), {{"reason", "disk_full"}});
    return svc_error("SECRET_STORE", e.message());
}

Error from_plan(const rules::plan::PlanError& e) {
    return svc_error_with_details(e.code(), e.display(), {{"reason", e.reason()}});
}

std::string user_message(const Error& e) {
    if (const auto* s = e.service())
        return s->message;
    return e.display();
}

nlohmann::json service_reason(const Error& e) {
    const nlohmann::json* reason = error_detail(e, "reason");
    return reason ? *reason : nlohmann::json();
}

// The pointer leads into `e` itself: it must not be used after that error is destroyed or assigned
// to, and so must not be kept from a temporary. service_reason copies the value for that reason.
const nlohmann::json* error_detail(const Error& e, std::string_view key) {
    const auto* s = e.service();
    if (s == nullptr || !s->details || !s->details->is_object())
        return nullptr;
    auto it = s->details->find(key);
    return it == s->details->end() ? nullptr : &*it;
}

Error runtime_busy_error() {
    return svc_error_retryable("TIMEOUT", "后台组件正在执行长操作，稍后再试", {{"reason", "runtime_busy"}});
}

Error cancelled_connection_error() {
    return svc_error_with_details("PRECONDITION_FAILED", "这次连接已被新的操作取消",
                                  {{"reason", "cancelled"}});
}

Error quitting_connect_error() {
    return svc_error_with_details("PRECONDITION_FAILED", "应用正在退出，不能再发起连接",
                                  {{"reason", "quitting"}});
}

// Shares the reason "cancelled" with cancelled_connection_error; "superseded_start" is what tells
// connect_changed_state that a connection had been started. It then answers "unknown" when the
// stop failed and "restored" otherwise.
Error superseded_error(std::string message, bool stop_failed) {
    nlohmann::json details{{"reason", "cancelled"}, {"superseded_start", true}};
    if (stop_failed)
        details["superseded_stop_failed"] = true;
    return svc_error_with_details(stop_failed ? "INTERNAL" : "PRECONDITION_FAILED", std::move(message),
                                  std::move(details));
}

namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

ServiceResult<void> validate_connect_mode(std::string_view mode) {
    if (one_of(kConnectModes, mode))
        return {};
    return base::err(svc_error_with_details("INVALID_ARGUMENT", fmt::format("不支持的连接方式：{}", mode),
                                            {{"reason", "invalid_connect_mode"}}));
}

ServiceResult<void> validate_repair_action(std::string_view action) {
    if (one_of(kRepairActions, action))
        return {};
    return base::err(svc_error("INVALID_ARGUMENT", "不支持的修复动作：" + std::string(action)));
}

// Other detail keys survive and an earlier "connect_changed" is overwritten. Details that are not
// an object are replaced by an empty one, since they could not hold the key.
Error with_connect_changed(const Error& e, std::string_view word) {
    if (const auto* s = e.service()) {
        nlohmann::json details =
            s->details && s->details->is_object() ? *s->details : nlohmann::json::object();
        details["connect_changed"] = word;
        return svc_error_with_details(s->code, s->message, std::move(details));
    }
    return svc_error_with_details("INTERNAL", e.display(), {{"connect_changed", word}});
}

// The first matching check decides, so their order is part of the result: explicit flags come
// before reason words, and nested details before the error code.
std::string connect_changed_state(const Error& e) {
    const auto* s = e.service();
    if (s == nullptr)
        return "none";
    // Static so that the reference below can bind to it without copying the details.
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json& d = s->details && s->details->is_object() ? *s->details : kEmpty;
    bool old_stopped = false;
    if (auto it = d.find("old_connection_stopped"); it != d.end() && it->is_boolean()) {
        // The old connection could not be stopped, so nothing found later can make the state
        // known.
        if (!it->get<bool>())
            return "unknown";
        old_stopped = true;
    }
    // The answer when this attempt itself changed nothing: reason "no_config" alone gives "none",
    // but with old_connection_stopped true it gives "restored", because the earlier connection is
    // gone.
    const auto fallback = [&] { return std::string(old_stopped ? "restored" : "none"); };
    // A system proxy that could not be withdrawn leaves the network in an unknown state, whatever else
    // happened.
    if (bool_detail(d, "proxy_restore_failed", true))
        return "unknown";
    // Must precede the reason checks: none of them knows "cancelled", so a superseded start would
    // otherwise be taken for one that never began.
    if (bool_detail(d, "superseded_start", true))
        return bool_detail(d, "superseded_stop_failed", true) ? "unknown" : "restored";
    const std::string reason = reason_text(d);
    if (reason == "proxy_restore_failed")
        return "unknown";
    if (auto it = d.find("detail"); it != d.end() && it->is_object()) {
        const std::string inner = reason_text(*it);
        if (inner == "takeover_incomplete") {
            // All three facts must be stated. With stopped true and residual_routes false but no
            // dns_flushed, the answer is "unknown".
            const bool clean = bool_detail(*it, "stopped", true) &&
                               bool_detail(*it, "residual_routes", false) &&
                               bool_detail(*it, "dns_flushed", true);
            return clean ? "restored" : "unknown";
        }
        // Decided before the code is looked at; otherwise a tun_start_failed error with this inner
        // reason would become "unknown".
        if (inner == "node_server_unresolved")
            return fallback();
    }
    if (s->code == "tun_start_failed")
        return "unknown";
    // Comes before the next check, so a listed reason still gives the fallback when a log tail is
    // attached.
    if (reason_changes_nothing(reason))
        return fallback();
    // These failures count as "restored" even when no old connection was stopped. The proxy
    // failure is recognised by the start of its message, so rewording that text changes the
    // result.
    if (d.contains("runtime_log_tail") || s->code == "RUNTIME_EXITED" || s->code == "RUNTIME_START_TIMEOUT" ||
        (s->code == "INTERNAL" && s->message.starts_with("设置系统代理失败")))
        return "restored";
    return fallback();
}

// Marking a "no_config" error with true turns its state from "none" into "restored"; with false it
// becomes "unknown".
Error mark_old_connection_stopped(const Error& e, bool stopped) {
    const auto* s = e.service();
    if (s == nullptr)
        return e;
    nlohmann::json details = s->details && s->details->is_object() ? *s->details : nlohmann::json::object();
    details["old_connection_stopped"] = stopped;
    return svc_error_with_details(s->code, s->message, std::move(details));
}

}  // namespace tolm::services
