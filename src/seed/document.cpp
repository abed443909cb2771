/*
 * Turns the published bytes into a list of usable nodes in two stages. The text is first read into
 * raw records, where a wrong type, a repeated field or a number out of range fails the whole
 * document. Each raw entry is then checked by itself, and a fault there costs just that entry.
 * parse_seed drives both stages and limits how many nodes it keeps and how many warnings it logs.
 */
#include "src/seed/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/nodes/methods.hpp"

namespace tolm::seed {

namespace {

constexpr std::string_view kSeedTarget = "tolm_lib::seed";
// Counted in bytes after trimming: 253 pass, 254 are refused.
constexpr std::size_t kMaxServerBytes = 253;
// Handed to each reader call below, so that an error names the expected type and the place without
// echoing a string from the document.
constexpr auto kNoText = base::JsonEcho::NoText;

using base::JsonNode;
using base::JsonStatus;

// An entry as published: every key optional, null accepted for none of them.
struct RawNode {
    // Fields missing from the document keep these defaults. An empty server, method or password
    // and port 0 are then refused by check_entry; an empty name gets a substitute.
    std::string name;
    std::string server;
    std::uint16_t port = 0;
    std::string method;
    std::string password;
};

// An absent "nodes" and an empty list both end as an empty vector, so they give the same error.
struct SeedFile {
    std::optional<std::int64_t> version;
    std::optional<std::string> updated_at;
    std::vector<RawNode> nodes;
};

// Null is not a string either, so it is refused here; out changes only on success.
JsonStatus read_seed_text(const JsonNode& node, std::string& out) {
    if (!node.is_string())
        return base::err(base::json_invalid_type(node, "a string", kNoText));
    out = node.as_string();
    return {};
}

JsonStatus read_raw_node(const JsonNode& node, RawNode& out) {
    // The position in this table ties a field to its slot in texts below, so both must change
    // together. The null slot at index 2 marks the port, which is read as a number.
    static constexpr base::JsonFields::Field kFields[] = {
        {"name"}, {"server"}, {"port"}, {"method"}, {"password"}};
    auto fields = base::JsonFields::gather(node, "struct RawNode", kFields, 0, kNoText);
    if (!fields)
        return base::err(std::move(fields).error());
    std::string* texts[] = {&out.name, &out.server, nullptr, &out.method, &out.password};
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const JsonNode* value = fields->get(i);
        if (value == nullptr)
            continue;
        if (texts[i] != nullptr) {
            if (auto r = read_seed_text(*value, *texts[i]); !r)
                return r;
            continue;
        }
        std::uint64_t port = 0;
        // 70000, -1 and 1.5 fail here and take the whole document with them. Port 0 passes and
        // costs just its entry later.
        if (auto r = base::json_read_integer(*value, port, 65'535, "u16", kNoText); !r)
            return r;
        // Cannot lose bits, since the reader has already held the value to 65535.
        out.port = static_cast<std::uint16_t>(port);
    }
    return {};
}

JsonStatus read_seed_file(const JsonNode& node, SeedFile& out) {
    static constexpr base::JsonFields::Field kFields[] = {{"version"}, {"updated_at"}, {"nodes"}};
    auto fields = base::JsonFields::gather(node, "struct SeedFile", kFields, 0, kNoText);
    if (!fields)
        return base::err(std::move(fields).error());
    // opt treats null like an absent key, as the two descriptive fields allow. "nodes" goes
    // through get, so a null there reaches the array check and is refused.
    if (const JsonNode* version = fields->opt(0)) {
        std::int64_t v = 0;
        if (auto r = base::json_read_integer(*version, v, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max(), "i64", kNoText);
            !r)
            return r;
        out.version = v;
    }
    if (const JsonNode* updated = fields->opt(1)) {
        std::string text;
        if (auto r = read_seed_text(*updated, text); !r)
            return r;
        out.updated_at = std::move(text);
    }
    if (const JsonNode* list = fields->get(2)) {
        if (!list->is_array())
            return base::err(base::json_invalid_type(*list, "a sequence", kNoText));
        // Sized up front so that each record is filled in place; the first unreadable one ends the
        // read.
        out.nodes.resize(list->size());
        for (std::size_t i = 0; i < list->size(); ++i)
            if (auto r = read_raw_node(list->items()[i], out.nodes[i]); !r)
                return r;
    }
    return {};
}

// Takes a decoded character, not a byte, so U+0085 is recognised although UTF-8 spells it in two
// bytes.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool server_has_bad_character(std::string_view server) {
    if (server.find("://") != std::string_view::npos)
        return true;
    // Steps by whole characters, which lets it find non-ASCII spaces too. A colon is allowed, so
    // an IPv6 address such as 2001:db8::1 passes.
    for (std::size_t pos = 0; pos < server.size();) {
        const auto d = base::utf8::decode_at(server, pos);
        if (d.scalar == '/' || d.scalar == '\\' || is_control(d.scalar) ||
            base::utf8::is_whitespace(d.scalar))
            return true;
        pos += d.length;
    }
    return false;
}

// The node an entry gives, or why it is skipped; the checks run in a fixed order.
base::Result<SeedNode, std::string> check_entry(const RawNode& raw) {
    // A view into raw; the text is copied when the node is built at the end.
    const std::string_view server = base::utf8::trim(raw.server);
    if (server.empty() || server.size() > kMaxServerBytes)
        return base::err(std::string("服务器地址不合法"));
    if (server_has_bad_character(server))
        return base::err(std::string("服务器地址包含非法字符"));
    // Covers both a published 0 and a missing port.
    if (raw.port == 0)
        return base::err(std::string("端口不在 1-65535 之间"));
    // Normalised before the lookup, so " AES-256-GCM " is accepted as aes-256-gcm, and a refusal
    // shows the normalised form.
    const std::string method = base::utf8::to_ascii_lower(base::utf8::trim(raw.method));
    if (!nodes::is_shadowsocks_method(method))
        return base::err("不支持的加密方式：" + method);
    // Trimming serves the blank test alone; the node keeps the password with its spaces.
    if (base::utf8::trim(raw.password).empty())
        return base::err(std::string("缺少密码"));
    std::string name(base::utf8::trim(raw.name));
    if (name.empty())
        name = fmt::format("{}:{}", server, raw.port);
    return SeedNode{std::move(name), std::string(server), raw.port, method, raw.password};
}

}  // namespace

base::Result<ParsedSeed, std::string> parse_seed(std::string_view bytes) {
    SeedFile file;
    auto tree = base::parse_json_node(bytes);
    // Syntax errors and record errors end up in one status, so both get the same prefix below.
    JsonStatus read = tree ? read_seed_file(*tree, file) : JsonStatus(base::err(std::move(tree).error()));
    if (!read)
        return base::err("种子文件不是合法 JSON：" + read.error().to_string());
    if (file.nodes.empty())
        return base::err(std::string("种子文件没有节点"));
    ParsedSeed out{file.version, std::move(file.updated_at), {}};
    // The reservation is capped too, so a long document cannot make it large.
    out.nodes.reserve(std::min(file.nodes.size(), kMaxSeedNodes));
    std::size_t skipped = 0;
    std::size_t looked_at = 0;
    // Skipped entries do not count towards the cap. With 12000 entries and one bad among the
    // first, the loop looks at 501 and leaves 11499. looked_at lives outside the loop because the
    // closing warning needs it.
    for (; looked_at < file.nodes.size() && out.nodes.size() < kMaxSeedNodes; ++looked_at) {
        auto node = check_entry(file.nodes[looked_at]);
        if (!node) {
            // The count goes up inside the condition, so it also covers entries past the warning
            // limit: 1000 bad ones give 20 lines and a remainder of 980.
            if (++skipped <= kMaxSkipWarnings)
                base::log::warn(kSeedTarget, "种子节点被跳过：{}", node.error());
            continue;
        }
        out.nodes.push_back(std::move(*node));
    }
    if (skipped > kMaxSkipWarnings)
        base::log::warn(kSeedTarget, "另有 {} 个种子节点被跳过，不再逐条记录", skipped - kMaxSkipWarnings);
    if (looked_at < file.nodes.size())
        base::log::warn(kSeedTarget, "种子文件节点过多：只取前 {} 个可用节点，其后 {} 条没有读取",
                        kMaxSeedNodes, file.nodes.size() - looked_at);
    // Keeps the promise that a successful result holds at least one node.
    if (out.nodes.empty())
        return base::err(std::string("种子文件没有可用的 Shadowsocks 节点"));
    return out;
}

std::string_view offline_reason_word(OfflineReason reason) {
    // There is no default label, so a compiler can warn when a new reason is left out.
    switch (reason) {
        case OfflineReason::InvalidContent:
            return "invalid_content";
        case OfflineReason::LocalWrite:
            return "local_write";
        case OfflineReason::Offline:
            break;
    }
    return "offline";
}

std::string_view debug_name(OfflineReason reason) {
    switch (reason) {
        case OfflineReason::InvalidContent:
            return "InvalidContent";
        case OfflineReason::LocalWrite:
            return "LocalWrite";
        case OfflineReason::Offline:
            break;
    }
    return "Offline";
}

std::string MergeError::display() const {
    // The variant has two alternatives, so when it holds no StoreError it holds the text.
    if (const auto* e = std::get_if<store::StoreError>(&cause))
        return e->display();
    return std::get<std::string>(cause);
}

}  // namespace tolm::seed
