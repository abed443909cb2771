/*
 * Turns JSON configuration text into a checked Config, or into one error string for the first
 * problem found. Section readers wrap a JSON object in an Obj, ask for the keys they accept and
 * then call finish(), which refuses the keys nobody asked for. Problems found by the readers
 * travel as a thrown ConfigError, which parse_text() turns into an error result, so the readers
 * themselves return plain values. After the sections are read, check_references() matches the tags
 * they use to name each other. load_config() also reads and decodes the rule-set files, which
 * parse_config() leaves unread.
 */
#include "platform/proxy-core/core/config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "platform/proxy-core/proto/shadowsocks.hpp"
#include "platform/proxy-core/proto/wire.hpp"

namespace tolm::proxycore {
namespace {

using nlohmann::json;

// Not derived from std::exception, so a handler for that type does not see it; parse_text()
// catches it by name. Code that calls a reader from elsewhere needs the same handler.
struct ConfigError {
    std::string message;
};

// Being [[noreturn]], it lets callers use a value straight after a failed check without an else
// branch.
[[noreturn]] void fail(std::string message) {
    throw ConfigError{std::move(message)};
}

// Names follow how the number was written: 1.0 is stored as a float and reported as "number",
// while 1 and -1 both fall to the default case as "integer". That is what makes "expected integer,
// got number" readable.
const char* type_name(const json& j) {
    switch (j.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        case json::value_t::number_float:
            return "number";
        default:
            return "integer";
    }
}

// Reads one JSON object: every key must be asked for, or finish() reports it as unknown.
class Obj {
  public:
    // The object check comes first because finish() calls it.key(), which nlohmann allows for
    // objects only. path_ is already initialised here, so shown() can be used in the message.
    Obj(const json& j, std::string path) : j_(j), path_(std::move(path)) {
        if (!j.is_object())
            fail(fmt::format("{}: bad type: expected object, got {}", shown(), type_name(j)));
    }

    // An explicit null counts as absent, as in get(). Readers use this where a missing key must
    // leave a default alone but a present one must be valid.
    bool has(const char* key) {
        known_.insert(key);
        auto it = j_.find(key);
        return it != j_.end() && !it->is_null();
    }
    // The key is recorded before the lookup, so an optional key that is absent or null is still a
    // known one. The returned pointer points into the document and lives only as long as it does.
    const json* get(const char* key) {
        known_.insert(key);
        auto it = j_.find(key);
        if (it == j_.end() || it->is_null())
            return nullptr;
        return &*it;
    }
    // Builds the path for messages: "tls" inside outbounds[0] becomes "outbounds[0].tls", and a
    // key at the root, where path_ is empty, stands alone.
    std::string at(const char* key) const { return path_.empty() ? key : fmt::format("{}.{}", path_, key); }

    // `required` asks for a key that is present and not null; an empty string still passes, so
    // readers that need text test empty() themselves. The fallback replaces an absent key, not an
    // empty value: a log level of "" reaches one_of() and is refused.
    std::string str(const char* key, bool required = false, std::string fallback = {}) {
        const json* v = get(key);
        if (v == nullptr) {
            if (required)
                missing(key);
            return fallback;
        }
        if (!v->is_string())
            bad_type(key, "string", *v);
        return v->get<std::string>();
    }
    bool boolean(const char* key, bool fallback = false) {
        const json* v = get(key);
        if (v == nullptr)
            return fallback;
        if (!v->is_boolean())
            bad_type(key, "boolean", *v);
        return v->get<bool>();
    }
    // Both bounds are inclusive. The fallback is returned without a range check, so it may lie
    // outside lo..hi if a caller wants that.
    std::int64_t integer(const char* key, std::int64_t lo, std::int64_t hi, bool required,
                         std::int64_t fallback) {
        const json* v = get(key);
        if (v == nullptr) {
            if (required)
                missing(key);
            return fallback;
        }
        if (!v->is_number_integer())
            bad_type(key, "integer", *v);
        // Non-negative numbers are parsed as unsigned 64-bit, and a plain conversion of a large
        // one would wrap: 18446744073709551615 would turn into -1. Clamping it to INT64_MAX keeps
        // it large, so the range check below refuses it for a limit such as 65535; the message
        // then shows the clamped number.
        std::int64_t n = v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX
                             ? INT64_MAX
                             : v->get<std::int64_t>();
        if (n < lo || n > hi)
            fail(fmt::format("{}: value {} out of range {}..{}", at(key), n, lo, hi));
        return n;
    }
    // A string or an array of strings (a single value may stand for a list of one).
    std::vector<std::string> list(const char* key) {
        // An absent key, null and [] all give an empty vector, so callers cannot tell them apart.
        // The string "a" gives {"a"}, while a null inside an array is refused with its index, as
        // in "route.rules[0].domain[1]".
        const json* v = get(key);
        std::vector<std::string> out;
        if (v == nullptr)
            return out;
        if (v->is_string())
            return {v->get<std::string>()};
        if (!v->is_array())
            bad_type(key, "string or array of strings", *v);
        for (std::size_t i = 0; i < v->size(); ++i) {
            const json& e = (*v)[i];
            if (!e.is_string())
                fail(fmt::format("{}[{}]: bad type: expected string, got {}", at(key), i, type_name(e)));
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    // Checks the container only; the elements go to the caller raw, and the Obj built on each of
    // them does the rest. Null means there is nothing to loop over.
    const json* array(const char* key) {
        const json* v = get(key);
        if (v != nullptr && !v->is_array())
            bad_type(key, "array", *v);
        return v;
    }
    // Call it after the last key has been asked for, since a key read later would already have
    // been refused. Because readers ask only for the keys of the branch they take, a key that
    // belongs to another type is unknown too: "server" on a "direct" outbound fails here.
    void finish() {
        for (auto it = j_.begin(); it != j_.end(); ++it) {
            if (!known_.count(it.key()))
                fail(fmt::format("{}: json: unknown field \"{}\"", shown(), it.key()));
        }
    }

    [[noreturn]] void missing(const char* key) {
        fail(fmt::format("{}: missing field \"{}\"", shown(), key));
    }
    [[noreturn]] void bad_type(const char* key, const char* want, const json& got) {
        fail(fmt::format("{}: bad type: expected {}, got {}", at(key), want, type_name(got)));
    }

  private:
    // The root object has an empty path, so its messages begin with "config".
    std::string shown() const { return path_.empty() ? "config" : path_; }
    // A reference, not a copy: the JSON document must outlive the Obj. parse_text() keeps it alive
    // for the whole read.
    const json& j_;
    std::string path_;
    std::set<std::string, std::less<>> known_;
};

// A required port must be 1..65535. An optional one may also be 0, which is the value an absent
// key gives as well. The range keeps the cast from truncating.
std::uint16_t port(Obj& o, const char* key, bool required) {
    return static_cast<std::uint16_t>(o.integer(key, required ? 1 : 0, 65535, required, 0));
}

// The comparison is exact, including case: "Info" is not "info". `where` is the full path of the
// key, used in the message.
void one_of(const std::string& value, std::initializer_list<const char*> allowed, const std::string& where) {
    for (const char* a : allowed) {
        if (value == a)
            return;
    }
    fail(fmt::format("{}: unknown value \"{}\"", where, value));
}

LogConfig read_log(const json& j) {
    Obj o(j, "log");
    LogConfig log;
    log.disabled = o.boolean("disabled");
    log.level = o.str("level", false, "info");
    one_of(log.level, {"trace", "debug", "info", "warn", "error", "fatal", "panic"}, o.at("level"));
    log.output = o.str("output");
    log.timestamp = o.boolean("timestamp");
    o.finish();
    return log;
}

// Returns nothing: the calls check each key's type and mark it as known, so that finish() accepts
// it, and the values are dropped. To make a setting take effect, its value has to be stored in a
// config struct as well.
void read_tls(const json& j, const std::string& path) {
    Obj o(j, path);
    o.boolean("enabled");
    o.str("server_name");
    o.boolean("insecure");
    o.list("alpn");
    if (const json* r = o.get("reality")) {
        Obj ro(*r, o.at("reality"));
        ro.boolean("enabled");
        ro.str("public_key");
        ro.str("short_id");
        ro.finish();
    }
    if (const json* u = o.get("utls")) {
        Obj uo(*u, o.at("utls"));
        uo.boolean("enabled");
        uo.str("fingerprint");
        uo.finish();
    }
    o.finish();
}

// The names recognised as methods, a wider set than the ciphers that can be dialled. Keeping the
// two apart lets read_outbound() report a misspelt name as unknown and a real but unavailable one
// as unsupported.
const std::vector<std::string>& shadowsocks_methods() {
    static const std::vector<std::string> methods = {"aes-128-gcm",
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
                                                     "none"};
    return methods;
}

// The type decides which further keys are asked for, and so which ones finish() lets through.
// Whether a tag is unique or a named member exists is left to check_references(), as later
// outbounds have not been read yet.
OutboundConfig read_outbound(const json& j, std::size_t index) {
    std::string path = fmt::format("outbounds[{}]", index);
    Obj o(j, path);
    OutboundConfig out;
    out.type = o.str("type", true);
    out.tag = o.str("tag");
    if (out.type == "direct" || out.type == "block") {
        // nothing more
    } else if (out.type == "shadowsocks") {
        out.server = o.str("server", true);
        out.server_port = port(o, "server_port", true);
        out.method = o.str("method", true);
        out.password = o.str("password");
        // First of two checks on the method: a name outside the list, such as "foo", stops here,
        // while "none" passes this one and is stopped by the cipher lookup.
        bool known = false;
        for (const auto& m : shadowsocks_methods())
            known = known || m == out.method;
        if (!known)
            fail(fmt::format("{}: unknown method: {}", o.at("method"), out.method));
        // The real core's methods this one cannot dial (the 2022 ones, "none") are refused here, before
        // anything starts: a node that connects and then carries nothing would look like a working one.
        if (!proto::shadowsocks::find_cipher(out.method))
            fail(fmt::format("{}: shadowsocks method {} is not supported by this build", o.at("method"),
                             out.method));
        // Every method spoken keys the stream with the password; without one the outbound cannot work.
        if (out.password.empty())
            fail(fmt::format("{}: missing password", o.at("password")));
        // Accepted and checked for type, but not carried into OutboundConfig.
        o.str("network");
        o.boolean("udp_over_tcp");
    } else if (out.type == "selector") {
        // A single string is enough for a selector with one member. Members are tags, kept in the
        // order written.
        out.members = o.list("outbounds");
        if (out.members.empty())
            fail(fmt::format("{}: missing tags", o.at("outbounds")));
        out.default_member = o.str("default");
        o.boolean("interrupt_exist_connections");
    } else if (out.type == "vless") {
        out.server = o.str("server", true);
        out.server_port = port(o, "server_port", true);
        // The uuid must be there and not be empty. Its format is not examined and its value is not
        // stored.
        if (o.str("uuid", true).empty())
            fail(fmt::format("{}: empty uuid", o.at("uuid")));
        o.str("flow");
        o.str("network");
        o.str("packet_encoding");
        if (const json* t = o.get("tls"))
            read_tls(*t, o.at("tls"));
    } else if (out.type == "hysteria2") {
        out.server = o.str("server", true);
        out.server_port = port(o, "server_port", true);
        out.password = o.str("password");
        // The upper bound is 1048576. Both rates are optional and are checked without being
        // stored.
        o.integer("up_mbps", 0, 1 << 20, false, 0);
        o.integer("down_mbps", 0, 1 << 20, false, 0);
        if (const json* t = o.get("tls"))
            read_tls(*t, o.at("tls"));
    } else {
        fail(fmt::format("{}: unknown outbound type: {}", o.at("type"), out.type));
    }
    o.finish();
    return out;
}

// An interface address or an address range as "address/length". Unlike a rule's CIDR, the address may have
// host bits set ("172.19.0.1/30" names the interface's own address and its network).
bool is_ip_prefix(const std::string& text) {
    auto slash = text.find('/');
    if (slash == std::string::npos || slash + 1 == text.size() || text.size() - slash - 1 > 3)
        return false;
    std::string_view length = std::string_view(text).substr(slash + 1);
    if (length.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    std::string address = text.substr(0, slash);
    // Sixteen bytes hold either address family. Only the success of the parse matters; the bytes
    // are not used.
    unsigned char buf[16];
    int max = 0;
    if (inet_pton(AF_INET, address.c_str(), buf) == 1)
        max = 32;
    else if (inet_pton(AF_INET6, address.c_str(), buf) == 1)
        max = 128;
    else
        return false;
    return std::stoi(std::string(length)) <= max;
}

// Returns the texts unchanged once each has passed; an absent key gives an empty list. The message
// quotes the offending text rather than its index.
std::vector<std::string> check_prefixes(Obj& o, const char* key) {
    std::vector<std::string> prefixes = o.list(key);
    for (const auto& a : prefixes) {
        if (!is_ip_prefix(a))
            fail(fmt::format("{}: not an IP prefix: {}", o.at(key), a));
    }
    return prefixes;
}

// A duration as Go writes it, in the units a sniff time-out uses: "300ms", "1s", "1.5s".
std::chrono::milliseconds duration(const std::string& text, const std::string& where) {
    // Splits the text where the digits and dots end. "1.5s" gives the number 1.5 and the unit "s",
    // hence 1500 ms. A compound such as "1m30s" leaves the unit "m30s", which matches nothing and
    // is refused.
    std::size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    const std::string unit = text.substr(digits);
    double value = 0;
    try {
        // -1 marks a bad number. No valid text can produce it, because a minus sign is not a
        // digit: "-1s" has zero digits and fails. A lone "." makes std::stod throw, which ends in
        // the same mark.
        value = digits == 0 ? -1 : std::stod(text.substr(0, digits));
    } catch (const std::exception&) {
        value = -1;
    }
    // A unit has to be written: "300" leaves an empty one, the scale becomes -1 and the text is
    // refused.
    const double scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60000 : -1;
    if (value < 0 || scale < 0)
        fail(fmt::format("{}: time: invalid duration \"{}\"", where, text));
    // The cast drops fractions of a millisecond, so "0.5ms" becomes 0.
    return std::chrono::milliseconds(static_cast<long long>(value * scale));
}

// Linux stores interface names in 16 bytes including the terminator, hence the limit of 15, and
// refuses "." and ".." as well as names with a slash.
bool valid_tun_name(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (char c : name) {
        // The cast matters where char is signed: bytes of a UTF-8 name would be negative there and
        // compare as below 0x20. With it, blanks and control characters are refused and such bytes
        // pass.
        if (c == '/' || c == ':' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

InboundConfig read_inbound(const json& j, std::size_t index) {
    std::string path = fmt::format("inbounds[{}]", index);
    Obj o(j, path);
    InboundConfig in;
    in.type = o.str("type", true);
    in.tag = o.str("tag");
    if (in.type == "mixed") {
        // Must be a literal IPv4 or IPv6 address; a host name such as "localhost" is refused,
        // since nothing is resolved here.
        in.listen = o.str("listen", true);
        unsigned char buf[16];
        if (inet_pton(AF_INET, in.listen.c_str(), buf) != 1 &&
            inet_pton(AF_INET6, in.listen.c_str(), buf) != 1)
            fail(fmt::format("{}: not an IP address: {}", o.at("listen"), in.listen));
        in.listen_port = port(o, "listen_port", false);
    } else if (in.type == "tun") {
        in.interface_name = o.str("interface_name");
        // has() separates an absent name, which stays empty and is allowed, from one written as
        // "", which is refused.
        if (o.has("interface_name") && !valid_tun_name(in.interface_name))
            fail(fmt::format("{}: bad tun name: {}", o.at("interface_name"), in.interface_name));
        in.address = check_prefixes(o, "address");
        // The range fits the unsigned type, so the cast loses nothing; 9000 applies when the key
        // is absent.
        in.mtu = static_cast<std::uint32_t>(o.integer("mtu", 576, 65535, false, 9000));
        in.auto_route = o.boolean("auto_route");
        o.boolean("strict_route");
        in.stack = o.str("stack", false, "system");
        one_of(in.stack, {"system", "gvisor", "mixed"}, o.at("stack"));
        // "hijack" is both the default and the one accepted value, so there is nothing to store.
        std::string dns_mode = o.str("dns_mode", false, "hijack");
        one_of(dns_mode, {"hijack"}, o.at("dns_mode"));
        in.route_address = check_prefixes(o, "route_address");
        in.route_exclude_address = check_prefixes(o, "route_exclude_address");
    } else {
        fail(fmt::format("{}: unknown inbound type: {}", o.at("type"), in.type));
    }
    o.finish();
    return in;
}

// Entries are converted here, so a rule holds parsed ranges rather than text. The first entry that
// does not parse ends the whole read, with the parser's own message after the key's path.
std::vector<ruleset::Cidr> read_cidrs(Obj& o, const char* key) {
    std::vector<ruleset::Cidr> out;
    for (const auto& text : o.list(key)) {
        auto c = ruleset::parse_cidr(text);
        if (!c)
            fail(fmt::format("{}: {}", o.at(key), c.error().message()));
        out.push_back(*c);
    }
    return out;
}

RouteRule read_route_rule(const json& j, std::size_t index) {
    std::string path = fmt::format("route.rules[{}]", index);
    Obj o(j, path);
    RouteRule r;
    // A rule without an action is a "route" rule and therefore needs an outbound. "outbound",
    // "server", "sniffer" and "timeout" are asked for under their own action only, so a "reject"
    // rule that carries an "outbound" fails in finish().
    r.action = o.str("action", false, "route");
    one_of(r.action, {"route", "reject", "resolve", "sniff", "hijack-dns"}, o.at("action"));
    if (r.action == "route") {
        r.outbound = o.str("outbound", true);
    }
    if (r.action == "resolve")
        r.server = o.str("server");
    r.domain = o.list("domain");
    r.domain_suffix = o.list("domain_suffix");
    r.domain_keyword = o.list("domain_keyword");
    r.rule_set = o.list("rule_set");
    r.protocol = o.list("protocol");
    r.ip_cidr = read_cidrs(o, "ip_cidr");
    r.ip_is_private = o.boolean("ip_is_private");
    r.invert = o.boolean("invert");
    // Both keys are checked for type and then dropped; RouteRule receives nothing from them.
    o.list("inbound");
    o.list("network");
    if (r.action == "sniff") {
        r.sniffer = o.list("sniffer");
        for (const auto& s : r.sniffer)
            one_of(s, {"http", "tls", "quic", "dns"}, o.at("sniffer"));
        // Without the key, sniff_timeout keeps the value RouteRule gives it. The has() test is
        // needed because str() would return "" and duration() refuses that.
        if (o.has("timeout"))
            r.sniff_timeout = duration(o.str("timeout"), o.at("timeout"));
    }
    o.finish();
    return r;
}

DnsConfig read_dns(const json& j) {
    Obj o(j, "dns");
    DnsConfig dns;
    if (const json* servers = o.array("servers")) {
        for (std::size_t i = 0; i < servers->size(); ++i) {
            const json& sj = (*servers)[i];
            std::string path = fmt::format("dns.servers[{}]", i);
            // Tested before the server is read, or an entry in the old form would fail with a less
            // helpful message, such as a missing "type". An entry that is not an object skips this
            // test and is reported by Obj.
            if (sj.is_object() && sj.contains("address"))
                fail(
                    fmt::format("{}: legacy DNS server formats are deprecated and no longer supported; use "
                                "\"type\" and \"server\"",
                                path));
            Obj so(sj, path);
            DnsServer s;
            s.type = so.str("type", true);
            one_of(s.type, {"local", "udp", "tcp", "tls", "https", "quic", "h3"}, so.at("type"));
            s.tag = so.str("tag", true);
            // Since "server" is not asked for on a "local" entry, writing one there is refused as
            // an unknown field.
            if (s.type != "local")
                s.server = so.str("server", true);
            // An absent port leaves DnsServer's own default in place. A port that is written must
            // be 1..65535, as it is then read as required.
            if (so.has("server_port"))
                s.server_port = port(so, "server_port", true);
            s.path = so.str("path");
            s.detour = so.str("detour");
            so.str("domain_resolver");
            so.finish();
            dns.servers.push_back(std::move(s));
        }
    }
    if (const json* rules = o.array("rules")) {
        for (std::size_t i = 0; i < rules->size(); ++i) {
            Obj ro((*rules)[i], fmt::format("dns.rules[{}]", i));
            DnsRule r;
            std::string action = ro.str("action", false, "route");
            one_of(action, {"route"}, ro.at("action"));
            r.server = ro.str("server", true);
            r.domain = ro.list("domain");
            r.domain_suffix = ro.list("domain_suffix");
            r.domain_keyword = ro.list("domain_keyword");
            r.rule_set = ro.list("rule_set");
            ro.finish();
            dns.rules.push_back(std::move(r));
        }
    }
    dns.final_server = o.str("final");
    dns.strategy = o.str("strategy");
    // An empty strategy means none was chosen, so the list applies only to a value that was
    // written.
    if (!dns.strategy.empty())
        one_of(dns.strategy, {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}, o.at("strategy"));
    o.boolean("disable_cache");
    o.boolean("independent_cache");
    o.finish();
    return dns;
}

RouteConfig read_route(const json& j) {
    Obj o(j, "route");
    RouteConfig route;
    if (const json* rules = o.array("rules")) {
        for (std::size_t i = 0; i < rules->size(); ++i)
            route.rules.push_back(read_route_rule((*rules)[i], i));
    }
    if (const json* sets = o.array("rule_set")) {
        for (std::size_t i = 0; i < sets->size(); ++i) {
            Obj so((*sets)[i], fmt::format("route.rule_set[{}]", i));
            RuleSetConfig rs;
            rs.tag = so.str("tag", true);
            std::string type = so.str("type", false, "local");
            // The set is identified by its position, the same index load_config() uses when it
            // opens the file. Only the path is taken here; nothing is read from disk.
            if (type != "local")
                fail(fmt::format("initialize rule-set[{}]: rule-set: type \"{}\" is not supported", i, type));
            std::string format = so.str("format", true);
            if (format != "binary")
                fail(fmt::format("initialize rule-set[{}]: rule-set: format \"{}\" is not supported", i,
                                 format));
            rs.path = so.str("path", true);
            so.finish();
            route.rule_sets.push_back(std::move(rs));
        }
    }
    route.final_outbound = o.str("final");
    if (const json* r = o.get("default_domain_resolver")) {
        // Two forms are accepted, the tag alone or an object with "server". Both end up as the
        // same tag, and the object's "strategy" is not kept.
        if (r->is_string()) {
            route.default_domain_resolver = r->get<std::string>();
        } else {
            Obj ro(*r, o.at("default_domain_resolver"));
            route.default_domain_resolver = ro.str("server", true);
            ro.str("strategy");
            ro.finish();
        }
    }
    route.auto_detect_interface = o.boolean("auto_detect_interface");
    o.finish();
    return route;
}

ClashApiConfig read_experimental(const json& j) {
    Obj o(j, "experimental");
    ClashApiConfig api;
    // Without this section both strings stay as ClashApiConfig sets them. The controller's address
    // is checked later, in check_references().
    if (const json* c = o.get("clash_api")) {
        Obj co(*c, "experimental.clash_api");
        api.external_controller = co.str("external_controller");
        api.secret = co.str("secret");
        co.str("default_mode");
        co.finish();
    }
    o.finish();
    return api;
}

// References between sections: every tag named must exist, and exist once.
void check_references(const Config& c) {
    // All outbound tags are gathered before a reference is looked up, so a selector or rule may
    // name an outbound written further down.
    std::set<std::string> outbounds;
    for (std::size_t i = 0; i < c.outbounds.size(); ++i) {
        const auto& tag = c.outbounds[i].tag;
        // Several outbounds may go without a tag. An empty tag is never inserted, so a rule whose
        // outbound is "" is refused as not found.
        if (!tag.empty() && !outbounds.insert(tag).second)
            fail(fmt::format("outbounds[{}]: duplicate outbound tag: {}", i, tag));
    }
    for (std::size_t i = 0; i < c.outbounds.size(); ++i) {
        const auto& ob = c.outbounds[i];
        if (ob.type != "selector")
            continue;
        for (const auto& m : ob.members) {
            // A selector that lists itself is refused with the same message as one that lists an
            // unknown tag.
            if (!outbounds.count(m) || m == ob.tag)
                fail(fmt::format("outbounds[{}]: initialize selector {}: outbound not found: {}", i, ob.tag,
                                 m));
        }
        // The default must be among the selector's own members; existing elsewhere in the
        // configuration is not enough.
        if (!ob.default_member.empty() &&
            std::find(ob.members.begin(), ob.members.end(), ob.default_member) == ob.members.end())
            fail(fmt::format("outbounds[{}]: default outbound not found: {}", i, ob.default_member));
    }
    std::set<std::string> rule_sets;
    for (std::size_t i = 0; i < c.route.rule_sets.size(); ++i) {
        if (!rule_sets.insert(c.route.rule_sets[i].tag).second)
            fail(fmt::format("route.rule_set[{}]: duplicate rule-set tag: {}", i, c.route.rule_sets[i].tag));
    }
    for (std::size_t i = 0; i < c.route.rules.size(); ++i) {
        const auto& r = c.route.rules[i];
        // Rules with another action have no outbound to look up, so the action is tested first.
        if (r.action == "route" && !outbounds.count(r.outbound))
            fail(fmt::format("route.rules[{}]: outbound not found: {}", i, r.outbound));
        for (const auto& t : r.rule_set) {
            if (!rule_sets.count(t))
                fail(fmt::format("route.rules[{}]: rule-set not found: {}", i, t));
        }
    }
    if (!c.route.final_outbound.empty() && !outbounds.count(c.route.final_outbound))
        fail(fmt::format("route.final: outbound not found: {}", c.route.final_outbound));

    std::set<std::string> servers;
    for (std::size_t i = 0; i < c.dns.servers.size(); ++i) {
        const auto& s = c.dns.servers[i];
        // Unlike an outbound's, an empty server tag is entered too, so a second empty one counts
        // as a duplicate.
        if (!servers.insert(s.tag).second)
            fail(fmt::format("dns.servers[{}]: duplicate server tag: {}", i, s.tag));
        if (!s.detour.empty() && !outbounds.count(s.detour))
            fail(fmt::format("dns.servers[{}]: detour outbound not found: {}", i, s.detour));
    }
    for (std::size_t i = 0; i < c.dns.rules.size(); ++i) {
        if (!servers.count(c.dns.rules[i].server))
            fail(fmt::format("dns.rules[{}]: server not found: {}", i, c.dns.rules[i].server));
        for (const auto& t : c.dns.rules[i].rule_set) {
            if (!rule_sets.count(t))
                fail(fmt::format("dns.rules[{}]: rule-set not found: {}", i, t));
        }
    }
    // A second pass over the route rules, because the server tags they may name are collected only
    // after the first one.
    for (std::size_t i = 0; i < c.route.rules.size(); ++i) {
        const auto& r = c.route.rules[i];
        if (r.action == "resolve" && !r.server.empty() && !servers.count(r.server))
            fail(fmt::format("route.rules[{}]: dns server not found: {}", i, r.server));
    }
    if (!c.dns.final_server.empty() && !servers.count(c.dns.final_server))
        fail(fmt::format("dns.final: server not found: {}", c.dns.final_server));
    // Once a DNS server is configured, a default resolver is mandatory. The next check covers the
    // reverse: a resolver named with no servers at all is reported as not found.
    if (!c.dns.servers.empty() && c.route.default_domain_resolver.empty())
        fail("route: missing default_domain_resolver: set route.default_domain_resolver to a DNS server tag");
    if (!c.route.default_domain_resolver.empty() && !servers.count(c.route.default_domain_resolver))
        fail(fmt::format("route.default_domain_resolver: server not found: {}",
                         c.route.default_domain_resolver));
    if (!c.clash_api.external_controller.empty()) {
        // Only tests that the text splits into host and port; the result is dropped and the text
        // itself stays in the Config.
        proto::Target t;
        if (!proto::split_host_port(c.clash_api.external_controller, t))
            fail(fmt::format("experimental.clash_api.external_controller: bad address: {}",
                             c.clash_api.external_controller));
    }
}

Config read_config(const json& j) {
    Obj o(j, "");
    Config c;
    if (const json* v = o.get("log"))
        c.log = read_log(*v);
    if (const json* v = o.get("dns"))
        c.dns = read_dns(*v);
    if (const json* v = o.array("inbounds")) {
        for (std::size_t i = 0; i < v->size(); ++i)
            c.inbounds.push_back(read_inbound((*v)[i], i));
    }
    if (const json* v = o.array("outbounds")) {
        for (std::size_t i = 0; i < v->size(); ++i)
            c.outbounds.push_back(read_outbound((*v)[i], i));
    }
    if (const json* v = o.get("route"))
        c.route = read_route(*v);
    if (const json* v = o.get("experimental"))
        c.clash_api = read_experimental(*v);
    o.finish();
    // An absent list and an empty one both get a single "direct" outbound. It has to be added
    // before check_references() runs: then a configuration with no outbounds may still use
    // "direct" as route.final.
    if (c.outbounds.empty()) {
        OutboundConfig direct;
        direct.type = "direct";
        direct.tag = "direct";
        c.outbounds.push_back(direct);
    }
    check_references(c);
    return c;
}

// Shared by both entry points, which is why its messages carry no file name; load_config() puts
// the path in front.
base::Result<Config, std::string> parse_text(std::string_view text) {
    json j;
    try {
        j = json::parse(text);
    } catch (const json::parse_error& e) {
        // nlohmann's text starts with "[json.exception.parse_error.101] "; the byte offset is what helps.
        return base::err(fmt::format("decode config: syntax error at byte {}", e.byte));
    }
    // j stays alive until read_config() returns, as the readers hold references into it. The
    // Config owns copies of its strings and does not depend on j afterwards.
    try {
        return read_config(j);
    } catch (const ConfigError& e) {
        return base::err(e.message);
    }
}

}  // namespace

// Rule sets come back with their tag and path but without decoded content; use load_config() where
// rules have to be matched against them.
base::Result<Config, std::string> parse_config(std::string_view text) {
    return parse_text(text);
}

// Files are read with plain system calls: the core never touches C++ streams, whose locale set-up alone
// would add about half a megabyte to its resident memory.
base::Result<Config, std::string> load_config(const std::filesystem::path& file) {
    auto text = base::read_file(file);
    if (!text)
        return base::err(fmt::format("read config at {}: {}", file.string(), text.error().message()));
    auto parsed = parse_text(*text);
    if (!parsed)
        return base::err(fmt::format("decode config at {}: {}", file.string(), parsed.error()));
    Config c = std::move(parsed).value();
    // The first rule set that cannot be read, decoded or fully judged fails the whole load, so a
    // Config returned from here has content for each of its sets.
    for (std::size_t i = 0; i < c.route.rule_sets.size(); ++i) {
        auto& rs = c.route.rule_sets[i];
        // The path is passed on as written in the configuration; it is not joined to the directory
        // of `file`.
        auto content = base::read_file(rs.path);
        if (!content)
            return base::err(fmt::format("initialize rule-set[{}]: parse rule-set {}: open {}: {}", i, rs.tag,
                                         rs.path.string(), content.error().message()));
        // The span only views the bytes of `content`, which therefore has to stay alive through
        // the decoding.
        auto decoded = ruleset::decode(
            std::span(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
        if (!decoded)
            return base::err(fmt::format("initialize rule-set[{}]: parse rule-set {}: {}", i, rs.tag,
                                         decoded.error().message()));
        // A condition this core cannot judge would never hold: such a set is refused rather than routing
        // differently from what it says.
        if (auto item = decoded->unsupported_item(); !item.empty())
            return base::err(
                fmt::format("initialize rule-set[{}]: parse rule-set {}: rule item {} is not "
                            "supported by this core",
                            i, rs.tag, item));
        // Moved last, since the checks above still read from `decoded`.
        rs.content = std::move(decoded).value();
    }
    return c;
}

}  // namespace tolm::proxycore
