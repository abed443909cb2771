// The configuration this core runs from: a strict reader of the JSON document (unknown keys, wrong types and
// dangling references are refused with a one-line reason) and the plain records it yields.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/ruleset/ruleset.hpp"

namespace tolm::proxycore {

struct LogConfig {
    bool disabled = false;
    std::string level = "info";
    std::string output;  // empty: standard error
    bool timestamp = false;
};

struct DnsServer {
    std::string type;
    std::string tag;
    std::string server;
    std::optional<std::uint16_t> server_port;
    std::string path;
    std::string detour;
};

struct DnsRule {
    std::vector<std::string> domain, domain_suffix, domain_keyword, rule_set;
    std::string server;
};

struct DnsConfig {
    std::vector<DnsServer> servers;
    std::vector<DnsRule> rules;
    std::string final_server;
    std::string strategy;  // empty, "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"
};

struct InboundConfig {
    std::string type;  // "mixed" or "tun"
    std::string tag;
    std::string listen;
    std::uint16_t listen_port = 0;
    // tun only: prefixes as written ("172.19.0.1/30"; host bits may be set)
    std::string interface_name;
    std::vector<std::string> address;
    std::uint32_t mtu = 9000;
    bool auto_route = false;
    std::vector<std::string> route_address;
    std::vector<std::string> route_exclude_address;
    std::string stack = "system";
};

struct OutboundConfig {
    std::string type;  // direct, block, shadowsocks, selector, vless, hysteria2
    std::string tag;
    std::string server;
    std::uint16_t server_port = 0;
    std::string method;                // shadowsocks
    std::string password;              // shadowsocks, hysteria2
    std::vector<std::string> members;  // selector "outbounds"
    std::string default_member;        // selector "default"
};

struct RouteRule {
    std::string action = "route";  // route, reject, resolve, sniff, hijack-dns
    std::string outbound;
    std::string server;  // resolve: the DNS server's tag (the stand-in asks the system resolver)
    std::vector<std::string> domain, domain_suffix, domain_keyword, rule_set, protocol;
    std::vector<ruleset::Cidr> ip_cidr;
    bool ip_is_private = false;
    bool invert = false;
    std::vector<std::string> sniffer;  // sniff: the protocols to look for (none listed: all)
    std::chrono::milliseconds sniff_timeout{300};
};

struct RuleSetConfig {
    std::string tag;
    std::filesystem::path path;
    ruleset::Matcher content;  // filled by load_config
};

struct RouteConfig {
    std::vector<RouteRule> rules;
    std::vector<RuleSetConfig> rule_sets;
    std::string final_outbound;  // empty: the first outbound
    std::string default_domain_resolver;
    bool auto_detect_interface = false;
};

struct ClashApiConfig {
    std::string external_controller;  // empty: no API
    std::string secret;
};

struct Config {
    LogConfig log;
    DnsConfig dns;
    std::vector<InboundConfig> inbounds;
    std::vector<OutboundConfig> outbounds;
    RouteConfig route;
    ClashApiConfig clash_api;
};

// Reads, checks and resolves a configuration file, loading the rule-set files it names. The error is the
// one-line reason the command line prints.
base::Result<Config, std::string> load_config(const std::filesystem::path& file);
// The same on a document already in memory; rule-set paths are taken as they stand.
base::Result<Config, std::string> parse_config(std::string_view text);

}  // namespace tolm::proxycore
