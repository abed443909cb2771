#include "platform/proxy-core/proto/http_head.hpp"

#include <algorithm>
#include <cctype>

#include "base/ids.hpp"

namespace tolm::proxycore::proto::http {
namespace {

bool is_tchar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// Control bytes other than the tab have no place in a head (its lines end with CRLF): a bare CR or LF, a NUL.
bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// "method SP request-target SP HTTP-version", or while `complete` is false a beginning of one.
bool request_line_ok(std::string_view line, bool complete) {
    const auto sp1 = line.find(' ');
    const auto method = line.substr(0, sp1);
    if (!std::all_of(method.begin(), method.end(), is_tchar) || (sp1 == std::string_view::npos && complete))
        return false;
    if (sp1 == std::string_view::npos)
        return true;
    if (method.empty())
        return false;
    const auto rest = line.substr(sp1 + 1);
    const auto sp2 = rest.find(' ');
    if (sp2 == 0 || (sp2 == std::string_view::npos && complete) ||
        rest.substr(0, sp2).find('\t') != std::string_view::npos)
        return false;
    if (sp2 == std::string_view::npos)
        return true;
    const auto version = rest.substr(sp2 + 1);
    if (complete)
        return version == "HTTP/1.1" || version == "HTTP/1.0";
    return std::string_view("HTTP/1.1").starts_with(version) ||
           std::string_view("HTTP/1.0").starts_with(version);
}

// "field-name: value" with the name a token right up to the colon (no white space before it, none in front of
// the line), or while `complete` is false a beginning of one.
bool header_line_ok(std::string_view line, bool complete) {
    const auto colon = line.find(':');
    const auto name = line.substr(0, colon);
    if (colon == std::string_view::npos)
        return !complete && std::all_of(name.begin(), name.end(), is_tchar);
    return is_token(name);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

RequestHead fail(std::string message) {
    RequestHead r;
    r.status = ParseStatus::Error;
    r.error = std::move(message);
    return r;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name))
            return h.value;
    }
    return std::nullopt;
}

// Line by line, so that bytes which can no longer begin a head are refused as soon as they arrive rather than
// waited on: RFC 9112 asks a server to refuse white space before a colon and a bare CR, and this reader takes
// no bare LF for a line end either.
RequestHead parse_request_head(std::string_view bytes, std::size_t max_head) {
    RequestHead r;
    std::size_t pos = 0;
    for (bool first = true;; first = false) {
        const auto eol = bytes.find("\r\n", pos);
        const bool complete = eol != std::string_view::npos;
        std::string_view line = bytes.substr(pos, complete ? eol - pos : std::string_view::npos);
        if (!complete && line.ends_with('\r'))
            line.remove_suffix(1);  // may be the start of the line's CRLF
        const char* malformed = first ? "malformed request line" : "malformed header line";
        if (has_control(line))
            return fail(malformed);
        if ((complete ? eol + 2 : bytes.size()) > max_head)
            return fail("request head too large");
        if (first ? !request_line_ok(line, complete) : !line.empty() && !header_line_ok(line, complete))
            return fail(malformed);
        if (!complete)
            return {};
        pos = eol + 2;
        if (first) {
            const auto sp1 = line.find(' ');
            const auto sp2 = line.find(' ', sp1 + 1);
            r.method = line.substr(0, sp1);
            r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            r.version = line.substr(sp2 + 1);
        } else if (line.empty()) {
            r.consumed = pos;
            r.status = ParseStatus::Done;
            return r;
        } else {
            const auto colon = line.find(':');
            r.headers.push_back({line.substr(0, colon), trim(line.substr(colon + 1)), line});
        }
    }
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            auto byte = i + 2 < text.size() ? base::hex_decode(text.substr(i + 1, 2)) : std::nullopt;
            if (!byte)
                return std::nullopt;
            out.push_back(static_cast<char>(byte->front()));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq), true);
        if (!key || *key != name)
            continue;
        return percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

}  // namespace tolm::proxycore::proto::http
