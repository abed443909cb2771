// The money commands as the page calls them, through the dispatcher, against a loopback HTTPS control plane,
// with a real tolm.db and secrets.enc: the wallet, a top-up whose checkout page goes to the `open` stand-in
// only when it is https, and the ledger's window.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/system_command.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/commands/dispatch.hpp"
#include "src/commands/invocation.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace tolm::commands {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::ScriptedResponse;

class MoneyCommands : public ::testing::Test {
  protected:
    MoneyCommands() : control(ca) {
        control_plane::test::process_stores();
        control_plane::configure({control.base_url(), ca.ca_file().string()});
        control_plane::test::use_session("t");
        base::set_system_command_path({(testing::build_dir() / "platform/open").string()});
    }
    ~MoneyCommands() override {
        control_plane::configure({});
        base::reset_system_command_path();
    }

    std::pair<bool, json> call(const std::string& name, json args) {
        // The promise is shared because the reply callback may still be held after this function
        // has moved on, and a bare promise could not be copied with it.
        auto promise = std::make_shared<std::promise<std::pair<bool, json>>>();
        auto answered = promise->get_future();
        EXPECT_TRUE(
            handle_invoke(*built_registry(), Context{},
                          Invocation{name, std::move(args), Reply(name, [promise, name](bool ok, json value) {
                                         // Only successful values are held to the command's reply
                                         // shape; errors have a different one.
                                         if (ok)
                                             test::expect_reply_fits(name, value);
                                         promise->set_value({ok, std::move(value)});
                                     })}));
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
        return answered.get();
    }
    std::string opened() const {
        std::ifstream in(open_state.path() / "open.jsonl");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Must stay above the server, whose construction uses it; likewise the directory below
    // precedes the variable that carries its path.
    testing::TestCa ca;
    testing::ScriptedHttpServer control;
    testing::TempDir open_state;
    testing::ScopedEnv open_env{"TOLM_PLATFORM_STATE_DIR", open_state.path().c_str()};
};

TEST_F(MoneyCommands, WalletTopupAndLedgerThroughTheDispatcher) {
    control.on("GET", "/v1/wallet",
               ScriptedResponse::json(200, R"({"balance_cents":1200,"denominations_cents":[500,1000]})"));
    auto [wallet_ok, wallet] = call("my_server_wallet", json::object());
    ASSERT_TRUE(wallet_ok) << wallet;
    EXPECT_EQ(wallet["balance_cents"], 1200);
    // The scripted body names no currency, so this value is filled in on the client's side.
    EXPECT_EQ(wallet["currency"], "USD");

    std::string checkout = "https://pay.example/tu_1";
    // The handler holds checkout by reference, so assigning a new address later changes the next
    // answer without scripting the route again.
    control.on("POST", "/v1/topups", [&](const RecordedRequest&) {
        return ScriptedResponse::json(200, json{{"topup_id", "tu_1"}, {"checkout_url", checkout}}.dump());
    });
    auto [paid_ok, paid] = call("my_server_topup", json{{"denomination", 500}});
    ASSERT_TRUE(paid_ok) << paid;
    EXPECT_EQ(paid["topup_id"], "tu_1");
    EXPECT_NE(opened().find(checkout), std::string::npos);

    // The top-up request itself still succeeds with a plain http address; the failure comes at the
    // opening step, and the record must not gain tu_2.
    checkout = "http://pay.example/tu_2";
    auto [plain_ok, plain] = call("my_server_topup", json{{"denomination", 500}, {"referralCode", "  "}});
    EXPECT_FALSE(plain_ok);
    EXPECT_EQ(plain["details"]["reason"], "checkout_open_failed");
    EXPECT_EQ(opened().find("tu_2"), std::string::npos);

    auto [bad_ok, bad] = call("my_server_topup", json{{"denomination", "500"}});
    EXPECT_FALSE(bad_ok);
    EXPECT_TRUE(bad.is_string()) << bad;  // the dispatcher's argument error: nothing was sent

    std::vector<std::string> targets;
    control.on("GET", "/v1/billing/ledger", [&](const RecordedRequest& req) {
        targets.push_back(req.target);
        return ScriptedResponse::json(
            200, R"({"balance_cents":0,"window_days":7,"totals":{"topup_cents":0,"charge_cents":0}})");
    });
    EXPECT_TRUE(call("my_server_billing_ledger", json{{"days", 7}}).first);
    EXPECT_TRUE(call("my_server_billing_ledger", json::object()).first);
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/billing/ledger?days=7", "/v1/billing/ledger"}));
    // One wallet, two top-ups and two ledger requests make five; the top-up with a text
    // denomination adds none.
    EXPECT_EQ(control.request_count(), 5u);
}

}  // namespace
}  // namespace tolm::commands
