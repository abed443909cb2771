// The node-text parser. Any bytes: a successful parse holds at least one node, every node passes the checks
// it was accepted under, and a share link that parsed once parses the same way again. Nodes written from the
// input (hosts by name, IPv4 and IPv6, any method, passwords with the characters links encode, names up to
// past the 64-character cut) read back as written from each share-link form (SIP002 with plain or base64
// user information, the older form of the whole in base64) and from each form of a whole text (link lines,
// a base64 list of them wrapped in lines, a Clash proxy list, sing-box outbounds).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "src/nodes/keys.hpp"
#include "src/nodes/methods.hpp"
#include "src/nodes/parser.hpp"
#include "testing/fuzz_check.hpp"

using namespace tolm::nodes;
namespace base64 = tolm::base::base64;
namespace utf8 = tolm::base::utf8;
using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;

namespace {

void check_any_text(std::string_view text) {
    auto result = parse_subscription(text);
    if (result.ok()) {
        fuzz_check(!result->nodes.empty());
        for (const auto& n : result->nodes) {
            fuzz_check(n.port != 0 && !n.name.empty() && utf8::count(n.name) <= 64);
            fuzz_check(validate_method_password(n.method, n.password).ok());
            fuzz_check(is_acceptable_host(n.server));
            (void)node_id("url", url_source_key(n.server, n.port, n.method));
        }
    }
    for (std::size_t start = 0; start < text.size();) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        fuzz_check(parse_ss_uri(line) == parse_ss_uri(line));
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    (void)split_host_port(text);
    (void)percent_decode(text);
    (void)decode_base64(text);
}

// Up to `max` characters of `alphabet`, at least one.
std::string from(FuzzInput& in, const std::vector<std::string_view>& alphabet, std::size_t max) {
    std::string out;
    for (std::size_t n = 1 + in.below(max); n > 0; --n)
        out += alphabet[in.below(alphabet.size())];
    return out;
}

ParsedNode node_of(FuzzInput& in) {
    ParsedNode n;
    static const std::vector<std::string_view> kLabel = {"a", "b", "z", "0", "7", "-x", "node"};
    switch (in.below(3)) {
        case 0:
            n.server = from(in, kLabel, 6) + "." + from(in, kLabel, 4) + ".example";
            break;
        case 1:
            n.server = std::to_string(in.byte()) + "." + std::to_string(in.byte()) + "." +
                       std::to_string(in.byte()) + "." + std::to_string(in.byte());
            break;
        default:
            n.server = "2001:db8::" + std::to_string(in.below(0x10000));
            break;
    }
    n.port = static_cast<std::uint16_t>(1 + in.below(65535));
    n.method = kShadowsocksMethods[in.below(kShadowsocksMethods.size())];
    if (const std::size_t key = shadowsocks_2022_key_size(n.method); key > 0) {
        std::string bytes;
        for (std::size_t i = 0; i < key; ++i)
            bytes.push_back(static_cast<char>(in.byte()));
        n.password = base64::encode(bytes);
    } else {
        // The characters links must encode, a percent sign and two hex digits, spaces at the ends.
        static const std::vector<std::string_view> kPassword = {"p", "Q",  "9",  "%",  "%41", "@", ":",
                                                                "#", "?",  "&",  "/",  "=",   "+", " ",
                                                                "'", "\"", "\\", "密", "🔑"};
        n.password = from(in, kPassword, 12);
        if (utf8::trim(n.password).empty())
            n.password += "x";
    }
    static const std::vector<std::string_view> kName = {"N",  "o",  "d",  "e", "1", "-", "_", "(", ")", "|",
                                                        "香", "港", "🇭🇰", ".", "&", "#", "%", "'", " "};
    std::string name = from(in, kName, 70);
    name = std::string(utf8::trim(name));
    if (name.empty())
        name = "n";
    // Written whole (the reader cuts it to 64 characters) or already cut.
    n.name = in.flag() ? name : std::string(utf8::trim(utf8::truncate(name, 64)));
    return n;
}

std::string host_port(const ParsedNode& n) {
    const bool v6 = n.server.find(':') != std::string::npos;
    return (v6 ? "[" + n.server + "]" : n.server) + ":" + std::to_string(n.port);
}

std::string share_link(FuzzInput& in, const ParsedNode& n) {
    const std::string fragment = "#" + tolm::base::percent_encode(n.name);
    const std::string credentials = n.method + ":" + n.password;
    switch (in.below(4)) {
        case 0: {  // SIP002, plain user information (the method in any case)
            std::string method = n.method;
            if (in.flag())
                for (auto& c : method)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return "ss://" + method + ":" + tolm::base::percent_encode(n.password) + "@" + host_port(n) +
                   (in.flag() ? "/?plugin=" : "") + fragment;
        }
        case 1:  // SIP002, user information in URL-safe base64
            return "ss://" + base64::encode(credentials, base64::Alphabet::UrlSafe, false) + "@" +
                   host_port(n) + fragment;
        case 2:  // SIP002, standard base64 with its padding percent-encoded
            return "ss://" + tolm::base::percent_encode(base64::encode(credentials)) + "@" + host_port(n) +
                   fragment;
        default:  // the older form: the whole in base64, nothing of it percent-encoded
            return "ss://" +
                   base64::encode(credentials + "@" + host_port(n), base64::Alphabet::UrlSafe, in.flag()) +
                   fragment;
    }
}

// YAML's single quotes: no escapes, a quote written twice.
std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::string written_text(FuzzInput& in, std::vector<ParsedNode>& nodes) {
    for (std::size_t k = 1 + in.below(4); k > 0; --k)
        nodes.push_back(node_of(in));
    switch (in.below(4)) {
        case 0:
        case 1: {
            std::string lines;
            for (const auto& n : nodes)
                lines += share_link(in, n) + (in.flag() ? "\r\n" : "\n") + (in.below(4) == 0 ? "\n" : "");
            if (in.flag())
                return lines;
            std::string list = base64::encode(lines);
            for (std::size_t at = 76; at < list.size(); at += 77)
                list.insert(at, "\n");
            return list;
        }
        case 2: {
            std::string yaml = "port: 7890\nproxies:\n";
            for (const auto& n : nodes)
                yaml += "  - name: " + single_quoted(n.name) + "\n    type: ss\n    server: " + n.server +
                        "\n    port: " + std::to_string(n.port) + "\n    cipher: " + n.method +
                        "\n    password: " + single_quoted(n.password) + "\n    udp: true\n";
            return yaml + "rules:\n  - MATCH,DIRECT\n";
        }
        default: {
            nlohmann::json outbounds = nlohmann::json::array({{{"type", "direct"}, {"tag", "direct"}}});
            for (const auto& n : nodes)
                outbounds.push_back({{"type", "shadowsocks"},
                                     {"tag", n.name},
                                     {"server", n.server},
                                     {"server_port", n.port},
                                     {"method", n.method},
                                     {"password", n.password}});
            return nlohmann::json{{"outbounds", outbounds}}.dump(in.flag() ? 2 : -1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_any_text(text);

    FuzzInput in(data, size);
    std::vector<ParsedNode> written;
    const std::string body = written_text(in, written);
    for (auto& n : written)
        n.name = std::string(utf8::truncate(n.name, 64));
    auto read = parse_subscription(body);
    fuzz_check(read.ok() && read->skipped.empty() && read->nodes == written);
    return 0;
}
