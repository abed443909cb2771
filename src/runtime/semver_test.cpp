/*
 * Checks the version parser, the printer and both orderings with tables of literal texts. Accepted
 * texts must survive a round trip unchanged, and malformed ones must give nothing. The ordering
 * table is compared pair by pair, and the closing checks separate full ordering from precedence.
 */
#include "src/runtime/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolm::runtime {
namespace {

TEST(SemVer, ParsesAndPrintsBack) {
    // The long number is UINT64_MAX, the largest that fits; the next test refuses the one after
    // it. "build.007" shows that zeros in build metadata are kept.
    for (const char* text : {"0.0.0", "1.12.0", "1.1.5-beta", "1.0.0-alpha.1", "1.0.0+build.007",
                             "1.0.0-rc.1+sha.5114f85", "18446744073709551615.0.0", "1.0.0-x-y-z.--"}) {
        auto v = parse_semver(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->to_string(), text);
    }
    auto v = parse_semver("1.14.4-beta.2+linux");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 14u);
    EXPECT_EQ(v->patch, 4u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "2"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"linux"}));
}

TEST(SemVer, RejectsMalformed) {
    // "1.-1.0" fails because the dash starts a pre-release, leaving "1." as the core. "1.0.0+a+b"
    // fails because the second plus is no identifier character.
    for (const char* text : {"", "v1.0.0", "1.0", "1", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0+",
                             "1.0.0-01", "1.0.0-a..b", "1.0.0-a_b", " 1.0.0", "1.0.0 ", "1.0.0+a+b",
                             "18446744073709551616.0.0", "1.-1.0", "a.b.c", "1..0"}) {
        EXPECT_FALSE(parse_semver(text)) << "'" << text << "'";
    }
}

TEST(SemVer, OrdersByPrecedenceThenBuild) {
    // Ascending; every neighbour pair must compare strictly less.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                               "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                               "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",
                               "1.0.0+2",     "1.0.0+10",      "1.0.0+a",
                               "1.1.5-beta",  "1.1.5",         "1.2.0",
                               "1.9.3",       "1.10.0",        "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = parse_semver(ascending[i]);
        auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i];
        EXPECT_TRUE(*a < *b) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(*b > *a);
    }
    EXPECT_TRUE(*parse_semver("1.0.0+a") == *parse_semver("1.0.0+a"));
    EXPECT_TRUE(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")) == 0);
    EXPECT_TRUE(compare_precedence(*parse_semver("1.0.0"), *parse_semver("1.0.0+b")) == 0);
    EXPECT_TRUE(*parse_semver("1.0.0") < *parse_semver("1.0.0+b"));
}

}  // namespace
}  // namespace tolm::runtime
