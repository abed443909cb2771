// Percent-encoding of one URL component (a path segment or a query value), so that text from a setting or a
// model id cannot add path segments, a query or a fragment to the URL it is put into.
#pragma once

#include <string>
#include <string_view>

namespace tolm::base {

// Every byte but the unreserved ones (ASCII letters, digits, "-", ".", "_", "~") as "%" and two upper-case
// hex digits; "/" included, so the result is always one segment.
std::string percent_encode(std::string_view text);

}  // namespace tolm::base
