/*
 * Runs the system's network tools through one time-limited runner and turns their text output into
 * values. Each reader pairs a command with a parser that takes plain text, so the parsing works
 * without a process. A command's failure travels upward as a message, except where a proxy setting
 * is read or mDNSResponder is signalled. The local-DNS test joins the parsed servers with the CIDR
 * functions at the end and the installed identity, which must be in place first. Name resolution
 * bypasses the runner and uses a detached thread.
 */
#include "tun/netcfg/netcfg.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/decimal.hpp"
#include "base/lines.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::netcfg {

namespace {

namespace utf8 = base::utf8;

// The specific detail wins; the general message stands in when there is none.
std::string process_error_text(const base::ProcessError& e) {
    return e.detail.empty() ? e.message() : e.detail;
}

struct SettingVerbs {
    const char* getter;
    const char* setter;
};
// Each getter sits beside the setter for the same setting, because disable_proxy_for_port uses one
// index for both the entry it read and the verb that switches it off.
constexpr SettingVerbs kSettingVerbs[] = {
    {macos::kWebGetter, "-setwebproxystate"},
    {macos::kSecureWebGetter, "-setsecurewebproxystate"},
    {macos::kSocksGetter, "-setsocksfirewallproxystate"},
};

bool is_local_proxy_host(const std::optional<std::string>& server) {
    return server && (*server == "127.0.0.1" || *server == "localhost");
}

// The identity's range texts, each skipped when it does not parse.
bool inside_tun_ranges(std::uint32_t address) {
    // Ends the process when no identity is installed, so install() must come before any check that
    // gets this far.
    const auto& id = identity::installed();
    for (const std::string_view range : {id.tun_address_macos, id.tun_address_other}) {
        if (auto prefix = cidr::parse(range); prefix && cidr::contains(*prefix, address))
            return true;
    }
    return false;
}

// What the resolving thread and its waiter share; the thread may outlive the waiter.
struct ResolveSlot {
    std::mutex mu;
    std::condition_variable cv;
    // Empty until the resolution has finished. A resolver error also fills it, so the waiter can
    // tell a failure from a passed limit.
    std::optional<Outcome<std::size_t>> answer;
};

Outcome<std::size_t> resolve_now(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type, and the
    // count would no longer be one of addresses.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        return base::err(std::string(::gai_strerror(rc)));
    std::size_t count = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        ++count;
    ::freeaddrinfo(found);
    return count;
}

}  // namespace

Outcome<std::string> run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
    base::ProcessOptions o;
    o.search_path = base::system_command_path();
    o.stderr_mode = base::Output::null;
    o.timeout = limit;
    // Ending only the direct child would leave the processes it started running past the limit.
    o.kill_group_on_drop = true;
    const std::string name = std::filesystem::path(program).filename().string();
    // Only the file name is passed, so the search path decides which program runs, while the
    // messages keep the full path. A path ending in a slash has no file name and is passed whole.
    auto ran = base::run(name.empty() ? program : name, args, o);
    if (!ran) {
        const base::ProcessError& e = ran.error();
        switch (e.kind) {
            case base::ProcessErrorKind::timed_out:
            case base::ProcessErrorKind::cancelled:
                return base::err(fmt::format("{} 超时（{}）已终止", program, base::duration_text(limit)));
            case base::ProcessErrorKind::wait_failed:
                return base::err(fmt::format("等待 {} 失败：{}", program, process_error_text(e)));
            default:
                return base::err(fmt::format("执行 {} 失败：{}", program, process_error_text(e)));
        }
    }
    // A non-zero exit or a signal discards whatever the command printed, so callers never parse
    // output from a failed run.
    if (!ran->status.success())
        return base::err(fmt::format("{} 返回 {}", program, ran->status.text()));
    return utf8::lossy(ran->stdout_bytes);
}

Outcome<std::string> run(const std::string& program, const std::vector<std::string>& args) {
    return run_with_timeout(program, args, kCommandLimit);
}

nlohmann::json to_json(const ProxyEntry& entry) {
    return nlohmann::json{{"enabled", entry.enabled},
                          {"port", entry.port ? nlohmann::json(*entry.port) : nlohmann::json(nullptr)},
                          {"server", entry.server ? nlohmann::json(*entry.server) : nlohmann::json(nullptr)}};
}

namespace macos {

std::vector<std::string> parse_service_list(std::string_view output) {
    std::vector<std::string> names;
    for (std::string_view line : base::lines_of(output)) {
        line = utf8::trim(line);
        // The explanatory heading starts with "An asterisk", not with "*", so it needs its own
        // test; the star alone marks a disabled service.
        if (line.empty() || line.starts_with("*") ||
            line.find("denotes that a network service is disabled") != std::string_view::npos) {
            continue;
        }
        names.emplace_back(line);
    }
    return names;
}

Outcome<std::vector<std::string>> list_services() {
    auto out = run(kNetworksetup, {"-listallnetworkservices"});
    if (!out)
        return base::err(std::move(out).error());
    return parse_service_list(*out);
}

ProxyEntry parse_setting(std::string_view output) {
    ProxyEntry entry;
    for (std::string_view line : base::lines_of(output)) {
        line = utf8::trim(line);
        if (line.starts_with("Enabled:")) {
            // The whole remainder must be "yes" in any case, so "yes please" reads as off. A line
            // such as "Authenticated Proxy Enabled: 0" does not start with the key and leaves the
            // flag alone.
            entry.enabled = utf8::equals_ignore_ascii_case(utf8::trim(line.substr(8)), "yes");
        } else if (line.starts_with("Server:")) {
            // An empty value keeps an earlier server: "Server: a" followed by "Server:" still
            // gives "a".
            if (const std::string_view server = utf8::trim(line.substr(7)); !server.empty())
                entry.server = std::string(server);
        } else if (line.starts_with("Port:")) {
            // Unlike the server, a later port line replaces the earlier result even when it is
            // unusable: 7890 followed by 70000 leaves no port.
            entry.port = base::parse_decimal_u16(utf8::trim(line.substr(5)));
            if (entry.port == std::uint16_t{0})
                entry.port.reset();
        }
    }
    return entry;
}

ProxyEntry read_setting(const std::string& service, const std::string& getter) {
    auto out = run(kNetworksetup, {getter, service});
    // A setting that cannot be read comes back disabled, so disable_proxy_for_port passes over it
    // and goes on with the others.
    if (!out)
        return {};
    return parse_setting(*out);
}

Outcome<std::vector<std::string>> disable_proxy_for_port(std::uint16_t port) {
    auto services = list_services();
    if (!services)
        return base::err(std::move(services).error());
    std::vector<std::string> changed;
    for (const std::string& service : *services) {
        ProxyEntry entries[std::size(kSettingVerbs)];
        // Reads all three settings of the service before changing the first, so the decisions
        // below rest on its state before any setter ran.
        for (std::size_t i = 0; i < std::size(kSettingVerbs); ++i)
            entries[i] = read_setting(service, kSettingVerbs[i].getter);
        bool touched = false;
        for (std::size_t i = 0; i < std::size(kSettingVerbs); ++i) {
            const ProxyEntry& e = entries[i];
            // An absent port compares unequal to every number, so an entry without a usable port
            // is left alone.
            if (!e.enabled || e.port != port || !is_local_proxy_host(e.server))
                continue;
            if (auto off = run(kNetworksetup, {kSettingVerbs[i].setter, service, "off"}); !off)
                return base::err(std::move(off).error());
            touched = true;
        }
        // Added after the inner loop, so a service with two or three matching entries is still
        // listed once.
        if (touched)
            changed.push_back(service);
    }
    return changed;
}

}  // namespace macos

Outcome<std::vector<std::string>> disable_proxy_for_port(std::uint16_t port) {
    return macos::disable_proxy_for_port(port);
}

Outcome<void> flush_dns() {
    if (auto flushed = run(kDscacheutil, {"-flushcache"}); !flushed)
        return base::err(std::move(flushed).error());
    (void)run(kKillall, {"-HUP", "mDNSResponder"});
    return {};
}

std::vector<std::string> parse_dns_servers(std::string_view output) {
    constexpr std::string_view kPrefix = "nameserver[";
    std::vector<std::string> servers;
    for (std::string_view line : base::lines_of(output)) {
        line = utf8::trim(line);
        if (!line.starts_with(kPrefix))
            continue;
        // The first colon after the prefix is the separator; later ones belong to the address.
        // "nameserver[1] : fe80::1%en0" therefore gives "fe80::1%en0".
        const std::size_t colon = line.find(':', kPrefix.size());
        if (colon == std::string_view::npos)
            continue;
        const std::string_view value = utf8::trim(line.substr(colon + 1));
        // A linear search drops repeats while keeping the order of first appearance, which a
        // sorted set would lose.
        if (value.empty() || std::find(servers.begin(), servers.end(), value) != servers.end())
            continue;
        servers.emplace_back(value);
    }
    return servers;
}

Outcome<std::vector<std::string>> dns_servers() {
    auto out = run(kScutil, {"--dns"});
    if (!out)
        return base::err(std::move(out).error());
    return parse_dns_servers(*out);
}

bool is_local_dns(std::string_view server) {
    const std::string text(server);
    in6_addr v6{};
    // inet_pton stops at the first NUL, so a text with one inside would be judged by its beginning
    // alone. Any address that parses as IPv6 is decided here: only loopback counts.
    if (text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    const auto v4 = cidr::parse_ipv4(server);
    if (!v4)
        return false;
    return (*v4 >> 24) == 127 || inside_tun_ranges(*v4);
}

Outcome<std::vector<std::string>> suspicious_dns_servers() {
    auto servers = dns_servers();
    if (!servers)
        return base::err(std::move(servers).error());
    std::vector<std::string> local;
    for (auto& s : *servers) {
        if (is_local_dns(s))
            local.push_back(std::move(s));
    }
    return local;
}

std::optional<Outcome<std::size_t>> resolve_within(const std::string& host, const std::string& port,
                                                   std::chrono::milliseconds limit) {
    // Shared ownership keeps the slot alive for whichever side finishes last. The thread also
    // copies host and port, since the caller's strings may be gone before the resolver returns.
    auto slot = std::make_shared<ResolveSlot>();
    std::thread([slot, host, port] {
        auto answer = resolve_now(host, port);
        {
            std::lock_guard lock(slot->mu);
            slot->answer = std::move(answer);
        }
        slot->cv.notify_all();
    }).detach();
    std::unique_lock lock(slot->mu);
    // The predicate covers an answer that arrived before the wait began as well as spurious
    // wake-ups. At the limit it is tested once more, so only a slot still empty gives nothing.
    if (!slot->cv.wait_for(lock, limit, [&] { return slot->answer.has_value(); }))
        return std::nullopt;
    return std::move(slot->answer);
}

bool dns_resolvable_within(std::chrono::milliseconds limit, const std::string& host) {
    const auto resolved = resolve_within(host, "443", limit);
    // Three things must hold in this order: the limit did not pass, the resolver reported no
    // error, and it found at least one address.
    return resolved && *resolved && **resolved > 0;
}

}  // namespace tolm::tun::netcfg

namespace tolm::tun::cidr {

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    const std::string s(text);
    in_addr raw{};
    if (s.find('\0') != std::string::npos || ::inet_pton(AF_INET, s.c_str(), &raw) != 1)
        return std::nullopt;
    return ntohl(raw.s_addr);
}

std::optional<Ipv4Prefix> parse(std::string_view text) {
    text = base::utf8::trim(text);
    const std::size_t slash = text.find('/');
    Ipv4Prefix prefix;
    std::string_view address = text;
    if (slash != std::string_view::npos) {
        const auto length = base::parse_decimal(base::utf8::trim(text.substr(slash + 1)), 255);
        // contains() relies on lengths of 0 to 32, so 33 to 255 parse as numbers and are refused
        // here.
        if (!length || *length > 32)
            return std::nullopt;
        prefix.length = static_cast<std::uint8_t>(*length);
        address = base::utf8::trim(text.substr(0, slash));
    }
    const auto value = parse_ipv4(address);
    if (!value)
        return std::nullopt;
    prefix.address = *value;
    return prefix;
}

bool contains(const Ipv4Prefix& prefix, std::uint32_t address) {
    if (prefix.length == 0)
        return true;
    const std::uint32_t mask = prefix.length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix.length);
    return (prefix.address & mask) == (address & mask);
}

}  // namespace tolm::tun::cidr
