/*
 * Hashes node fields into keys and ids, and turns fields typed by hand into a ParsedNode or the
 * first error met. The digests take their input byte for byte, so a caller that wants equal keys
 * for equal nodes has to normalise first. No state is kept between calls.
 */
#include "src/nodes/keys.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "src/nodes/methods.hpp"

namespace tolm::nodes {

namespace utf8 = base::utf8;

namespace {

// Changing this byte changes the keys and ids computed here, so ids from before would no longer
// match.
constexpr char kSep = '\x1F';

bool is_control_char(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

base::Unexpected<ImportError> field_error(std::string_view message) {
    return base::err(ImportError{ImportErrorKind::NotNodeText, std::string(message)});
}

}  // namespace

std::string source_key(std::string_view name, std::string_view server, std::uint16_t port,
                       std::string_view method) {
    return base::sha256_hex(fmt::format("{}{}{}{}{}{}{}", name, kSep, server, kSep, port, kSep, method));
}

std::string url_source_key(std::string_view server, std::uint16_t port, std::string_view method) {
    return base::sha256_hex(fmt::format("{}{}{}{}{}", server, kSep, port, kSep, method));
}

std::string node_id(std::string_view source, std::string_view source_key) {
    return "nod_" + base::sha256_hex(fmt::format("{}{}{}", source, kSep, source_key)).substr(0, 16);
}

base::Result<ParsedNode, ImportError> validate_manual(std::string_view name, std::string_view server,
                                                      std::uint16_t port, std::string_view password,
                                                      std::string_view method) {
    std::string_view n = utf8::trim(name);
    if (n.empty())
        return field_error("节点名不能为空");
    // Counts characters, not bytes: 64 times "名" is 192 bytes and passes.
    if (utf8::count(n) > 64)
        return field_error("节点名最多 64 个字符");
    std::string_view s = utf8::trim(server);
    if (s.empty() || s.size() > 253)
        return field_error("服务器地址不合法");
    // Cleared by a scheme or by the first refused character, which also ends the loop: "h/path"
    // stops at index 1. Colons alone pass, so "::1" is accepted.
    bool bare = s.find("://") == std::string_view::npos;
    for (std::size_t i = 0; bare && i < s.size();) {
        auto d = utf8::decode_at(s, i);
        if (utf8::is_whitespace(d.scalar) || is_control_char(d.scalar) || d.scalar == '/' || d.scalar == '\\')
            bare = false;
        i += d.length;
    }
    if (!bare)
        return field_error("服务器地址只填主机名或 IP，不要带协议");
    if (port == 0)
        return field_error("端口必须在 1-65535 之间");
    // Trimmed for this test only; the length check and the result use the password with its outer
    // spaces.
    if (utf8::trim(password).empty())
        return field_error("密码不能为空");
    if (utf8::count(password) > 256)
        return field_error("密码最多 256 个字符");
    // The table lookup compares exactly, so " AES-256-GCM " has to become "aes-256-gcm" first.
    std::string m = utf8::to_ascii_lower(utf8::trim(method));
    if (!is_shadowsocks_method(m))
        return base::err(
            ImportError{ImportErrorKind::NotSubscription, fmt::format("不支持的加密方式：{}", m)});
    // n and s are views into the caller's arguments; the copies let the result outlive them.
    return ParsedNode{std::string(n), std::string(s), port, std::move(m), std::string(password)};
}

}  // namespace tolm::nodes
