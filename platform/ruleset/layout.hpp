// The pieces a rule-set file is made of, shared by the writer, the reader and the matcher of this folder:
// item codes, the succinct domain trie, the address set and the rules as they are held in memory.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/ruleset/ruleset.hpp"

namespace tolm::ruleset::detail {

enum Item : std::uint8_t {
    kQueryType = 0,
    kNetwork = 1,
    kDomain = 2,
    kDomainKeyword = 3,
    kDomainRegex = 4,
    kSourceIpCidr = 5,
    kIpCidr = 6,
    kSourcePort = 7,
    kSourcePortRange = 8,
    kPort = 9,
    kPortRange = 10,
    kProcessName = 11,
    kProcessPath = 12,
    kPackageName = 13,
    kWifiSsid = 14,
    kWifiBssid = 15,
    kAdguardDomain = 16,
    kProcessPathRegex = 17,
    kNetworkType = 18,
    kNetworkIsExpensive = 19,
    kNetworkIsConstrained = 20,
    kInterfaceAddress = 21,
    kDefaultInterfaceAddress = 22,
    kEndOfRule = 0xFF,
};

// "domain_keyword"; an empty view for a code no version defines.
std::string_view item_name(std::uint8_t code);

// Markers in front of a stored domain key: "\r.example.com" stands for the names below example.com,
// "\nexample.com" for example.com and the names below it.
inline constexpr char kDotSuffix = '\r';
inline constexpr char kSuffix = '\n';

// The names of one domain item, as a trie over the names written backwards in a breadth-first bit layout:
// a 0 bit per child edge and a 1 bit closing each node in `bits`, the edges' label bytes in `labels`, and a
// bit per node in `leaves` for the nodes where a stored key ends. Rank and select samples over `bits` make
// a step from a node to its child cost a few word reads.
class Trie {
  public:
    // Keys in their stored form (markers included, not reversed); order and repeats do not matter.
    static Trie build(std::vector<std::string> keys);
    // Words read from a file. Refused (with the reason) when a walk could leave them: more edges than
    // nodes, or edges without a label.
    static base::Result<Trie, std::string> adopt(std::vector<std::uint64_t> leaves,
                                                 std::vector<std::uint64_t> bits, std::string labels);

    bool matches(std::string_view name) const;

    const std::vector<std::uint64_t>& leaves() const { return leaves_; }
    const std::vector<std::uint64_t>& bits() const { return bits_; }
    const std::string& labels() const { return labels_; }

  private:
    void index();
    std::size_t rank1(std::size_t pos) const;     // one bits in [0, pos)
    std::size_t node_start(std::size_t u) const;  // position of node u's first edge
    std::size_t next_one(std::size_t pos) const;  // the first one bit at or after pos
    bool leaf(std::size_t u) const;

    std::vector<std::uint64_t> leaves_;
    std::vector<std::uint64_t> bits_;
    std::string labels_;
    std::vector<std::uint32_t> rank_;    // one bits before each word, and the total at the end
    std::vector<std::uint32_t> select_;  // the word holding one bit number 64 * i (counted from 0)
    std::size_t nodes_ = 0;
};

__extension__ typedef unsigned __int128 U128;

// Inclusive address ranges, sorted and apart, IPv4 and IPv6 kept separately.
struct IpSet {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v4;
    std::vector<std::pair<U128, U128>> v6;

    // The fewest ranges that cover `cidrs`.
    static IpSet from_cidrs(const std::vector<Cidr>& cidrs);
    bool contains(const Address& address) const;  // an IPv4-mapped IPv6 address as its IPv4 address
    bool empty() const { return v4.empty() && v6.empty(); }
};

struct PortRange {
    std::uint16_t from = 0;
    std::uint16_t to = 0;
};

struct Rule {
    bool logical = false;
    bool invert = false;

    // A logical rule: its sub-rules, all of which ("and") or any of which ("or") must match.
    bool any_of = false;
    std::vector<Rule> rules;

    // A default rule: a bit per item code it holds, and the values of the items it can judge.
    std::uint32_t items = 0;
    std::uint8_t first_unsupported = kEndOfRule;
    std::vector<std::string> networks;
    std::unique_ptr<Trie> domain;
    std::vector<std::string> keywords;
    std::vector<std::unique_ptr<re2::RE2>> regexes;
    IpSet ip;
    std::vector<std::uint16_t> ports;
    std::vector<PortRange> port_ranges;

    bool has(std::uint8_t item) const { return (items >> item) & 1; }
};

struct Rules {
    std::vector<Rule> rules;
};

// The stored keys of the domain and suffix lists of `set`, suffixes in the form `version` writes.
std::vector<std::string> domain_keys(const RuleSet& set, std::uint8_t version);

}  // namespace tolm::ruleset::detail
