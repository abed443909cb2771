// Feeds arbitrary bytes to the node-text parser and checks what every caller relies on: no crash, a
// successful parse holds at least one node, every node passes the checks it was accepted under, and a share
// link that parsed once parses the same way again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "src/nodes/keys.hpp"
#include "src/nodes/parser.hpp"

using namespace tolm::nodes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = parse_subscription(text);
    if (result.ok()) {
        if (result->nodes.empty())
            std::abort();
        for (const auto& n : result->nodes) {
            if (n.port == 0 || n.name.empty() || tolm::base::utf8::count(n.name) > 64)
                std::abort();
            if (!validate_method_password(n.method, n.password).ok())
                std::abort();
            if (!is_acceptable_host(n.server))
                std::abort();
            (void)node_id("url", url_source_key(n.server, n.port, n.method));
        }
    }
    for (std::size_t start = 0; start < text.size();) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        auto first = parse_ss_uri(line);
        auto second = parse_ss_uri(line);
        if (first != second)
            std::abort();
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    (void)split_host_port(text);
    (void)percent_decode(text);
    (void)decode_base64(text);
    return 0;
}
