/*
 * Converts TUN errors between their code, their word and the forms other layers use. One table,
 * indexed by the enum's numeric value, gives as_str its words and from_wire its search range.
 * Registration errors enter through from_privilege, which matches their code word, and detail
 * reads single texts back out of the attached JSON.
 */
#include "tun/backend/error.hpp"

#include <array>

#include "tun/privilege/privilege.hpp"

namespace tolm::tun::backend {
namespace {

// Must keep the order of TunErrorCode, since position is the only link between word and code.
constexpr std::array<std::string_view, 17> kWords = {
    "bad_request",           "config_too_large",   "config_invalid", "config_forbidden", "rule_set_missing",
    "runtime_missing",       "tun_start_failed",   "internal",       "tun_denied",       "helper_missing",
    "helper_install_failed", "helper_unavailable", "timeout",        "peer_unverified",  "transport_error",
    "unsupported_platform",  "cancelled"};

}  // namespace

std::string_view reason_of(TunErrorCode code) {
    switch (code) {
        case TunErrorCode::TunDenied:
            return "tun_denied";
        case TunErrorCode::HelperMissing:
        case TunErrorCode::HelperInstallFailed:
        case TunErrorCode::HelperUnavailable:
        case TunErrorCode::PeerUnverified:
            return "helper_missing";
        case TunErrorCode::UnsupportedPlatform:
            return "unsupported_platform";
        case TunErrorCode::Cancelled:
            return "cancelled";
        // Configuration, timeout and transport errors all end here, as would a newly added code.
        default:
            return "tun_start_failed";
    }
}

// Unchecked index: the code must be a declared enumerator.
std::string_view as_str(TunErrorCode code) {
    return kWords[static_cast<std::size_t>(code)];
}

std::optional<TunErrorCode> from_wire(std::string_view word) {
    // Stops at Internal (7), so "timeout" at index 12 is never matched.
    for (std::size_t i = 0; i <= static_cast<std::size_t>(TunErrorCode::Internal); ++i)
        if (kWords[i] == word)
            return static_cast<TunErrorCode>(i);
    return std::nullopt;
}

TunError TunError::make(TunErrorCode code, std::string message) {
    return TunError{code, std::move(message), std::nullopt};
}

TunError TunError::with_detail(nlohmann::json value) && {
    details = std::move(value);
    return std::move(*this);
}

TunError TunError::from_privilege(const privilege::PrivilegeError& error) {
    TunErrorCode code = TunErrorCode::Internal;
    if (error.code == "tun_denied")
        code = TunErrorCode::TunDenied;
    else if (error.code == "helper_missing")
        code = TunErrorCode::HelperMissing;
    else if (error.code == "tun_start_failed")
        code = TunErrorCode::TunStartFailed;
    else if (error.code == "helper_install_failed")
        code = TunErrorCode::HelperInstallFailed;
    TunError e = make(code, error.message);
    // Stored as a bare JSON string, not an object, so detail() finds no key in it.
    if (error.detail)
        e.details = nlohmann::json(*error.detail);
    return e;
}

std::optional<std::string> TunError::detail(std::string_view key) const {
    if (!details || !details->is_object())
        return std::nullopt;
    auto it = details->find(std::string(key));
    // A null value, as "launchd_state" can be, counts as absent.
    if (it == details->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

}  // namespace tolm::tun::backend
