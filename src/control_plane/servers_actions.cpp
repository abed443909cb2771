// The changes the user makes to an own server (rename, rebuild, destroy), its event list, and the wallet with
// its top-up.
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/orders.hpp"
#include "src/control_plane/servers.hpp"
#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"

namespace tolm::control_plane::servers {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kDestroyTimeout{30};

CpError confirm_required(const char* message) {
    return CpError::make("PRECONDITION_FAILED", message, false, json{{"reason", "confirm_required"}});
}

// The server as the control plane has it now, else as the mirror last saw it; no failure is reported.
std::optional<MyServer> current_record(const ControlPlane& client, const std::string& server_id) {
    auto fetched = get_with(client, server_id);
    if (fetched)
        return std::move(*fetched);
    return local_server(server_id);
}

// A request about one server: its path ("/v1/servers/{id}") and the client to send it with.
struct ServerCall {
    std::string path;
    ControlPlane client;
};

CpResult<ServerCall> server_call(const std::string& server_id) {
    auto segment = server_id_segment(server_id);
    if (!segment)
        return base::err(std::move(segment.error()));
    auto client = ControlPlane::current(kDefaultTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    return ServerCall{"/v1/servers/" + *segment, std::move(*client)};
}

// What a confirmed change of one server starts from: the request's path, the client, and the server's
// record before the change (the control plane's, else the mirror's, else none).
struct ConfirmedChange {
    std::string path;
    ControlPlane client;
    std::optional<MyServer> before;
};

CpResult<ConfirmedChange> start_confirmed(const std::string& server_id, bool confirm, const char* refusal,
                                          const char* action) {
    if (!confirm)
        return base::err(confirm_required(refusal));
    auto call = server_call(server_id);
    if (!call)
        return base::err(std::move(call.error()));
    auto before = current_record(call->client, server_id);
    return ConfirmedChange{call->path + "/" + action, std::move(call->client), std::move(before)};
}

// The new server a rebuild makes: the old one's name, place and prices, paid for a day, nothing else known.
MyServer rebuilt_from(const MyServer& old, const RebuildOutcome& outcome) {
    MyServer s;
    s.server_id = outcome.new_server_id;
    s.name = old.name;
    s.region = old.region;
    s.plan = old.plan;
    s.hourly_usd = old.hourly_usd;
    s.monthly_usd = old.monthly_usd;
    s.daily_price_cents = old.daily_price_cents;
    s.transfer_gib = old.transfer_gib;
    s.state = outcome.state;
    const std::int64_t now = store::now_ms();
    s.created_at = base::format_rfc3339_ms(now);
    s.paid_until = store::iso_from_ms(now + 86'400'000);
    s.billing_state = "active";
    s.charge_mode = default_charge_mode();
    s.traffic_state = default_traffic_state();
    return s;
}

}  // namespace

json RebuildOutcome::to_json() const {
    return json{{"newServerId", new_server_id}, {"state", state}};
}

CpResult<MyServer> rename(const std::string& server_id, const std::string& name) {
    auto call = server_call(server_id);
    if (!call)
        return base::err(std::move(call.error()));
    // The name goes as typed: judging it is the control plane's part.
    auto reply = call->client.patch(call->path, json{{"name", name}});
    if (!reply)
        return base::err(std::move(reply.error()));
    auto server = mirrored_server(*reply, "服务器重命名响应格式不正确");
    if (!server)
        return server;
    if (auto store = store::GLOBAL.get(); store && server->local_node_id) {
        auto conn = store->conn();
        if (auto renamed = store::configs::rename_node(*conn, *server->local_node_id, server->name); !renamed)
            base::log::warn(kTarget, "同步节点名失败：{}", renamed.error().display());
    }
    return server;
}

CpResult<MyServerEvents> events(const std::string& server_id) {
    auto call = server_call(server_id);
    if (!call)
        return base::err(std::move(call.error()));
    auto reply = call->client.get(call->path + "/events");
    if (!reply)
        return base::err(std::move(reply.error()));
    auto read = read_events(*reply);
    if (!read)
        return base::err(CpError::invalid_response("服务器创建记录格式不正确"));
    return std::move(*read);
}

CpResult<RebuildOutcome> rebuild(const std::string& server_id, bool confirm) {
    auto change = start_confirmed(server_id, confirm, "重新建一台需要二次确认", "rebuild");
    if (!change)
        return base::err(std::move(change.error()));
    const auto& old = change->before;
    auto reply = change->client.post(change->path, json{{"confirm", true}}, new_idempotency_key());
    if (!reply)
        return base::err(std::move(reply.error()));
    RebuildOutcome outcome;
    const auto id = reply->is_object() ? reply->find("new_server_id") : reply->end();
    if (!reply->is_object() || id == reply->end() || !id->is_string() ||
        base::utf8::trim(id->get<std::string>()).empty())
        return base::err(CpError::invalid_response("重建响应缺少 new_server_id"));
    outcome.new_server_id = id->get<std::string>();
    const auto state = reply->find("state");
    outcome.state = state != reply->end() && state->is_string() ? state->get<std::string>() : "creating";
    if (auto checked = validate_server_state(outcome.state, "新服务器"); !checked)
        return base::err(std::move(checked.error()));
    if (old)
        if (auto store = store::GLOBAL.get()) {
            auto conn = store->conn();
            cache_server(*conn, rebuilt_from(*old, outcome));
        }
    return outcome;
}

CpResult<MyServer> destroy(const std::string& server_id, bool confirm, const Emit& emit) {
    auto change = start_confirmed(server_id, confirm, "销毁需要二次确认", "destroy");
    if (!change)
        return base::err(std::move(change.error()));
    auto& record = change->before;
    auto reply = change->client.post_with_timeout(change->path, json{{"confirm", true}},
                                                  new_idempotency_key(), kDestroyTimeout);
    if (!reply)
        return base::err(std::move(reply.error()));
    if (!record)
        return base::err(
            CpError::make("NOT_FOUND", "找不到这台服务器", false, json{{"reason", "server_gone"}}));
    record->state = "destroying";
    if (auto store = store::GLOBAL.get()) {
        std::optional<std::string> removed;
        {
            auto conn = store->conn();
            cache_and_link(*conn, *record);
            removed = forget_destroyed_node(*conn, *record);
        }
        if (removed)
            emit_node_list_changed(*store, "node_deleted", std::nullopt, {*removed}, emit);
    } else if (record->node_id && secrets::installed() != nullptr) {
        (void)secrets::delete_secret("node:" + *record->node_id);
    }
    return std::move(*record);
}

CpResult<MyServerWallet> wallet() {
    auto client = ControlPlane::current(kDefaultTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    auto reply = client->get("/v1/wallet");
    if (!reply)
        return base::err(std::move(reply.error()));
    return parse_wallet(*reply);
}

CpResult<MyServerTopup> topup(std::int64_t denomination_cents,
                              const std::optional<std::string>& referral_code) {
    if (denomination_cents < 1)
        return base::err(CpError::make("PRECONDITION_FAILED", "充值面额不合法", false,
                                       json{{"reason", "invalid_denomination"}}));
    auto client = ControlPlane::current(kDefaultTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    json body{{"denomination_cents", denomination_cents}};
    if (referral_code)
        if (const auto code = base::utf8::trim(*referral_code); !code.empty())
            body["referral_code"] = std::string(code);
    auto reply = client->post("/v1/topups", std::move(body), new_idempotency_key());
    if (!reply)
        return base::err(std::move(reply.error()));
    return parse_topup(*reply, denomination_cents);
}

}  // namespace tolm::control_plane::servers
