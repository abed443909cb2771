// The HTTP client's reading of an answer's head. Any bytes, handed over line by line as curl does, give
// fields without a CR, LF or NUL in them, and nothing read after the head changes it. A head built from the
// input (interim heads first, lines that begin with "HTTP/" among the fields) reads back as the final
// status and exactly its own fields, in order. A declared length is one every Content-Length item names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/http_answer.hpp"
#include "testing/fuzz_check.hpp"

namespace answer = tolm::base::http_answer;
using tolm::base::HttpHeaders;

using tolm::testing::fuzz_check;

namespace {

void feed(answer::Head& head, std::string_view text) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        head.take_line(line);
        text.remove_prefix(line.size());
    }
}

void check_declared(const HttpHeaders& headers) {
    const auto declared = answer::declared_length(headers);
    bool any = false;
    for (const auto& [name, value] : headers) {
        if (!answer::iequals(name, "Content-Length"))
            continue;
        any = true;
        if (!declared.length)
            continue;
        for (std::string_view items = value;;) {
            const auto comma = items.find(',');
            fuzz_check(answer::parse_content_length(items.substr(0, comma)) == declared.length);
            if (comma == std::string_view::npos)
                break;
            items.remove_prefix(comma + 1);
        }
    }
    fuzz_check(declared.present == any);
}

// Takes bytes off the front of the input.
struct Source {
    std::string_view rest;
    std::uint8_t byte() {
        if (rest.empty())
            return 0;
        const auto b = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        return b;
    }
    std::string text(std::size_t max) {
        const std::size_t n = std::min<std::size_t>(byte() % (max + 1), rest.size());
        std::string out(rest.substr(0, n));
        rest.remove_prefix(n);
        return out;
    }
};

std::string token(Source& in) {
    std::string out;
    for (char c : in.text(12))
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            out += c;
    return out.empty() ? "X" : out;
}

// A value as a server may send it (a bare CR or a NUL among its bytes, no LF) and as it must read.
std::pair<std::string, std::string> value(Source& in) {
    std::string sent;
    for (char c : in.text(20))
        if (c != '\n')
            sent += c;
    std::string read = sent;
    for (char& c : read)
        if (c == '\r' || c == '\0')
            c = ' ';
    while (!sent.empty() && sent.back() == '\r')
        sent.pop_back(), read.pop_back();
    return {sent, std::string(answer::trim_ows(read))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    answer::Head raw;
    feed(raw, bytes);
    for (const auto& [name, value] : raw.headers())
        for (std::string_view s : {std::string_view(name), std::string_view(value)})
            fuzz_check(s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    fuzz_check(raw.status() >= 0 && raw.status() <= 999);
    check_declared(raw.headers());
    if (raw.done()) {
        const int status = raw.status();
        const HttpHeaders headers = raw.headers();
        feed(raw, bytes);
        fuzz_check(raw.done() && raw.status() == status && raw.headers() == headers);
    }

    Source in{bytes};
    answer::Head built;
    std::string text;
    const int interim = in.byte() % 3;
    for (int i = 0; i < interim; ++i) {
        text += "HTTP/1.1 1" + std::to_string(in.byte() % 100 / 10) + std::to_string(in.byte() % 10) +
                " Info\r\n";
        for (int n = in.byte() % 3; n > 0; --n)
            text += token(in) + ": " + value(in).first + "\r\n";
        text += "\r\n";
    }
    const int status = 200 + in.byte() % 400;
    text += "HTTP/1.1 " + std::to_string(status) + " Reason\r\n";
    HttpHeaders fields;
    for (int n = in.byte() % 8; n > 0; --n) {
        if (in.byte() % 4 == 0)
            text +=
                "HTTP/1." + std::to_string(in.byte() % 2) + " " + std::to_string(in.byte() + 100) + " x\r\n";
        const std::string name = token(in);
        const auto [sent, read] = value(in);
        text += name + ":" + std::string(in.byte() % 3, ' ') + sent + "\r\n";
        fields.emplace_back(name, read);
    }
    text += "\r\n";
    feed(built, text);
    fuzz_check(built.done() && built.status() == status && built.headers() == fields);
    check_declared(built.headers());
    return 0;
}
