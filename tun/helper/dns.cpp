/*
 * Points the macOS system DNS at given addresses and later puts back what was there, by running
 * scutil and a few other system tools under time limits. Activation saves the primary service's
 * DNS in one process-wide slot, writes the targets, polls until they read back, and rolls back on
 * failure. Restoring reads the current entry first and picks a branch by how much of it is still
 * ours, then checks that names resolve and otherwise falls back to public resolvers. Activation,
 * restore, sweep and loopback guard share the slot under one mutex, which restore_locked expects
 * its caller to hold.
 */
#include "tun/helper/dns.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "tun/helper/dns_forwarder.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Cap on a single child process, not on a whole operation: a function that runs several commands
// or polls can take many times this long when it has no deadline.
constexpr Ms kCommandLimit = 1500ms;

// An empty deadline means no time limit, so it never counts as passed.
bool passed(Deadline d) {
    return d && Clock::now() >= *d;
}

// Clamped at zero, so a deadline in the past gives 0 ms and never a negative duration. The cast
// drops fractions of a millisecond, so the result can be 0 slightly before passed() turns true.
Ms remaining(Clock::time_point d) {
    return std::max(Ms(0), std::chrono::duration_cast<Ms>(d - Clock::now()));
}

// The smaller of the cap and the time left: with 400 ms to the deadline and the default cap of
// 1500 ms, the command gets 400 ms; with no deadline it gets the full 1500 ms.
Ms limit_for(Deadline d, Ms cap = kCommandLimit) {
    return d ? std::min(cap, remaining(*d)) : cap;
}

struct Ran {
    base::ExitStatus status;
    std::string out;
    std::string err;
};

// Runs a program by name from the system-command path; the error is one of this Part's texts.
base::Result<Ran, std::string> run_limited(const std::string& program, const std::vector<std::string>& args,
                                           std::optional<std::string> input, Ms limit, bool capture) {
    base::ProcessOptions o;
    o.search_path = base::system_command_path();
    o.stdout_mode = capture ? base::Output::pipe : base::Output::null;
    o.stderr_mode = capture ? base::Output::pipe : base::Output::null;
    o.stdin_data = std::move(input);
    // An expired deadline arrives here as 0 ms. The floor of 1 ms keeps the timeout positive, so
    // such a command is still started but stopped almost at once.
    o.timeout = std::max(limit, Ms(1));
    auto ran = base::run(program, args, o);
    if (!ran) {
        switch (ran.error().kind) {
            case base::ProcessErrorKind::timed_out:
                // Callers match on these texts, so they are part of the contract:
                // run_command_within compares this one for equality, look_up_once searches for its
                // word for a timeout, and scutil_script_within tests the prefix of the text below.
                // The text names scutil whichever program was run.
                return base::err(std::string("scutil 超时，已终止"));
            case base::ProcessErrorKind::not_found:
            case base::ProcessErrorKind::spawn_failed:
                return base::err(fmt::format("无法执行 {}：{}", program, ran.error().message()));
            default:
                return base::err(fmt::format("等待 scutil 失败：{}", ran.error().message()));
        }
    }
    // Reaching this point means that the program ran and ended, not that it succeeded; each caller
    // checks the status itself. The lossy conversion lets later parsing and formatting rely on
    // valid UTF-8.
    return Ran{ran->status, base::utf8::lossy(ran->stdout_bytes), base::utf8::lossy(ran->stderr_bytes)};
}

// The text in double quotes as JSON writes it, but each byte outside valid UTF-8 as "\xNN": a refusal quotes
// exactly what it refuses, and quoting never fails.
std::string quoted_escaped(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        // Steps by decoded character rather than by byte, so a multi-byte character is copied
        // whole and an invalid run is escaped byte by byte. The loop advances by the decoded
        // length in both cases.
        const auto d = base::utf8::decode_at(s, i);
        const auto byte = static_cast<unsigned char>(s[i]);
        if (!d.valid) {
            for (std::size_t k = 0; k < d.length; ++k)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + k]));
        } else if (d.length > 1) {
            out.append(s, i, d.length);
        } else if (byte == '"' || byte == '\\') {
            out += '\\';
            out += s[i];
        } else if (byte < 0x20) {
            static constexpr std::string_view kShort = "btnvfr";
            if (byte >= '\b' && byte <= '\r' && byte != '\v')
                out += fmt::format("\\{}", kShort[byte - '\b']);
            else
                out += fmt::format("\\u{:04x}", byte);
        } else {
            out += s[i];
        }
        i += d.length;
    }
    return out + '"';
}

// Invalid UTF-8 also counts as white space, so both callers' checks refuse a malformed value along
// with one that contains a space or line break.
bool has_white_space(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = base::utf8::decode_at(s, i);
        if (!d.valid || base::utf8::is_whitespace(d.scalar))
            return true;
        i += d.length;
    }
    return false;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // When no newline is left, find returns npos and min turns it into the text size, so an
        // unterminated last line is still returned. A final newline adds no empty line: "a\r\nb\n"
        // gives "a" and "b".
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(std::move(line));
        pos = end + 1;
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

base::Result<void, std::string> run_command_within(const std::string& program,
                                                   const std::vector<std::string>& args, Deadline deadline) {
    auto ran = run_limited(program, args, std::nullopt, limit_for(deadline), false);
    if (!ran) {
        // The shared timeout text names scutil, which would mislead for programs such as killall,
        // so it is replaced by a neutral one here.
        if (ran.error() == "scutil 超时，已终止")
            return base::err(std::string("命令超时，已终止"));
        return base::err(ran.error());
    }
    if (!ran->status.success())
        return base::err(fmt::format("退出状态 {}", ran->status.text()));
    return {};
}

base::Result<void, std::string> flush_system_dns_within(Deadline deadline) {
    // Running out of time is reported as success with a warning: the flush is a follow-up to a DNS
    // change, and skipping it must not turn that change into a failure.
    if (passed(deadline)) {
        say("[warn] 还原超过退出时限，跳过 DNS 缓存刷新");
        return {};
    }
    std::vector<std::string> errors;
    // Both commands are run even if the first fails, since they address different caches; the
    // failures are collected and joined into one error.
    if (auto r = run_command_within("dscacheutil", {"-flushcache"}, deadline); !r)
        errors.push_back(fmt::format("dscacheutil：{}", r.error()));
    if (auto r = run_command_within("killall", {"-HUP", "mDNSResponder"}, deadline); !r)
        errors.push_back(fmt::format("mDNSResponder：{}", r.error()));
    if (errors.empty())
        return {};
    std::string joined;
    for (std::size_t i = 0; i < errors.size(); ++i)
        joined += (i ? "；" : "") + errors[i];
    return base::err(joined);
}

namespace dns {

base::Result<std::string, std::string> run_capture(const std::string& program,
                                                   const std::vector<std::string>& args, Ms limit) {
    auto ran = run_limited(program, args, std::nullopt, limit, true);
    if (!ran)
        return base::err(ran.error());
    // The error carries both output streams, not just stderr, because online_now searches this
    // text for route's "not in table" message to tell an offline machine from a failed command.
    if (!ran->status.success())
        return base::err(fmt::format("{} 退出失败：{} {}", program, base::utf8::trim(ran->out),
                                     base::utf8::trim(ran->err)));
    return ran->out;
}

// Takes no deadline, so it can use the full command limit of 1500 ms. Callers short of time have
// to decide beforehand whether to call it.
std::optional<std::string> run_scutil() {
    auto ran = run_limited("scutil", {"--dns"}, std::nullopt, kCommandLimit, true);
    if (!ran || !ran->status.success())
        return std::nullopt;
    return ran->out;
}

// Feeds the script to scutil on standard input, as if typed at its prompt. An exit status of zero
// shows that scutil ran through, not that a "set" took effect, which is why the writers in this
// code read the entry back.
base::Result<std::string, std::string> scutil_script_within(const std::string& script, Deadline deadline) {
    auto ran = run_limited("scutil", {}, script, limit_for(deadline), true);
    if (!ran) {
        // Rebuilds the message around what follows the first full-width colon. That colon takes
        // three bytes in UTF-8, hence the 3.
        if (ran.error().rfind("无法执行", 0) == 0)
            return base::err(
                fmt::format("无法执行 scutil：{}", ran.error().substr(ran.error().find("：") + 3)));
        return base::err(ran.error());
    }
    if (!ran->status.success())
        return base::err(fmt::format("scutil 执行失败：{}", base::utf8::trim(ran->err)));
    return ran->out;
}

ScutilDict parse_show(const std::string& text) {
    ScutilDict d;
    std::optional<std::pair<std::string, std::vector<std::string>>> open;
    constexpr std::string_view kArrayEnd = " : <array> {";
    for (const auto& raw : lines_of(text)) {
        const std::string line(base::utf8::trim(raw));
        if (line.empty())
            continue;
        if (!open) {
            // The size is tested first because the subtraction in the comparison would wrap around
            // on a shorter line.
            if (line.size() >= kArrayEnd.size() &&
                line.compare(line.size() - kArrayEnd.size(), kArrayEnd.size(), kArrayEnd) == 0) {
                open.emplace(std::string(base::utf8::trim(
                                 std::string_view(line).substr(0, line.size() - kArrayEnd.size()))),
                             std::vector<std::string>{});
                continue;
            }
            // Splits at the first " : " with its spaces, so an IPv6 address keeps its own colons:
            // "0 : fe80::1" yields "fe80::1".
            const auto sep = line.find(" : ");
            if (sep == std::string::npos)
                continue;
            const std::string value(base::utf8::trim(std::string_view(line).substr(sep + 3)));
            // A value that starts with '<' is a type marker opening a nested structure, not a
            // scalar, so it is not stored.
            if (!value.empty() && value.front() != '<')
                d.scalars.emplace_back(std::string(base::utf8::trim(std::string_view(line).substr(0, sep))),
                                       value);
            continue;
        }
        if (line == "}") {
            d.arrays.push_back(std::move(*open));
            open.reset();
            continue;
        }
        const auto sep = line.find(" : ");
        if (sep != std::string::npos)
            open->second.emplace_back(base::utf8::trim(std::string_view(line).substr(sep + 3)));
    }
    return d;
}

// Builds the space-separated value list of a scutil "d.add" line. White space inside a token would
// split it in two, and a line break would start another scutil command, so one bad token refuses
// the whole list. An empty list gives an empty string.
base::Result<std::string, std::string> join_tokens(const std::vector<std::string>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (t.empty() || has_white_space(t))
            return base::err(fmt::format("DNS 值不合法，拒绝写入：{}", quoted_escaped(t)));
        out += (out.empty() ? "" : " ") + t;
    }
    return out;
}

namespace {

// Points into `d`, which must outlive the pointer: a dictionary just parsed goes into a variable first.
const std::vector<std::string>* array_named(const ScutilDict& d, std::string_view key) {
    for (const auto& [k, items] : d.arrays)
        if (k == key)
            return &items;
    return nullptr;
}
// Deleted so that passing a temporary dictionary fails to compile instead of returning a pointer
// into a destroyed object.
const std::vector<std::string>* array_named(ScutilDict&& d, std::string_view key) = delete;

}  // namespace

// Asks for the service that currently carries the default IPv4 route. Its identifier is pasted
// into later scutil paths, so one that is empty or has white space in it is an error rather than a
// result.
base::Result<std::string, std::string> primary_service_within(Deadline deadline) {
    auto out = scutil_script_within("open\nshow State:/Network/Global/IPv4\n", deadline);
    if (!out)
        return base::err(out.error());
    const ScutilDict d = parse_show(*out);
    for (const auto& [k, v] : d.scalars) {
        if (k != "PrimaryService")
            continue;
        if (v.empty() || has_white_space(v))
            return base::err(fmt::format("当前网络服务标识不合法：{}", quoted_escaped(v)));
        return v;
    }
    return base::err(std::string("读不到当前网络服务（State:/Network/Global/IPv4 没有 PrimaryService）"));
}

base::Result<ServiceDns, std::string> read_service_dns_within(const std::string& service, Deadline deadline) {
    auto out =
        scutil_script_within(fmt::format("open\nshow State:/Network/Service/{}/DNS\n", service), deadline);
    if (!out)
        return base::err(out.error());
    ServiceDns s;
    // A missing key is not an error: scutil then prints no dictionary, and the result keeps
    // present at its default with no servers. Callers can so tell "no entry" from "could not
    // read".
    if (out->find("<dictionary>") == std::string::npos)
        return s;
    s.present = true;
    const ScutilDict d = parse_show(*out);
    if (const auto* servers = array_named(d, "ServerAddresses"))
        s.servers = *servers;
    if (const auto* domains = array_named(d, "SearchDomains"))
        s.search_domains = *domains;
    return s;
}

base::Result<void, std::string> write_service_dns_within(const std::string& service,
                                                         const std::vector<std::string>& servers,
                                                         const std::vector<std::string>& search_domains,
                                                         Deadline deadline) {
    // Refused here, at the one place where entries are written, so that no caller can leave the
    // service without a resolver.
    if (servers.empty())
        return base::err(std::string("拒绝写入空 DNS：机器会完全无法解析"));
    auto joined = join_tokens(servers);
    if (!joined)
        return base::err(joined.error());
    std::string script = "open\nd.init\nd.add ServerAddresses * " + *joined + "\n";
    if (!search_domains.empty()) {
        auto domains = join_tokens(search_domains);
        if (!domains)
            return base::err(domains.error());
        script += "d.add SearchDomains * " + *domains + "\n";
    }
    script += fmt::format("set State:/Network/Service/{}/DNS\n", service);
    auto out = scutil_script_within(script, deadline);
    if (!out)
        return base::err(out.error());
    return {};
}

// Reads the merged DNS that is in force for the system, as opposed to one service's entry. A
// missing key or array gives an empty list; only a failed command gives an error.
base::Result<std::vector<std::string>, std::string> global_dns_servers_within(Deadline deadline) {
    auto out = scutil_script_within("open\nshow State:/Network/Global/DNS\n", deadline);
    if (!out)
        return base::err(out.error());
    if (out->find("<dictionary>") == std::string::npos)
        return std::vector<std::string>{};
    const ScutilDict d = parse_show(*out);
    const auto* servers = array_named(d, "ServerAddresses");
    return servers ? *servers : std::vector<std::string>{};
}

std::optional<std::string> primary_nameserver() {
    auto out = run_scutil();
    if (!out)
        return std::nullopt;
    bool inside = false;
    for (const auto& raw : lines_of(*out)) {
        const std::string line(base::utf8::trim(raw));
        if (line.rfind("resolver #", 0) == 0) {
            // A second resolver header while inside resolver #1 means that the first had no
            // nameserver[0], so the search ends instead of taking an address from another
            // resolver.
            if (inside)
                return std::nullopt;
            // Compares the whole remainder after the ten characters of "resolver #", so "resolver
            // #10" is not taken for "resolver #1".
            inside = base::utf8::trim(std::string_view(line).substr(10)) == "1";
            continue;
        }
        if (inside && line.rfind("nameserver[0]", 0) == 0) {
            // The first colon on the line is the separator, so an IPv6 address after it stays
            // whole; the value is then cut at the first blank.
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                return std::nullopt;
            std::string value(base::utf8::trim(std::string_view(line).substr(colon + 1)));
            value = value.substr(0, value.find_first_of(" \t"));
            if (value.empty())
                return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

// Guards saved(). The mutex is not recursive: code that already holds it must use restore_locked
// or the "_locked" guard, since restore() would block on itself.
std::mutex& saved_lock() {
    static std::mutex lock;
    return lock;
}

// Holds the DNS as it was before activation, at most one snapshot per process. Empty means that
// there is nothing to put back. Read or change it only with saved_lock() held.
std::optional<SavedDns>& saved() {
    static std::optional<SavedDns> slot;
    return slot;
}

const std::string& legacy_peer_address() {
    static const std::string peer = [] {
        std::string address(identity::tun_address_macos());
        address = address.substr(0, address.find('/'));
        const auto dot = address.rfind('.');
        if (dot == std::string::npos)
            return std::string("172.19.0.2");
        return address.substr(0, dot) + ".2";
    }();
    return peer;
}

namespace {

std::vector<std::string> without_peer(std::vector<std::string> list) {
    std::erase(list, legacy_peer_address());
    return list;
}

base::Result<void, std::string> activate_once(const std::vector<std::string>& targets) {
    std::lock_guard lock(saved_lock());
    auto& slot = saved();
    std::string service;
    // If the saved service is still the primary one, its snapshot is kept: the entry may already
    // hold our targets, and a new snapshot would record those as the original. If the primary
    // service changed or can't be read, the snapshot is discarded and the code below takes a new
    // one.
    if (slot) {
        auto primary = primary_service_within(std::nullopt);
        if (primary && *primary == slot->service)
            service = slot->service;
        else
            slot.reset();
    }
    if (service.empty()) {
        auto primary = primary_service_within(std::nullopt);
        if (!primary)
            return base::err(primary.error());
        auto entry = read_service_dns_within(*primary, std::nullopt);
        if (!entry)
            return base::err(entry.error());
        SavedDns snap;
        snap.service = *primary;
        snap.targets = targets;
        if (entry->present) {
            snap.servers = without_peer(entry->servers);
            // Search domains are kept only together with servers. An entry that listed nothing but
            // the peer address counts as having had no DNS of its own, so a restore goes to the
            // rescue branch.
            snap.search_domains = snap.servers.empty() ? std::vector<std::string>{} : entry->search_domains;
            snap.had_service_dns = !snap.servers.empty();
        }
        const std::string forwarder(identity::dns_forwarder_ip());
        if (contains(targets, forwarder) && contains(snap.servers, forwarder)) {
            std::erase_if(snap.servers,
                          [&](const std::string& s) { return s == forwarder || contains(targets, s); });
            say(fmt::format("忽略上次残留的 DNS（{}）作为原始值", bracketed(targets)));
            if (snap.servers.empty()) {
                snap.search_domains.clear();
                snap.had_service_dns = false;
            }
        }
        auto global = global_dns_servers_within(std::nullopt);
        // A failed global read does not stop activation. It merely leaves the snapshot without
        // these servers, which a restore uses as first candidates when the service had none of its
        // own.
        snap.global_servers = without_peer(global ? *global : std::vector<std::string>{});
        // Stored before the first write, so that the rollback below has something to restore from.
        if (!slot)
            slot = snap;
        service = *primary;
    }
    const auto rollback = [&](const std::string& e) -> base::Result<void, std::string> {
        // The lock is already held here, so this calls restore_locked directly. A rollback that
        // succeeds empties the slot, and the retry then takes a new snapshot.
        RestoreReport report = restore_locked(slot, std::nullopt);
        return base::err(join_restore_error(e, report));
    };
    if (auto written = write_service_dns_within(service, targets, {}, std::nullopt); !written)
        return rollback(written.error());
    bool confirmed = false;
    // Up to 15 reads with 100 ms between them, since a write may not show at once. Each target
    // must be present; extra servers and a different order are accepted.
    for (int i = 0; i < 15 && !confirmed; ++i) {
        auto read = read_service_dns_within(service, std::nullopt);
        if (!read)
            return rollback(read.error());
        confirmed = std::all_of(targets.begin(), targets.end(),
                                [&](const std::string& t) { return contains(read->servers, t); });
        if (!confirmed)
            std::this_thread::sleep_for(100ms);
    }
    if (!confirmed)
        return rollback(fmt::format("写入后回读服务级 DNS 不含 {}，按失败处理", bracketed(targets)));
    const auto first = primary_nameserver();
    // A different first resolver is logged with the head of scutil's output but does not fail
    // activation, because the service entry was already confirmed. Calling front() relies on
    // activate_with_targets having refused an empty list.
    if (!first || *first != targets.front()) {
        say(fmt::format("服务级 DNS 已含 {}，但 resolver #1 是 {}；按写入成功处理", bracketed(targets),
                        optional_text(first)));
        if (auto out = run_scutil(); out && !out->empty()) {
            auto ls = lines_of(*out);
            ls.resize(std::min<std::size_t>(ls.size(), 8));
            std::string head;
            for (std::size_t i = 0; i < ls.size(); ++i)
                head += (i ? " | " : "") + ls[i];
            say(fmt::format("scutil --dns 头部：{}", head));
        }
    }
    say(fmt::format("系统 DNS 已指向 {}（查询走隧道，由 hijack-dns 回答；服务 {}）", bracketed(targets),
                    service));
    return {};
}

}  // namespace

// Tries twice, 400 ms apart, as a network that is just changing can make the first attempt fail.
// The log gets both errors, the result just the second.
DnsResult activate_with_targets(const std::vector<std::string>& targets) {
    if (targets.empty())
        return DnsResult{false, std::string("没有可写入的 DNS 地址")};
    auto first = activate_once(targets);
    if (first)
        return DnsResult{true, std::nullopt};
    std::this_thread::sleep_for(400ms);
    auto second = activate_once(targets);
    if (second)
        return DnsResult{true, std::nullopt};
    say(fmt::format("系统 DNS 未接管（第一次：{}；重试：{}）", first.error(), second.error()));
    return DnsResult{false, second.error()};
}

// Looks at whichever service is primary now, so after a network switch it answers false even if
// the old service still holds the address. An error means that the state could not be read, not
// that the address is gone.
base::Result<bool, std::string> target_still_applied(const std::string& address) {
    auto primary = primary_service_within(std::nullopt);
    if (!primary)
        return base::err(primary.error());
    auto entry = read_service_dns_within(*primary, std::nullopt);
    if (!entry)
        return base::err(entry.error());
    return contains(entry->servers, address);
}

namespace {

const char* action_label(const std::string& action) {
    if (action == "write")
        return "还原原始值";
    if (action == "remove_peer")
        return "摘掉我们的地址";
    if (action == "rescue")
        return "救援";
    if (action == "nothing")
        return "无须处理";
    if (action == "read_failed")
        return "读取失败";
    if (action == "deadline")
        return "超时放弃";
    if (action == "fallback_public")
        return "还原值不可用，已退公网";
    if (action == "sweep")
        return "清扫残留";
    return "未分类";
}

const char* outcome_label(ResolveOutcome k) {
    switch (k) {
        case ResolveOutcome::TimedOut:
            return "超时";
        case ResolveOutcome::NoAnswer:
            return "无输出";
        default:
            return "命令失败";
    }
}

std::vector<std::string> public_pair() {
    auto dns = public_dns();
    if (dns.size() > 2)
        dns.resize(2);
    return dns;
}

// Asks route for the default route without sending any traffic. Unknown is kept apart from No: a
// timeout or odd failure says nothing about the network, and restore_locked goes on with its
// checks for Unknown but skips them for No.
Online online_now(Ms limit) {
    if (limit <= Ms(0))
        return Online::Unknown;
    auto out = run_capture("route", {"-n", "get", "default"}, limit);
    if (!out)
        return out.error().find("not in table") != std::string::npos ? Online::No : Online::Unknown;
    if (out->find("gateway:") == std::string::npos)
        return Online::No;
    for (const auto& raw : lines_of(*out)) {
        const std::string line(base::utf8::trim(raw));
        if (line.rfind("interface:", 0) == 0) {
            const std::string name(base::utf8::trim(std::string_view(line).substr(10)));
            // The first "interface:" line decides. A default route over loopback leads nowhere, so
            // it counts as offline.
            return name != "lo0" && name != "lo" ? Online::Yes : Online::No;
        }
    }
    return Online::No;
}

// Goes through the system's own resolver path, so it tests the settings just written. Output
// without "ip_address:" is NoAnswer, and a failure is sorted into timeout or command error by
// searching the text made in run_limited.
ResolveOutcome look_up_once(Deadline deadline, std::string& out, std::string& error) {
    if (deadline && remaining(*deadline) <= Ms(0))
        return ResolveOutcome::TimedOut;
    auto r = run_capture("dscacheutil", {"-q", "host", "-a", "name", probe_host()}, limit_for(deadline));
    if (!r) {
        error = r.error();
        return error.find("超时") != std::string::npos ? ResolveOutcome::TimedOut
                                                       : ResolveOutcome::CommandFailed;
    }
    out = *r;
    return out.find("ip_address:") != std::string::npos ? ResolveOutcome::Resolves : ResolveOutcome::NoAnswer;
}

}  // namespace

ResolveOutcome system_resolves(Deadline deadline) {
    // Clears old answers first, so that a cached one can't hide a dead resolver. The flush gets at
    // most 300 ms and its result is ignored, leaving most of the time for the lookups.
    if (!deadline || remaining(*deadline) > Ms(0))
        (void)run_capture("dscacheutil", {"-flushcache"}, limit_for(deadline, 300ms));
    std::string out, error;
    if (look_up_once(deadline, out, error) == ResolveOutcome::Resolves)
        return ResolveOutcome::Resolves;
    // One failed lookup is not enough to call DNS broken; the outcome of the second is the one
    // reported.
    return look_up_once(deadline, out, error);
}

std::string join_restore_error(const std::string& error, const RestoreReport& report) {
    if (!report.error)
        return fmt::format("{}；已回滚（分支 {}）", error, report.action);
    return fmt::format("{}；回滚失败（分支 {}）：{}", error, report.action, *report.error);
}

base::Result<void, std::string> write_and_confirm(const std::string& service,
                                                  const std::vector<std::string>& servers,
                                                  const std::vector<std::string>& search_domains,
                                                  Deadline deadline, RestoreReport& report) {
    if (passed(deadline)) {
        report.action = "deadline";
        return base::err(std::string("写入超过退出时限，已跳过"));
    }
    if (auto w = write_service_dns_within(service, servers, search_domains, deadline); !w)
        return w;
    // Set only after the write went through, so a report without this field tells that nothing was
    // written on this path.
    report.written = servers;
    for (int i = 0; i < 15 && !passed(deadline); ++i) {
        auto read = read_service_dns_within(service, deadline);
        if (!read)
            return base::err(read.error());
        report.readback = read->servers;
        // Demands the same servers in the same order, because this path puts back a known list.
        // The rescue path is content with any one of its addresses.
        if (read->servers == servers) {
            report.confirmed = true;
            return {};
        }
        std::this_thread::sleep_for(100ms);
    }
    // Also reached when the deadline passes before a matching read. The write may have taken
    // effect all the same; it is just unconfirmed.
    report.confirmed = false;
    return base::err(fmt::format("写入后回读不一致：期望 {}", bracketed(servers)));
}

base::Result<void, std::string> rescue_service_dns(const std::string& service,
                                                   const std::vector<std::string>& candidates,
                                                   const std::vector<std::string>& excluded,
                                                   Deadline deadline, RestoreReport& report) {
    if (passed(deadline))
        return base::err(std::string("救援超过退出时限，已跳过"));
    // Read before the write, which would change the global list. That list can still hold our own
    // addresses while the tunnel's DNS is applied, hence the filter on excluded.
    auto in_force = global_dns_servers_within(deadline);
    const auto usable = [&](const std::vector<std::string>& from) {
        std::vector<std::string> out;
        for (const auto& s : from)
            if (!s.empty() && !contains(excluded, s))
                out.push_back(s);
        return out;
    };
    std::vector<std::string> list = usable(candidates);
    if (list.empty())
        list = usable(in_force ? *in_force : std::vector<std::string>{});
    if (list.empty())
        list = public_pair();
    report.written = list;
    const auto pair = public_pair();
    if (std::all_of(list.begin(), list.end(), [&](const std::string& s) { return contains(pair, s); }))
        say(fmt::format("[warn] 读不到任何全局 DNS，已写入兜底 DNS {}（阿里/腾讯）：用户可在系统设置里改回",
                        bracketed(list)));
    // Written without search domains, since the list may come from a source unrelated to the
    // domains of the old network.
    if (auto w = write_service_dns_within(service, list, {}, deadline); !w)
        return w;
    for (int i = 0; i < 15 && !passed(deadline); ++i) {
        auto read = read_service_dns_within(service, deadline);
        if (!read)
            return base::err(read.error());
        report.readback = read->servers;
        if (std::any_of(read->servers.begin(), read->servers.end(),
                        [&](const std::string& s) { return contains(list, s); })) {
            report.confirmed = true;
            if (!passed(deadline))
                (void)flush_system_dns_within(deadline);
            return {};
        }
        std::this_thread::sleep_for(100ms);
    }
    report.confirmed = false;
    return base::err(std::string("写入兜底 DNS 后回读没有命中任何候选地址"));
}

// The caller must hold saved_lock(). The slot is cleared once the main write is confirmed or
// nothing needs writing; if the write fails or time runs out beforehand, it stays for another
// attempt. The checks that follow work on a copy, and a fallback write no longer touches the slot.
RestoreReport restore_locked(std::optional<SavedDns>& slot, Deadline deadline,
                             const std::function<void()>& before_checks) {
    RestoreReport report;
    if (!slot) {
        report.action = "no_snapshot";
        return report;
    }
    const SavedDns snap = *slot;
    report.service = snap.service;
    report.ours = snap.targets;
    // Purely diagnostic, and the call can take up to 1500 ms without heeding the deadline, so it
    // needs more than 2 s left. The exit path, which allows exactly 2 s, therefore skips it.
    if (!deadline || remaining(*deadline) > 2s)
        report.resolver1 = primary_nameserver();
    if (passed(deadline)) {
        report.action = "deadline";
        report.error = "还原超过退出时限，已放弃";
        return report;
    }
    auto entry = read_service_dns_within(snap.service, deadline);
    if (!entry) {
        report.action = "read_failed";
        report.error = entry.error();
        // The snapshot is given up here, unlike in the deadline branch above, so a later restore
        // reports no_snapshot.
        slot.reset();
        return report;
    }
    const std::vector<std::string>& cur = entry->servers;
    report.before = cur;
    std::vector<std::string> ours = snap.targets;
    ours.push_back(legacy_peer_address());
    base::Result<void, std::string> outcome;
    const auto rescue = [&](const std::vector<std::string>& candidates) {
        report.action = "rescue";
        outcome = rescue_service_dns(snap.service, candidates, ours, deadline, report);
    };
    // Order does not matter. With targets [A, B], a current [B, A] is exactly ours; [A] alone is
    // not, because the sizes differ, and falls under some_ours; [A, C] does too, and there C is
    // kept.
    const bool exactly_ours =
        !cur.empty() && cur.size() == snap.targets.size() &&
        std::all_of(cur.begin(), cur.end(), [&](const std::string& s) { return contains(snap.targets, s); });
    const bool some_ours =
        std::any_of(cur.begin(), cur.end(), [&](const std::string& s) { return contains(snap.targets, s); });
    if (cur.empty()) {
        rescue({});
    } else if (exactly_ours) {
        // The original goes back only if the service really had servers of its own. Otherwise the
        // global servers seen at activation become the rescue candidates.
        if (snap.had_service_dns && !snap.servers.empty()) {
            report.action = "write";
            outcome = write_and_confirm(snap.service, snap.servers, snap.search_domains, deadline, report);
        } else {
            rescue(snap.global_servers);
        }
    } else if (some_ours) {
        // Someone else changed the list but left some of our addresses in it, so their servers are
        // kept and ours removed. If nothing remains, the rescue picks new ones.
        std::vector<std::string> kept;
        for (const auto& s : cur)
            if (!contains(snap.targets, s) && s != legacy_peer_address())
                kept.push_back(s);
        if (!kept.empty()) {
            report.action = "remove_peer";
            outcome = write_and_confirm(snap.service, kept, snap.search_domains, deadline, report);
        } else {
            rescue({});
        }
    } else {
        // None of the targets is present, so the setting now belongs to someone else. Writing the
        // snapshot would put an old network's servers over it; outcome stays at its default,
        // success.
        report.action = "nothing";
        say(fmt::format("系统 DNS 已被别处改写（当前 {}），不写回旧网络的原始值", bracketed(cur)));
    }
    if (!outcome) {
        report.error = outcome.error();
        return report;
    }
    slot.reset();
    if (before_checks)
        before_checks();
    if (!passed(deadline))
        (void)flush_system_dns_within(deadline);
    say("系统 DNS 已还原");
    if (report.action == "nothing")
        return report;
    // Online check and lookups share 3 s, or less if the caller's deadline comes sooner.
    const Clock::time_point check_deadline =
        deadline ? std::min(*deadline, Clock::now() + 3s) : Clock::now() + 3s;
    report.online = online_now(std::min(Ms(1000), remaining(check_deadline)));
    if (report.online == Online::No) {
        report.verify = "本机离线，跳过";
        return report;
    }
    const ResolveOutcome k = system_resolves(check_deadline);
    if (k == ResolveOutcome::Resolves) {
        report.verify = "可用";
        return report;
    }
    // With a deadline, the fallback gets at most 1500 ms from now and never goes past it. Without
    // one, it ends 1500 ms after the check budget, so time the checks left unused is added to it.
    const Clock::time_point fallback_deadline =
        deadline ? std::min(*deadline, Clock::now() + 1500ms) : check_deadline + 1500ms;
    if (Clock::now() >= fallback_deadline) {
        report.error = "兜底预算不足，未写入公网";
        report.verify = fmt::format("不可用（{}）→ 退公网失败", outcome_label(k));
        return report;
    }
    const auto pair = public_pair();
    if (auto w = write_service_dns_within(snap.service, pair, snap.search_domains, fallback_deadline); !w) {
        report.error = fmt::format("退公网写入失败：{}", w.error());
        report.verify = fmt::format("不可用（{}）→ 退公网失败", outcome_label(k));
        return report;
    }
    // Kept apart from written, so that the report shows both the restored servers that failed and
    // the public ones that replaced them.
    report.fallback = pair;
    report.action = "fallback_public";
    // Confirming may take at most 600 ms of the fallback budget, so that some is left for the
    // flush and the last lookup. A missing match is recorded in fallback_confirmed and shown as a
    // warning, not as an error.
    const Clock::time_point confirm_until = std::min(Clock::now() + 600ms, fallback_deadline);
    for (int i = 0; i < 15 && Clock::now() < confirm_until; ++i) {
        auto read = read_service_dns_within(snap.service, fallback_deadline);
        if (!read)
            break;
        report.fallback_readback = read->servers;
        if (read->servers == pair) {
            report.fallback_confirmed = true;
            break;
        }
        const Ms left = remaining(confirm_until);
        if (left <= Ms(0))
            break;
        std::this_thread::sleep_for(std::min(Ms(100), left));
    }
    if (Clock::now() < fallback_deadline)
        (void)flush_system_dns_within(fallback_deadline);
    report.verify = fmt::format("不可用（{}）→ 已退公网", outcome_label(k));
    // The outcome only goes into the report; if names still fail to resolve, the public servers
    // stay in place.
    const ResolveOutcome k2 = system_resolves(fallback_deadline);
    report.fallback_verify = k2 == ResolveOutcome::Resolves
                                 ? std::string("可用的")
                                 : fmt::format("仍不可用（{}）", outcome_label(k2));
    return report;
}

std::vector<std::string> RestoreReport::lines() const {
    // Returned early because the other fields are unset without a snapshot, and action_label has
    // no text for this action.
    if (action == "no_snapshot")
        return {"DNS 停止前 无快照（本次连接没有接管过系统 DNS）", "DNS 处理分支=no_snapshot（无须处理）"};
    std::vector<std::string> out;
    std::string current = "当前=读不到";
    if (before) {
        const bool has_ours = ours && std::any_of(before->begin(), before->end(),
                                                  [&](const std::string& s) { return contains(*ours, s); });
        current = fmt::format("当前={} 条数={} 含我们的={}", bracketed(*before), before->size(), has_ours);
    }
    out.push_back(fmt::format("DNS 停止前 服务={} resolver#1={} {}", service.value_or("未知"),
                              resolver1.value_or("读不到"), current));
    out.push_back(fmt::format("DNS 处理分支={}（{}）", action, action_label(action)));
    // The verify field is set only once the online check has run, so this warning does not appear
    // when a restore stopped before it.
    if (online == Online::Unknown && verify)
        out.push_back("[warn] DNS 还原后验证：无法判定本机是否在线，按在线处理");
    if (written)
        out.push_back(fmt::format("DNS 还原写入 地址={}", bracketed(*written)));
    // Printed if either field is set: a write may have no read-back because time ran out, and it
    // then appears as unconfirmed with an empty list.
    if (written || readback)
        out.push_back(fmt::format("{}DNS 回读校验={} 实际={}", confirmed ? "" : "[warn] ",
                                  confirmed ? "一致" : "不一致",
                                  bracketed(readback.value_or(std::vector<std::string>{}))));
    if (verify)
        out.push_back(fmt::format("DNS 还原后验证={}", *verify));
    if (fallback) {
        out.push_back(fmt::format("[warn] 还原值不可用 → 已退公网 还原值={} 本机离线={} 公网={}",
                                  written ? bracketed(*written) : "未知",
                                  online == Online::No    ? "true"
                                  : online == Online::Yes ? "false"
                                                          : "未知",
                                  bracketed(*fallback)));
        out.push_back(fmt::format("{}DNS 兜底回读={} 实际={}", fallback_confirmed ? "" : "[warn] ",
                                  fallback_confirmed ? "一致" : "不一致",
                                  bracketed(fallback_readback.value_or(std::vector<std::string>{}))));
        if (fallback_verify)
            out.push_back(fmt::format("DNS 兜底后验证={}", *fallback_verify));
    }
    if (error)
        out.push_back(fmt::format("[warn] DNS 还原失败 分支={} 原因={}", action, *error));
    return out;
}

RestoreReport restore() {
    std::lock_guard lock(saved_lock());
    return restore_locked(saved(), std::nullopt);
}

RestoreReport restore_within(Clock::time_point deadline, const std::function<void()>& before_checks) {
    std::lock_guard lock(saved_lock());
    return restore_locked(saved(), deadline, before_checks);
}

void restore_at_exit() {
    std::unique_lock lock(saved_lock(), std::defer_lock);
    // Waits about 200 ms at most: 21 attempts with 10 ms pauses between them. If the last one
    // fails, exit goes on without a restore, because blocking on a lock held by a stuck thread
    // would hang the process.
    for (int i = 0; i <= 20 && !lock.try_lock(); ++i) {
        if (i == 20)
            return;
        std::this_thread::sleep_for(10ms);
    }
    // The 2 s start after the lock is won, so the wait above does not eat into them.
    const RestoreReport report = restore_locked(saved(), Clock::now() + 2s);
    for (const auto& line : report.lines())
        say("[diag] " + line);
}

std::optional<std::string> legacy_peer_from_config(const fs::path& config) {
    auto text = base::read_file(config);
    if (!text)
        return std::nullopt;
    // Parsing without exceptions: malformed JSON gives a discarded value, which fails the
    // is_object test and ends as an empty result.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("inbounds") || !j["inbounds"].is_array() || j["inbounds"].empty())
        return std::nullopt;
    const auto& first = j["inbounds"][0];
    if (!first.is_object() || !first.contains("address"))
        return std::nullopt;
    const auto& address = first["address"];
    std::string text_address;
    if (address.is_string())
        text_address = address.get<std::string>();
    else if (address.is_array() && !address.empty() && address[0].is_string())
        text_address = address[0].get<std::string>();
    else
        return std::nullopt;
    text_address = text_address.substr(0, text_address.find('/'));
    in_addr a{};
    if (inet_pton(AF_INET, text_address.c_str(), &a) != 1)
        return std::nullopt;
    const std::uint32_t n = ntohl(a.s_addr);
    if (n == 0xffffffffu)
        return std::nullopt;
    in_addr next{htonl(n + 1)};
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &next, buf, sizeof buf));
}

// With a snapshot this is an ordinary restore. Without one, as after a run that ended without
// restoring, it sweeps every service whose single DNS server is an address we are known to write.
// The consumer is called with the lock held, so it must not call back into restore().
base::Result<void, std::string> restore_or_clear(const std::optional<std::string>& peer,
                                                 const std::function<void(std::string_view)>& consumer) {
    std::lock_guard lock(saved_lock());
    if (saved()) {
        const RestoreReport report = restore_locked(saved(), std::nullopt);
        for (const auto& line : report.lines())
            consumer(line);
        if (report.error)
            return base::err(*report.error);
        return {};
    }
    const std::string upstream = public_dns().front();
    std::vector<std::string> leftovers;
    if (peer)
        leftovers.push_back(*peer);
    if (!peer || *peer != legacy_peer_address())
        leftovers.push_back(legacy_peer_address());
    // Erased and then appended, so the upstream address is in the list once even when the peer is
    // the same address.
    std::erase(leftovers, upstream);
    leftovers.push_back(upstream);
    auto listed = scutil_script_within("open\nlist State:/Network/Service/.*/DNS\n", std::nullopt);
    if (!listed)
        return base::err(listed.error());
    std::optional<std::string> first_error;
    int cleaned = 0;
    constexpr std::string_view kPrefix = "State:/Network/Service/";
    for (const auto& raw : lines_of(*listed)) {
        const auto eq = raw.find('=');
        if (eq == std::string::npos)
            continue;
        // A listed line such as "subKey [0] = State:/Network/Service/ABC/DNS" gives the part after
        // '=', from which the id "ABC" is cut below.
        const std::string key(base::utf8::trim(std::string_view(raw).substr(eq + 1)));
        // 27 is the 23 characters of the prefix plus the 4 of "/DNS". A shorter key would make the
        // length computed for the id wrap around; one of exactly 27 gives an empty id and is
        // skipped.
        if (key.size() < 27 || key.rfind(kPrefix, 0) != 0 || key.compare(key.size() - 4, 4, "/DNS") != 0)
            continue;
        const std::string id = key.substr(kPrefix.size(), key.size() - kPrefix.size() - 4);
        if (id.empty() || has_white_space(id))
            continue;
        auto entry = read_service_dns_within(id, std::nullopt);
        // Touches only entries with one server that is in the list. An entry with several servers,
        // or one that can't be read, is left alone without an error.
        if (!entry || entry->servers.size() != 1 || !contains(leftovers, entry->servers.front()))
            continue;
        RestoreReport report;
        report.service = id;
        report.before = entry->servers;
        report.ours = std::vector<std::string>{entry->servers.front()};
        report.action = "sweep";
        if (auto r = rescue_service_dns(id, {}, leftovers, std::nullopt, report); r) {
            ++cleaned;
        } else {
            report.error = r.error();
            // A failing service does not stop the sweep. The first error is returned at the end,
            // even if other services were cleaned.
            if (!first_error)
                first_error = r.error();
        }
        for (const auto& line : report.lines())
            consumer(line);
    }
    if (cleaned > 0)
        consumer(fmt::format("共清理 {} 个服务的 DNS 残留（没有原始快照可还原）", cleaned));
    if (first_error)
        return base::err(*first_error);
    return {};
}

namespace {

// With the snapshot lock held: the primary service's DNS rewritten away from the forwarder's loopback
// address when it still names it (to the snapshot's other targets, else the first public resolver). True
// when it was; the caches are the caller's to flush.
base::Result<bool, std::string> rewrite_dangling_loopback(const std::string& primary, const ServiceDns& entry,
                                                          Deadline deadline, std::vector<std::string>& list) {
    const std::string loopback(identity::dns_forwarder_ip());
    std::optional<std::vector<std::string>> replacement;
    if (saved() && contains(saved()->targets, loopback)) {
        replacement = saved()->targets;
        std::erase(*replacement, loopback);
    }
    // Decided by the entry as it was read, so a system that no longer names the forwarder is left
    // unwritten.
    if (!contains(entry.servers, loopback))
        return false;
    list = replacement ? *replacement : std::vector<std::string>{public_dns().front()};
    // Happens when the forwarder was the only target: removing it leaves nothing, and an empty
    // list would be refused by the writer.
    if (list.empty())
        list = {public_dns().front()};
    if (auto w = write_service_dns_within(primary, list, entry.search_domains, deadline); !w)
        return base::err(w.error());
    auto read = read_service_dns_within(primary, deadline);
    if (!read)
        return base::err(read.error());
    if (!std::all_of(list.begin(), list.end(),
                     [&](const std::string& s) { return contains(read->servers, s); }))
        return base::err(
            fmt::format("兜底改写后回读不一致：期望 {}，实际 {}", bracketed(list), bracketed(read->servers)));
    if (saved())
        std::erase(saved()->targets, loopback);
    return true;
}

// The guard, taking the snapshot lock itself unless the caller holds it.
base::Result<bool, std::string> guard_loopback(Deadline deadline, bool lock_held) {
    // While the forwarder runs, its loopback address is a working resolver and must stay.
    if (dns_forwarder::is_running())
        return false;
    auto primary = primary_service_within(deadline);
    if (!primary)
        return base::err(primary.error());
    auto entry = read_service_dns_within(*primary, deadline);
    if (!entry)
        return base::err(entry.error());
    std::unique_lock lock(saved_lock(), std::defer_lock);
    // Without a deadline it is fine to block. With one, the lock is polled every 10 ms so that the
    // wait can end in time.
    if (!lock_held && !deadline)
        lock.lock();
    if (!lock_held && deadline) {
        while (!lock.try_lock()) {
            if (Clock::now() >= *deadline)
                return base::err(std::string("等待 DNS 快照锁超时，已放弃兜底（下次启动清扫会处理）"));
            std::this_thread::sleep_for(10ms);
        }
        // Checked again after winning the lock, because the wait may have used up the time and no
        // write should start after the deadline.
        if (Clock::now() >= *deadline)
            return base::err(std::string("回环兜底超过时限，已放弃（下次启动清扫会处理）"));
    }
    std::vector<std::string> list;
    auto rewritten = rewrite_dangling_loopback(*primary, *entry, deadline, list);
    if (!rewritten || !*rewritten)
        return rewritten;
    // Released before the flush, which can take two command limits and does not use the snapshot.
    // When the caller holds the lock, this object owns nothing, and unlocking it would throw.
    if (lock.owns_lock())
        lock.unlock();
    if (!passed(deadline))
        (void)flush_system_dns_within(deadline);
    say(fmt::format("转发器不在，已把系统 DNS 从回环改回 {}", bracketed(list)));
    return true;
}

}  // namespace

// For callers that do not hold saved_lock(). True means that the DNS was rewritten, false that
// nothing needed doing.
base::Result<bool, std::string> ensure_no_dangling_loopback_within(Deadline deadline) {
    return guard_loopback(deadline, false);
}

// For code that runs with saved_lock() held, such as a before_checks callback; taking the lock
// again there would deadlock.
base::Result<bool, std::string> ensure_no_dangling_loopback_locked(Deadline deadline) {
    return guard_loopback(deadline, true);
}

}  // namespace dns
}  // namespace tolm::tun::helper
