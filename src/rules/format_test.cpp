/*
 * Feeds literal JSON texts to the three parsers and checks which are accepted, which values come
 * out and what the error descriptions contain. Rejection cases pin down the strict side: missing
 * or repeated keys, wrong types, and numbers that are not 64-bit integers. The last test also
 * fixes the exact text produced for a category. Nothing here touches the disk or the store.
 */
#include "src/rules/format.hpp"

#include <gtest/gtest.h>

namespace tolm::rules {
namespace {

// A complete item to splice into a manifest. Its two-character digest is enough because the parser
// does not check the digest's form.
constexpr const char* kItem =
    R"({"id":"geosite-cn","kind":"geosite","file":"rules/geosite-cn.srs","sha256":"ab","bytes":3})";

TEST(RulesFormat, ManifestAcceptsMinimalAndIgnoresUnknownKeys) {
    // The spaces around the object and the unknown `extra` array must both be accepted.
    auto m = parse_manifest(R"( {"schema":1,"version":"v","source":{},"items":[],"extra":[1,2]} )");
    ASSERT_TRUE(m) << m.error().description;
    EXPECT_TRUE(m->items.empty());
    EXPECT_FALSE(m->source.geosite_tag);

    // Unknown keys are placed inside `source` and inside an item as well, so ignoring them is
    // checked at the nested levels and not just at the top.
    auto full =
        parse_manifest(std::string(R"({"schema":2,"version":"20240101","source":{"geosite_tag":null,
        "geoip_tag":"g1","geoip_commit_date":"2024-01-01T00:00:00Z","x":true},"items":[)") +
                       kItem + R"(,{"id":"b","kind":"ip","file":"b","sha256":"C","bytes":0,"note":"x"}]})");
    ASSERT_TRUE(full) << full.error().description;
    // The text gives `geosite_tag` as null, which has to read the same as leaving it out.
    EXPECT_FALSE(full->source.geosite_tag);
    EXPECT_EQ(full->source.geoip_tag, "g1");
    ASSERT_EQ(full->items.size(), 2u);
    EXPECT_EQ(full->items[0].file, "rules/geosite-cn.srs");
    EXPECT_EQ(full->items[0].bytes, 3);
    EXPECT_EQ(full->items[1].sha256, "C");  // kept as written; verification compares exactly
}

TEST(RulesFormat, ManifestRejections) {
    struct Case {
        std::string body;
        std::string needle;  // part of the description
    };
    // Leaves the array and the outer object open; a case using it must supply one item and then
    // close both with `]}`.
    const std::string head = R"({"schema":1,"version":"v","source":{},"items":[)";
    // Number cases worth noting: 1.0 is refused although it is whole, because it is written as a
    // floating-point number, and 9223372036854775808 is one more than the largest signed 64-bit
    // value. The repeated `id` case shows that the duplicate check reaches nested objects.
    const std::vector<Case> cases = {
        {R"({"version":"v","source":{},"items":[]})", "`schema`"},
        {R"({"schema":"1","version":"v","source":{},"items":[]})", "`schema`"},
        {R"({"schema":1,"version":"v","source":null,"items":[]})", "`source`"},
        {R"({"schema":1,"schema":1,"version":"v","source":{},"items":[]})", "duplicate field `schema`"},
        {R"({"schema":1.0,"version":"v","source":{},"items":[]})", "`schema`"},
        {R"({"schema":9223372036854775808,"version":"v","source":{},"items":[]})", "`schema`"},
        {R"({"schema":1,"version":"v","source":{},"items":[]} x)", "invalid JSON"},
        {R"({"schema":1,"version":"v","source":{"geoip_tag":5},"items":[]})", "`geoip_tag`"},
        {head + R"({"kind":"k","file":"f","sha256":"s","bytes":1}]})", "missing field `id`"},
        {head + R"({"id":"a","file":"f","sha256":"s","bytes":1}]})", "missing field `kind`"},
        {head + R"({"id":"a","kind":"k","sha256":"s","bytes":1}]})", "missing field `file`"},
        {head + R"({"id":"a","kind":"k","file":"f","bytes":1}]})", "missing field `sha256`"},
        {head + R"({"id":"a","kind":"k","file":"f","sha256":"s"}]})", "missing field `bytes`"},
        {head + R"({"id":"a","kind":"k","file":"f","sha256":"s","bytes":12.5}]})", "`bytes`"},
        {head + R"({"id":"a","id":"b","kind":"k","file":"f","sha256":"s","bytes":1}]})",
         "duplicate field `id`"},
        {"[]", "object"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.body);
        // Must be an ASSERT, since the next check reads the error, which exists only for a failed
        // parse.
        ASSERT_FALSE(m) << c.body;
        EXPECT_NE(m.error().description.find(c.needle), std::string::npos)
            << c.body << " -> " << m.error().description;
    }
}

TEST(RulesFormat, CategoriesDefaultsAndRejections) {
    // The first category leaves out both defaulted keys and the second sets them. The second also
    // has item_count 7 with two rule sets, so the parser must not tie one to the other.
    auto ok = parse_categories(R"({"schema":1,"version":"1","categories":[
        {"id":"ai","name_zh":"人工智能","name_en":"AI","description":"d","rule_sets":[]},
        {"id":"v","name_zh":"视频","name_en":"Video","description":"d","rule_sets":["a","b"],"item_count":7,
         "dns_classifiable":true}]})");
    ASSERT_TRUE(ok) << ok.error().description;
    ASSERT_EQ(ok->categories.size(), 2u);
    EXPECT_EQ(ok->categories[0].item_count, 0);
    EXPECT_FALSE(ok->categories[0].dns_classifiable);
    EXPECT_EQ(ok->categories[1].rule_sets, (std::vector<std::string>{"a", "b"}));

    // In order: null for a defaulted flag, a repeated `id`, a number among the rule sets, and a
    // missing `version`.
    for (
        const char* bad : {
            R"({"schema":1,"version":"1","categories":[{"id":"a","name_zh":"","name_en":"","description":"","rule_sets":[],"dns_classifiable":null}]})",
            R"({"schema":1,"version":"1","categories":[{"id":"a","id":"b","name_zh":"","name_en":"","description":"","rule_sets":[]}]})",
            R"({"schema":1,"version":"1","categories":[{"id":"a","name_zh":"","name_en":"","description":"","rule_sets":[1]}]})",
            R"({"schema":1,"categories":[]})",
        }) {
        EXPECT_FALSE(parse_categories(bad)) << bad;
    }
}

TEST(RulesFormat, DirectExceptionsAndCategoryJson) {
    auto empty = parse_direct_exceptions("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->regions.empty());
    // The key keeps its spaces and capitals at this stage. Cleaning it to "cn" is the work of
    // load_direct_exceptions, so the lookup below has to use " CN ".
    auto some = parse_direct_exceptions(R"({"regions":{" CN ":["a.cn"]}})");
    ASSERT_TRUE(some);
    EXPECT_EQ(some->regions.at(" CN ").size(), 1u);
    EXPECT_FALSE(parse_direct_exceptions(R"({"regions":null})"));
    // A single string is not taken as a list of one.
    EXPECT_FALSE(parse_direct_exceptions(R"({"regions":{"cn":"a"}})"));

    // Filled by position, so reordering the members of Category changes what this line means.
    Category c{"ai", "人工智能", "AI", "desc", 0, {}, false};
    // Compares the whole dump, so a renamed, added or dropped key fails here, as does a change in
    // key order.
    EXPECT_EQ(category_to_json(c).dump(),
              R"({"description":"desc","dns_classifiable":false,"id":"ai","item_count":0,"name_en":"AI",)"
              R"("name_zh":"人工智能","rule_sets":[]})");
    EXPECT_EQ(categories_to_json({c, c}).size(), 2u);
}

}  // namespace
}  // namespace tolm::rules
