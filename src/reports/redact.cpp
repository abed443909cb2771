/*
 * Hides personal and secret data in log and report text and keeps tallies in counts_. with_aliases
 * prepares the literal replacements for known passwords, servers and names, and has to run before
 * the text is redacted for them to apply. redact_text then makes two passes: the first masks
 * private keys, the literals, home folders, credentials and secret-looking tokens, the second
 * takes each token left and rewrites URLs, paths, key=value chains, addresses and domains.
 * redact_lines masks secrets over the joined lines first, then sends each line through
 * redact_text. The free functions are the classifiers both passes decide by.
 */
#include "src/reports/redact.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/utf8.hpp"
#include "src/logging/redact.hpp"
#include "src/reports/folders.hpp"

namespace tolm::reports {

namespace {

namespace utf8 = base::utf8;

constexpr std::string_view kMask = "***";
// Shared by rolling_hash and the rolling step in replacement_sites; with different multipliers the
// two hashes would not agree and literals would be missed.
constexpr std::uint64_t kReplacementHashBase = 1'099'511'628'211ULL;
// The top bits of a hash that the quick membership filter of a length group keeps.
constexpr int kSeenShift = 64 - 16;

// Whether a text put in by one replacement could be all or part of a match of a later one: the texts put in
// ("***", "节点 N", "配置 N") are short, so their pieces are looked up among the later texts' short
// beginnings, endings and whole texts. Usual node and profile names share none of that and are replaced in
// one pass.
template <class Replacements>
bool replacements_can_interact(const Replacements& replacements) {
    // These have to match the texts with_aliases puts in. If the wording of an alias changes
    // there, it must change here too, or an interaction can go unnoticed.
    static constexpr std::array<std::string_view, 3> kPutInParts{"***", "节点 ", "配置 "};
    constexpr std::size_t kPiece = 16;
    std::unordered_set<std::string_view> starts, ends, wholes;
    std::vector<std::string_view> holding_parts;  // later texts that hold a fixed part of a put-in text
    // Walks from the last replacement to the first, so the sets hold the search texts of the later
    // ones only. The tests on `to` therefore stand before this entry's own `from` is added.
    for (auto r = replacements.rbegin(); r != replacements.rend(); ++r) {
        const std::string_view to = r->to;
        // The sets know pieces of up to 16 bytes, so a longer put-in text cannot be judged by them
        // and counts as interacting as soon as a later text exists.
        if (to.size() > kPiece && !(starts.empty() && holding_parts.empty()))
            return true;
        // Looks for a match across the border of the put-in text. "节点 1" ends in "1", so with a
        // later name "1 Tokyo" the alias followed by " Tokyo" would form that name.
        for (std::size_t n = 1; n <= to.size(); ++n)
            if (starts.count(to.substr(to.size() - n)) != 0 || ends.count(to.substr(0, n)) != 0)
                return true;
        // Looks for a later text lying wholly inside the put-in one: a profile named "1" would be
        // found in "节点 1".
        for (std::size_t at = 0; at < to.size(); ++at)
            for (std::size_t n = 1; at + n <= to.size(); ++n)
                if (wholes.count(to.substr(at, n)) != 0)
                    return true;
        // Looks for the reverse, a later text that contains the put-in one, as a name "节点 1 备用"
        // contains "节点 1".
        for (const std::string_view later : holding_parts)
            if (later.find(to) != std::string_view::npos)
                return true;

        const std::string_view from = r->from;
        for (std::size_t n = 1; n <= std::min(kPiece, from.size()); ++n) {
            starts.insert(from.substr(0, n));
            ends.insert(from.substr(from.size() - n));
        }
        // A longer text cannot lie inside a put-in text of at most 16 bytes, so it need not be
        // listed.
        if (from.size() <= kPiece)
            wholes.insert(from);
        if (std::any_of(kPutInParts.begin(), kPutInParts.end(),
                        [&](std::string_view part) { return from.find(part) != std::string_view::npos; }))
            holding_parts.push_back(from);
    }
    return false;
}

// A polynomial hash of the bytes (wrapping), as the replacement search rolls it along a text.
std::uint64_t rolling_hash(std::string_view bytes) {
    std::uint64_t h = 0;
    for (const char c : bytes)
        h = h * kReplacementHashBase + static_cast<unsigned char>(c);
    return h;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The test for c < 0x80 must come before the cast: narrowed to a char, U+4E41 would become 0x41
// and pass as 'A'.
bool is_url_char(char32_t c) {
    return (c < 0x80 && is_ascii_alnum(static_cast<char>(c))) || c == '-' || c == '.' || c == '/' ||
           c == ':' || c == '=' || c == '?' || c == '@' || c == '[' || c == ']' || c == '_';
}

// The character that ends just before `pos` (pos > 0).
utf8::Decoded char_before(std::string_view text, std::size_t pos) {
    std::size_t start = pos - 1;
    while (start > 0 && !utf8::is_char_boundary(text, start))
        --start;
    return utf8::decode_at(text, start);
}

// Replaces every non-overlapping occurrence of `needle` and answers how many there were.
std::uint64_t replace_all(std::string& text, std::string_view needle, std::string_view with) {
    // An empty needle would match at the same place forever.
    if (needle.empty())
        return 0;
    std::uint64_t n = 0;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
        out.append(text, from, at - from);
        out += with;
        from = at + needle.size();
        ++n;
    }
    if (n == 0)
        return 0;
    out.append(text, from);
    text = std::move(out);
    return n;
}

bool is_blank(std::string_view text) {
    return utf8::trim(text).empty();
}

// Whether the '=' at `eq` begins the padding of a Base64 value ("k3Jd...A==", "ss://...==#name") rather
// than a key's separator: one or two '=' after a body of Base64 characters, then the token's end, a closing
// quote of the token's opening one, or punctuation that no value starts with.
bool is_padding_at(std::string_view token, std::size_t eq) {
    std::size_t end = eq;
    while (end < token.size() && token[end] == '=')
        ++end;
    // Three or more '=' are no padding, and an '=' at the very start has no body before it.
    if (end - eq > 2 || eq == 0)
        return false;
    const char before = token[eq - 1];
    if (!is_ascii_alnum(before) && before != '+' && before != '/' && before != '-' && before != '_')
        return false;
    if (end == token.size())
        return true;
    // In "\"abc==\"" the token opens with the same quote, so this one closes the value. In
    // key="value" the token opens with the key, so the '=' stays a separator.
    const char after = token[end];
    if (after == '"' || after == '\'')
        return token.front() == after;
    return after == '#' || after == '&' || after == ',' || after == ';' || after == ')' || after == ']' ||
           after == '}' || after == '>' || after == '.';
}

// Each whitespace-delimited token of `text` through `per_token` (which appends and empties it), the white
// space itself copied.
template <class PerToken>
std::string map_tokens(std::string_view text, PerToken per_token) {
    std::string out;
    out.reserve(text.size() + 16);
    std::string token;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode_at(text, i);
        if (d.valid && utf8::is_whitespace(d.scalar)) {
            // Two white spaces in a row hand over an empty token, which is why the token handlers
            // return at once on one. A byte that does not decode counts as part of a token and is
            // not lost.
            per_token(token, out);
            out.append(text.substr(i, d.length));
        } else {
            token.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    per_token(token, out);
    return out;
}

// HOME, or USERPROFILE when HOME is not set.
std::optional<std::string> home_variable() {
    if (const char* home = std::getenv("HOME"))
        return std::string(home);
    if (const char* profile = std::getenv("USERPROFILE"))
        return std::string(profile);
    return std::nullopt;
}

// text[0, occ) then "~", or "~" + separator + rest (rest without its leading separators).
std::string fold_at(std::string_view value, std::size_t occ, std::string_view rest, char separator) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    std::string out(value.substr(0, occ));
    out += '~';
    if (!rest.empty()) {
        out += separator;
        out += rest;
    }
    return out;
}

// Folds the user's own folder where the path before it is gone: with HOME "/Users/me",
// "me/logs/a.txt" becomes "~/logs/a.txt". For each separator only the first occurrence is looked
// at, and it counts only at the start or right after '='.
std::optional<std::string> fold_own_user(std::string_view value) {
    auto home = home_variable();
    if (!home)
        return std::nullopt;
    std::string_view h = *home;
    while (!h.empty() && (h.back() == '/' || h.back() == '\\'))
        h.remove_suffix(1);
    const auto slash = h.find_last_of("/\\");
    const std::string_view user = slash == std::string_view::npos ? h : h.substr(slash + 1);
    if (user.empty())
        return std::nullopt;
    for (char separator : {'/', '\\'}) {
        const std::string needle = std::string(user) + separator;
        const auto occ = value.find(needle);
        if (occ == std::string_view::npos)
            continue;
        if (occ != 0 && value[occ - 1] != '=')
            continue;
        // A folder name with nothing behind its separator is left as it is.
        if (occ + needle.size() >= value.size())
            continue;
        return fold_at(value, occ, value.substr(occ + needle.size()), separator);
    }
    return std::nullopt;
}

// Folds a home path that lacks its leading slash, whoever the user is: "Users/u1/x" becomes "~/x".
// The prefix must stand at the start or right after '=', and its own separator is used in the
// result.
std::optional<std::string> fold_other_user(std::string_view value) {
    for (std::string_view prefix : {"Users/", "users/", "Users\\", "home/", "home\\"}) {
        const auto occ = value.find(prefix);
        if (occ == std::string_view::npos || (occ != 0 && value[occ - 1] != '='))
            continue;
        const auto user_start = occ + prefix.size();
        auto user_end = value.find_first_of(" /\\", user_start);
        if (user_end == std::string_view::npos)
            user_end = value.size();
        // No user name follows the prefix, so there is nothing to fold for this one.
        if (user_end == user_start)
            continue;
        const char separator = prefix.back() == '\\' ? '\\' : '/';
        return fold_at(value, occ, value.substr(user_end), separator);
    }
    return std::nullopt;
}

// Judges each piece between slashes alone, so that one secret segment is masked and the rest of
// the path stays readable. Slashes and empty pieces are put back as they were; the flag tells
// whether a piece changed.
std::pair<std::string, bool> mask_segments(std::string_view value) {
    std::string out;
    bool changed = false;
    std::size_t start = 0;
    while (true) {
        const auto slash = value.find('/', start);
        const auto segment =
            value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        std::string masked = logging::mask_secret_like(segment);
        changed |= masked != segment;
        out += masked;
        if (slash == std::string_view::npos)
            break;
        out += '/';
        start = slash + 1;
    }
    return {std::move(out), changed};
}

// Matches "C:\logs" and "c:/logs"; a bare "C:" is too short.
bool is_drive_path(std::string_view value) {
    return value.size() >= 3 &&
           ((value[0] >= 'a' && value[0] <= 'z') || (value[0] >= 'A' && value[0] <= 'Z')) &&
           value[1] == ':' && (value[2] == '/' || value[2] == '\\');
}

// Takes what follows the last dot, one to five ASCII letters or digits: "a.tar.gz" passes through
// "gz", "a." does not.
bool has_file_extension(std::string_view last_segment) {
    const auto dot = last_segment.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const auto ext = last_segment.substr(dot + 1);
    return !ext.empty() && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), is_ascii_alnum);
}

// Keys, compared in lower case, whose values skip the secret-like test of mask_first_pass_token.
// Their tokens still go through the second pass, so a URL or an address behind such a key is
// rewritten there.
bool is_safe_key(std::string_view key) {
    static constexpr std::array<std::string_view, 16> kSafe = {
        "dst",  "src",  "tag",  "url",  "mode",   "uuid",   "host",   "port",
        "name", "type", "path", "file", "method", "server", "reason", "address"};
    const std::string lower = utf8::to_ascii_lower(key);
    return std::find(kSafe.begin(), kSafe.end(), lower) != kSafe.end();
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
    IpAddress ip;
    std::size_t part = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && is_ascii_digit(text[i]) && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        ip.bytes[part++] = static_cast<std::uint8_t>(value);
        if (part == 4)
            return i == text.size() ? std::optional(ip) : std::nullopt;
        if (i >= text.size() || text[i] != '.')
            return std::nullopt;
        ++i;
    }
}

// Brackets, prefix lengths and zone suffixes are refused, so "fe80::1%en0" is no address here;
// callers strip brackets themselves. 45 characters is the longest text an IPv6 address can have.
std::optional<IpAddress> parse_ipv6(std::string_view text) {
    if (text.empty() || text.size() > 45 || text.find_first_of("[]/%") != std::string_view::npos)
        return std::nullopt;
    IpAddress ip;
    ip.v6 = true;
    // inet_pton needs a terminated string, which a view into a larger text does not give.
    const std::string copy(text);
    if (::inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) != 1)
        return std::nullopt;
    return ip;
}

// The 16-bit group number i, from 0 to 7, high byte first: for 2001:db8::1 group 1 is 0xdb8.
std::uint16_t group(const IpAddress& ip, std::size_t i) {
    return static_cast<std::uint16_t>((ip.bytes[2 * i] << 8) | ip.bytes[2 * i + 1]);
}

// Splits `text` at '.' into views.
std::vector<std::string_view> labels_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        out.push_back(
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return out;
        start = dot + 1;
    }
}

}  // namespace

// Any mode other than "detailed" is reported as "minimal".
nlohmann::json counts_json(const RedactionCounts& c, std::string_view mode) {
    return nlohmann::json{{"config_refs", c.config_refs},
                          {"domains", c.domains},
                          {"mode", mode == "detailed" ? "detailed" : "minimal"},
                          {"node_refs", c.node_refs},
                          {"paths", c.paths},
                          {"public_ips", c.public_ips},
                          {"secrets", c.secrets},
                          {"urls", c.urls}};
}

// ---- classifiers ----

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (auto v4 = parse_ipv4(text))
        return v4;
    return parse_ipv6(text);
}

// Addresses that point at no public host and stay readable: unspecified, loopback, link-local,
// private and shared carrier ranges. The bit masks cover 172.16 to 172.31 and 100.64 to 100.127.
bool is_special_ip(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (!ip.v6) {
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)
            return true;
        return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
               (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 100 && (b[1] & 0xC0) == 64);
    }
    const bool upper_zero = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    if (upper_zero && (b[15] == 0 || b[15] == 1))
        return true;
    // Covers fe80::/10 and fc00::/7; clearing the lowest bit makes 0xFC and 0xFD equal.
    return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

// An IPv6 address comes back in the system's short form, so its spelling can change:
// "0:0:0:0:0:0:0:1" becomes "::1".
std::string ip_text(const IpAddress& ip) {
    if (!ip.v6)
        return fmt::format("{}.{}.{}.{}", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf);
    return buf;
}

bool is_credential_key(std::string_view key) {
    return logging::is_secret_key(key);
}

// Needs at least two non-empty labels of ASCII letters, digits and hyphens, the last of at least
// two letters and not a listed file extension. "example.com" passes; "config.json" fails on its
// extension and "v1.2" on its last label.
bool is_domain(std::string_view token) {
    if (token.size() < 4 || token.find("://") != std::string_view::npos ||
        token.find_first_of("*/\\") != std::string_view::npos)
        return false;
    const auto labels = labels_of(token);
    if (labels.size() < 2)
        return false;
    for (auto label : labels) {
        if (label.empty())
            return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; }))
            return false;
    }
    static constexpr std::array<std::string_view, 24> kExtensions = {
        "md",  "db",  "gz",  "log", "txt", "exe", "dmg",  "app",  "enc",  "pak",  "srs",  "yml",
        "pid", "png", "ico", "zip", "tar", "zst", "json", "yaml", "toml", "conf", "lock", "plist"};
    const auto last = labels.back();
    if (std::find(kExtensions.begin(), kExtensions.end(), utf8::to_ascii_lower(last)) != kExtensions.end())
        return false;
    return last.size() >= 2 && std::all_of(last.begin(), last.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// The last two labels, or three when those two form a listed suffix: "cdn.example.com" gives
// "example.com", "a.example.co.uk" gives "example.co.uk". The check for more than two labels
// guarantees that the third from the end exists.
std::optional<std::string> registrable_domain(std::string_view domain) {
    const auto labels = labels_of(domain);
    if (labels.size() < 2)
        return std::nullopt;
    const std::size_t n = labels.size();
    std::string pair = fmt::format("{}.{}", labels[n - 2], labels[n - 1]);
    static constexpr std::array<std::string_view, 27> kTwoLevel = {
        "co.uk",  "ac.uk",  "co.jp",  "ne.jp",  "or.jp",  "co.nz",  "co.kr",  "co.in",  "co.za",
        "org.uk", "gov.uk", "com.cn", "net.cn", "org.cn", "gov.cn", "com.tw", "com.hk", "com.sg",
        "com.au", "net.au", "org.au", "com.br", "com.mx", "com.tr", "com.ru", "com.ua", "com.ar"};
    if (n > 2 && std::find(kTwoLevel.begin(), kTwoLevel.end(), pair) != kTwoLevel.end())
        return fmt::format("{}.{}", labels[n - 3], pair);
    return pair;
}

std::optional<std::string> fold_path_value(std::string_view value) {
    if (auto home = fold_home(value))
        return home;
    // A value that begins with "~" is folded already, and one with "://" is a URL for redact_url;
    // neither may be folded here.
    if (value.starts_with("~") || value.find("://") != std::string_view::npos)
        return std::nullopt;
    if (auto own = fold_own_user(value))
        return own;
    return fold_other_user(value);
}

// Decides whether slashes divide a path or belong to a secret, since Base64 text may contain '/'.
// Paths, URLs and names with a file extension ("logs/app.log") are judged piece by piece. Anything
// else with a slash is first judged whole, and by pieces only if that changes nothing.
std::pair<std::string, bool> mask_token(std::string_view value) {
    if (value.empty())
        return {std::string(), false};
    bool segments = value.find('/') == std::string_view::npos || value.starts_with('/') ||
                    value.starts_with("~/") || value.starts_with("~\\") ||
                    value.find("://") != std::string_view::npos || is_drive_path(value);
    // Reached only when the value contains a '/', so rfind finds one and the last piece is well
    // defined.
    if (!segments)
        segments = has_file_extension(value.substr(value.rfind('/') + 1));
    if (segments)
        return mask_segments(value);
    std::string whole = logging::mask_secret_like(value);
    if (whole != value)
        return {std::move(whole), true};
    return mask_segments(value);
}

// Runs to the next closing quote or bracket, comma, semicolon, wide stop character or white space.
// Answers nothing when one of these stands at `start` itself or `start` is at the end of the text.
std::optional<std::size_t> word_end(std::string_view text, std::size_t start) {
    std::size_t i = start;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'' || c == ')' || c == ',' || c == ';' || c == ']' || c == '}' ||
            logging::wide_stop_at(text, i))
            break;
        const auto d = utf8::decode_at(text, i);
        if (d.valid && utf8::is_whitespace(d.scalar))
            break;
        i += d.length;
    }
    return i > start ? std::optional(i) : std::nullopt;
}

// ---- the Redactor ----

Redactor Redactor::with_aliases(const std::vector<std::string>& node_servers,
                                const std::vector<std::string>& node_names,
                                const std::vector<std::string>& config_names,
                                const std::vector<std::string>& secret_values) && {
    using Counted = Replacement::Counted;
    const auto longest_first = [](const Replacement& a, const Replacement& b) {
        return a.from.size() > b.from.size();
    };
    // Starts from an empty list, so a second call replaces the earlier names instead of adding to
    // them. Blank entries and secrets below kMinSecretBytes are left out, since such a short
    // literal would be masked throughout ordinary text.
    replacements_.clear();
    // A password goes first and whole: an address or a name inside it must not leave the rest readable.
    for (const auto& secret : secret_values)
        if (secret.size() >= kMinSecretBytes && !is_blank(secret))
            replacements_.push_back({secret, std::string(kMask), Counted::secret});
    // Only the secrets are in the list yet, so only they are ordered by length. The servers follow
    // in the order given, the names after them.
    std::stable_sort(replacements_.begin(), replacements_.end(), longest_first);
    for (const auto& server : node_servers)
        if (!is_blank(server))
            replacements_.push_back({server, std::string(kMask), Counted::node_ref});
    std::vector<Replacement> aliases;
    // The number is the name's place in the caller's list, blank names included, so it can be
    // matched with that list: in {"", "HK"}, "HK" becomes "节点 2".
    for (std::size_t i = 0; i < node_names.size(); ++i)
        if (!is_blank(node_names[i]))
            aliases.push_back({node_names[i], fmt::format("节点 {}", i + 1), Counted::node_ref});
    for (std::size_t i = 0; i < config_names.size(); ++i)
        if (!is_blank(config_names[i]))
            aliases.push_back({config_names[i], fmt::format("配置 {}", i + 1), Counted::config_ref});
    // Longer names first, so that "HK Fast" is not eaten by "HK".
    std::stable_sort(aliases.begin(), aliases.end(), longest_first);
    replacements_.insert(replacements_.end(), std::make_move_iterator(aliases.begin()),
                         std::make_move_iterator(aliases.end()));

    // A report hides a thousand nodes or more in every line: a rolling hash per text length finds the few
    // that occur in one pass for each length, instead of one search per node.
    length_groups_.clear();
    // An entry's index is also its priority, and the groups store indices. The list must therefore
    // not be reordered or changed after this loop without building the groups again.
    for (std::uint32_t i = 0; i < replacements_.size(); ++i) {
        const std::string& from = replacements_[i].from;
        auto group = std::find_if(length_groups_.begin(), length_groups_.end(),
                                  [&](const LengthGroup& g) { return g.length == from.size(); });
        if (group == length_groups_.end()) {
            LengthGroup made;
            made.length = from.size();
            // Works out the weight of a window's first byte, the base to the power of length - 1,
            // which replacement_sites needs to take that byte out again. For a length of 3 it is
            // the base squared.
            for (std::size_t k = 1; k < from.size(); ++k)
                made.top_power *= kReplacementHashBase;
            length_groups_.push_back(std::move(made));
            group = std::prev(length_groups_.end());
        }
        const auto hash = rolling_hash(from);
        group->by_hash.emplace(hash, i);
        // A flag found by the top 16 bits of the hash. A clear flag proves that no text of this
        // length has the hash, so most positions need no look into by_hash.
        group->seen[hash >> kSeenShift] = true;
    }
    replacements_interact_ = replacements_can_interact(replacements_);
    return std::move(*this);
}

// Lists the places where a replacement's text stands, overlapping ones included. They come out
// length by length, not in text or priority order, so both callers sort them.
std::vector<std::pair<std::size_t, std::uint32_t>> Redactor::replacement_sites(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::uint32_t>> sites;
    for (const auto& group : length_groups_) {
        if (group.length > text.size())
            continue;
        std::uint64_t hash = rolling_hash(text.substr(0, group.length));
        for (std::size_t at = 0;; ++at) {
            if (group.seen[hash >> kSeenShift]) {
                // Different texts can share a hash, so a hit counts only once the bytes themselves
                // are equal.
                const auto [begin, end] = group.by_hash.equal_range(hash);
                for (auto it = begin; it != end; ++it)
                    if (text.substr(at, group.length) == replacements_[it->second].from)
                        sites.emplace_back(at, it->second);
            }
            if (at + group.length >= text.size())
                break;
            // Moves the window one byte on: takes out the leaving byte with its weight, shifts by
            // the base and adds the entering byte. In wrapping arithmetic this equals rolling_hash
            // of the new window, so going from "abc" to "bcd" reads only 'a' and 'd'.
            hash = (hash - static_cast<unsigned char>(text[at]) * group.top_power) * kReplacementHashBase +
                   static_cast<unsigned char>(text[at + group.length]);
        }
    }
    return sites;
}

// The distinct indices from `first` on, ascending, which is the order in which the replacements
// must be applied.
std::vector<std::uint32_t> Redactor::occurring_replacements(std::string_view text,
                                                            std::uint32_t first) const {
    std::vector<std::uint32_t> found;
    for (const auto& [at, index] : replacement_sites(text))
        if (index >= first)
            found.push_back(index);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// The second pass splits the text at white space anew, so it works on what the first left, masks
// and "~" included.
std::string Redactor::redact_text(std::string_view text) {
    const std::string first = first_pass(text);
    return map_tokens(first,
                      [this](std::string& token, std::string& out) { redact_second_pass_token(token, out); });
}

std::string Redactor::redact_lines(const std::vector<std::string_view>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            joined += '\n';
        joined += lines[i];
    }
    // A private key, a YAML block or a structure under a secret key spans lines: secrets are found in the
    // whole text, then each line is redacted alone.
    mask_credential_values(joined);
    std::string out;
    out.reserve(joined.size());
    const std::string_view masked = joined;
    // The lines are cut from the masked text, not taken from `lines`, whose views still show the
    // unmasked bytes.
    for (std::size_t start = 0;;) {
        const std::size_t end = masked.find('\n', start);
        out += redact_text(masked.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return out;
        out += '\n';
        start = end + 1;
    }
}

std::string Redactor::first_pass(std::string_view input) {
    std::string text(input);
    counts_.secrets += logging::mask_private_keys(text);
    // Literals must match byte for byte, and a node name may contain spaces. They are therefore
    // replaced before folding changes the text and before it is split into tokens.
    replace_literals(text);
    fold_home_prefixes(text);
    mask_credential_values(text);
    return map_tokens(text,
                      [this](std::string& token, std::string& out) { mask_first_pass_token(token, out); });
}

void Redactor::replace_literals(std::string& text) {
    if (replacements_.empty())
        return;
    // One pass gives the right result only when no put-in text can take part in a later match;
    // otherwise each replacement must see what the earlier ones left.
    if (replacements_interact_)
        replace_one_by_one(text);
    else
        replace_at_once(text);
}

void Redactor::count_replaced(const Replacement& r, std::uint64_t n) {
    switch (r.counted) {
        case Replacement::Counted::node_ref:
            counts_.node_refs += n;
            break;
        case Replacement::Counted::config_ref:
            counts_.config_refs += n;
            break;
        case Replacement::Counted::secret:
            counts_.secrets += n;
            break;
    }
}

void Redactor::replace_one_by_one(std::string& text) {
    // In order, each on the text the earlier ones left: a replacement may make or break a later match, so
    // what occurs is looked up again after every change.
    auto occurring = occurring_replacements(text, 0);
    for (std::size_t k = 0; k < occurring.size(); ++k) {
        const auto index = occurring[k];
        const Replacement& r = replacements_[index];
        const auto n = replace_all(text, r.from, r.to);
        count_replaced(r, n);
        if (n > 0) {
            // Looks only at replacements after this one, so none is applied twice and the loop
            // ends. Setting k to the largest value makes the loop's increment wrap it to 0, the
            // start of the new list.
            occurring = occurring_replacements(text, index + 1);
            k = static_cast<std::size_t>(-1);
        }
    }
}

void Redactor::replace_at_once(std::string& text) {
    auto sites = replacement_sites(text);
    if (sites.empty())
        return;
    // As one by one: a replacement takes its places left to right, not overlapping each other, and a place
    // an earlier replacement took from under it is gone.
    std::sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    // One flag for each byte of the original text. With "HK Fast" ahead of "HK", the text "HK Fast
    // HK" has places 0 for the first and 0 and 8 for the second. Bytes 0 to 6 are taken by the
    // first, so "HK" keeps only place 8.
    std::vector<bool> taken(text.size(), false);
    std::vector<std::pair<std::size_t, std::uint32_t>> kept;
    std::uint32_t current = 0;
    std::size_t current_end = 0;
    for (const auto& [at, index] : sites) {
        if (kept.empty() || index != current) {
            current = index;
            current_end = 0;
        }
        const Replacement& r = replacements_[index];
        // Also settles overlaps of a text with itself: "aa" in "aaa" is found at 0 and 1, and only
        // 0 is used.
        if (at < current_end || std::any_of(taken.begin() + static_cast<std::ptrdiff_t>(at),
                                            taken.begin() + static_cast<std::ptrdiff_t>(at + r.from.size()),
                                            [](bool b) { return b; }))
            continue;
        std::fill(taken.begin() + static_cast<std::ptrdiff_t>(at),
                  taken.begin() + static_cast<std::ptrdiff_t>(at + r.from.size()), true);
        kept.emplace_back(at, index);
        current_end = at + r.from.size();
        count_replaced(r, 1);
    }
    // Back in text order. The kept places do not overlap and their offsets refer to the unchanged
    // text, so one copy from left to right builds the result.
    std::sort(kept.begin(), kept.end());
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (const auto& [at, index] : kept) {
        out.append(text, from, at - from);
        out += replacements_[index].to;
        from = at + replacements_[index].from.size();
    }
    out.append(text, from);
    text = std::move(out);
}

// Replaces a home prefix together with the user name by "~": "/Users/me/logs" becomes "~/logs".
// Edits are collected for one prefix and applied together, so the offsets found stay valid during
// the search; the next prefix then searches the changed text.
void Redactor::fold_home_prefixes(std::string& text) {
    for (std::string_view prefix : {"/Users/", "/home/", "C:\\Users\\", "c:\\Users\\"}) {
        logging::TextEdits edits;
        std::size_t pos = 0;
        while (true) {
            const auto occ = text.find(prefix, pos);
            if (occ == std::string::npos)
                break;
            // The prefix must begin a path: at the start of the text, or after white space, a
            // quote or '='. In "/srv/home/me" it stands in the middle, and the path stays.
            bool starts = occ == 0;
            if (!starts) {
                const auto before = char_before(text, occ);
                starts = (before.valid && utf8::is_whitespace(before.scalar)) || before.scalar == '"' ||
                         before.scalar == '\'' || before.scalar == '=';
            }
            const auto user_start = occ + prefix.size();
            auto user_end = text.find_first_of("\t\n \"'),/\\", user_start);
            if (user_end == std::string::npos)
                user_end = text.size();
            // Moves past the prefix even when it is skipped below, so the search always advances.
            pos = user_start;
            if (!starts || user_end == user_start)
                continue;
            edits.replace(occ, user_end, "~");
            ++counts_.paths;
            pos = user_end;
        }
        edits.apply(text);
    }
}

void Redactor::mask_credential_values(std::string& text) {
    // The log sink's reader decides what is secret; the report masks the scheme word of a credential
    // ("Authorization: ***") with it.
    const auto spans = logging::find_secret_spans(text);
    counts_.secrets += spans.size();
    logging::mask_spans(text, spans, true);
}

void Redactor::mask_first_pass_token(std::string& token, std::string& out) {
    if (token.empty())
        return;
    // Only the first '=' divides: "a=b=c" has the key "a" and the value "b=c". The key is written
    // back unmasked; only the value is judged.
    auto eq = token.find('=');
    if (eq != std::string::npos && is_padding_at(token, eq))
        eq = std::string::npos;  // the token is one value ending in Base64 padding, not a key and its value
    std::pair<std::string, bool> masked;
    if (eq == std::string::npos) {
        masked = mask_token(token);
        out += masked.first;
    } else if (eq == 0) {
        masked = mask_token(std::string_view(token).substr(1));
        out += '=';
        out += masked.first;
    } else if (is_safe_key(std::string_view(token).substr(0, eq))) {
        out += token;
    } else {
        masked = mask_token(std::string_view(token).substr(eq + 1));
        out.append(token, 0, eq + 1);
        out += masked.first;
    }
    // Counts one secret for the token, even when several of its segments were masked.
    if (masked.second)
        ++counts_.secrets;
    // map_tokens goes on filling this same string, so leaving it full would put this token in
    // front of the next one.
    token.clear();
}

void Redactor::redact_second_pass_token(std::string& token, std::string& out) {
    if (token.empty())
        return;
    std::string_view t = token;
    const auto in_core = [](char32_t c) {
        return utf8::is_unicode_alphanumeric(c) || c == '*' || c == '/' || c == '[' || c == ']';
    };
    std::size_t start = std::string_view::npos;
    std::size_t end = 0;
    for (std::size_t i = 0; i < t.size();) {
        const auto d = utf8::decode_at(t, i);
        if (d.valid && in_core(d.scalar)) {
            if (start == std::string_view::npos)
                start = i;
            end = i + d.length;
        }
        i += d.length;
    }
    // A token of punctuation alone has no core and is copied as it is.
    if (start == std::string_view::npos) {
        out += token;
        token.clear();
        return;
    }
    // An IPv6 address that begins or ends with "::" ("::ffff:8.8.8.8", "2001:db8::") is an address too,
    // though a colon is no core character.
    const bool lead = start >= 2 && t.substr(start - 2, 2) == "::";
    const bool trail = t.substr(end, 2) == "::";
    // Tries the widest reading first, then the leading "::" alone, then the trailing one. The core
    // grows only if the wider text parses as an address, so "::" used as mere punctuation stays
    // outside.
    for (auto [s, e] : {std::pair{lead ? start - 2 : start, trail ? end + 2 : end},
                        std::pair{lead ? start - 2 : start, end}, std::pair{start, trail ? end + 2 : end}}) {
        if ((s != start || e != end) && parse_ipv6(t.substr(s, e - s))) {
            start = s;
            end = e;
            break;
        }
    }
    out += t.substr(0, start);
    out += redact_core(t.substr(start, end - start));
    out += t.substr(end);
    token.clear();
}

std::string Redactor::redact_core(std::string_view core) {
    // A URL goes first, because its path and query would otherwise be read as a folder or as keys
    // and values.
    if (auto url = redact_url(core))
        return *url;
    if (auto path = fold_path_value(core))
        return *path;
    // Keys and their values: "key=value", whose value may be "key=value" again. The keys go by one at a
    // time; a value behind more keys than anything writes is masked whole rather than read key by key.
    std::string keys;
    for (std::size_t depth = 0;; ++depth) {
        const auto eq = core.find('=');
        // An '=' at the start has no key and one at the end has no value, so the rest is judged as
        // a single value.
        if (eq == std::string_view::npos || eq == 0 || eq + 1 >= core.size())
            break;
        const auto key = core.substr(0, eq);
        // A key is made of letters, digits, '-', '.' and '_'. With anything else before the '=',
        // the text is not read as a pair.
        bool plain_key = true;
        for (std::size_t i = 0; i < key.size() && plain_key;) {
            const auto d = utf8::decode_at(key, i);
            plain_key = (d.valid && utf8::is_unicode_alphanumeric(d.scalar)) || d.scalar == '-' ||
                        d.scalar == '.' || d.scalar == '_';
            i += d.length;
        }
        if (!plain_key)
            break;
        const auto value = core.substr(eq + 1);
        if ((is_credential_key(key) && !logging::keeps_secret_value(key, value)) || depth == kMaxKeyChain) {
            ++counts_.secrets;
            // A value the first pass masked inside quotes or brackets keeps its opening one.
            const bool quoted =
                value.front() == '"' || value.front() == '\'' || value.front() == '{' || value.front() == '[';
            return fmt::format("{}{}={}{}", keys, key, quoted ? value.substr(0, 1) : "", kMask);
        }
        if (auto folded = fold_path_value(value))
            return fmt::format("{}{}={}", keys, key, *folded);
        keys.append(key).push_back('=');
        core = value;
    }
    return keys + redact_value(core);
}

std::string Redactor::redact_value(std::string_view core) {
    // A bracketed IPv6 address keeps its brackets and what follows them: with details off,
    // "[2001:db8::1]:443" becomes "[*:*:*:*:*:*:*:*]:443".
    if (core.starts_with('[')) {
        if (const auto close = core.find(']'); close != std::string_view::npos)
            if (auto ip = parse_ipv6(core.substr(1, close - 1)))
                return fmt::format("[{}]{}", redact_ip(*ip), core.substr(close + 1));
    }
    // An '@' with text before it, and a dot but no slash after it, reads as a mail address or
    // user@host. Both sides are hidden, and no counter is raised.
    if (const auto at = core.find('@'); at != std::string_view::npos && at > 0) {
        const auto after = core.substr(at + 1);
        if (after.find('.') != std::string_view::npos && after.find('/') == std::string_view::npos)
            return "***@***";
    }
    // Exactly eleven digits beginning with 1 are masked whole, without a count; ten or twelve
    // digits go on to the tests below.
    if (core.size() == 11 && core.front() == '1' && std::all_of(core.begin(), core.end(), is_ascii_digit))
        return std::string(kMask);
    // The whole text is tried as an address before the last colon is taken for a port separator:
    // "2001:db8::1:443" is a valid IPv6 address and is masked as one.
    if (auto ip = parse_ip(core))
        return redact_ip(*ip);
    if (const auto colon = core.rfind(':');
        colon != std::string_view::npos && colon > 0 && colon + 1 < core.size()) {
        const auto port = core.substr(colon + 1);
        const auto host = core.substr(0, colon);
        if (std::all_of(port.begin(), port.end(), is_ascii_digit)) {
            if (auto ip = parse_ip(host))
                return fmt::format("{}:{}", redact_ip(*ip), port);
            if (is_domain(host))
                return fmt::format("{}:{}", redact_domain(host), port);
        }
    }
    if (is_domain(core))
        return redact_domain(core);
    // Reached when the text as a whole is no address or domain. If other characters are mixed in,
    // as in "连接example.com失败", the runs between them are redacted alone. Such a run holds URL
    // characters only, so it does not come back into this branch and the recursion ends.
    for (std::size_t i = 0; i < core.size();) {
        const auto d = utf8::decode_at(core, i);
        if (!d.valid || !is_url_char(d.scalar)) {
            if (auto runs = redact_subruns(core))
                return *runs;
            break;
        }
        i += d.length;
    }
    return std::string(core);
}

std::optional<std::string> Redactor::redact_url(std::string_view core) {
    const auto sep = core.find("://");
    if (sep == std::string_view::npos)
        return std::nullopt;
    const auto scheme = core.substr(0, sep);
    const auto rest = core.substr(sep + 3);
    auto authority_end = rest.find_first_of("/?#");
    if (authority_end == std::string_view::npos)
        authority_end = rest.size();
    const auto authority = rest.substr(0, authority_end);
    // The last '@' divides, so an '@' within the user part does not end up in the host.
    const auto at = authority.rfind('@');
    const auto host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host = host_part;
    // Colons inside brackets belong to the address, so the port search is skipped for such a host.
    // The brackets are not written back.
    if (host_part.starts_with('[') && host_part.find(']') != std::string_view::npos) {
        host = host_part.substr(1, host_part.find(']') - 1);
    } else if (const auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
        // Only digits after the last colon count as a port; otherwise the colon stays in the host.
        const auto port = host_part.substr(colon + 1);
        if (!port.empty() && std::all_of(port.begin(), port.end(), is_ascii_digit))
            host = host_part.substr(0, colon);
    }
    // A host that is neither address nor domain, such as "localhost", is kept as written.
    std::string new_host(host);
    if (auto ip = parse_ip(host))
        new_host = redact_ip(*ip);
    else if (is_domain(host))
        new_host = redact_domain(host);
    auto path_end = rest.find_first_of("?#", authority_end);
    if (path_end == std::string_view::npos)
        path_end = rest.size();
    const auto path = rest.substr(authority_end, path_end - authority_end);
    // Counts non-empty pieces only: "/a//b/" has 2, and a lone "/" has none, which leaves out the
    // path note.
    std::size_t segments = 0;
    for (std::size_t i = 0; i < path.size();) {
        const auto slash = path.find('/', i);
        const auto stop = slash == std::string_view::npos ? path.size() : slash;
        if (stop > i)
            ++segments;
        if (slash == std::string_view::npos)
            break;
        i = slash + 1;
    }
    ++counts_.urls;
    if (segments >= 1)
        return fmt::format("{}://{}/（路径 {} 段）", scheme, new_host, segments);
    return fmt::format("{}://{}/", scheme, new_host);
}

std::optional<std::string> Redactor::redact_subruns(std::string_view token) {
    std::string out;
    bool changed = false;
    std::size_t i = 0;
    while (i < token.size()) {
        const auto d = utf8::decode_at(token, i);
        if (!d.valid || !is_url_char(d.scalar)) {
            out.append(token.substr(i, d.length));
            i += d.length;
            continue;
        }
        std::size_t j = i;
        // The byte test comes first, since a char of 0x80 or above may be negative. Stopping there
        // leaves j at the start of a multi-byte character, where the outer loop can decode it.
        while (j < token.size() && static_cast<unsigned char>(token[j]) < 0x80 && is_url_char(token[j]))
            ++j;
        const auto run = token.substr(i, j - i);
        std::string rewritten = redact_core(run);
        changed |= rewritten != run;
        out += rewritten;
        i = j;
    }
    // Nothing is answered when no run changed, and redact_value then returns the text as it came.
    return changed ? std::optional(std::move(out)) : std::nullopt;
}

std::string Redactor::redact_ip(const IpAddress& ip) {
    if (is_special_ip(ip))
        return ip_text(ip);
    ++counts_.public_ips;
    if (!ip.v6)
        return detailed_ ? fmt::format("{}.{}.*.*", ip.bytes[0], ip.bytes[1]) : std::string("*.*.*.*");
    return detailed_ ? fmt::format("{:x}:{:x}:{:x}:*:*:*:*:*", group(ip, 0), group(ip, 1), group(ip, 2))
                     : std::string("*:*:*:*:*:*:*:*");
}

std::string Redactor::redact_domain(std::string_view domain) {
    if (domain.find('*') != std::string_view::npos)
        return std::string(domain);
    // Raised before the mode is looked at, so with details on a domain is counted although it
    // stays readable.
    ++counts_.domains;
    if (detailed_)
        return std::string(domain);
    // "example.com" and "a.example.com" both become "***.example.com", so the result does not tell
    // whether there was a subdomain.
    if (auto registrable = registrable_domain(domain))
        return "***." + *registrable;
    return std::string(kMask);
}

}  // namespace tolm::reports
