#include "src/control_plane/server_list.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace tolm::control_plane::servers {
namespace {

using nlohmann::json;

json minimal() {
    return {{"server_id", "s1"},         {"name", "东京"},
            {"region", "nrt1"},          {"plan", "p1"},
            {"state", "creating"},       {"created_at", "2026-01-01T00:00:00Z"},
            {"hourly_usd", 0.01},        {"monthly_usd", 5},
            {"daily_price_cents", 17},   {"transfer_gib", 1000},
            {"billing_state", "pending"}};
}

TEST(OwnServerRecord, RequiredKeysDefaultsAndLenientFields) {
    auto s = read_server(minimal());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->traffic_used_bytes, 0u);
    EXPECT_EQ(s->traffic_reset_at, "");
    EXPECT_EQ(s->traffic_state, "ok");
    EXPECT_EQ(s->charge_mode, "upfront");
    EXPECT_FALSE(s->provider_gone);
    EXPECT_EQ(s->port, std::nullopt);
    EXPECT_TRUE(validate_server(*s));

    const struct {
        json change;
        bool readable;
        std::uint64_t used;
    } cases[] = {
        {{{"traffic_used_bytes", "12345"}}, true, 0},
        {{{"traffic_used_bytes", 1.9}}, true, 1},
        {{{"traffic_used_bytes", -5}}, true, 0},
        {{{"traffic_used_bytes", 1e30}}, true, 18446744073709551615u},
        {{{"traffic_reset_at", nullptr},
          {"traffic_state", "UNPAID"},
          {"charge_mode", nullptr},
          {"port", nullptr}},
         true,
         0},
        {{{"charge_mode", 5}}, false, 0},
        {{{"provider_gone", nullptr}}, false, 0},
        {{{"charged_cents", 1.5}}, false, 0},
        {{{"port", 70000}}, false, 0},
        {{{"hourly_usd", nullptr}}, false, 0},
        {{{"failure", {{"message", "m"}, {"retryable", true}}}}, false, 0},
    };
    for (const auto& c : cases) {
        json doc = minimal();
        doc.update(c.change);
        auto read = read_server(doc);
        ASSERT_EQ(read.has_value(), c.readable) << c.change;
        if (read) {
            EXPECT_EQ(read->traffic_used_bytes, c.used) << c.change;
        }
    }
    json no_billing = minimal();
    no_billing.erase("billing_state");
    EXPECT_FALSE(read_server(no_billing));
}

TEST(OwnServerRecord, TheServerCheck) {
    const struct {
        json change;
        const char* message;          // empty: passes
        const char* grace = nullptr;  // the grace end of a server that passes
    } cases[] = {
        {{{"server_id", " "}}, "服务器缺少 server_id"},
        {{{"state", "running"}}, "服务器状态不合法：running"},
        {{{"created_at", "yesterday"}}, "服务器 created_at 不是 ISO 8601"},
        {{{"monthly_usd", -1}}, "服务器价格不能为负"},
        {{{"daily_price_cents", -1}}, "服务器日价不能为负"},
        {{{"billing_state", "active"}}, "服务器 paid_until 为空但不在 pending"},
        {{{"billing_state", "active"}, {"paid_until", "soon"}}, "服务器 paid_until 不是 ISO 8601"},
        {{{"billing_state", "free"}, {"paid_until", "2026-02-01T00:00:00Z"}}, "计费状态不合法：free"},
        {{{"charge_mode", "later"}}, "扣费口径状态不合法：later"},
        // The grace period follows the bill, not the machine: a paid "healthy" server has none, a server in
        // arrears gets paid_until plus seven days unless the control plane gave a time of its own.
        {{{"billing_state", "active"}, {"state", "healthy"}, {"paid_until", "2026-02-01T00:00:00Z"}}, ""},
        {{{"billing_state", "past_due"}, {"state", "active"}, {"paid_until", "2026-02-01T00:00:00Z"}},
         "",
         "2026-02-08T00:00:00Z"},
        {{{"billing_state", "expired"},
          {"paid_until", "2026-02-01T08:00:00+08:00"},
          {"grace_ends_at", "soon"}},
         "",
         "2026-02-08T00:00:00Z"},
        {{{"billing_state", "past_due"},
          {"paid_until", "2026-02-01T00:00:00Z"},
          {"grace_ends_at", "2026-03-01T00:00:00Z"}},
         "",
         "2026-03-01T00:00:00Z"},
        {{{"grace_ends_at", "2026-03-01T00:00:00Z"}}, ""},  // pending, no paid_until: none
        // Paid to the calendar's end: the grace end stops there too, still a time RFC 3339 can write.
        {{{"billing_state", "past_due"}, {"paid_until", "9999-12-31T00:00:00Z"}}, "", "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        json doc = minimal();
        doc.update(c.change);
        auto s = read_server(doc);
        ASSERT_TRUE(s) << c.change;
        auto checked = validate_server(*s);
        if (*c.message) {
            ASSERT_FALSE(checked) << c.change;
            EXPECT_EQ(checked.error().message, c.message);
            EXPECT_EQ(checked.error().code, "UPSTREAM_ERROR");
        } else {
            EXPECT_TRUE(checked) << c.change;
            EXPECT_EQ(s->grace_ends_at, c.grace ? std::optional<std::string>(c.grace) : std::nullopt)
                << c.change;
        }
    }
}

TEST(OwnServerRecord, ListsKeepWhatCanBeReadAndRememberFailures) {
    base::log::ScopedCapture capture;
    json broken = minimal();
    broken.erase("state");
    json failing = minimal();
    failing["server_id"] = "s2";
    failing["failure"] = {{"code", "BOOT_FAILED"}, {"message", "开机失败"}, {"retryable", true}};
    auto list = parse_server_list(
        {{"servers", {minimal(), broken, failing}}, {"traffic_pool", {{"used_bytes", 10}}}});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->servers.size(), 2u);
    EXPECT_FALSE(list->complete);
    EXPECT_TRUE(capture.contains("服务器列表有 1 条无法解析，已跳过"));
    ASSERT_TRUE(list->traffic_pool);
    EXPECT_EQ(list->traffic_pool->used_bytes, 10u);
    EXPECT_EQ(list->traffic_pool->limit_bytes, 0u);
    EXPECT_EQ(server_failure("s2")->stage, "creating");
    EXPECT_EQ(server_failure("s1"), std::nullopt);

    auto no_pool = parse_server_list(
        {{"servers", json::array()}, {"traffic_pool", {{"used_bytes", -1}, {"limit_bytes", "x"}}}});
    ASSERT_TRUE(no_pool);
    EXPECT_TRUE(no_pool->complete);
    EXPECT_EQ(no_pool->traffic_pool, std::nullopt);
    EXPECT_EQ(parse_server_list({{"servers", json::object()}}).error().message, "服务器列表响应缺少 servers");
}

TEST(OwnServerWallet, ChecksAndCompletion) {
    auto w = parse_wallet({{"balance_cents", 500}, {"currency", " "}, {"min_topup_cents", 100}});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->currency, "USD");
    EXPECT_EQ(w->min_topup_cents, std::nullopt);  // only one end of the range: neither
    EXPECT_TRUE(w->updated_at.ends_with("Z"));
    EXPECT_EQ(w->updated_at.size(), 24u);
    const std::pair<json, const char*> refused[] = {
        {{{"balance_cents", "5"}}, "钱包响应格式不正确"},
        {{{"balance_cents", -1}}, "钱包余额不能为负"},
        {{{"balance_cents", 0}, {"denominations_cents", {500, 0}}}, "充值面额必须是正整数分"},
        {{{"balance_cents", 0}, {"min_topup_cents", 99}, {"max_topup_cents", 500}}, "充值范围不合法"},
        {{{"balance_cents", 0}, {"min_topup_cents", 500}, {"max_topup_cents", 100}}, "充值范围不合法"},
        {{{"balance_cents", 0}, {"remaining_days", -1}}, "钱包剩余天数不合法"},
    };
    for (const auto& [doc, message] : refused)
        EXPECT_EQ(parse_wallet(doc).error().message, message) << doc;
}

}  // namespace
}  // namespace tolm::control_plane::servers
