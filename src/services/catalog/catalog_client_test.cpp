// The node-catalog client against a loopback catalog: the records and their reading rules, the entity-tag
// cache, the error envelopes and the contract check.
#include "src/services/catalog/catalog_client.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "testing/http_server.hpp"

namespace tolm::services::catalog {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::ScriptedResponse;

json node(json extra = json::object()) {
    json n{{"id", "n1"}, {"name", "东京"}, {"region", "jp"}, {"city", "Tokyo"}, {"protocol", "shadowsocks"}};
    n.update(extra);
    return n;
}

std::string list_reply(const std::string& etag, json nodes, std::string contract = "1.0.3") {
    return json{{"ok", true},
                {"contract_version", contract},
                {"request_id", "r1"},
                {"data", {{"etag", etag}, {"nodes", std::move(nodes)}}}}
        .dump();
}

TEST(CatalogRecords, ReadingRules) {
    struct Case {
        json node;
        bool readable;
    };
    const Case cases[] = {
        {node(), true},
        {node({{"latency_ms", nullptr}, {"extra", 1}}), true},
        {node({{"protocol", "vmess"}}), false},
        {node({{"protocol", "Shadowsocks"}}), false},
        {node({{"latency_ms", -1}}), false},
        {node({{"latency_ms", 4294967296}}), false},
        {node({{"tags", nullptr}}), false},
        {node({{"updated_at", nullptr}}), false},
    };
    for (const auto& c : cases) {
        auto read = read_list_envelope(list_reply("e", json::array({c.node})));
        EXPECT_EQ(read.has_value(), c.readable) << c.node;
    }
    json cityless = node();
    cityless.erase("city");
    auto missing = read_list_envelope(list_reply("e", json::array({cityless})));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("missing field `city`"), std::string::npos)
        << missing.error().to_string();

    // Defaults are written back in full.
    auto read = read_list_envelope(list_reply("e", json::array({node({{"health_score", 87}})})));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data->nodes.at(0).to_json(), (json{{"id", "n1"},
                                                       {"name", "东京"},
                                                       {"region", "jp"},
                                                       {"city", "Tokyo"},
                                                       {"protocol", "shadowsocks"},
                                                       {"latency_ms", nullptr},
                                                       {"health_score", 87.0},
                                                       {"tags", json::array()},
                                                       {"updated_at", ""}}));
    EXPECT_FALSE(read->data->next_cursor);

    // An envelope of only "ok" and a registration; a duplicate member spoils the whole body.
    auto registered =
        read_registration_envelope(R"({"ok":true,"data":{"device_id":"d","device_token":"t"}})");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->data->issued_at, "");
    EXPECT_TRUE(registered->contract_version.empty());
    EXPECT_FALSE(read_registration_envelope(R"({"ok":true,"data":{"device_id":"d"}})"));
    EXPECT_FALSE(read_registration_envelope(R"({"ok":true,"ok":false})"));
    EXPECT_FALSE(read_registration_envelope(R"({"ok":true} x)"));

    EXPECT_EQ(RegisterDeviceRequest::make("fp").to_text(),
              R"({"contract_version":"1.0.10","platform":"linux","arch":"x86_64","app_version":"1.1.5",)"
              R"("device_fingerprint":"fp"})");
    const std::string print = device_fingerprint("seed");
    EXPECT_EQ(print, device_fingerprint("seed"));
    EXPECT_EQ(print.size(), 43u);
    EXPECT_EQ(print.find_first_of("=+/"), std::string::npos);
    const std::string id = request_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

TEST(CatalogClient, QueryAndErrorsBeforeAndAfterTheExchange) {
    NodeQuery q;
    q.region = " US ";
    q.protocol = NodeProtocol::Shadowsocks;
    q.limit = 20;
    q.cursor = "abc";
    testing::ScriptedHttpServer server;
    server.on("GET", "/v1/catalog/nodes", ScriptedResponse::json(200, list_reply("e", json::array())));
    CatalogClient client(server.url("/v1//"));
    ASSERT_TRUE(client.list_nodes(q));
    EXPECT_EQ(server.requests().back().target,
              "/v1/catalog/nodes?region=us&protocol=shadowsocks&limit=20&cursor=abc");
    EXPECT_FALSE(server.requests().back().header("Authorization"));
    EXPECT_EQ(server.requests().back().header("User-Agent"), "tolm/1.1.5");
    client.set_token("tok");
    ASSERT_TRUE(client.list_nodes({}));
    EXPECT_EQ(server.requests().back().target, "/v1/catalog/nodes");
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok");
    client.set_token(std::nullopt);

    for (const char* region : {"usa", "u1", "  "}) {
        NodeQuery bad;
        bad.region = region;
        EXPECT_EQ(client.list_nodes(bad).error().message,
                  "region must be a lowercase ISO 3166-1 alpha-2 code");
    }
    for (std::uint8_t limit : {0, 51}) {
        NodeQuery bad;
        bad.limit = limit;
        EXPECT_EQ(client.list_nodes(bad).error().message, "limit must be between 1 and 50");
    }
    const std::size_t sent = server.request_count();

    struct Case {
        ScriptedResponse reply;
        std::string code;
        std::string message_start;
        bool retryable;
    };
    const Case cases[] = {
        {ScriptedResponse::json(
             404, R"({"ok":false,"request_id":"rq","error":{"code":"NODE_GONE","message":"gone"}})"),
         "NODE_GONE", "gone", false},
        {ScriptedResponse::text(404, "<html>"), "NOT_FOUND", "catalog returned HTTP 404 Not Found", false},
        {ScriptedResponse::text(401, ""), "DEVICE_TOKEN_INVALID", "catalog returned HTTP 401", false},
        {ScriptedResponse::text(502, ""), "INTERNAL", "catalog returned HTTP 502 Bad Gateway", true},
        {ScriptedResponse::json(200, R"({"ok":false})"), "INTERNAL", "catalog returned ok=false", false},
        {ScriptedResponse::json(200, R"({"data":{"etag":"e","nodes":[]}})"), "INTERNAL",
         "catalog returned ok=false", false},
        {ScriptedResponse::json(200, list_reply("e", json::array(), "1.2.0")), "UNSUPPORTED_CONTRACT_VERSION",
         "server speaks 1.2.0, client speaks 1.0.10", false},
        {ScriptedResponse::json(200, R"({"ok":true,"data":null})"), "INTERNAL", "response has no data",
         false},
        {ScriptedResponse::json(200, list_reply("e", json::array({node({{"protocol", "vmess"}})}))),
         "INTERNAL", "malformed response: ", false},
        {ScriptedResponse::json(200, std::string(524'289, ' ')), "PAYLOAD_TOO_LARGE",
         "response exceeds 512 KB", false},
    };
    for (const auto& c : cases) {
        server.on("GET", "/v1/catalog/nodes", c.reply);
        auto got = client.list_nodes({});
        ASSERT_FALSE(got) << c.code;
        EXPECT_EQ(got.error().code, c.code);
        EXPECT_EQ(got.error().message.rfind(c.message_start, 0), 0u) << got.error().message;
        EXPECT_EQ(got.error().retryable, c.retryable) << c.code;
    }
    EXPECT_EQ(server.request_count(), sent + std::size(cases));

    server.on("GET", "/v1/catalog/nodes", cases[6].reply);
    const auto contract = client.list_nodes({}).error();
    EXPECT_EQ(contract.details, (json{{"client_version", "1.0.10"}, {"server_version", "1.2.0"}}));
    EXPECT_EQ(contract.request_id, "r1");
    for (const char* v : {"1.0.99", ""}) {
        server.on("GET", "/v1/catalog/nodes", ScriptedResponse::json(200, list_reply("e", json::array(), v)));
        EXPECT_TRUE(client.list_nodes({})) << v;
    }
    std::string at_cap = list_reply("e", json::array());
    at_cap.append(524'288 - at_cap.size(), ' ');
    server.on("GET", "/v1/catalog/nodes", ScriptedResponse::json(200, at_cap));
    EXPECT_TRUE(client.list_nodes({}));  // exactly the cap is read

    // A registration answered with ok false but with data is taken.
    server.on("POST", "/v1/devices",
              ScriptedResponse::json(200, R"({"ok":false,"data":{"device_id":"d","device_token":"t"}})"));
    auto registered = client.register_device(RegisterDeviceRequest::make("fp"));
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->device_token, "t");
    const auto post = server.requests().back();
    EXPECT_EQ(post.header("X-Request-Id").value_or("").size(), 36u);
    EXPECT_FALSE(post.header("Authorization"));
    EXPECT_EQ(json::parse(post.body)["device_fingerprint"], "fp");
}

// The kept list and its tag: the list's own etag first, the ETag header next, and a 304 answered from the
// copy with a new "fetched_at".
TEST(CatalogClient, EntityTagsAndTheKeptList) {
    testing::ScriptedHttpServer server;
    std::vector<std::optional<std::string>> sent_tags;
    ScriptedResponse next = ScriptedResponse::json(200, list_reply("e7", json::array({node()})));
    server.on("GET", "/v1/catalog/nodes", [&](const RecordedRequest& req) {
        sent_tags.push_back(req.header("If-None-Match"));
        return next;
    });
    CatalogClient client(server.url("/v1"));
    const auto first = client.list_nodes({}).value();
    next = ScriptedResponse::text(304, "");
    const auto again = client.list_nodes({}).value();
    EXPECT_EQ(again.etag, "e7");
    EXPECT_EQ(again.nodes.size(), 1u);
    EXPECT_NE(again.fetched_at, first.fetched_at);
    EXPECT_EQ(again.fetched_at.size(), 24u);  // milliseconds and "Z"

    next = ScriptedResponse::json(200, list_reply("", json::array()));
    next.headers = {{"ETag", "\"abc\""}};
    ASSERT_TRUE(client.list_nodes({}));
    next = ScriptedResponse::text(304, "");
    ASSERT_TRUE(client.list_nodes({}));  // the kept list's own tag is empty from here on
    ASSERT_TRUE(client.list_nodes({}));
    EXPECT_EQ(sent_tags,
              (std::vector<std::optional<std::string>>{std::nullopt, "\"e7\"", "\"e7\"", "\"abc\"", "\"\""}));

    CatalogClient fresh(server.url("/v1"));
    EXPECT_EQ(fresh.list_nodes({}).error().code, "NOT_MODIFIED");
}

}  // namespace
}  // namespace tolm::services::catalog
