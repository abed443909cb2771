/*
 * Turns the lines of an HTTP answer's head into a status and a list of fields, then judges from
 * those fields how the body's end is announced. Head::take_line works as a small state machine: a
 * status line, fields up to a blank line, then either a fresh start after an interim head or a
 * final stop. is_chunked and declared_length run over the collected fields and share its trimming.
 * Malformed input gives a status of 0, a skipped line or an empty optional, not an error.
 */
#include "base/http_answer.hpp"

#include <algorithm>
#include <string>

namespace tolm::base::http_answer {
namespace {

// "HTTP/1.1 200 OK" -> 200; 0 when the line names no three-digit status.
int status_of(std::string_view line) {
    if (!line.starts_with("HTTP/"))
        return 0;
    const auto sp = line.find(' ');
    // Three characters must follow the space: "HTTP/2 204" has its space at 6 and 10 characters,
    // which just passes, while "HTTP/2 20" gives 0.
    if (sp == std::string_view::npos || line.size() < sp + 4)
        return 0;
    int status = 0;
    for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9')
            return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void Head::take_line(std::string_view raw) {
    if (done_)
        return;
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r'))
        raw.remove_suffix(1);
    std::string line(raw);
    // The line end must be gone by now; otherwise it would turn into spaces and a blank line would
    // no longer be empty.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    if (at_status_line_) {
        at_status_line_ = false;
        headers_.clear();
        status_ = status_of(line);
    } else if (line.empty()) {
        // An unreadable status (0) ends the head too, since nothing marks it as interim.
        if (status_ >= 200 || status_ == 0) {
            done_ = true;
        } else {
            headers_.clear();  // an interim 1xx answer; the real one follows
            at_status_line_ = true;
        }
    } else if (line.front() == ' ' || line.front() == '\t') {
        // A continuation with no field before it is dropped; after "a", the line "  b" makes the
        // value "a b".
        if (!headers_.empty()) {
            auto& value = headers_.back().second;
            value += ' ';
            value += trim_ows(line);
        }
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        const std::string_view view(line);
        headers_.emplace_back(std::string(view.substr(0, colon)),
                              std::string(trim_ows(view.substr(colon + 1))));
    }
}

bool is_chunked(const HttpHeaders& headers) {
    std::string_view coding = find_header(headers, "Transfer-Encoding").value_or("");
    while (!coding.empty()) {
        const std::size_t comma = coding.find(',');
        if (iequals(trim_ows(coding.substr(0, comma)), "chunked"))
            return true;
        coding = comma == std::string_view::npos ? std::string_view() : coding.substr(comma + 1);
    }
    return false;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    text = trim_ows(text);
    // Nineteen nines still fit in 64 bits, so the sum below cannot overflow.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

DeclaredLength declared_length(const HttpHeaders& headers) {
    DeclaredLength out;
    bool conflicting = false;
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "Content-Length"))
            continue;
        for (std::string_view items = value;;) {
            const std::size_t comma = items.find(',');
            const auto item = parse_content_length(items.substr(0, comma));
            // "5, 6" keeps 5 from the first item and flags the second, so the result is present
            // without a length. "5," does the same, its last item being empty.
            if (!item || (out.present && out.length != item))
                conflicting = true;
            if (!out.present)
                out.length = item;
            out.present = true;
            if (comma == std::string_view::npos)
                break;
            items.remove_prefix(comma + 1);
        }
    }
    if (conflicting)
        out.length.reset();
    return out;
}

}  // namespace tolm::base::http_answer
