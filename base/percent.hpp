// Percent-encoding of one URL component (a path segment or a query value), so that text from a setting or a
// model id cannot add path segments, a query or a fragment to the URL it is put into; and the decoding of
// such components as a URL or a form gives them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolm::base {

// Every byte but the unreserved ones (ASCII letters, digits, "-", ".", "_", "~") as "%" and two upper-case
// hex digits; "/" included, so the result is always one segment.
std::string percent_encode(std::string_view text);
// The same, keeping "/" as it is: a whole path (a file URI's, say).
std::string percent_encode_path(std::string_view text);

// Every "%" and two hex digits as its byte (a "%" without two hex digits stays as it is); with
// `plus_as_space`, as forms write them, "+" also stands for a space.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The application/x-www-form-urlencoded byte serialiser of a query name or value: ASCII letters, digits,
// "*", "-", "." and "_" stay, a space becomes "+", every other byte "%" and two upper-case hex digits.
std::string form_urlencode(std::string_view text);

// `text` (an id from a reply or the user) as one URL path segment, percent_encode'd; nothing for "", "." and
// "..", which would name the parent path instead of a resource below it.
std::optional<std::string> encode_path_segment(std::string_view text);

}  // namespace tolm::base
