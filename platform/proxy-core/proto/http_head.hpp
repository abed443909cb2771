// HTTP/1.x request heads as both of the core's HTTP listeners read them (the mixed inbound's proxy requests
// and the Clash API): the request line and the header lines of a buffer that may still be incomplete, and
// the decoding of percent-escaped paths and query values. Pure functions over bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy-core/proto/wire.hpp"

namespace tolm::proxycore::proto::http {

struct HeaderLine {
    std::string_view name;
    std::string_view value;  // without the white space around it
    std::string_view line;   // the whole line as received, without its CRLF
};

// Views into the parsed bytes, which must outlive the result.
struct RequestHead {
    ParseStatus status = ParseStatus::NeedMore;
    std::string_view method;
    std::string_view target;
    std::string_view version;  // "HTTP/1.1" or "HTTP/1.0"
    std::vector<HeaderLine> headers;
    std::size_t consumed = 0;  // bytes of the head, including the blank line
    std::string error;

    // The first header of that name (any letter case); nullopt when there is none.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A head longer than `max_head` bytes is an error rather than a wait for more.
RequestHead parse_request_head(std::string_view bytes, std::size_t max_head);

bool iequals(std::string_view a, std::string_view b);

// "%2F" and the like decoded; in a query `plus_is_space` also turns "+" into a space. Nullopt on a broken
// escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// The decoded value of the first `name=value` pair of a query ("a=1&b=2"); nullopt when absent or broken.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace tolm::proxycore::proto::http
