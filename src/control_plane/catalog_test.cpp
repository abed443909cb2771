/*
 * Checks the catalog code from two sides: fetch_catalog against a scripted HTTPS server that
 * records the requests, and parse_catalog on texts given to it directly. Most expectations rest on
 * one valid document that a test serves, pads or breaks. The fetch tests make their own server and
 * certificate authority, then replace the answer of the same route from step to step, so the order
 * of steps inside a test matters. Error messages are compared in full except where the JSON reader
 * supplies the rest of the text.
 */
#include "src/control_plane/catalog.hpp"

#include <gtest/gtest.h>

#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/test_ca.hpp"

namespace tolm::control_plane::catalog {
namespace {

using nlohmann::json;
using testing::ScriptedResponse;

// The valid document the tests start from. It carries unknown keys, prices written as integers, a
// negative zero and a plan without regions, which must be accepted. The table of faults reaches
// into it by index: plan 0 is s1 and names both regions, plan 1 is s2, so reordering entries here
// changes the expected messages there.
json good_catalog() {
    return json::parse(R"({
      "currency": "USD", "updated_at": "2026-12-01T00:00:00Z", "extra": {"ignored": true},
      "regions": [{"id": "sgp1", "name": "Singapore", "continent": "asia", "flag": "x"},
                  {"id": "fra1", "name": "Frankfurt", "continent": "europe"}],
      "plans": [{"id": "s1", "label": "Small", "hourly_usd": 0, "monthly_usd": 5.5, "daily_price_cents": 18,
                 "transfer_gib": 1000, "regions": ["sgp1", "fra1"], "note": "x"},
                {"id": "s2", "label": "Tiny", "hourly_usd": -0.0, "monthly_usd": 1, "daily_price_cents": 0,
                 "transfer_gib": 0, "regions": []}]})");
}

// Members are built in the order they are declared, so `ca` must stay before `server`, which is
// constructed from it. settings() names that authority's file; without it the client refuses the
// server's certificate.
struct Https {
    testing::TestCa ca;
    testing::ScriptedHttpServer server{ca};
    FetchSettings settings() const { return {std::chrono::milliseconds(8'000), ca.ca_file().string()}; }
};

TEST(ServerCatalog, PlainAndFreshFetchesAreOneRequestEachWithoutAToken) {
    Https h;
    h.server.on("GET", "/v1/catalog", ScriptedResponse::json(200, good_catalog().dump()));
    const std::string base = "  " + h.server.base_url() + "//  ";
    auto plain = fetch_catalog(base, false, h.settings());
    ASSERT_TRUE(plain) << plain.error().message;
    auto fresh = fetch_catalog(base, true, h.settings());
    ASSERT_TRUE(fresh) << fresh.error().message;
    // A plain fetch after the forced one shows that "fresh=1" does not stick, and the count of
    // three shows that no earlier reply is reused.
    auto again = fetch_catalog(base, false, h.settings());
    ASSERT_TRUE(again);

    const auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/v1/catalog");
    EXPECT_EQ(requests[1].target, "/v1/catalog?fresh=1");
    EXPECT_EQ(requests[2].target, "/v1/catalog");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Accept"), "application/json");
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
    }
    // Unknown keys are dropped, texts and order kept, -0.0 accepted, both list kinds present.
    EXPECT_EQ(catalog_json(*plain), json::parse(R"({
      "currency": "USD", "updated_at": "2026-12-01T00:00:00Z",
      "regions": [{"id": "sgp1", "name": "Singapore", "continent": "asia"},
                  {"id": "fra1", "name": "Frankfurt", "continent": "europe"}],
      "plans": [{"id": "s1", "label": "Small", "hourly_usd": 0.0, "monthly_usd": 5.5, "daily_price_cents": 18,
                 "transfer_gib": 1000, "regions": ["sgp1", "fra1"]},
                {"id": "s2", "label": "Tiny", "hourly_usd": -0.0, "monthly_usd": 1.0, "daily_price_cents": 0,
                 "transfer_gib": 0, "regions": []}]})"));
    // JSON equality treats 0 and 0.0 as equal, so the comparison above cannot tell an integer
    // price from a floating one. The kind of number needs its own check.
    EXPECT_TRUE(catalog_json(*plain)["plans"][0]["hourly_usd"].is_number_float());

    // Empty lists are a valid catalog, and "t" passes as updated_at because that text is only
    // required not to be blank, not to be a time.
    json empty = {
        {"currency", "EUR"}, {"updated_at", "t"}, {"regions", json::array()}, {"plans", json::array()}};
    auto none = parse_catalog(empty.dump());
    ASSERT_TRUE(none);
    EXPECT_EQ(catalog_json(*none), empty);
}

TEST(ServerCatalog, StatusesAndTransportFailures) {
    Https h;
    const struct {
        int status;
        const char* code;
        bool retryable;
        const char* reason;
        const char* message;
    } cases[] = {
        {429, "RATE_LIMITED", true, "rate_limited", "控制面目录请求过于频繁，请稍后重试"},
        {503, "UPSTREAM_ERROR", true, "upstream_status", "控制面目录暂时不可用"},
        {500, "UPSTREAM_ERROR", true, "upstream_status", "控制面目录暂时不可用"},
        {404, "UPSTREAM_ERROR", false, "upstream_status", "控制面拒绝了目录请求"},
        {304, "UPSTREAM_ERROR", false, "upstream_status", "控制面拒绝了目录请求"},
    };
    // Each pass registers a new answer for the same route and then fetches once. 429 and the 5xx
    // statuses are retryable, 404 is not, and 304 counts as a refusal although it is no error
    // status in HTTP.
    for (const auto& c : cases) {
        // A large body behind a refused status is never read.
        h.server.on("GET", "/v1/catalog", [&](const testing::RecordedRequest&) {
            // 6 MiB, three times the cap. If the body were measured before the status was judged,
            // the error would be the one for an oversized reply, without a "status" in its
            // details.
            auto r = ScriptedResponse::generated(3 * kMaxCatalogBytes);
            r.status = c.status;
            return r;
        });
        auto got = fetch_catalog(h.server.base_url(), false, h.settings());
        ASSERT_FALSE(got) << c.status;
        EXPECT_EQ(got.error().code, c.code) << c.status;
        EXPECT_EQ(got.error().message, c.message) << c.status;
        EXPECT_EQ(got.error().retryable, c.retryable) << c.status;
        EXPECT_EQ(got.error().details, (json{{"reason", c.reason}, {"status", c.status}})) << c.status;
    }

    // The base below is not empty text, yet nothing remains of it after trimming. The unchanged
    // request count proves that it is refused before anything is sent.
    const auto before = h.server.request_count();
    auto blank = fetch_catalog(" \t//// ", false, h.settings());
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().code, "INTERNAL");
    EXPECT_EQ(blank.error().message, "控制面地址为空");
    EXPECT_EQ(blank.error().details, (json{{"reason", "invalid_config"}}));
    EXPECT_EQ(h.server.request_count(), before);

    // This relies on nothing listening at the free port. A refused connection has its own message,
    // different from the certificate failure at the end of this test.
    auto refused =
        fetch_catalog("https://127.0.0.1:" + std::to_string(testing::free_port()), false, h.settings());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "UPSTREAM_ERROR");
    EXPECT_EQ(refused.error().message, "连接失败（控制面目录）");
    EXPECT_TRUE(refused.error().retryable);
    EXPECT_EQ(refused.error().details, (json{{"reason", "network"}, {"endpoint", "/v1/catalog"}}));

    h.server.on("GET", "/v1/catalog", ScriptedResponse::stall());
    // Only the timeout is changed. The authority file is kept, so the stalled answer and not the
    // certificate is what ends this fetch.
    auto settings = h.settings();
    settings.timeout = std::chrono::milliseconds(300);
    auto late = fetch_catalog(h.server.base_url(), false, settings);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, "TIMEOUT");
    EXPECT_EQ(late.error().message, "控制面目录请求超时");
    EXPECT_EQ(late.error().details, (json{{"reason", "timeout"}, {"endpoint", "/v1/catalog"}}));

    // An untrusted certificate is a transport failure, not a catalog.
    auto untrusted = fetch_catalog(h.server.base_url(), false, {});
    // The route still stalls here, so a message other than the timeout one shows that the fetch
    // ended before waiting for an answer.
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message, "请求失败（控制面目录）");
}

TEST(ServerCatalog, BodySizeAndEncoding) {
    Https h;
    std::string exact = good_catalog().dump();
    // JSON allows white space after the document, so padding with spaces reaches exactly 2,097,152
    // bytes and still parses. The cap itself is an accepted size.
    exact.resize(kMaxCatalogBytes, ' ');
    auto at_cap = ScriptedResponse::json(200, exact);
    h.server.on("GET", "/v1/catalog", at_cap);
    EXPECT_TRUE(fetch_catalog(h.server.base_url(), false, h.settings()));

    auto one_more = ScriptedResponse::chunks({{exact}, {" "}});  // no declared length: read, then measured
    h.server.on("GET", "/v1/catalog", one_more);
    auto over = fetch_catalog(h.server.base_url(), false, h.settings());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "控制面目录响应过大");
    EXPECT_EQ(over.error().details, (json{{"reason", "invalid_response"}}));

    // Only two bytes are sent while the header announces one byte more than the cap, so the size
    // error can come only from the declared length. Parsed as a document, "{}" would fail with a
    // missing field instead.
    auto declared = ScriptedResponse::chunks({{"{}"}});
    declared.chunked = false;
    declared.declared_length = kMaxCatalogBytes + 1;
    h.server.on("GET", "/v1/catalog", declared);
    auto announced = fetch_catalog(h.server.base_url(), false, h.settings());
    ASSERT_FALSE(announced);
    EXPECT_EQ(announced.error().message, "控制面目录响应过大");

    // The text is written by hand because dump() throws on a string that is not UTF-8. It also
    // lacks required fields, so the expected message shows that the encoding is checked before the
    // content.
    h.server.on("GET", "/v1/catalog", ScriptedResponse::json(200, "{\"currency\": \"\xff\"}"));
    auto latin = fetch_catalog(h.server.base_url(), false, h.settings());
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().message, "控制面目录不是 UTF-8");
    EXPECT_FALSE(latin.error().retryable);
}

TEST(ServerCatalog, EveryCheckOfTheDocument) {
    const struct {
        // Edits a fresh copy of the valid document.
        std::function<void(json&)> change;
        std::string message;  // exact, or the prefix of a reader fault
    } cases[] = {
        {[](json& c) {
             // Two faults at once: currency is checked before updated_at, so only currency is
             // reported.
             c["currency"] = "  ";
             c["updated_at"] = "";
         },
         "目录缺少 currency"},
        {[](json& c) { c["updated_at"] = "\t"; }, "目录缺少 updated_at"},
        {[](json& c) { c["regions"][1]["name"] = " "; }, "地区缺少 id 或 name"},
        {[](json& c) { c["regions"][0]["continent"] = "Asia"; }, "地区 sgp1 的大洲取值不合法：Asia"},
        {[](json& c) { c["regions"][1]["id"] = "sgp1"; }, "地区 id 重复：sgp1"},
        {[](json& c) { c["plans"][0]["label"] = ""; }, "套餐缺少 id 或 label"},
        {[](json& c) { c["plans"][0]["hourly_usd"] = -0.01; }, "套餐 s1 的 hourly_usd 不合法"},
        {[](json& c) { c["plans"][1]["monthly_usd"] = -1; }, "套餐 s2 的 monthly_usd 不合法"},
        {[](json& c) { c["plans"][0]["daily_price_cents"] = -1; }, "套餐 s1 的 daily_price_cents 不合法"},
        {[](json& c) { c["plans"][0]["transfer_gib"] = -5; }, "套餐 s1 的 transfer_gib 不合法"},
        {[](json& c) { c["plans"][0]["regions"][1] = "fra1 "; }, "套餐 s1 的地区 fra1  不在目录里"},
        {[](json& c) { c["plans"][0]["regions"][0] = " "; }, "套餐 s1 的地区   不在目录里"},
        {[](json& c) { c["regions"] = json::array(); }, "套餐 s1 的地区 sgp1 不在目录里"},
        {[](json& c) { c["plans"][1]["id"] = "s1"; }, "套餐 id 重复：s1"},
        {[](json& c) { c["plans"][0]["daily_price_cents"] = 1.5; }, "目录格式不正确："},
        {[](json& c) { c.erase("plans"); }, "目录格式不正确：missing field `plans`"},
        {[](json& c) { c["regions"][0].erase("continent"); }, "目录格式不正确：missing field `continent`"},
        {[](json& c) {
             // A region given as a list of its values in field order is refused, even though the
             // three values are themselves plausible.
             c["regions"] = json::array({json::array({"a", "b", "asia"})});
         },
         "目录格式不正确："},
        {[](json& c) { c = json::array(); }, "目录格式不正确："},
    };
    // Ids are compared exactly: "fra1 " with a trailing space is not fra1, and the space is kept
    // in the message. Emptying the regions is a fault only because s1 still refers to sgp1.
    for (const auto& c : cases) {
        json doc = good_catalog();
        c.change(doc);
        auto got = parse_catalog(doc.dump());
        ASSERT_FALSE(got) << c.message;
        EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
        // After this prefix comes the reader's own wording, which is not pinned in full. The other
        // messages must match to the last character.
        if (!c.message.starts_with("目录格式不正确：")) {
            EXPECT_EQ(got.error().message, c.message);
        }
        EXPECT_EQ(got.error().code, "UPSTREAM_ERROR");
        EXPECT_FALSE(got.error().retryable);
        EXPECT_EQ(got.error().details, (json{{"reason", "invalid_response"}}));
    }
    // These faults exist only in raw text: a json value can hold neither words after the document
    // nor the same key twice.
    for (std::string text :
         {good_catalog().dump() + " x", std::string(R"({"currency":"a","currency":"b"})")}) {
        auto got = parse_catalog(text);
        ASSERT_FALSE(got) << text;
        EXPECT_TRUE(got.error().message.starts_with("目录格式不正确：")) << got.error().message;
    }
    // A value of the wrong kind must be answered with the name of the expected type, so that the
    // message says what was being read.
    auto named = parse_catalog("5");
    ASSERT_FALSE(named);
    EXPECT_NE(named.error().message.find("struct Catalog"), std::string::npos) << named.error().message;
}

}  // namespace
}  // namespace tolm::control_plane::catalog
