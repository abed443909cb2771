#include "platform/ruleset/ruleset.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tolm::ruleset {
namespace {

namespace fs = std::filesystem;

const fs::path kPublished = fs::path(TOLM_RULESET_TESTDATA) / "published";

Cidr cidr(std::string_view text) {
    return parse_cidr(text).value();
}

std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A name ("www.example.com") or an address literal, asked the way the core asks.
bool matches(const Matcher& m, const std::string& probe) {
    if (auto a = parse_address(probe))
        return m.matches(Connection{{}, std::span<const Address>(&*a, 1), {}, {}});
    return m.matches(Connection{probe, {}, {}, {}});
}

// "SRS", the version and `body` compressed.
std::vector<std::uint8_t> file_with_body(const std::vector<std::uint8_t>& body, std::uint8_t version = 2) {
    uLongf size = compressBound(body.size());
    std::vector<std::uint8_t> out(4 + size);
    out[0] = 'S', out[1] = 'R', out[2] = 'S', out[3] = version;
    EXPECT_EQ(compress(out.data() + 4, &size, body.data(), body.size()), Z_OK);
    out.resize(4 + size);
    return out;
}

struct Probe {
    const char* name;
    bool hit;
};

// One source list, read back from either version of the layout and compiled in memory, matches exactly what
// the list says, suffix edges included.
TEST(RuleSetRoundTrip, MatchesWhatTheSourceListSays) {
    auto source = parse_source(R"(# a comment line
        domain:exact.test
        suffix:example.com
        suffix:.dotted.org
        suffix:cn
        keyword:shop   # a comment after an entry
        cidr:10.0.0.0/8
        cidr:10.1.0.0/16
        cidr:11.0.0.0/8
        cidr:192.0.2.7
        cidr:2001:db8::/32
        cidr:::ffff:0:0/96
    )");
    ASSERT_TRUE(source.ok()) << source.error().message();
    const Probe probes[] = {
        {"exact.test", true},
        {"www.exact.test", false},
        {"test", false},
        {"example.com", true},
        {"a.b.example.com", true},
        {"xexample.com", false},
        {"com", false},
        {"example.com.evil", false},
        {"example.co", false},
        {"dotted.org", false},
        {"www.dotted.org", true},
        {"xdotted.org", false},
        {"cn", true},
        {"a.cn", true},
        {"xcn", false},
        {"cn.com", false},
        {"myshop.net", true},
        {"shoe.net", false},
        {"10.255.255.255", true},
        {"11.200.0.1", true},
        {"12.0.0.0", false},
        {"9.255.255.255", false},
        {"192.0.2.7", true},
        {"192.0.2.8", false},
        {"::ffff:10.0.0.1", true},
        {"::ffff:12.0.0.1", false},
        {"2001:db8::1", true},
        {"2001:db9::", false},
        {"::a00:1", false},
        {"", false},
    };
    std::vector<std::pair<std::string, Matcher>> readers;
    for (std::uint8_t version : {1, 2}) {
        auto m = decode(encode(*source, version));
        ASSERT_TRUE(m.ok()) << m.error().message();
        readers.emplace_back("version " + std::to_string(version), *m);
    }
    readers.emplace_back("compiled", compile(*source));
    for (const auto& [how, m] : readers) {
        EXPECT_EQ(m.unsupported_item(), "") << how;
        for (const auto& p : probes)
            EXPECT_EQ(matches(m, p.name), p.hit) << how << ": " << p.name;
    }
}

TEST(RuleSetRoundTrip, EmptyListsMatchNothingAndSmallBlocksMerge) {
    auto none = decode(encode(RuleSet{}));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(matches(*none, "example.com"));
    EXPECT_FALSE(matches(*none, "1.2.3.4"));

    // Two halves and an overlapping block make one range; /0 blocks cover each family whole.
    RuleSet halves;
    halves.ip_cidr = {cidr("1.2.3.0/25"), cidr("1.2.3.128/25"), cidr("1.2.3.4/30"), cidr("::/0")};
    auto m = decode(encode(halves));
    ASSERT_TRUE(m.ok()) << m.error().message();
    for (const char* hit : {"1.2.3.0", "1.2.3.255", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})
        EXPECT_TRUE(matches(*m, hit)) << hit;
    for (const char* miss : {"1.2.2.255", "1.2.4.0"})
        EXPECT_FALSE(matches(*m, miss)) << miss;
}

// The real published files give the matches their source lists give (expected.txt, grouped by file).
TEST(RuleSetPublished, MatchesTheirSourceLists) {
    std::ifstream in(kPublished / "expected.txt");
    ASSERT_TRUE(in) << kPublished;
    std::optional<Matcher> m;
    std::string set, line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.rfind("# set: ", 0) == 0) {
            set = line.substr(7);
            auto decoded = decode(read(kPublished / (set + ".srs")));
            ASSERT_TRUE(decoded.ok()) << set << ": " << decoded.error().message();
            EXPECT_EQ(decoded->unsupported_item(), "") << set;
            m = *decoded;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        const auto space = line.find(' ');
        ASSERT_TRUE(m) << line;
        EXPECT_EQ(matches(*m, line.substr(0, space)), line.substr(space + 1) == "True")
            << set << ": " << line;
        ++checked;
    }
    EXPECT_EQ(checked, 25);

    // An IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
    auto jp = decode(read(kPublished / "geoip-jp.srs"));
    ASSERT_TRUE(jp.ok());
    EXPECT_TRUE(matches(*jp, "::ffff:133.1.1.1"));
    EXPECT_FALSE(matches(*jp, "::ffff:8.8.8.8"));
}

// The inflated body of a file.
std::vector<std::uint8_t> inflated(const std::vector<std::uint8_t>& file) {
    std::vector<std::uint8_t> out(1 << 20);
    uLongf size = out.size();
    EXPECT_EQ(uncompress(out.data(), &size, file.data() + 4, file.size() - 4), Z_OK);
    out.resize(size);
    return out;
}

// A body taken apart by hand, as the format describes it, apart from the reader under test.
struct Cursor {
    const std::vector<std::uint8_t>& b;
    std::size_t pos = 0;

    std::uint8_t byte() { return b.at(pos++); }
    std::uint64_t uvarint() {
        std::uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t c = byte();
            v |= std::uint64_t{c & 0x7fu} << shift;
            if (c < 0x80)
                return v;
        }
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | byte();
        return v;
    }
    std::vector<std::uint64_t> words() {
        std::vector<std::uint64_t> w(uvarint());
        for (auto& x : w)
            x = u64();
        return w;
    }
    void skip_strings() {
        for (auto n = uvarint(); n > 0; --n)
            pos += uvarint();
    }
};

// The names a domain item stores, with their markers, by walking its bitmaps from the root.
std::vector<std::string> stored_keys(Cursor& c) {
    EXPECT_EQ(c.byte(), 0);  // layout
    const auto leaves = c.words(), bits = c.words();
    std::string labels(c.uvarint(), '\0');
    for (auto& l : labels)
        l = static_cast<char>(c.byte());
    auto bit = [](const std::vector<std::uint64_t>& w, std::size_t i) {
        return i / 64 < w.size() && ((w[i / 64] >> (i % 64)) & 1) != 0;
    };
    std::size_t nodes = 0;
    for (auto w : bits)
        nodes += static_cast<std::size_t>(std::popcount(w));
    // Node after node, its edges as (label, child).
    std::vector<std::vector<std::pair<char, std::size_t>>> edges(1);
    for (std::size_t p = 0, zeros = 0, closed = 0; closed < nodes; ++p) {
        if (bit(bits, p)) {
            ++closed;
            edges.emplace_back();
        } else {
            edges.back().emplace_back(labels.at(zeros), zeros + 1);
            ++zeros;
        }
    }
    std::vector<std::string> keys;
    std::vector<std::pair<std::size_t, std::string>> todo = {{0, ""}};
    while (!todo.empty()) {
        auto [u, reversed] = todo.back();
        todo.pop_back();
        if (bit(leaves, u))
            keys.emplace_back(reversed.rbegin(), reversed.rend());
        for (const auto& [label, child] : edges.at(u))
            todo.emplace_back(child, reversed + label);
    }
    return keys;
}

// An address item's ranges as the fewest blocks that cover them.
std::vector<Cidr> stored_blocks(Cursor& c) {
    __extension__ typedef unsigned __int128 U128;
    EXPECT_EQ(c.byte(), 1);  // layout
    auto address = [&](unsigned width) {
        U128 v = 0;
        for (unsigned i = 0; i < width; ++i)
            v = (v << 8) | c.byte();
        return v;
    };
    auto ones = [](unsigned n) { return n >= 128 ? ~U128{0} : (U128{1} << n) - 1; };
    std::vector<Cidr> out;
    for (auto n = c.u64(); n > 0; --n) {
        const auto width = static_cast<unsigned>(c.uvarint());
        U128 from = address(width);
        c.uvarint();
        const U128 to = address(width);
        for (;;) {
            unsigned host = 0;
            while (host < 8 * width && (from & ones(host + 1)) == 0 && from + ones(host + 1) <= to)
                ++host;
            Cidr block{width == 16, {}, static_cast<std::uint8_t>(8 * width - host)};
            for (unsigned i = 0; i < width; ++i)
                block.addr[i] = static_cast<std::uint8_t>(from >> (8 * (width - 1 - i)));
            out.push_back(block);
            if (from + ones(host) >= to)
                break;
            from += ones(host) + 1;
        }
    }
    return out;
}

// Our writer, given what a published file holds, lays it out as the file does, word for word: the trie of
// the names with their markers, the address ranges and the rule around them. The published files are what
// the outside core's own rule-set builds write, so a set we ship is laid out as one it was made for; a
// difference its reader might not forgive but ours does (an extra word, another order) fails here. The
// writer has no regular expressions: the one of geosite-openai is cut out of its body first.
TEST(RuleSetPublished, OurWriterLaysOutWhatTheyHoldAsTheyDo) {
    for (const char* name : {"geosite-openai", "geosite-google", "geoip-kp", "geoip-ax", "geoip-jp"}) {
        auto body = inflated(read(kPublished / (std::string(name) + ".srs")));
        Cursor c{body};
        ASSERT_EQ(c.uvarint(), 1u) << name;  // one rule
        ASSERT_EQ(c.byte(), 0) << name;      // a default one
        RuleSet held;
        for (std::uint8_t item = c.byte(); item != 0xFF; item = c.byte()) {
            if (item == 2) {
                for (auto& key : stored_keys(c)) {
                    if (key.front() == '\r')
                        held.domain_suffix.push_back(key.substr(1));
                    else
                        held.domain.push_back(key);
                }
            } else if (item == 6) {
                held.ip_cidr = stored_blocks(c);
            } else if (item == 4) {
                const std::size_t start = c.pos - 1;
                c.skip_strings();
                body.erase(body.begin() + static_cast<std::ptrdiff_t>(start),
                           body.begin() + static_cast<std::ptrdiff_t>(c.pos));
                c.pos = start;
            } else {
                FAIL() << name << ": item " << int{item};
            }
        }
        EXPECT_FALSE(held == RuleSet{}) << name;
        EXPECT_TRUE(validate(held).ok()) << name;
        EXPECT_TRUE(inflated(encode(held, 1)) == body) << name;
    }
}

// Rules beyond one list: logical rules, invert, ports and networks, and items this build reads but cannot
// judge, which it names.
TEST(RuleSetReader, LogicalRulesInvertAndConditions) {
    // Rule 0: (keyword "ads" AND port 443..444) OR NOT network udp — inverted as a whole.
    // Rule 1: keyword "mail", port 25, network tcp.
    std::vector<std::uint8_t> body = {
        2,        // two rules
        1, 1, 2,  // logical "or" of two
        0, 3, 1, 3, 'a', 'd', 's', 10,   1, 7, '4', '4', '3', ':', '4', '4', '4', 0xFF, 0,  // ads, 443:444
        0, 1, 1, 3, 'u', 'd', 'p', 0xFF, 1,                                                 // NOT network udp
        1,  // the "or" inverted
        0, 3, 1, 4, 'm', 'a', 'i', 'l',  9, 1, 0,   25,  1,   1,   3,   't', 'c', 'p',  0xFF, 0,
    };
    auto m = decode(file_with_body(body, 3));
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto ask = [&](std::string_view name, std::optional<std::uint16_t> port, std::string_view network) {
        return m->matches(Connection{name, {}, port, network});
    };
    // Rule 0 holds when neither side of its "or" does: network udp and not (ads on 443..444).
    EXPECT_TRUE(ask("x.test", 80, "udp"));
    EXPECT_FALSE(ask("ads.test", 443, "udp"));
    EXPECT_FALSE(ask("x.test", 80, "tcp"));
    EXPECT_TRUE(ask("mail.test", 25, "tcp"));
    EXPECT_FALSE(ask("mail.test", 26, "tcp"));
    EXPECT_FALSE(ask("mail.test", std::nullopt, "tcp"));  // an unknown port never holds
    EXPECT_EQ(m->unsupported_item(), "");

    // A rule with no items matches everything.
    auto all = decode(file_with_body({1, 0, 0xFF, 0}));
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(matches(*all, "anything.test"));

    // Items that need what a connection here does not carry are read, named and never hold.
    struct Case {
        std::vector<std::uint8_t> item;
        const char* name;
    };
    const Case cases[] = {
        {{0, 1, 0, 1}, "query_type"},
        {{5, 1, 0, 0, 0, 0, 0, 0, 0, 1, 4, 10, 0, 0, 0, 4, 10, 0, 0, 9}, "source_ip_cidr"},
        {{7, 1, 0, 80}, "source_port"},
        {{8, 1, 3, ':', '8', '0'}, "source_port_range"},
        {{11, 1, 4, 'c', 'u', 'r', 'l'}, "process_name"},
        {{12, 1, 1, '/'}, "process_path"},
        {{13, 0}, "package_name"},
        {{14, 1, 1, 'w'}, "wifi_ssid"},
        {{15, 0}, "wifi_bssid"},
        {{17, 1, 2, '.', '*'}, "process_path_regex"},
        {{18, 2, 1, 2}, "network_type"},
        {{19}, "network_is_expensive"},
        {{20}, "network_is_constrained"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> b = {1, 0};
        b.insert(b.end(), c.item.begin(), c.item.end());
        b.insert(b.end(), {0xFF, 0});
        auto r = decode(file_with_body(b, 3));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->unsupported_item(), c.name);
        EXPECT_FALSE(matches(*r, "anything.test")) << c.name;
    }
}

// Damaged and hostile files are refused with a reason, without reading past them.
TEST(RuleSetReader, RefusesDamagedAndHostileFiles) {
    const auto good = encode(RuleSet{{"a.test"}, {"example.com"}, {"kw"}, {cidr("10.0.0.0/8")}});
    auto with = [&](auto change) {
        auto b = good;
        change(b);
        return b;
    };
    auto body = [](std::vector<std::uint8_t> b, std::uint8_t version = 2) {
        return file_with_body(b, version);
    };
    // A domain item whose bitmap says: root with two edges, then three closed nodes; labels as given.
    auto trie = [&](std::uint8_t leaves, std::uint8_t bits, std::vector<std::uint8_t> labels) {
        std::vector<std::uint8_t> b = {1,
                                       0,
                                       2,
                                       0,
                                       1,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       leaves,
                                       1,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       bits,
                                       static_cast<std::uint8_t>(labels.size())};
        b.insert(b.end(), labels.begin(), labels.end());
        b.insert(b.end(), {0xFF, 0});
        return body(b);
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ErrorCode code;
    };
    const std::vector<Case> cases = {
        {"empty", {}, ErrorCode::BadMagic},
        {"wrong magic", with([](auto& b) { b[0] = 'T'; }), ErrorCode::BadMagic},
        {"only the magic", {'S', 'R', 'S'}, ErrorCode::Truncated},
        {"version 0", with([](auto& b) { b[3] = 0; }), ErrorCode::UnsupportedVersion},
        {"version 4", with([](auto& b) { b[3] = 4; }), ErrorCode::UnsupportedVersion},
        {"version 5", with([](auto& b) { b[3] = 5; }), ErrorCode::UnsupportedVersion},
        {"version 200", with([](auto& b) { b[3] = 200; }), ErrorCode::UnsupportedVersion},
        {"not zlib", with([](auto& b) { b[4] = 0; }), ErrorCode::BadCompression},
        {"bad checksum", with([](auto& b) { b.back() ^= 1; }), ErrorCode::BadCompression},
        {"cut body", std::vector<std::uint8_t>(good.begin(), good.end() - 5), ErrorCode::Truncated},
        {"no body", {'S', 'R', 'S', 2}, ErrorCode::Truncated},
        {"byte after the body", with([](auto& b) { b.push_back(0); }), ErrorCode::TrailingBytes},
        {"byte after the rules", body({0, 0}), ErrorCode::TrailingBytes},
        {"more rules than bytes", body({0xff, 0xff, 0x03, 0}), ErrorCode::Truncated},
        {"rule type 2", body({1, 2}), ErrorCode::BadRule},
        {"logical mode 2", body({1, 1, 2, 0, 0}), ErrorCode::BadRule},
        {"invert byte 2", body({1, 0, 0xFF, 2}), ErrorCode::BadRule},
        {"no end of rule", body({1, 0, 3, 0}), ErrorCode::Truncated},
        {"item twice", body({1, 0, 3, 0, 3, 0, 0xFF, 0}), ErrorCode::BadItem},
        {"string past the end", body({1, 0, 3, 1, 9, 'a', 0xFF, 0}), ErrorCode::Truncated},
        {"number longer than 64 bits",
         body({1, 0, 3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), ErrorCode::BadRule},
        {"adguard item", body({1, 0, 16, 0, 0xFF, 0}, 3), ErrorCode::UnsupportedItem},
        {"version 4 item", body({1, 0, 21, 0, 0xFF, 0}, 3), ErrorCode::UnsupportedItem},
        {"unknown item", body({1, 0, 99, 0xFF, 0}), ErrorCode::UnsupportedItem},
        {"bad regex", body({1, 0, 4, 1, 2, '(', 'a', 0xFF, 0}), ErrorCode::BadItem},
        {"bad port range", body({1, 0, 10, 1, 3, '9', ':', '1', 0xFF, 0}), ErrorCode::BadItem},
        {"domain layout 1", body({1, 0, 2, 1, 0, 0, 0, 0xFF, 0}), ErrorCode::BadItem},
        {"more words than bytes", body({1, 0, 2, 0, 0x10, 0, 0, 0xFF, 0}), ErrorCode::Truncated},
        // Root with edges "a" and "b" to two leaves: bits 0 0 1 1 1 = 0b11100.
        {"bitmap outside the labels", trie(0b110, 0b11100, {'a'}), ErrorCode::BadItem},
        {"more edges than nodes", trie(0b110, 0b1100, {'a', 'b', 'c'}), ErrorCode::BadItem},
        {"IP layout 0", body({1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0}), ErrorCode::BadItem},
        {"more ranges than bytes", body({1, 0, 6, 1, 0xff, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0}),
         ErrorCode::Truncated},
        {"address of 5 bytes",
         body({1, 0, 6, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 1, 2, 3, 4, 5, 5, 1, 2, 3, 4, 5, 0xFF, 0}),
         ErrorCode::BadItem},
        {"range across families", body({1, 0, 6, 1, 0, 0, 0, 0, 0, 0, 0, 1, 4, 1, 2, 3, 4,    16,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0}),
         ErrorCode::BadItem},
        {"range backwards", body({1, 0, 6, 1, 0, 0, 0, 0, 0, 0, 0, 1, 4, 9, 0, 0, 0, 4, 1, 0, 0, 0, 0xFF, 0}),
         ErrorCode::BadItem},
        {"ranges out of order", body({1, 0, 6, 1, 0, 0, 0, 0, 0, 0, 0, 2, 4, 9, 0, 0,    0,
                                      4, 9, 0, 0, 0, 4, 1, 0, 0, 0, 4, 1, 0, 0, 0, 0xFF, 0}),
         ErrorCode::BadItem},
    };
    for (const auto& c : cases) {
        auto r = decode(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message();
    }
    // A newer file names its version and the ones this build reads, so that the user knows to update.
    EXPECT_EQ(decode(with([](auto& b) { b[3] = 5; })).error().message(),
              "unsupported rule-set version: 5 (this build reads 1 to 3)");
    // The reason says where: the rule and the item.
    auto twice = decode(body({1, 0, 3, 0, 3, 0, 0xFF, 0}));
    EXPECT_EQ(twice.error().message(), "bad rule item: rule 0: domain_keyword appears twice");
    auto adguard = decode(body({1, 0, 16, 0, 0xFF, 0}, 3));
    EXPECT_EQ(adguard.error().message(),
              "unsupported rule item: rule 0, adguard_domain: this build does not read it");
}

TEST(RuleSetReader, RefusesBombsAndDeepNesting) {
    // 65 MiB of zeros compress to about 64 KiB: the reader stops at its cap instead of inflating them all.
    {
        std::vector<std::uint8_t> file = {'S', 'R', 'S', 2};
        z_stream zs{};
        ASSERT_EQ(deflateInit(&zs, Z_BEST_COMPRESSION), Z_OK);
        std::vector<std::uint8_t> zeros(1 << 20), chunk(1 << 16);
        for (int mib = 0; mib < 65; ++mib) {
            zs.next_in = zeros.data();
            zs.avail_in = static_cast<uInt>(zeros.size());
            const int flush = mib == 64 ? Z_FINISH : Z_NO_FLUSH;
            do {
                zs.next_out = chunk.data();
                zs.avail_out = static_cast<uInt>(chunk.size());
                deflate(&zs, flush);
                file.insert(file.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
            } while (zs.avail_out == 0);
        }
        deflateEnd(&zs);
        auto r = decode(file);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, ErrorCode::TooLarge) << r.error().message();
    }
    // A body within the cap whose few bytes would stand for far more in memory: a million rules with
    // no item each take three bytes, and a great many logical sub-rules.
    {
        std::vector<std::uint8_t> many = {0x80, 0x84, 0xAF, 0x5F};  // 200,000,000 rules
        for (int i = 0; i < 1'000'000; ++i)
            many.insert(many.end(), {0, 0xFF, 0});
        auto r = decode(file_with_body(many));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, ErrorCode::Truncated) << r.error().message();

        std::vector<std::uint8_t> rules = {0xC0, 0x84, 0x3D};  // 1,000,000 rules
        for (int i = 0; i < 1'000'000; ++i)
            rules.insert(rules.end(), {0, 0xFF, 0});
        auto kept = decode(file_with_body(rules));
        ASSERT_FALSE(kept.ok());
        EXPECT_EQ(kept.error().code, ErrorCode::TooLarge) << kept.error().message();
    }
    // Logical rules nested deeper than the reader goes.
    {
        std::vector<std::uint8_t> nested = {1};
        for (int i = 0; i < 40; ++i)
            nested.insert(nested.end(), {1, 0, 1});
        nested.insert(nested.end(), {0, 0xFF, 0});
        nested.insert(nested.end(), 40, 0);
        auto r = decode(file_with_body(nested));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, ErrorCode::BadRule) << r.error().message();
        nested = {1};
        for (int i = 0; i < 20; ++i)
            nested.insert(nested.end(), {1, 0, 1});
        nested.insert(nested.end(), {0, 0xFF, 0});
        nested.insert(nested.end(), 20, 0);
        EXPECT_TRUE(decode(file_with_body(nested)).ok());
    }
}

TEST(RuleSetSource, ParsesAndRefusesEntries) {
    auto ok = parse_source("suffix:a.test\n\n  # only a comment\ncidr:10.0.0.0/8\nkeyword:x\ndomain:b.test");
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(*ok, (RuleSet{{"b.test"}, {"a.test"}, {"x"}, {cidr("10.0.0.0/8")}}));
    for (const char* bad : {"suffix a.test", "host:a.test", "cidr:10.0.0.1/8", "domain:", "domain:A.test",
                            "keyword:has space", "domain:caf\xc3\xa9.test"}) {
        auto r = parse_source(bad);
        EXPECT_FALSE(r.ok()) << bad;
    }
    EXPECT_EQ(parse_source("a:1\nhost:b").error().message(), "bad entry: line 1: unknown kind a");
}

TEST(RuleSetSource, ParsesAndPrintsCidrs) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8"}, {"1.2.3.4", "1.2.3.4/32"},  {"fe80::/10", "fe80::/10"},
        {"::1", "::1/128"},           {"0.0.0.0/0", "0.0.0.0/0"}, {"10.0.0.1/8", nullptr},
        {"10.0.0.0/33", nullptr},     {"10.0.0.0/", nullptr},     {"10.0.0.0/-1", nullptr},
        {"example.com/8", nullptr},   {"fe80::/129", nullptr},    {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_cidr(c.in);
        if (c.out == nullptr) {
            EXPECT_FALSE(r.ok()) << c.in;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
        EXPECT_EQ(to_string(*r), c.out);
    }
}

}  // namespace
}  // namespace tolm::ruleset
