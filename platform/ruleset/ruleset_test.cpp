#include "platform/ruleset/ruleset.hpp"

#include <gtest/gtest.h>

namespace tolm::ruleset {
namespace {

Cidr cidr(std::string_view text) {
    return parse_cidr(text).value();
}

RuleSet sample() {
    RuleSet s;
    s.domain = {"example.com", "a.b.c"};
    s.domain_suffix = {"cn", "baidu.com"};
    s.domain_keyword = {"taobao"};
    s.ip_cidr = {cidr("10.0.0.0/8"), cidr("192.168.1.1"), cidr("fd00::/8"), cidr("::1/128"),
                 cidr("0.0.0.0/0")};
    return s;
}

TEST(RuleSetCodec, RoundTripsKeepingOrderAndDuplicates) {
    RuleSet s = sample();
    s.domain.push_back("example.com");
    auto bytes = encode(s);
    auto back = decode(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, s);

    auto empty = decode(encode(RuleSet{}));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, RuleSet{});
}

TEST(RuleSetCodec, LayoutIsStable) {
    // Files in shipped data sets were written by earlier builds; this pins the bytes of a tiny set.
    RuleSet s;
    s.domain_suffix = {"cn"};
    s.ip_cidr = {cidr("10.0.0.0/8")};
    std::vector<std::uint8_t> expected = {'T', 'R', 'S', 'T', 1,                       // magic, version
                                          0,   0,   0,   0,                            // domain: none
                                          1,   0,   0,   0,   2, 0,  'c', 'n',         // domain_suffix: "cn"
                                          0,   0,   0,   0,                            // domain_keyword: none
                                          1,   0,   0,   0,   4, 10, 0,   0,   0, 8};  // ip_cidr: 10.0.0.0/8
    EXPECT_EQ(encode(s), expected);
}

TEST(RuleSetCodec, RefusesDamagedFiles) {
    const auto good = encode(sample());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ErrorCode code;
    };
    auto with = [&](auto change) {
        auto b = good;
        change(b);
        return b;
    };
    std::vector<Case> cases = {
        {"empty", {}, ErrorCode::BadMagic},
        {"wrong magic", with([](auto& b) { b[0] = 'X'; }), ErrorCode::BadMagic},
        {"only magic", {'T', 'R', 'S', 'T'}, ErrorCode::Truncated},
        {"future version", with([](auto& b) { b[4] = 2; }), ErrorCode::UnsupportedVersion},
        {"cut in the middle", std::vector<std::uint8_t>(good.begin(), good.begin() + 20),
         ErrorCode::Truncated},
        {"last byte missing", std::vector<std::uint8_t>(good.begin(), good.end() - 1), ErrorCode::Truncated},
        {"trailing byte", with([](auto& b) { b.push_back(0); }), ErrorCode::TrailingBytes},
        {"huge count", with([](auto& b) { b[5] = b[6] = b[7] = b[8] = 0xff; }), ErrorCode::Truncated},
        {"control byte in name", with([](auto& b) { b[11] = '\n'; }), ErrorCode::BadEntry},
        {"prefix too long", with([](auto& b) { b.back() = 129; }), ErrorCode::BadCidr},
    };
    // An empty name: one domain of length zero.
    cases.push_back({"empty name",
                     {'T', 'R', 'S', 'T', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                     ErrorCode::BadEntry});
    // Host bits set: 10.0.0.1/8.
    cases.push_back(
        {"host bits",
         {'T', 'R', 'S', 'T', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 10, 0, 0, 1, 8},
         ErrorCode::BadCidr});
    cases.push_back(
        {"bad family",
         {'T', 'R', 'S', 'T', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, 10, 0, 0, 0, 8},
         ErrorCode::BadCidr});
    for (const auto& c : cases) {
        auto r = decode(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message();
        EXPECT_FALSE(r.error().message().empty());
    }
}

TEST(RuleSetCodec, ValidateCatchesWhatDecodeWouldRefuse) {
    EXPECT_TRUE(validate(sample()).ok());
    RuleSet bad = sample();
    bad.domain_keyword.push_back("has space");
    auto r = validate(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::BadEntry);
    EXPECT_FALSE(decode(encode(bad)).ok());

    RuleSet too_long;
    too_long.domain.push_back(std::string(70000, 'a'));
    EXPECT_FALSE(validate(too_long).ok());

    RuleSet host_bits;
    Cidr c = cidr("10.0.0.0/8");
    c.addr[3] = 1;
    host_bits.ip_cidr.push_back(c);
    EXPECT_EQ(validate(host_bits).error().code, ErrorCode::BadCidr);
}

TEST(RuleSetCodec, ParsesAndPrintsCidrs) {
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
