// The assistant's listings over a real store, with the own-server client and the AI-service records played
// by the test.
#include <gtest/gtest.h>

#include "src/control_plane/client.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "src/store/configs.hpp"
#include "src/store/servers.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::services {
namespace {

using nlohmann::json;
using test::service_error_of;
using test::World;
using test::WorldOptions;

class FakeOwnServers final : public OwnServers {
  public:
    base::Result<OwnServerList, CpError> list = OwnServerList{};
    base::Result<Wallet, CpError> purse = Wallet{1250, "USD", "2026-12-17T10:00:00Z"};
    std::optional<ServerFailure> failure;
    std::optional<ServerOrder> order;
    std::vector<OrderEvent> events;
    std::size_t asked_count = 0;

    base::Result<OwnServerList, CpError> list_with_pool() override { return list; }
    base::Result<Wallet, CpError> wallet() override { return purse; }
    std::optional<ServerFailure> server_failure(const std::string&) override { return failure; }
    std::optional<ServerOrder> latest_order_for_server(const std::string&) override { return order; }
    std::vector<OrderEvent> recent_order_events(const std::string&, std::size_t count) override {
        asked_count = count;
        return events;
    }
};

class FakeAi final : public AiServiceRecords {
  public:
    bool available = true;
    int migrations = 0;
    std::vector<AiServiceRecord> saved = {{"deepseek", "DeepSeek", "openai", std::nullopt, "deepseek-flash"},
                                          {"mine", "Mine", "anthropic", "http://127.0.0.1:9", "m1"}};
    std::optional<std::string> active = "mine";
    base::Result<json, std::pair<std::string, std::string>> outcome = json{{"ok", true}, {"latency_ms", 12}};
    std::vector<std::string> tested;

    bool store_available() override { return available; }
    void ensure_migrated() override { ++migrations; }
    std::vector<AiServiceRecord> records() override { return saved; }
    std::optional<std::string> active_id() override { return active; }
    bool has_key(const std::string& id) override { return id == "mine"; }
    base::Result<json, std::pair<std::string, std::string>> test(const AiServiceRecord& r) override {
        tested.push_back(r.provider_id);
        return outcome;
    }
};

struct ListingWorld {
    std::shared_ptr<FakeOwnServers> own = std::make_shared<FakeOwnServers>();
    std::shared_ptr<FakeAi> ai = std::make_shared<FakeAi>();
    World w;
    std::shared_ptr<WiredServices> services;

    ListingWorld() {
        WiredDeps deps;
        deps.store = w.db;
        deps.runtime = w.manager;
        deps.proxy = w.proxy;
        deps.data_dir = w.data_dir;
        deps.tun = w.tun->client();
        deps.secrets = w.secrets.get();
        deps.own_servers = own;
        deps.ai_services = ai;
        services = WiredServices::create(std::move(deps));
    }
};

TEST(Listings, OwnServersAndTheWallet) {
    ListingWorld l;
    OwnServer ready;
    ready.server_id = "s1";
    ready.ip = "203.0.113.5";
    ready.local_node_id = "node-1";
    ready.monthly_usd = 6;
    ready.failure = ServerFailure{"boot", "BOOT_FAILED", "没起来", true};
    OwnServer fresh;
    fresh.server_id = "s2";
    fresh.monthly_usd = std::nan("");
    l.own->list = OwnServerList{{ready, fresh}, std::nullopt};
    auto listed = l.services->my_servers().value();
    ASSERT_EQ(listed["servers"].size(), 2u);
    EXPECT_FALSE(listed.contains("traffic_pool"));
    EXPECT_EQ(listed["servers"][0]["node_ready"], true);
    EXPECT_EQ(listed["servers"][0]["failure"],
              (json{{"code", "BOOT_FAILED"}, {"message", "没起来"}, {"retryable", true}}));
    EXPECT_EQ(listed["servers"][1]["node_ready"], false);
    EXPECT_EQ(listed["servers"][1]["ip"], nullptr);
    EXPECT_EQ(listed["servers"][1]["monthly_usd"], nullptr);
    EXPECT_EQ(listed["servers"][1].size(), 17u);

    l.own->list = OwnServerList{{}, TrafficPool{5, 100}};
    EXPECT_EQ(l.services->my_servers().value()["traffic_pool"],
              (json{{"limit_bytes", 100}, {"used_bytes", 5}}));
    l.own->list = base::err(CpError{"TIMEOUT", "控制面请求超时", "req-1", {{"reason", "timeout"}}, true});
    auto e = service_error_of(l.services->my_servers());
    EXPECT_EQ(e, (ServiceError{"TIMEOUT", "控制面请求超时", false, std::nullopt}));

    EXPECT_EQ(l.services->my_server_wallet().value(),
              (json{{"balance_cents", 1250}, {"currency", "USD"}, {"updated_at", "2026-12-17T10:00:00Z"}}));

    // Without the client: not built yet.
    World bare;
    EXPECT_EQ(service_error_of(bare.services->my_servers()).details, (json{{"reason", "not_built"}}));
    EXPECT_EQ(service_error_of(bare.services->llm_providers("")).details, (json{{"reason", "not_built"}}));
}

TEST(Listings, OneServersFailureFromTheMirrorAndWhatWasRemembered) {
    ListingWorld l;
    auto e = service_error_of(l.services->my_server_failure("s1"));
    EXPECT_EQ(e.code, "NOT_FOUND");
    EXPECT_EQ(e.details, (json{{"reason", "server_not_found"}}));
    {
        auto conn = l.w.db->conn();
        store::servers::ServerInput row;
        row.id = "s1";
        row.name = "东京";
        row.region = "tyo";
        row.plan = "small";
        row.state = "failed";
        ASSERT_TRUE(store::servers::upsert(*conn, row));
    }
    auto quiet = l.services->my_server_failure("s1").value();
    EXPECT_EQ(quiet["failure"], nullptr);
    EXPECT_EQ(quiet["order"], nullptr);
    EXPECT_EQ(quiet["recent_events"], json::array());
    EXPECT_EQ(quiet["log_available"], false);
    EXPECT_EQ(quiet["plan"], "small");

    l.own->failure = ServerFailure{"provision", "QUOTA", "额度不够", false};
    l.own->order = ServerOrder{"o1", "failed", OrderFailure{"QUOTA", "额度不够", false}};
    l.own->events = {{"t2", "failed", std::nullopt}, {"t1", "paid", "ok"}};
    auto full = l.services->my_server_failure("s1").value();
    EXPECT_EQ(full["failure"]["stage"], "provision");
    EXPECT_EQ(full["order"]["order_id"], "o1");
    EXPECT_EQ(full["order"]["failure"]["code"], "QUOTA");
    EXPECT_EQ(full["recent_events"], (json{{{"at", "t2"}, {"detail", nullptr}, {"state", "failed"}},
                                           {{"at", "t1"}, {"detail", "ok"}, {"state", "paid"}}}));
    EXPECT_EQ(l.own->asked_count, 20u);
}

TEST(Listings, ControlPlaneErrorsKeepTheirDetailsWithTwoRewrites) {
    struct Case {
        CpError in;
        ServiceError out;
    };
    const json closed{{"reason", "issues_closed"}};
    const std::vector<Case> cases = {
        {{"UNAUTHENTICATED", "请先登录", "r", nullptr, false},
         {"PRECONDITION_FAILED", "请先登录", false, json{{"reason", "not_logged_in"}}}},
        {{"PERMISSION_DENIED", "没有权限", "r", {{"reason", "not_logged_in"}}, true},
         {"PRECONDITION_FAILED", "没有权限", true, json{{"reason", "not_logged_in"}}}},
        {{"PERMISSION_DENIED", "没有权限", "r", {{"reason", "banned"}}, false},
         {"PERMISSION_DENIED", "没有权限", false, json{{"reason", "banned"}}}},
        {{"UNAUTHENTICATED", "已关闭", "r", closed, false}, {"UPSTREAM_ERROR", "已关闭", true, closed}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(*svc_from_cp(c.in).service(), c.out) << c.in.code;
}

TEST(Listings, AiServicesWithoutKeysAndOneTest) {
    ListingWorld l;
    auto listed = l.services->llm_providers("").value();
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed["active_provider_id"], "mine");
    EXPECT_EQ(listed["providers"][0], (json{{"base_url", nullptr},
                                            {"has_key", false},
                                            {"model", "deepseek-flash"},
                                            {"name", "DeepSeek"},
                                            {"protocol", "openai"},
                                            {"provider_id", "deepseek"}}));
    EXPECT_EQ(listed["providers"][1]["has_key"], true);
    EXPECT_EQ(l.ai->migrations, 1);

    auto tested = l.services->llm_providers("deepseek").value();
    EXPECT_EQ(tested["tested_provider_id"], "deepseek");
    EXPECT_EQ(tested["last_result"], (json{{"ok", true}, {"latency_ms", 12}}));
    l.ai->outcome = base::err(std::pair<std::string, std::string>("INTERNAL", "创建测试客户端失败：x"));
    EXPECT_EQ(l.services->llm_providers("mine").value()["last_result"],
              (json{{"error", "创建测试客户端失败：x"}, {"latency_ms", nullptr}, {"ok", false}}));
    EXPECT_EQ(service_error_of(l.services->llm_providers("Mine")).details,
              (json{{"reason", "provider_not_found"}}));
    EXPECT_EQ(l.ai->tested, (std::vector<std::string>{"deepseek", "mine"}));

    l.ai->available = false;
    EXPECT_EQ(service_error_of(l.services->llm_providers("")).message, "存储暂不可用");
}

// The own-server client over a loopback HTTPS control plane: the list is read, checked and mirrored, the
// wallet read, failures remembered.
TEST(Listings, OwnServersAndTheWalletFromTheControlPlane) {
    testing::TestCa ca;
    testing::ScriptedHttpServer cp{ca};
    control_plane::configure({cp.base_url(), ca.ca_file().string()});
    control_plane::test::use_session("tok");
    const json running{{"server_id", "s1"},         {"name", "东京"},
                       {"region", "nrt1"},          {"plan", "p1"},
                       {"state", "active"},         {"created_at", "2026-01-01T00:00:00Z"},
                       {"hourly_usd", 0.01},        {"monthly_usd", 6},
                       {"daily_price_cents", 20},   {"transfer_gib", 1000},
                       {"billing_state", "active"}, {"paid_until", "2026-02-01T00:00:00Z"},
                       {"ip", "203.0.113.5"},       {"traffic_used_bytes", 7},
                       {"provider", "dropped"}};
    json failing = running;
    failing["server_id"] = "s2";
    failing["state"] = "error";
    failing["failure"] = {
        {"stage", "boot"}, {"code", "BOOT_FAILED"}, {"message", "没起来"}, {"retryable", true}};
    json broken = running;
    broken.erase("state");
    cp.on(
        "GET", "/v1/servers",
        testing::ScriptedResponse::json(200, json{{"servers", {running, failing, broken}},
                                                  {"traffic_pool", {{"used_bytes", 5}, {"limit_bytes", 100}}}}
                                                 .dump()));
    cp.on("GET", "/v1/wallet",
          testing::ScriptedResponse::json(200, R"({"balance_cents": 1250, "currency": ""})"));

    WorldOptions o;
    o.adjust = [](WiredDeps& d) { d.own_servers = live_own_servers(d.store); };
    World w(o);
    w.add_profile("p");
    {
        auto conn = w.db->conn();
        ASSERT_TRUE(store::configs::upsert_node(
            *conn, {"own-1", "东京", "203.0.113.5", 8388, "aes-256-gcm", "node:own-1", "owned", "s1"}));
        store::servers::ServerInput old;
        old.id = "old";
        old.state = "active";
        ASSERT_TRUE(store::servers::upsert(*conn, old));
    }
    auto mirror = [&](const std::string& id) {
        auto conn = w.db->conn();
        return store::servers::get(*conn, id).value();
    };

    auto listed = w.services->my_servers();
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ((*listed)["servers"].size(), 2u);
    EXPECT_EQ((*listed)["servers"][0]["node_ready"], true);
    EXPECT_EQ((*listed)["servers"][0]["traffic_used_bytes"], 7);
    EXPECT_EQ((*listed)["servers"][1]["node_ready"], false);
    EXPECT_EQ((*listed)["traffic_pool"], (json{{"limit_bytes", 100}, {"used_bytes", 5}}));
    EXPECT_EQ(cp.requests().at(0).header("Authorization"), "Bearer tok");
    ASSERT_TRUE(mirror("s1"));
    EXPECT_EQ(mirror("s1")->node_id, "own-1");
    EXPECT_EQ(mirror("s2")->state, "error");
    EXPECT_TRUE(mirror("old"));  // one entry could not be read: the mirror is not converged
    EXPECT_EQ(w.services->my_server_failure("s2").value()["failure"]["code"], "BOOT_FAILED");

    cp.on("GET", "/v1/servers", testing::ScriptedResponse::json(200, json{{"servers", {running}}}.dump()));
    ASSERT_TRUE(w.services->my_servers());
    EXPECT_FALSE(mirror("old"));
    EXPECT_FALSE(mirror("s2"));

    auto wallet = w.services->my_server_wallet();
    ASSERT_TRUE(wallet) << wallet.error().display();
    EXPECT_EQ((*wallet)["balance_cents"], 1250);
    EXPECT_EQ((*wallet)["currency"], "USD");

    cp.on("GET", "/v1/wallet", testing::ScriptedResponse::json(200, R"({"balance_cents": -1})"));
    EXPECT_EQ(service_error_of(w.services->my_server_wallet()).code, "UPSTREAM_ERROR");
    cp.on("GET", "/v1/servers", testing::ScriptedResponse::json(503, "{}"));
    EXPECT_EQ(service_error_of(w.services->my_servers()).code, "UPSTREAM_ERROR");
    control_plane::configure({});
}

}  // namespace
}  // namespace tolm::services
