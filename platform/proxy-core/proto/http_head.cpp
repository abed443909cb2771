#include "platform/proxy-core/proto/http_head.hpp"

#include <algorithm>
#include <cctype>

#include "base/ids.hpp"

namespace tolm::proxycore::proto::http {
namespace {

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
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

RequestHead parse_request_head(std::string_view bytes, std::size_t max_head) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (bytes.size() > max_head)
            return fail("request head too large");
        return {};
    }
    if (end + 4 > max_head)
        return fail("request head too large");
    std::string_view head = bytes.substr(0, end + 2);  // every line ends with CRLF

    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return fail("malformed request line");
    RequestHead r;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
    if (!is_token(r.method) || r.target.empty() || (r.version != "HTTP/1.1" && r.version != "HTTP/1.0"))
        return fail("malformed request line");

    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        std::string_view header = head.substr(pos, next - pos);
        pos = next + 2;
        auto colon = header.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return fail("malformed header line");
        r.headers.push_back({header.substr(0, colon), trim(header.substr(colon + 1)), header});
    }
    r.consumed = end + 4;
    r.status = ParseStatus::Done;
    return r;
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
