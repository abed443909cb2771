/*
 * Looks method names up by exact comparison, in the header's tables or against fixed names.
 */
#include "src/nodes/methods.hpp"

#include <algorithm>

namespace tolm::nodes {

bool is_shadowsocks_method(std::string_view method) {
    return std::find(kShadowsocksMethods.begin(), kShadowsocksMethods.end(), method) !=
           kShadowsocksMethods.end();
}

bool bundled_core_dials(std::string_view method) {
    return std::find(kBundledCoreMethods.begin(), kBundledCoreMethods.end(), method) !=
           kBundledCoreMethods.end();
}

std::size_t shadowsocks_2022_key_size(std::string_view method) {
    if (method == "2022-blake3-aes-128-gcm")
        return 16;
    if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305")
        return 32;
    // Unknown names also give 0, so validate_method_password calls is_shadowsocks_method before it
    // reads 0 as "no key length to check".
    return 0;
}

}  // namespace tolm::nodes
