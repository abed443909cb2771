// The node-catalog search against a loopback catalog service: one registration however many first searches
// run at once, the stored token reused, one renewal after a rejected token, and the refusals made before
// anything is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/control_plane/client.hpp"
#include "src/services/catalog/catalog_client.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::services {
namespace {

using nlohmann::json;
using test::service_error_of;
using test::World;
using test::WorldOptions;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

std::string envelope(json data) {
    return json{{"ok", true},
                {"data", std::move(data)},
                {"error", nullptr},
                {"request_id", "r1"},
                {"contract_version", "1.0.3"}}
        .dump();
}

const json kNode{{"id", "n1"},          {"name", "东京 1"},          {"region", "jp"},
                 {"city", "Tokyo"},     {"protocol", "shadowsocks"}, {"latency_ms", 42},
                 {"health_score", 0.9}, {"tags", json::array()},     {"updated_at", "2026-12-01T00:00:00Z"}};

// A catalog that registers devices as "tok-1", "tok-2"... (slowly, so that first searches pile up) and
// lists one node to bearers of an accepted token.
struct Catalog {
    testing::ScriptedHttpServer server;
    std::atomic<int> registrations{0};
    std::atomic<int> lists{0};
    std::atomic<int> rejections_left{0};  // list calls to answer with DEVICE_TOKEN_EXPIRED
    std::atomic<bool> unchanged{false};   // answer 304 to a request that names the list's tag
    std::atomic<bool> bare_401{false};    // answer the next list call with a 401 without an envelope

    Catalog() {
        server.on("POST", "/v1/devices", [this](const RecordedRequest&) {
            const int n = ++registrations;
            auto r = ScriptedResponse::json(201, envelope({{"device_id", "dev-" + std::to_string(n)},
                                                           {"device_token", "tok-" + std::to_string(n)},
                                                           {"issued_at", "2026-12-17T00:00:00Z"},
                                                           {"expires_at", "2027-12-17T00:00:00Z"}}));
            r.delay = 300ms;
            return r;
        });
        server.on("GET", "/v1/catalog/nodes", [this](const RecordedRequest& req) {
            ++lists;
            if (bare_401.exchange(false))
                return ScriptedResponse::text(401, "");
            if (unchanged.load() && req.header("If-None-Match") == "\"e1\"")
                return ScriptedResponse::text(304, "");
            if (rejections_left.load() > 0) {
                --rejections_left;
                return ScriptedResponse::json(
                    401,
                    json{{"ok", false},
                         {"data", nullptr},
                         {"error",
                          {{"code", "DEVICE_TOKEN_EXPIRED"}, {"message", "expired"}, {"retryable", false}}},
                         {"request_id", "r2"},
                         {"contract_version", "1.0.3"}}
                        .dump());
            }
            return ScriptedResponse::json(200, envelope({{"etag", "e1"},
                                                         {"nodes", {kNode}},
                                                         {"next_cursor", "c2"},
                                                         {"fetched_at", "2026-12-17T01:00:00Z"}}));
        });
    }
    std::vector<std::string> bearers() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.path == "/v1/catalog/nodes")
                out.push_back(r.header("Authorization").value_or(""));
        return out;
    }
};

WorldOptions at(const Catalog& c) {
    WorldOptions o;
    o.catalog_base_url = c.server.url("/v1/");
    return o;
}

TEST(Catalog, TwentyConcurrentFirstSearchesRegisterOnce) {
    Catalog c;
    World w(at(c));
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&] {
            auto found = w.services->catalog_search(json{{"region", "JP"}, {"limit", 500}});
            if (found && (*found)["nodes"].size() == 1)
                ++ok;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 20);
    EXPECT_EQ(c.registrations.load(), 1);
    for (const auto& bearer : c.bearers())
        EXPECT_EQ(bearer, "Bearer tok-1");
    // The region is lower-cased and the limit capped at 50.
    EXPECT_NE(c.server.requests().back().target.find("region=jp&limit=50"), std::string::npos)
        << c.server.requests().back().target;
    auto token = w.secrets->get("device_token");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->value_or(""), "tok-1");

    const auto page = w.services->catalog_search(json::object()).value();
    EXPECT_EQ(page, (json{{"fetched_at", "2026-12-17T01:00:00Z"},
                          {"next_cursor", "c2"},
                          {"nodes", {kNode}},
                          {"stale", false}}));
}

TEST(Catalog, AStoredTokenIsUsedAndARejectedOneRenewedOnce) {
    Catalog c;
    World w(at(c));
    ASSERT_TRUE(w.secrets->set("device_token", "tok-stored"));
    ASSERT_TRUE(w.services->catalog_search(json::object()));
    EXPECT_EQ(c.registrations.load(), 0);
    EXPECT_EQ(c.bearers().back(), "Bearer tok-stored");

    // Rejected: one renewal (a registration) and one retry.
    c.rejections_left = 1;
    const int lists_before = c.lists.load();
    ASSERT_TRUE(w.services->catalog_search(json::object()));
    EXPECT_EQ(c.registrations.load(), 1);
    EXPECT_EQ(c.lists.load() - lists_before, 2);
    EXPECT_EQ(c.bearers().back(), "Bearer tok-1");
    EXPECT_EQ(w.secrets->get("device_token")->value_or(""), "tok-1");

    // A bare 401 reads as DEVICE_TOKEN_INVALID: one more registration, and the list again.
    c.bare_401 = true;
    ASSERT_TRUE(w.services->catalog_search(json::object()));
    EXPECT_EQ(c.registrations.load(), 2);
    EXPECT_EQ(c.bearers().back(), "Bearer tok-2");

    // Rejected twice: the second rejection is the answer, without a third call.
    c.rejections_left = 2;
    const int lists_then = c.lists.load();
    const auto e = service_error_of(w.services->catalog_search(json::object()));
    EXPECT_EQ(e.code, "DEVICE_TOKEN_EXPIRED");
    EXPECT_EQ(e.message, "catalog DEVICE_TOKEN_EXPIRED: expired");
    EXPECT_EQ(c.lists.load() - lists_then, 2);
    EXPECT_EQ(c.registrations.load(), 3);
}

TEST(Catalog, RefusalsBeforeAnythingIsSent) {
    Catalog c;
    World w(at(c));
    auto e = service_error_of(w.services->catalog_search(json{{"protocol", "Shadowsocks"}}));
    EXPECT_EQ(e.code, "INVALID_ARGUMENT");
    EXPECT_EQ(e.message, "不支持的协议 Shadowsocks，可选值：vless_reality、hysteria2、shadowsocks");
    EXPECT_EQ(c.server.request_count(), 0u);
    e = service_error_of(w.services->catalog_search(json{{"limit", 0}}));
    EXPECT_EQ(e.message, "catalog INVALID_ARGUMENT: limit must be between 1 and 50");

    // A registration that grants no token fails and leaves the gate open for the next search.
    testing::ScriptedHttpServer blank;
    blank.on("POST", "/v1/devices",
             ScriptedResponse::json(200, envelope({{"device_id", "d"}, {"device_token", "  "}})));
    WorldOptions o;
    o.catalog_base_url = blank.url("/v1");
    World w3(o);
    e = service_error_of(w3.services->catalog_search(json::object()));
    EXPECT_EQ(e.code, "INTERNAL");
    EXPECT_EQ(e.message.rfind("设备注册失败：", 0), 0u) << e.message;
    (void)w3.services->catalog_search(json::object());
    EXPECT_EQ(blank.request_count(), 2u);
}

TEST(CatalogClient, PlainHttpOnlyOnLoopback) {
    catalog::CatalogClient remote("http://catalog.example.org/v1");
    auto listed = remote.list_nodes({});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, "INVALID_ARGUMENT");
    EXPECT_FALSE(remote.register_device(catalog::RegisterDeviceRequest::make("f")));
    EXPECT_EQ(catalog::parse_error(429, "").code, "RATE_LIMITED");
    EXPECT_EQ(catalog::parse_error(404, "<html>").message, "catalog returned HTTP 404 Not Found");
    for (const char* v : {"1.0.3", "1.0", "1.0.10-beta", " 1.0.7 "})
        EXPECT_TRUE(catalog::contract_compatible(v)) << v;
    for (const char* v : {"1.1.0", "2.0.0", "1", "v1.0.0"})
        EXPECT_FALSE(catalog::contract_compatible(v)) << v;
}

// A reply past its cap is refused, however well formed: 512 KiB for a node list, 64 KiB for a registration.
TEST(CatalogClient, RepliesPastTheirCapAreRefused) {
    testing::ScriptedHttpServer server;
    server.on("GET", "/v1/catalog/nodes",
              ScriptedResponse::json(
                  200, envelope({{"nodes", json::array()}, {"pad", std::string(600'000, 'x')}})));
    server.on(
        "POST", "/v1/devices",
        ScriptedResponse::json(
            200, envelope({{"device_id", "d"}, {"device_token", "t"}, {"pad", std::string(70'000, 'x')}})));
    catalog::CatalogClient client(server.url("/v1"));
    client.set_token("tok");
    auto listed = client.list_nodes({});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, "PAYLOAD_TOO_LARGE");
    EXPECT_FALSE(client.register_device(catalog::RegisterDeviceRequest::make("f")));
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(Catalog, TheLastListIsAskedForWithItsTagAndAnUnchangedOneAnsweredFromIt) {
    Catalog c;
    World w(at(c));
    ASSERT_TRUE(w.secrets->set("device_token", "tok-stored"));
    const auto first = w.services->catalog_search(json::object()).value();
    EXPECT_FALSE(c.server.requests().back().header("If-None-Match"));
    c.unchanged = true;
    const auto again = w.services->catalog_search(json::object()).value();
    EXPECT_EQ(c.server.requests().back().header("If-None-Match"), "\"e1\"");
    EXPECT_EQ(again["nodes"], first["nodes"]);
    EXPECT_EQ(again["next_cursor"], first["next_cursor"]);
    EXPECT_NE(again["fetched_at"], first["fetched_at"]);  // served now from the kept copy
    EXPECT_EQ(again["stale"], false);

    // A 304 with nothing kept is an error.
    catalog::CatalogClient fresh(c.server.url("/v1"));
    fresh.set_token("tok-stored");
    c.server.on("GET", "/v1/catalog/nodes", ScriptedResponse::text(304, ""));
    auto refused = fresh.list_nodes({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "NOT_MODIFIED");
}

// Every handle asks the control plane in force; nothing of the catalog is kept.
TEST(ServerCatalogSource, HandlesFetchPlainOrFreshFromTheControlPlane) {
    testing::TestCa ca;
    testing::ScriptedHttpServer cp{ca};
    control_plane::configure({cp.base_url(), ca.ca_file().string()});
    const json catalog{{"currency", "USD"},
                       {"updated_at", "2026-12-01T00:00:00Z"},
                       {"regions", {{{"id", "sgp1"}, {"name", "Singapore"}, {"continent", "asia"}}}},
                       {"plans", json::array()}};
    cp.on("GET", "/v1/catalog", testing::ScriptedResponse::json(200, catalog.dump()));
    World w;
    auto a = w.services->server_catalog().value();
    auto b = w.services->server_catalog().value();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->fetch().value(), catalog);
    EXPECT_EQ(b->fetch_fresh().value(), catalog);
    EXPECT_EQ(a->fetch().value(), catalog);
    ASSERT_EQ(cp.request_count(), 3u);
    EXPECT_EQ(cp.requests()[0].target, "/v1/catalog");
    EXPECT_EQ(cp.requests()[1].target, "/v1/catalog?fresh=1");

    cp.on("GET", "/v1/catalog", testing::ScriptedResponse::json(429, "{}"));
    EXPECT_EQ(service_error_of(a->fetch()),
              (ServiceError{"RATE_LIMITED", "控制面目录请求过于频繁，请稍后重试", true,
                            json{{"reason", "rate_limited"}, {"status", 429}}}));
    control_plane::configure({});
}

}  // namespace
}  // namespace tolm::services
