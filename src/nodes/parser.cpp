#include "src/nodes/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "base/decimal.hpp"
#include "base/json.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "src/nodes/methods.hpp"

namespace tolm::nodes {

namespace utf8 = base::utf8;

namespace {

constexpr std::string_view kEmptyText = "链接内容为空";
constexpr std::string_view kNoConfigNode = "配置文件里没有可用的 Shadowsocks 节点";
constexpr std::string_view kNoForm = "内容里没有 ss:// 链接，也不是 Clash 或 sing-box 配置";
constexpr std::string_view kNoLinkNode = "链接里没有可用的 Shadowsocks 节点";
constexpr std::string_view kPluginUnsupported = "暂不支持带 plugin 的 Shadowsocks 节点";
constexpr std::string_view kOnlySs = "只支持 ss 类型的节点";
constexpr std::string_view kMissingType = "缺少 type";
constexpr std::string_view kBadPort = "端口不合法";
constexpr std::string_view kBadServer = "服务器地址不合法";
constexpr std::string_view kMissingPassword = "缺少密码";
constexpr std::string_view kFlowNode = "暂不支持 flow 写法的节点";
constexpr std::string_view kFlowList = "暂不支持 flow 写法的 proxies 列表";
constexpr std::string_view kAnchor = "暂不支持 YAML 锚点 / 别名";
constexpr std::string_view kMergeKey = "暂不支持 YAML 合并键";

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string trimmed(std::string_view s) {
    return std::string(utf8::trim(s));
}

bool is_blank(std::string_view s) {
    return utf8::trim(s).empty();
}

std::optional<std::uint16_t> parse_port_1_65535(std::string_view s) {
    auto v = base::parse_decimal_u16(s);
    if (!v || *v == 0)
        return std::nullopt;
    return v;
}

// Lines split at "\n"; a "\r" right before it belongs to the break. `f` may also take whether a break
// ended the line (the last line has none).
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        bool more = false;
        if constexpr (std::is_invocable_v<F, std::string_view, bool>)
            more = f(line, nl != std::string_view::npos);
        else
            more = f(line);
        if (!more)
            return;
        if (nl == std::string_view::npos)
            return;
        start = nl + 1;
    }
}

std::string_view cut_before_space_hash(std::string_view s) {
    auto pos = s.find(" #");
    return pos == std::string_view::npos ? s : s.substr(0, pos);
}

// A plain value ends where a comment starts: at a "#" after a space or a tab.
std::string_view cut_comment(std::string_view s) {
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i] == '#' && (s[i - 1] == ' ' || s[i - 1] == '\t'))
            return s.substr(0, i - 1);
    return s;
}

std::size_t leading_spaces(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ')
        ++n;
    return n;
}

bool is_blank_line(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

std::size_t indent_of(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t'))
        ++n;
    return n;
}

SkippedNode skip(SkipReason reason, std::string_view message,
                 std::optional<std::string> name = std::nullopt) {
    return SkippedNode{std::string(message), std::move(name), reason};
}

// How a block scalar was introduced: "|" (literal) or ">" (folded), then its indicators.
struct BlockHeader {
    bool folded = false;
    char chomping = 0;
    std::size_t increment = 0;
};

// A Clash value: the text or a failure message, or the header of a block scalar whose lines follow.
struct ClashValue {
    std::string text;
    std::optional<std::string> failure = std::nullopt;
    std::optional<BlockHeader> block = std::nullopt;
};

constexpr std::string_view kUnclosedQuote = "引号没有闭合";
constexpr std::string_view kBadEscape = "双引号里的转义不合法";
constexpr std::string_view kBadBlock = "YAML 块标量写法不合法";
constexpr std::string_view kBadTag = "暂不支持这个 YAML 标签";
constexpr std::string_view kNotText = "这个值不是 YAML 文本";
constexpr std::string_view kContinued = "暂不支持跨行的值";

// `digits` hex digits at `pos` of `raw`, or nothing.
std::optional<char32_t> read_hex(std::string_view raw, std::size_t pos, std::size_t digits) {
    if (raw.size() - pos < digits)
        return std::nullopt;
    char32_t v = 0;
    for (std::size_t i = pos; i < pos + digits; ++i) {
        const char c = raw[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
}

// A double-quoted YAML scalar starting at raw[0] == '"', with YAML 1.2's escapes translated; `end` becomes
// the index just past the closing quote. A password must come out exactly as every YAML reader reads it, so
// an escape YAML does not define is a failure rather than a guess.
ClashValue read_double_quoted(std::string_view raw, std::size_t& end) {
    std::string out;
    std::size_t i = 1;
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '"') {
            end = i + 1;
            return {std::move(out), std::nullopt};
        }
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= raw.size())
            return {{}, std::string(kUnclosedQuote)};
        const char e = raw[i + 1];
        i += 2;
        char32_t scalar = 0;
        switch (e) {
            case '0':
                scalar = 0x00;
                break;
            case 'a':
                scalar = 0x07;
                break;
            case 'b':
                scalar = 0x08;
                break;
            case 't':
            case '\t':
                scalar = 0x09;
                break;
            case 'n':
                scalar = 0x0A;
                break;
            case 'v':
                scalar = 0x0B;
                break;
            case 'f':
                scalar = 0x0C;
                break;
            case 'r':
                scalar = 0x0D;
                break;
            case 'e':
                scalar = 0x1B;
                break;
            case ' ':
                scalar = 0x20;
                break;
            case '"':
                scalar = 0x22;
                break;
            case '/':
                scalar = 0x2F;
                break;
            case '\\':
                scalar = 0x5C;
                break;
            case 'N':
                scalar = 0x85;
                break;
            case '_':
                scalar = 0xA0;
                break;
            case 'L':
                scalar = 0x2028;
                break;
            case 'P':
                scalar = 0x2029;
                break;
            case 'x':
            case 'u':
            case 'U': {
                const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                auto v = read_hex(raw, i, digits);
                if (!v)
                    return {{}, std::string(kBadEscape)};
                i += digits;
                scalar = *v;
                // Surrogates are no characters; YAML readers refuse them, pairs included.
                if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF)
                    return {{}, std::string(kBadEscape)};
                break;
            }
            default:
                return {{}, std::string(kBadEscape)};
        }
        utf8::append(out, scalar);
    }
    return {{}, std::string(kUnclosedQuote)};
}

// A single-quoted YAML scalar starting at raw[0] == '\'' ("''" stands for one quote); `end` as above.
ClashValue read_single_quoted(std::string_view raw, std::size_t& end) {
    std::string out;
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '\'') {
            if (i + 1 < raw.size() && raw[i + 1] == '\'') {
                out.push_back('\'');
                ++i;
                continue;
            }
            end = i + 1;
            return {std::move(out), std::nullopt};
        }
        out.push_back(raw[i]);
    }
    return {{}, std::string(kUnclosedQuote)};
}

// "|" or ">" with at most one chomping indicator ("-", "+") and one indentation indicator (1-9), in
// either order, then nothing but a comment.
std::optional<BlockHeader> read_block_header(std::string_view raw) {
    BlockHeader h;
    h.folded = raw.front() == '>';
    std::size_t i = 1;
    for (int n = 0; n < 2 && i < raw.size(); ++n, ++i) {
        const char c = raw[i];
        if ((c == '-' || c == '+') && h.chomping == 0)
            h.chomping = c;
        else if (c >= '1' && c <= '9' && h.increment == 0)
            h.increment = static_cast<std::size_t>(c - '0');
        else
            break;
    }
    std::string_view rest = raw.substr(i);
    if (rest.empty())
        return h;
    if (rest.front() != ' ' && rest.front() != '\t')
        return std::nullopt;
    rest = utf8::trim_start(rest);
    if (!rest.empty() && rest.front() != '#')
        return std::nullopt;
    return h;
}

// A value without a tag. YAML reads only what is text as text: indicators that start something else (a
// collection, a block scalar, an anchor, a comment) never become the value itself.
ClashValue read_untagged(std::string_view raw) {
    if (raw.empty() || raw.front() == '#')
        return {};
    std::size_t end = 0;  // anything after the closing quote is ignored
    if (raw.front() == '"')
        return read_double_quoted(raw, end);
    if (raw.front() == '\'')
        return read_single_quoted(raw, end);
    if (raw.front() == '&' || raw.front() == '*')
        return {{}, std::string(kAnchor)};
    if (raw.front() == '|' || raw.front() == '>') {
        auto header = read_block_header(raw);
        if (!header)
            return {{}, std::string(kBadBlock)};
        return {{}, std::nullopt, *header};
    }
    if (raw.front() == '!')
        return {{}, std::string(kBadTag)};
    std::string_view text = utf8::trim_end(cut_comment(raw));
    if (text.empty())
        return {};
    const bool indicator_first = std::string_view("[]{},%@`").find(text.front()) != std::string_view::npos ||
                                 ((text.front() == '-' || text.front() == '?' || text.front() == ':') &&
                                  (text.size() == 1 || text[1] == ' ' || text[1] == '\t'));
    if (indicator_first || text.back() == ':' || text.find(": ") != std::string_view::npos ||
        text.find(":\t") != std::string_view::npos)
        return {{}, std::string(kNotText)};
    return {std::string(text), std::nullopt};
}

ClashValue read_clash_value(std::string_view raw) {
    if (raw.empty() || raw.front() != '!')
        return read_untagged(raw);
    // Only the tags that say "text" keep the value what it is; a second tag is no YAML.
    const std::size_t gap = raw.find_first_of(" \t");
    const std::string_view tag = raw.substr(0, gap);
    if (tag != "!" && tag != "!!str" && tag != "!<tag:yaml.org,2002:str>")
        return {{}, std::string(kBadTag)};
    const std::string_view rest =
        gap == std::string_view::npos ? std::string_view() : utf8::trim_start(raw.substr(gap));
    if (!rest.empty() && rest.front() == '!')
        return {{}, std::string(kBadTag)};
    return read_untagged(rest);
}

// The text of a block scalar from the lines after its key, as YAML reads it: the content indent is the
// indentation indicator above the key's indent, or that of the first line holding more than spaces; the
// leading spaces up to it go, literal scalars keep their line breaks, folded ones join lines that begin
// with no space by one space (an empty line in between stands for a break), and the chomping indicator
// keeps no final break ("-"), one ("", when there is content) or all of them ("+"). Nothing when the
// lines do not make one block scalar (a line less indented than the content, leading empty lines more
// indented than it), which YAML readers refuse or read otherwise.
std::optional<std::string> read_block_scalar(const ClashEntry::Block& b) {
    const auto& lines = b.lines;
    const std::size_t n = lines.size();
    std::size_t k = 0;
    std::string breaks;
    std::size_t indent = 0;
    std::size_t column = 0;
    auto is_spaces = [](std::string_view l) { return l.find_first_not_of(' ') == std::string_view::npos; };
    // Lines of at most `indent` spaces are line breaks; `column` is where the next line's text starts.
    auto take_breaks = [&] {
        breaks.clear();
        while (k < n) {
            const std::string_view l = lines[k].first;
            column = std::min(leading_spaces(l), indent);
            if (column < l.size())
                return;
            if (lines[k].second)
                breaks += '\n';
            ++k;
        }
        column = 0;
    };
    if (b.increment != 0) {
        indent = b.key_indent + b.increment;
        take_breaks();
    } else {
        std::size_t deepest_empty = 0;
        while (k < n && is_spaces(lines[k].first)) {
            deepest_empty = std::max(deepest_empty, lines[k].first.size());
            if (lines[k].second)
                breaks += '\n';
            ++k;
        }
        column = k < n ? leading_spaces(lines[k].first) : 0;
        if (k < n && deepest_empty > column)
            return std::nullopt;
        indent = std::max({b.key_indent + 1, deepest_empty, column});
    }
    std::string out;
    std::string line_break;
    while (k < n && column == indent && lines[k].first.size() > indent) {
        out += breaks;
        const std::string_view text = std::string_view(lines[k].first).substr(indent);
        const bool leading_non_space = text.front() != ' ' && text.front() != '\t';
        out += text;
        line_break = lines[k].second ? "\n" : "";
        ++k;
        take_breaks();
        if (!(k < n && column == indent && lines[k].first.size() > indent))
            break;
        const char next = lines[k].first[indent];
        if (b.folded && !line_break.empty() && leading_non_space && next != ' ' && next != '\t') {
            if (breaks.empty())
                out += ' ';
        } else {
            out += line_break;
        }
    }
    if (k < n)
        return std::nullopt;
    if (b.chomping != '-')
        out += line_break;
    if (b.chomping == '+')
        out += breaks;
    return out;
}

enum class ConfigOutcome { NotThisForm, Decided };

// Scans for the first "proxies:" section. Returns NotThisForm when the text has none.
ConfigOutcome scan_clash(std::string_view text, Subscription& out) {
    bool in_section = false;
    bool found = false;
    std::optional<ClashEntry> entry;
    std::optional<std::size_t> list_indent;
    std::optional<std::size_t> key_indent;

    auto finish = [&] {
        if (entry) {
            finish_clash_entry(std::move(*entry), out);
            entry.reset();
        }
    };

    for_each_line(text, [&](std::string_view line, bool broken) {
        if (in_section && entry && entry->take_block_line(line, broken))
            return true;
        if (!in_section) {
            if (line.substr(0, 8) == "proxies:") {
                in_section = true;
                found = true;
                std::string_view rest = utf8::trim(cut_before_space_hash(utf8::trim(line.substr(8))));
                if (!rest.empty() && rest != "[]")
                    push_clash_skip(out, std::nullopt, SkipReason::Malformed, std::string(kFlowList));
            }
            return true;
        }
        std::string_view t = utf8::trim(line);
        if (t.empty() || t.front() == '#')
            return true;
        std::size_t indent = indent_of(line);
        bool item = t.front() == '-';
        if (indent == 0 && !item) {
            return false;  // the section ends here, and so does the scan
        }
        if (item) {
            if (!list_indent)
                list_indent = indent;
            if (indent != *list_indent)
                return true;  // a nested list
            finish();
            entry.emplace();
            std::string_view after = line.substr(static_cast<std::size_t>(t.data() - line.data()) + 1);
            std::size_t gap = indent_of(after);
            std::string_view first = utf8::trim(after);
            if (first.empty()) {
                key_indent.reset();
            } else if (first.front() == '{') {
                entry->error = std::string(kFlowNode);
                key_indent.reset();
            } else {
                key_indent = *list_indent + 1 + gap;
                entry->add_line(first, *key_indent);
            }
            return true;
        }
        if (!entry)
            return true;
        if (!key_indent) {
            key_indent = indent;
            entry->add_line(line, indent);
        } else if (indent == *key_indent) {
            entry->add_line(line, indent);
        } else if (indent > *key_indent && entry->value_on_line && !entry->error) {
            // YAML goes on with the value of the line above: a text this reader does not put together.
            entry->error = std::string(kContinued);
        }
        return true;
    });
    finish();
    return found ? ConfigOutcome::Decided : ConfigOutcome::NotThisForm;
}

void read_outbound(const base::JsonNode& ob, Subscription& out) {
    if (!ob.is_object()) {
        out.skipped.push_back(skip(SkipReason::Malformed, "出站条目不是对象"));
        return;
    }
    std::string type;
    if (const auto* t = ob.find("type"); t && t->is_string())
        type = utf8::to_ascii_lower(utf8::trim(t->as_string()));
    std::optional<std::string> name;
    if (const auto* tag = ob.find("tag"); tag && tag->is_string() && !is_blank(tag->as_string()))
        name = trimmed(tag->as_string());
    if (type.empty()) {
        out.skipped.push_back(skip(SkipReason::Malformed, kMissingType, name));
        return;
    }
    if (type == "dns" || type == "direct" || type == "block" || type == "urltest" || type == "selector")
        return;
    if (type != "shadowsocks") {
        out.skipped.push_back(skip(SkipReason::UnsupportedScheme, kOnlySs, name));
        return;
    }
    if (const auto* p = ob.find("plugin"); p && p->is_string() && !is_blank(p->as_string())) {
        out.skipped.push_back(skip(SkipReason::Malformed, kPluginUnsupported, name));
        return;
    }
    auto text_field = [&](std::string_view key) -> std::optional<std::string> {
        const auto* v = ob.find(key);
        if (v && v->is_string())
            return v->as_string();
        return std::nullopt;
    };
    auto server = text_field("server");
    auto method = text_field("method");
    auto password = text_field("password");

    std::optional<std::uint16_t> port;
    const auto* sp = ob.find("server_port");
    if (sp && !sp->is_null()) {
        bool ok = false;
        if (sp->kind() == base::JsonNode::Kind::Unsigned) {
            ok = sp->as_u64() >= 1 && sp->as_u64() <= 65535;
            if (ok)
                port = static_cast<std::uint16_t>(sp->as_u64());
        } else if (sp->is_string()) {
            port = parse_port_1_65535(utf8::trim(sp->as_string()));
            ok = port.has_value();
        }
        if (!ok) {
            out.skipped.push_back(skip(SkipReason::Malformed, kBadPort, name));
            return;
        }
    }
    if (!server || !port || !method || !password) {
        out.skipped.push_back(
            skip(SkipReason::Malformed, "节点信息不完整（server / server_port / method / password）", name));
        return;
    }
    push_ss_node(out, name, *server, *port, *method, *password);
}

ConfigOutcome scan_sing_box(std::string_view text, Subscription& out) {
    if (text.empty() || text.front() != '{')
        return ConfigOutcome::NotThisForm;
    auto doc = base::parse_json_node(text);
    if (!doc || !doc->is_object())
        return ConfigOutcome::NotThisForm;
    const auto* outbounds = doc->find("outbounds");
    if (!outbounds || !outbounds->is_array())
        return ConfigOutcome::NotThisForm;
    for (const auto& ob : outbounds->items())
        read_outbound(ob, out);
    return ConfigOutcome::Decided;
}

std::string remove_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!(c == ' ' || (c >= 0x09 && c <= 0x0D)))
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        auto d = utf8::decode_at(text, i);
        if (!(d.valid && utf8::is_whitespace(d.scalar)))
            out.append(text.substr(i, d.length));
        i += d.length;
    }
    return out;
}

}  // namespace

std::string_view skip_reason_code(SkipReason reason) {
    switch (reason) {
        case SkipReason::UnsupportedScheme:
            return "unsupported_scheme";
        case SkipReason::UnsupportedMethod:
            return "unsupported_method";
        case SkipReason::Malformed:
            return "malformed";
        case SkipReason::Duplicate:
            return "duplicate";
        case SkipReason::SubscriptionEmpty:
            return "subscription_empty";
    }
    return "malformed";
}

std::string_view skip_word(const SkippedNode& skipped) {
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {kPluginUnsupported, "plugin"},  {kFlowNode, "flow_style"}, {kFlowList, "flow_style"},
        {kAnchor, "yaml_anchor"},        {kMergeKey, "yaml_merge"}, {kBadTag, "yaml_tag"},
        {kContinued, "multiline_value"},
    };
    for (const auto& [message, word] : kWords)
        if (skipped.message == message)
            return word;
    return skip_reason_code(skipped.reason);
}

std::string_view ImportError::code() const {
    switch (kind) {
        case ImportErrorKind::NotSubscription:
            return "not_subscription";
        case ImportErrorKind::NotNodeText:
            return "not_node_text";
        case ImportErrorKind::FetchFailed:
            return "fetch_failed";
    }
    return "not_node_text";
}

base::Result<void, ImportError> validate_method_password(std::string_view method, std::string_view password) {
    if (!is_shadowsocks_method(method))
        return base::err(
            ImportError{ImportErrorKind::NotSubscription, fmt::format("不支持的加密方式：{}", method)});
    const std::size_t key_size = shadowsocks_2022_key_size(method);
    if (key_size == 0)
        return {};
    auto key = base::base64::decode_any(password);
    if (!key || key->size() != key_size)
        return base::err(ImportError{ImportErrorKind::NotSubscription,
                                     fmt::format("{} 的密码必须是 {} 字节的 base64 密钥", method, key_size)});
    return {};
}

std::optional<std::string> decode_base64(std::string_view text) {
    std::string_view t = utf8::trim(text);
    if (t.empty())
        return std::nullopt;
    return base::base64::decode_any(t);
}

std::string percent_decode(std::string_view text) {
    std::string bytes = base::percent_decode(text);
    return utf8::is_valid(bytes) ? bytes : utf8::lossy(bytes);
}

namespace {

// Characters that change how the text around them shows or reads without showing themselves: the
// bidirectional marks, embeddings, overrides and isolates, zero-width space, word joiner and invisible
// operators, the byte-order mark, the soft hyphen. The joiners that emoji sequences and some scripts need
// (U+200C, U+200D) stay.
bool is_invisible_format(char32_t c) {
    return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// A name as it may show in a list and a log line: line breaks and tabs become one space, other controls and
// invisible format characters go.
std::string cleaned_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto d = utf8::decode_at(name, i);
        const std::string_view bytes = name.substr(i, d.length);
        i += d.length;
        const char32_t c = d.scalar;
        const bool separates = c == '\t' || c == '\n' || c == 0x0B || c == 0x0C || c == '\r' || c == 0x85 ||
                               c == 0x2028 || c == 0x2029;
        if (separates) {
            if (!out.empty() && out.back() != ' ')
                out.push_back(' ');
        } else if (d.valid && !is_control(c) && !is_invisible_format(c)) {
            out.append(bytes);
        } else if (!d.valid) {
            utf8::append(out, utf8::kReplacement);
        }
    }
    return out;
}

}  // namespace

std::string normalize_node_name(const std::optional<std::string>& name, std::string_view host,
                                std::uint16_t port) {
    std::string full;
    if (name)
        full = trimmed(cleaned_name(*name));
    if (full.empty())
        full = fmt::format("{}:{}", host, port);
    return std::string(utf8::truncate(full, 64));
}

bool is_acceptable_host(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.find("://") != std::string_view::npos)
        return false;
    std::size_t i = 0;
    while (i < host.size()) {
        auto d = utf8::decode_at(host, i);
        if (!d.valid || utf8::is_whitespace(d.scalar) || is_control(d.scalar) || d.scalar == '/' ||
            d.scalar == '\\')
            return false;
        i += d.length;
    }
    return true;
}

void push_clash_skip(Subscription& out, const std::optional<std::string>& name, SkipReason reason,
                     std::string message) {
    out.skipped.push_back(SkippedNode{std::move(message), name, reason});
}

void push_ss_node(Subscription& out, const std::optional<std::string>& name, std::string_view server,
                  std::uint16_t port, std::string_view method, std::string_view password) {
    std::string_view host = utf8::trim(server);
    if (!is_acceptable_host(host)) {
        push_clash_skip(out, name, SkipReason::Malformed, std::string(kBadServer));
        return;
    }
    std::string lower_method = utf8::to_ascii_lower(utf8::trim(method));
    if (is_blank(password)) {
        push_clash_skip(out, name, SkipReason::Malformed, std::string(kMissingPassword));
        return;
    }
    if (auto ok = validate_method_password(lower_method, password); !ok) {
        push_clash_skip(out, name, SkipReason::UnsupportedMethod, std::move(ok).error().message);
        return;
    }
    out.nodes.push_back(ParsedNode{normalize_node_name(name, host, port), std::string(host), port,
                                   std::move(lower_method), std::string(password)});
}

namespace {

// The keys this entry reads into a field ("plugin" is a flag; other keys are not read).
constexpr std::pair<std::string_view, std::optional<std::string> ClashEntry::*> kClashFields[] = {
    {"name", &ClashEntry::name}, {"type", &ClashEntry::type},     {"server", &ClashEntry::server},
    {"port", &ClashEntry::port}, {"cipher", &ClashEntry::cipher}, {"password", &ClashEntry::password},
};

std::optional<std::string>* field_of(ClashEntry& e, std::string_view key) {
    for (const auto& [name, field] : kClashFields)
        if (key == name)
            return &(e.*field);
    return nullptr;
}

void store_value(ClashEntry& e, std::string_view key, ClashValue value) {
    if (key == "plugin") {
        if (value.failure)
            e.error = std::move(value.failure);
        else
            e.plugin = !value.text.empty();
        return;
    }
    auto* field = field_of(e, key);
    if (field == nullptr)
        return;
    if (value.failure)
        e.error = std::move(value.failure);
    else
        *field = std::move(value.text);
}

}  // namespace

void ClashEntry::add_line(std::string_view line, std::size_t indent) {
    end_block();
    value_on_line = false;
    if (error)
        return;
    // A key may be quoted, as JSON-to-YAML tools write it ("type": "ss"); it then ends at its closing quote.
    std::string key;
    std::string_view rest = utf8::trim(line);
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
        std::size_t end = 0;
        ClashValue quoted =
            rest.front() == '"' ? read_double_quoted(rest, end) : read_single_quoted(rest, end);
        if (quoted.failure) {
            error = std::move(quoted.failure);
            return;
        }
        rest = utf8::trim_start(rest.substr(end));
        if (rest.empty() || rest.front() != ':') {
            error = "这一行不是 key: value";
            return;
        }
        key = utf8::to_ascii_lower(quoted.text);
        rest.remove_prefix(1);
    } else {
        auto colon = rest.find(':');
        if (colon == std::string_view::npos) {
            error = "这一行不是 key: value";
            return;
        }
        key = utf8::to_ascii_lower(utf8::trim(rest.substr(0, colon)));
        rest.remove_prefix(colon + 1);
    }
    ClashValue value = read_clash_value(utf8::trim(rest));
    if (key == "<<") {
        error = std::string(kMergeKey);
        return;
    }
    if (key != "plugin" && field_of(*this, key) == nullptr)
        return;  // not read, whatever its value
    if (value.block && !value.failure) {
        block = Block{key, value.block->folded, value.block->chomping, value.block->increment, indent, {}};
        return;
    }
    value_on_line = !value.failure && !utf8::trim(rest).empty() && utf8::trim(rest).front() != '#';
    store_value(*this, key, std::move(value));
}

bool ClashEntry::take_block_line(std::string_view line, bool broken) {
    if (!block)
        return false;
    if (is_blank_line(line) || leading_spaces(line) > block->key_indent) {
        // The text's last line ends without a break only when nothing follows it at all.
        if (!line.empty() || broken)
            block->lines.emplace_back(std::string(line), broken);
        return true;
    }
    // Tabs are no indentation in YAML: a line that stands deeper only through them is none of the entry's.
    const bool tab_indented = indent_of(line) > block->key_indent;
    end_block();
    if (tab_indented && !error)
        error = std::string(kBadBlock);
    return false;
}

void ClashEntry::end_block() {
    if (!block)
        return;
    Block b = std::move(*block);
    block.reset();
    if (error)
        return;
    auto text = read_block_scalar(b);
    if (!text) {
        error = std::string(kBadBlock);
        return;
    }
    store_value(*this, b.key, ClashValue{std::move(*text), std::nullopt, std::nullopt});
}

void finish_clash_entry(ClashEntry entry, Subscription& out) {
    entry.end_block();
    const auto& name = entry.name;
    if (entry.error) {
        push_clash_skip(out, name, SkipReason::Malformed, std::move(*entry.error));
        return;
    }
    if (!entry.type || is_blank(*entry.type)) {
        push_clash_skip(out, name, SkipReason::Malformed, std::string(kMissingType));
        return;
    }
    if (!utf8::equals_ignore_ascii_case(utf8::trim(*entry.type), "ss")) {
        push_clash_skip(out, name, SkipReason::UnsupportedScheme, std::string(kOnlySs));
        return;
    }
    if (entry.plugin) {
        push_clash_skip(out, name, SkipReason::Malformed, std::string(kPluginUnsupported));
        return;
    }
    if (!entry.server || !entry.port || !entry.cipher || !entry.password) {
        push_clash_skip(out, name, SkipReason::Malformed,
                        "节点信息不完整（server / port / cipher / password）");
        return;
    }
    auto port = parse_port_1_65535(utf8::trim(*entry.port));
    if (!port) {
        push_clash_skip(out, name, SkipReason::Malformed, std::string(kBadPort));
        return;
    }
    push_ss_node(out, name, *entry.server, *port, *entry.cipher, *entry.password);
}

base::Result<std::pair<std::string, std::uint16_t>, std::string> split_host_port(std::string_view text) {
    std::string_view t = utf8::trim(text);
    while (!t.empty() && t.back() == '/')
        t.remove_suffix(1);
    if (t.empty())
        return base::err(std::string("缺少端口"));
    std::string_view host;
    std::string_view port_text;
    if (t.front() == '[') {
        auto close = t.find(']');
        if (close == std::string_view::npos)
            return base::err(std::string("IPv6 地址缺少右括号"));
        host = t.substr(1, close - 1);
        if (close + 1 >= t.size() || t[close + 1] != ':')
            return base::err(std::string("缺少端口"));
        port_text = t.substr(close + 2);
    } else {
        auto colon = t.rfind(':');
        if (colon == std::string_view::npos)
            return base::err(std::string("缺少端口"));
        host = t.substr(0, colon);
        port_text = t.substr(colon + 1);
    }
    if (is_blank(host))
        return base::err(std::string("缺少服务器地址"));
    auto port = base::parse_decimal_u16(port_text);
    if (!port)
        return base::err(std::string("端口不是 1-65535 之间的数字"));
    if (*port == 0)
        return base::err(std::string("端口必须在 1-65535 之间"));
    return std::pair<std::string, std::uint16_t>{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::variant<ParsedNode, SkippedNode> parse_ss_uri(std::string_view line) {
    std::string_view t = utf8::trim(line);
    if (t.substr(0, 5) != "ss://")
        return skip(SkipReason::UnsupportedScheme, "不是 ss:// 链接");
    std::string_view rest = t.substr(5);

    std::string raw_name;
    std::string_view body = rest;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        raw_name = percent_decode(rest.substr(hash + 1));
        body = rest.substr(0, hash);
    }
    std::string_view main = body;
    if (auto q = body.find('?'); q != std::string_view::npos) {
        main = body.substr(0, q);
        std::string_view query = body.substr(q + 1);
        std::size_t start = 0;
        while (start <= query.size()) {
            auto amp = query.find('&', start);
            std::string_view param =
                query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            auto eq = param.find('=');
            std::string_view key = param.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
            if (utf8::equals_ignore_ascii_case(key, "plugin") && !is_blank(value))
                return skip(SkipReason::Malformed, kPluginUnsupported);
            if (amp == std::string_view::npos)
                break;
            start = amp + 1;
        }
    }

    // SIP002's user information is percent-encoded; the older form encodes the whole
    // "method:password@host:port" in base64 and nothing in it, so its password is taken as decoded ("%41" in
    // it is three characters of the password).
    std::string decoded_main;
    std::string credentials;
    std::string_view host_part;
    if (auto at = main.rfind('@'); at != std::string_view::npos) {
        credentials = percent_decode(main.substr(0, at));
        host_part = main.substr(at + 1);
    } else {
        auto bytes = decode_base64(main);
        if (!bytes)
            return skip(SkipReason::Malformed, "ss 链接不是合法的 base64");
        if (!utf8::is_valid(*bytes))
            return skip(SkipReason::Malformed, "ss 链接解码后不是 UTF-8");
        decoded_main = std::move(*bytes);
        auto at2 = decoded_main.rfind('@');
        if (at2 == std::string::npos)
            return skip(SkipReason::Malformed, "ss 链接缺少服务器地址");
        credentials = decoded_main.substr(0, at2);
        host_part = std::string_view(decoded_main).substr(at2 + 1);
    }

    if (credentials.find(':') == std::string::npos) {
        auto bytes = decode_base64(credentials);
        if (!bytes)
            return skip(SkipReason::Malformed, "凭据不是合法的 base64");
        if (!utf8::is_valid(*bytes))
            return skip(SkipReason::Malformed, "凭据不是 UTF-8");
        credentials = std::move(*bytes);
    }
    auto colon = credentials.find(':');
    if (colon == std::string::npos)
        return skip(SkipReason::Malformed, "缺少 method:password");
    std::string method = utf8::to_ascii_lower(utf8::trim(std::string_view(credentials).substr(0, colon)));
    std::string password = credentials.substr(colon + 1);
    // A blank password would make the configuration builder refuse the whole profile at connect time.
    if (is_blank(password))
        return skip(SkipReason::Malformed, kMissingPassword);

    std::string name = trimmed(raw_name);
    if (auto ok = validate_method_password(method, password); !ok) {
        std::optional<std::string> skip_name;
        if (!name.empty())
            skip_name = name;
        return skip(SkipReason::UnsupportedMethod, std::move(ok).error().message, std::move(skip_name));
    }
    auto hp = split_host_port(host_part);
    if (!hp)
        return skip(SkipReason::Malformed, hp.error());
    auto& [host, port] = *hp;
    // The configuration builder refuses such a host when connecting; refusing it here keeps one bad link
    // from breaking every connection of the profile it lands in.
    if (!is_acceptable_host(host))
        return skip(SkipReason::Malformed, kBadServer);
    std::optional<std::string> given;
    if (!name.empty())
        given = std::move(name);
    return ParsedNode{normalize_node_name(given, host, port), host, port, std::move(method),
                      std::move(password)};
}

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// What detection reads of a text: without the byte-order marks at its start, trimmed.
std::string_view node_text(std::string_view text) {
    while (text.substr(0, kBom.size()) == kBom)
        text.remove_prefix(kBom.size());
    return utf8::trim(text);
}

// The failure of a text whose entries gave no node; when they were all skipped for the one reason, it is
// named, since it is then what the user has to change.
ImportError no_node(ImportErrorKind kind, std::string_view message, const std::vector<SkippedNode>& skipped) {
    ImportError e{kind, std::string(message)};
    const bool one_reason =
        !skipped.empty() && std::all_of(skipped.begin(), skipped.end(),
                                        [&](const auto& s) { return s.message == skipped.front().message; });
    if (one_reason) {
        e.skip_message = skipped.front().message;
        e.skip_reason = std::string(skip_word(skipped.front()));
        e.message = fmt::format("{}：{}", message, *e.skip_message);
    }
    return e;
}

}  // namespace

base::Result<Subscription, ImportError> parse_subscription(std::string_view text) {
    std::string_view t = node_text(text);
    if (t.empty())
        return base::err(ImportError{ImportErrorKind::NotNodeText, std::string(kEmptyText)});

    Subscription out;
    auto decided = [&]() -> base::Result<Subscription, ImportError> {
        if (out.nodes.empty())
            return base::err(no_node(ImportErrorKind::NotSubscription, kNoConfigNode, out.skipped));
        return std::move(out);
    };
    // The breaks after the last line are part of the text for a block scalar that ends there.
    if (scan_clash(text.substr(static_cast<std::size_t>(t.data() - text.data())), out) ==
        ConfigOutcome::Decided)
        return decided();
    out = {};
    if (scan_sing_box(t, out) == ConfigOutcome::Decided)
        return decided();
    out = {};

    std::string decoded;
    std::string_view link_text;
    if (auto bytes = decode_base64(remove_whitespace(t));
        bytes && utf8::is_valid(*bytes) && bytes->find("ss://") != std::string::npos) {
        // The decoded list is read as a pasted one would be: a byte-order mark at its start is no part of
        // its first link.
        decoded = std::move(*bytes);
        link_text = node_text(decoded);
    } else if (t.find("ss://") != std::string_view::npos) {
        link_text = t;
    } else {
        return base::err(ImportError{ImportErrorKind::NotNodeText, std::string(kNoForm)});
    }

    for_each_line(link_text, [&](std::string_view line) {
        std::string_view l = utf8::trim(line);
        if (l.empty())
            return true;
        if (l.substr(0, 5) == "ss://") {
            auto r = parse_ss_uri(l);
            if (auto* node = std::get_if<ParsedNode>(&r))
                out.nodes.push_back(std::move(*node));
            else
                out.skipped.push_back(std::move(std::get<SkippedNode>(r)));
        } else {
            out.skipped.push_back(skip(SkipReason::UnsupportedScheme, "不是 ss:// 链接"));
        }
        return true;
    });
    if (out.nodes.empty())
        return base::err(no_node(ImportErrorKind::NotNodeText, kNoLinkNode, out.skipped));
    return out;
}

}  // namespace tolm::nodes
