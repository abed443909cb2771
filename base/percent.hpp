// Percent-encoding of one URL component (a path segment or a query value), so that text from a setting or a
// model id cannot add path segments, a query or a fragment to the URL it is put into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolm::base {

// Every byte but the unreserved ones (ASCII letters, digits, "-", ".", "_", "~") as "%" and two upper-case
// hex digits; "/" included, so the result is always one segment.
std::string percent_encode(std::string_view text);

// The application/x-www-form-urlencoded byte serialiser of a query name or value: ASCII letters, digits,
// "*", "-", "." and "_" stay, a space becomes "+", every other byte "%" and two upper-case hex digits.
std::string form_urlencode(std::string_view text);

// `text` (an id from a reply or the user) as one URL path segment, percent_encode'd; nothing for "", "." and
// "..", which would name the parent path instead of a resource below it.
std::optional<std::string> encode_path_segment(std::string_view text);

}  // namespace tolm::base
