// How the HTTP client reads an answer's head from the lines curl hands it, and what the head says of where
// the body ends. Pure functions over texts, for base/http.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/http.hpp"

namespace tolm::base::http_answer {

bool iequals(std::string_view a, std::string_view b);
// Without the blanks and line ends around it.
std::string_view trim_ows(std::string_view s);

// The head of the answer, one line at a time as curl passes them on (each with its line end). The status
// line is only ever the first line of a head: the answer's first, or the first after the blank line that ends
// an interim (1xx) head. Anywhere else a line that begins with "HTTP/" is a field like any other. A CR or NUL
// inside a field becomes a space (RFC 9110 5.5), so that no value holds one.
class Head {
  public:
    void take_line(std::string_view line);

    int status() const { return status_; }  // 0 when the status line named none
    const HttpHeaders& headers() const { return headers_; }
    HttpHeaders& headers() { return headers_; }
    // The blank line that ends the final head has come; later lines (trailers) are not read.
    bool done() const { return done_; }

  private:
    int status_ = 0;
    HttpHeaders headers_;
    bool at_status_line_ = true;
    bool done_ = false;
};

// Whether the body comes in chunks (its last chunk ends it), whatever codings go before.
bool is_chunked(const HttpHeaders& headers);

// One Content-Length item: digits only, at most 19 of them.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// What the Content-Length headers of an answer say. A length is declared only when every header, and every
// item of a comma-separated one, is the same number: curl ends the body at the first number it reads,
// "225abc" and "225, 454" included, and at the last of two headers, so anything else may end it short.
struct DeclaredLength {
    bool present = false;
    std::optional<std::uint64_t> length;  // none while present: no one number
};
DeclaredLength declared_length(const HttpHeaders& headers);

}  // namespace tolm::base::http_answer
