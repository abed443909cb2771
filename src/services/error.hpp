// The error shape of the connection services, read by the command layer and the assistant's tools alike: a
// code, a message for the user, a retryable flag and optional details whose "reason" names the cause. An
// operation fails with the generic `Error`, which carries either such a ServiceError or the display text of
// another module's error passed along unchanged.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace tolm::rules::plan {
struct PlanError;
}
namespace tolm::runtime {
struct RuntimeError;
}
namespace tolm::secrets {
struct SecretError;
}
namespace tolm::store {
struct StoreError;
}

namespace tolm::services {

struct ServiceError {
    std::string code;  // "INVALID_ARGUMENT", "RUNTIME_NOT_INSTALLED"...; TUN starts use lower-case words
    std::string message;
    bool retryable = false;
    std::optional<nlohmann::json> details;  // an object; "reason" holds the reason word

    // "{code}: {message}".
    std::string display() const;
    // The four fields by name, in this order.
    std::string debug() const;
    bool operator==(const ServiceError&) const = default;
};

// What every service operation fails with.
class Error {
  public:
    Error() = default;
    explicit Error(ServiceError e) : v_(std::move(e)) {}
    // An error of another module that travels unchanged: only its display text is kept.
    static Error other(std::string display);

    // The ServiceError inside, or null.
    const ServiceError* service() const { return std::get_if<ServiceError>(&v_); }
    std::string display() const;

  private:
    struct Other {
        std::string text;
        bool operator==(const Other&) const = default;
    };
    explicit Error(Other o) : v_(std::move(o)) {}
    std::variant<ServiceError, Other> v_;
};

template <class T>
using ServiceResult = base::Result<T, Error>;

// Builders: not retryable unless named so, no details unless given.
Error svc_error(std::string code, std::string message);
Error svc_error_with_details(std::string code, std::string message, nlohmann::json details);
Error svc_error_retryable(std::string code, std::string message, nlohmann::json details);

// Conversions of other modules' errors. A store error takes its code from its kind (Invalid:
// "INVALID_ARGUMENT", NotFound: "NOT_FOUND", else "INTERNAL"; a write the full disk had no room for
// "INTERNAL" with reason "disk_full"), a runtime error its wire code, a secret-store
// error "SECRET_STORE", a routing-plan error its code and reason word; the message is the display text. A
// runtime error whose details give a reason word keeps its details.
Error from_store(const store::StoreError& e);
Error from_runtime(const runtime::RuntimeError& e);
Error from_secret(const secrets::SecretError& e);
Error from_plan(const rules::plan::PlanError& e);

// The ServiceError's message, else the error's display text.
std::string user_message(const Error& e);
// A copy of details["reason"]; null when there is no ServiceError, no details or no reason.
nlohmann::json service_reason(const Error& e);
// details[key] when it exists.
const nlohmann::json* error_detail(const Error& e, std::string_view key);

// "TIMEOUT", retryable, reason "runtime_busy": the runtime-operations lock stayed busy.
Error runtime_busy_error();
// "PRECONDITION_FAILED" "这次连接已被新的操作取消", reason "cancelled": a newer operation took over before
// anything was started.
Error cancelled_connection_error();
// PRECONDITION_FAILED "应用正在退出，不能再发起连接", reason "quitting": a connect while the application
// quits.
Error quitting_connect_error();
// A connect that finished after a newer operation began: reason "cancelled" and "superseded_start"; with
// `stop_failed`, code "INTERNAL" and "superseded_stop_failed" too, else "PRECONDITION_FAILED".
Error superseded_error(std::string message, bool stop_failed);

// The capture modes of a profile.
inline constexpr std::array<std::string_view, 2> kConnectModes{"system_proxy", "tun"};
// Accepts exactly the words of kConnectModes; anything else is INVALID_ARGUMENT, reason
// "invalid_connect_mode".
ServiceResult<void> validate_connect_mode(std::string_view mode);
// The network repairs net_repair runs.
inline constexpr std::array<std::string_view, 4> kRepairActions{"restore_direct", "clear_proxy", "set_proxy",
                                                                "flush_dns"};
// Accepts exactly the words of kRepairActions; anything else is INVALID_ARGUMENT
// "不支持的修复动作：{action}".
ServiceResult<void> validate_repair_action(std::string_view action);
// The error rebuilt (not retryable) with details["connect_changed"] = word; an error that is no ServiceError
// becomes "INTERNAL" with its display text.
Error with_connect_changed(const Error& e, std::string_view word);
// What became of the network when a connect failed with `e`: "none", "restored" or "unknown".
std::string connect_changed_state(const Error& e);
// The ServiceError rebuilt (not retryable) with details["old_connection_stopped"] = stopped; any other error
// unchanged.
Error mark_old_connection_stopped(const Error& e, bool stopped);

}  // namespace tolm::services
