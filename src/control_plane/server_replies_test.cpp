// Replies of the own-server endpoints that only get read and checked: one server's events fetched from a
// loopback HTTPS control plane, the order merge with its refusals (and a create reply without an order id),
// and the billing ledger's checks of its balance, window and totals.
#include <gtest/gtest.h>

#include "src/control_plane/billing.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/control_plane/orders.hpp"
#include "src/control_plane/servers.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::control_plane::servers {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// A signed-in session and a loopback HTTPS control plane.
class ServerReplies : public ::testing::Test {
  protected:
    ServerReplies() : control(ca) {
        configure({control.base_url(), ca.ca_file().string()});
        test::use_session("t");
        forget_orders_for_testing();
    }
    ~ServerReplies() override {
        configure({});
        forget_orders_for_testing();
    }

    testing::TestCa ca;
    testing::ScriptedHttpServer control;
};

TEST_F(ServerReplies, EventsAreReadWholeOrNotAtAll) {
    std::vector<std::string> targets;
    json reply;
    control.on("GET", "*", [&](const RecordedRequest& request) {
        targets.push_back(request.target);
        return ScriptedResponse::json(200, reply.is_null() ? "" : reply.dump());
    });

    reply = json{{"events",
                  {{{"at", 1767225600000},
                    {"code", "installing"},
                    {"count", nullptr},
                    {"amount_cents", -250},
                    {"reason", "retry"},
                    {"extra", 1}},
                   {{"at", -1}, {"code", "ready"}, {"count", 4294967295u}, {"version", "1.9.0"}}}},
                 {"has_more", true},
                 {"cursor", "c1"}};
    auto read = events("srv/1?x#y");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(to_json(*read), json::parse(R"({"events": [
        {"at": 1767225600000, "code": "installing", "amount_cents": -250, "reason": "retry"},
        {"at": -1, "code": "ready", "count": 4294967295, "version": "1.9.0"}], "has_more": true})"));
    // The id is one path segment: neither a second segment, a query nor a fragment.
    EXPECT_EQ(targets.back(), "/v1/servers/srv%2F1%3Fx%23y/events");

    reply = json{{"events", json::array()}, {"has_more", false}};
    EXPECT_EQ(to_json(events("srv_1").value()), reply);

    const json good_event{{"at", 1}, {"code", "ready"}};
    const json unreadable[] = {
        json{{"events", {{{"at", 1}}}}, {"has_more", false}},  // no code
        json{{"events", {good_event}}},                        // no has_more
        json{{"events", {{{"at", 1}, {"code", "x"}, {"count", -1}}}}, {"has_more", false}},
        json{{"events", {{{"at", 1}, {"code", "x"}, {"count", 4294967296u}}}}, {"has_more", false}},
        json{{"events", {{{"at", 1.5}, {"code", "x"}}}}, {"has_more", false}},
        json{{"events", {good_event}}, {"has_more", "no"}},
        json::array(),
        json(),  // a 2xx reply with an empty body
    };
    for (const json& bad : unreadable) {
        reply = bad;
        auto refused = events("srv_1");
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().code, "UPSTREAM_ERROR") << bad;
        EXPECT_EQ(refused.error().message, "服务器创建记录格式不正确") << bad;
        EXPECT_EQ(refused.error().reason(), "invalid_response") << bad;
    }

    control.on("GET", "*", ScriptedResponse::json(404, R"({"code":"NOT_FOUND","message":"gone"})"));
    auto missing = events("srv_1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "NOT_FOUND");
}

TEST_F(ServerReplies, OrderMergeRefusalsLeaveNothingRemembered) {
    const auto raw = [](json reply) { return read_raw_order(reply).value(); };
    struct Refusal {
        json reply;
        std::string message;
    };
    const Refusal refusals[] = {
        {json{{"order_id", "ord_1"}, {"region", "nrt1"}}, "订单响应缺少 state"},
        {json{{"order_id", "ord_1"}, {"state", "PAID"}}, "订单状态不合法：PAID"},
        {json{{"order_id", "ord_1"}, {"state", "paid"}, {"charge_mode", "monthly"}},
         "扣费口径状态不合法：monthly"},
    };
    for (const auto& r : refusals) {
        auto merged =
            merge_order(raw(r.reply), "ord_1", std::nullopt, std::string("sgp1"), std::string("p2"));
        ASSERT_FALSE(merged) << r.reply;
        EXPECT_EQ(merged.error().message, r.message);
        EXPECT_EQ(merged.error().reason(), "invalid_response");
        EXPECT_FALSE(remembered_order("ord_1"));
        EXPECT_TRUE(recent_order_events("ord_1").empty());
    }

    // A reply with only a state keeps what is remembered, and only a new state is a step.
    auto created = merge_order(raw({{"state", "pending_payment"}, {"amount_usd", 5}, {"server_id", "srv_9"}}),
                               "ord_1", std::nullopt, std::string("sgp1"), std::string("p2"));
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->region, "sgp1");
    for (const char* state : {"paid", "paid"}) {
        auto paid = merge_order(raw({{"state", state}}), "ord_1", remembered_order("ord_1"), std::nullopt,
                                std::nullopt);
        ASSERT_TRUE(paid);
        EXPECT_EQ(paid->region, "sgp1");
        EXPECT_EQ(paid->plan, "p2");
        EXPECT_EQ(paid->amount_usd, 5);
        EXPECT_EQ(paid->server_id, "srv_9");
        EXPECT_EQ(paid->created_at, created->created_at);
    }
    EXPECT_EQ(recent_order_events("ord_1").size(), 2u);

    // A create reply without an order id is refused before anything is remembered.
    control.on("POST", "/v1/orders", ScriptedResponse::json(200, R"({"state":"pending_payment"})"));
    auto nameless = create("nrt1", "p1", "page-key");
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().message, "下单响应缺少 order_id");
    EXPECT_EQ(nameless.error().reason(), "invalid_response");
    EXPECT_FALSE(remembered_order("page-key"));
}

TEST(BillingLedgerChecks, BalanceWindowAndTotals) {
    const auto ledger_reply = [](json change) {
        json reply{{"balance_cents", 0},
                   {"window_days", 7},
                   {"totals", {{"topup_cents", 0}, {"charge_cents", 0}}},
                   {"entries", json::array()}};
        reply.update(change);
        return reply;
    };
    struct Case {
        json change;
        const char* message;  // empty: accepted
    };
    const Case cases[] = {
        {{{"balance_cents", -1}}, "账单余额不能为负"},
        {{{"window_days", 0}}, "账单窗口天数不合法"},
        {{{"window_days", 31}}, "账单窗口天数不合法"},
        {{{"window_days", 1}}, ""},
        {{{"window_days", 30}}, ""},
        {{{"totals", {{"topup_cents", -1}, {"charge_cents", 0}}}}, "账单合计不能为负"},
        {{{"totals", {{"topup_cents", 0}, {"charge_cents", -1}}}}, "账单合计不能为负"},
        {{{"totals", {{"topup_cents", 0}, {"charge_cents", 0}, {"bonus_cents", -5}}}}, ""},
        {{{"totals", {{"topup_cents", 0}}}}, "账单响应格式不正确"},
        {{{"balance_cents", 1.5}}, "账单响应格式不正确"},
        // The first refusal in the order of the checks is the answer.
        {{{"balance_cents", -1}, {"window_days", 0}}, "账单余额不能为负"},
    };
    for (const auto& c : cases) {
        auto parsed = billing::parse_ledger(ledger_reply(c.change));
        if (*c.message) {
            ASSERT_FALSE(parsed) << c.change;
            EXPECT_EQ(parsed.error().message, c.message) << c.change;
            EXPECT_EQ(parsed.error().reason(), "invalid_response") << c.change;
        } else {
            EXPECT_TRUE(parsed) << c.change;
        }
    }
    json without_totals = ledger_reply(json::object());
    without_totals.erase("totals");
    EXPECT_EQ(billing::parse_ledger(without_totals).error().message, "账单响应格式不正确");
}

}  // namespace
}  // namespace tolm::control_plane::servers
