// The Shadowsocks methods the application accepts, in their fixed order (the order error details list them),
// and those of them the bundled proxy core dials. The node parser, the key checks and the proxy-core
// configuration builder share the first table; the builder, Connect, the node switch, the probes and the
// page's node dialog (through the contract) share the second.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace tolm::nodes {

inline constexpr std::array<std::string_view, 11> kShadowsocksMethods = {
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
};

// The methods of the table the bundled core dials: all but the 2022 methods, which end it. The core refuses
// those at its configuration check, so that a configuration holding one would not start at all. Its
// configuration tests hold this list to what its check accepts.
inline constexpr std::span<const std::string_view> kBundledCoreMethods{kShadowsocksMethods.data(), 8};

// Whether `method` is one of the table's names, exactly (no case folding, no trimming).
bool is_shadowsocks_method(std::string_view method);
// Whether the bundled core dials `method`, compared the same way.
bool bundled_core_dials(std::string_view method);
// The key length in bytes a 2022 method takes (its password is the key in base64); 0 for the others.
std::size_t shadowsocks_2022_key_size(std::string_view method);

}  // namespace tolm::nodes
