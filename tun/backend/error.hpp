// The one error shape of the TUN layer, for the application and the helper alike: a code (the helper's eight
// wire codes first, then the ones the application raises itself), the text for the user, and details that
// say more to a machine. Shown as its message alone. Plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::tun::privilege {
struct PrivilegeError;
}

namespace tolm::tun::backend {

enum class TunErrorCode : std::uint8_t {
    BadRequest,
    ConfigTooLarge,
    ConfigInvalid,
    ConfigForbidden,
    RuleSetMissing,
    RuntimeMissing,
    TunStartFailed,
    Internal,
    TunDenied,
    HelperMissing,
    HelperInstallFailed,
    HelperUnavailable,
    Timeout,
    PeerUnverified,
    TransportError,
    UnsupportedPlatform,
    Cancelled,
};

// "bad_request", ..., "cancelled".
std::string_view as_str(TunErrorCode code);
// The reason word the application shows for a refused TUN start: "tun_denied", "helper_missing",
// "unsupported_platform", "cancelled", or "tun_start_failed" for the rest.
std::string_view reason_of(TunErrorCode code);
// The code of one of the helper's wire words ("bad_request" to "internal", exactly); nothing for any other
// word, "precondition_failed" among them.
std::optional<TunErrorCode> from_wire(std::string_view word);

struct TunError {
    TunErrorCode code = TunErrorCode::Internal;
    std::string message;
    // An object (keys below), or, converted from a registration error, that error's detail as a string.
    //   "wire_code", "local_code", "detail", "stage", "start_failure", "retry_failure", "recovery_error",
    //   "recovery_detail", "registration", "launchd_state"
    std::optional<nlohmann::json> details;

    static TunError make(TunErrorCode code, std::string message);
    // The same error with `value` as its details.
    TunError with_detail(nlohmann::json value) &&;
    // A registration error by its code word ("tun_denied", "helper_missing", "tun_start_failed",
    // "helper_install_failed"; any other word is Internal), its message, and its detail as a JSON string.
    static TunError from_privilege(const privilege::PrivilegeError& error);

    // The message alone.
    const std::string& display() const { return message; }
    // The details' text under `key`, when there is one.
    std::optional<std::string> detail(std::string_view key) const;
};

}  // namespace tolm::tun::backend
