// The account and own-server events as the page receives them through the process's emitter.
#include "src/control_plane/events.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.hpp"
#include "base/ui_event.hpp"

namespace tolm::control_plane::events {
namespace {

using nlohmann::json;

struct Recorder {
    Recorder() {
        previous = base::install_ui_emitter(
            [this](const std::string& name, json payload) { sent.emplace_back(name, std::move(payload)); });
    }
    ~Recorder() { base::install_ui_emitter(previous); }
    base::UiEmitter previous;
    std::vector<std::pair<std::string, json>> sent;
};

bool whole_seconds_utc(const json& stamp) {
    const std::string text = stamp.get<std::string>();
    return text.size() == 20 && text.back() == 'Z' && text.find('.') == std::string::npos;
}

TEST(Events, PayloadsOfTheFourEvents) {
    Recorder r;
    servers::MyServerOrder order;
    order.order_id = "ord_1";
    order.state = "pending_payment";
    emit_order_changed(order);
    order.failure = servers::MyServerOrderFailure{"PAY_FAILED", "付款失败", true};
    order.server_id = "srv_1";
    emit_order_changed(order);

    servers::ServerRecord server;
    server.server_id = "srv_1";
    server.name = "东京";
    server.state = "error";
    server.failure = servers::MyServerFailure{"boot", "BOOT_FAILED", "没起来", false};
    emit_server_changed(server);
    emit_server_renamed(server);
    emit_account_cleared("auth_required");

    ASSERT_EQ(r.sent.size(), 5u);
    const json& bare = r.sent[0].second;
    EXPECT_EQ(r.sent[0].first, "my-server-order-changed");
    EXPECT_TRUE(bare["failure"].is_null());
    EXPECT_TRUE(bare["server_id"].is_null());
    EXPECT_TRUE(whole_seconds_utc(bare["at"]));
    EXPECT_TRUE(whole_seconds_utc(bare["emitted_at"]));
    json keys = json::array();
    for (const auto& [key, value] : bare.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              json({"at", "contract_version", "emitted_at", "failure", "order_id", "server_id", "state"}));
    EXPECT_EQ(r.sent[1].second["failure"].dump(),
              R"({"code":"PAY_FAILED","message":"付款失败","retryable":true})");

    const json& changed = r.sent[2].second;
    EXPECT_EQ(r.sent[2].first, "my-server-changed");
    EXPECT_TRUE(changed["node_id"].is_null());
    EXPECT_EQ(changed["failure"]["stage"], "boot");
    EXPECT_TRUE(changed.contains("at"));

    const json& renamed = r.sent[3].second;
    EXPECT_EQ(r.sent[3].first, "my-server-renamed");
    EXPECT_EQ(renamed["name"], "东京");
    EXPECT_TRUE(renamed["local_node_id"].is_null());
    EXPECT_FALSE(renamed.contains("at"));

    const json& cleared = r.sent[4].second;
    EXPECT_EQ(r.sent[4].first, "my-server-account-cleared");
    EXPECT_EQ(cleared.size(), 3u);
    EXPECT_EQ(cleared["reason"], "auth_required");
    for (const auto& [name, payload] : r.sent)
        EXPECT_EQ(payload["contract_version"], "2.32.0") << name;
}

TEST(Events, NothingIsSentBeforeTheShellIsUp) {
    const base::UiEmitter previous = base::install_ui_emitter({});
    base::log::ScopedCapture capture(base::log::LevelFilter::Warn);
    emit_account_cleared("token_invalid");
    EXPECT_EQ(capture.sink().records().size(), 1u);
    EXPECT_TRUE(capture.sink().contains("[agent] emit my-server-account-cleared before AppHandle was set"));
    base::install_ui_emitter(previous);
}

}  // namespace
}  // namespace tolm::control_plane::events
