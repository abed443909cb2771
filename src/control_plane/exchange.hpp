// The capped reader every control-plane exchange goes through (the client's own calls, the auth requests,
// the export token and the profile download): the head is awaited, a declared length past 1 MiB refused
// before any body is read, then the body read whole up to 1 MiB and taken only as UTF-8. Internal to the
// module; each caller decides what a failure logs and records.
#pragma once

#include <functional>
#include <string_view>

#include "base/http.hpp"
#include "base/result.hpp"
#include "src/control_plane/client.hpp"

namespace tolm::control_plane::detail {

struct ExchangeFailure {
    enum class Kind {
        no_reply,            // nothing came back (connection, TLS, time-out...)
        declared_too_large,  // the head announced more than the cap; no body was read
        body_read,           // the body broke off
        too_large,           // more than the cap arrived
        not_utf8,
    };
    Kind kind = Kind::no_reply;
    base::HttpError error;  // no_reply and body_read

    bool timed_out() const { return error.code == base::HttpErrorCode::timeout; }
};

// Sends `request` (its body limit is set here); `on_head` runs once, when the head has arrived and its
// declared length is within the cap.
base::Result<CpReply, ExchangeFailure> exchange(const base::HttpClient& client, base::HttpRequest request,
                                                const std::function<void(int status)>& on_head);

// The invalid_response of the three unusable replies: "控制面响应过大" or "控制面响应不是 UTF-8".
CpError unusable_reply(ExchangeFailure::Kind kind);

// How a caller tells a failed exchange: whose warning line it writes, whether a body that broke off is
// warned about too, what reachability it records, and whether its error carries "transport".
struct FailureTelling {
    std::string_view op;
    bool warn_broken_body = true;
    bool record_no_reply = false;
    bool record_broken_body = false;
    bool transport_detail = false;
};
// The error of a failed exchange, after the warning line and the reachability record `telling` asks for.
CpError failed_exchange(const ExchangeFailure& failure, std::string_view method, std::string_view path,
                        const FailureTelling& telling);

}  // namespace tolm::control_plane::detail
