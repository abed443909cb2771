#include "src/control_plane/servers.hpp"

#include "base/log.hpp"
#include "base/percent.hpp"
#include "src/secrets/store.hpp"
#include "src/seed/events.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"

namespace tolm::control_plane {

namespace {

using nlohmann::json;
constexpr const char* kTarget = "tolm_lib::control_plane::servers";

std::optional<std::string> text_at(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Mirrors the fetched state; an unknown server gets a row of what the reply names.
void cache_into_mirror(const MyServer& server) {
    auto store = store::GLOBAL.get();
    if (!store)
        return;
    auto conn = store->conn();
    auto existing = store::servers::get(*conn, server.server_id);
    if (!existing) {
        base::log::warn(kTarget, "读取本地服务器记录失败 server={}：{}", server.server_id,
                        existing.error().display());
        return;
    }
    store::servers::ServerInput input;
    if (*existing) {
        const auto& row = **existing;
        input = store::servers::ServerInput{
            row.id,           row.provider,   row.name,          row.region,      row.plan,
            row.state,        std::nullopt,   row.hourly_usd,    row.monthly_usd, row.daily_price_cents,
            row.transfer_gib, row.paid_until, row.billing_state, row.created_at};
    } else {
        input.id = server.server_id;
    }
    input.state = server.state;
    for (auto [key, field] :
         {std::pair{"name", &input.name}, std::pair{"region", &input.region}, std::pair{"plan", &input.plan}})
        if (auto value = text_at(server.record, key))
            *field = std::move(*value);
    if (auto written = store::servers::upsert(*conn, input); !written)
        base::log::warn(kTarget, "缓存服务器记录失败 server={}：{}", server.server_id,
                        written.error().display());
}

}  // namespace

void emit_node_list_changed(store::Store& store, const std::string& reason,
                            const std::optional<std::string>& config_id,
                            const std::vector<std::string>& changed_node_ids, const Emit& emit) {
    if (emit)
        emit("node-list-changed",
             seed::node_list_changed_payload(store, reason, config_id, changed_node_ids));
}

bool forget_gone_owned_node(store::Store& store, const OrphanOwnedNode& node, const Emit& emit) {
    if (!node.password_ref.empty() && secrets::installed() != nullptr)
        if (auto removed = secrets::delete_secret(node.password_ref); !removed)
            base::log::warn(kTarget, "删除节点密码失败 node={}：{}", node.node_id, removed.error().message());
    bool deleted = false;
    {
        auto conn = store.conn();
        auto removed = store::configs::remove_node(*conn, node.node_id);
        if (!removed) {
            base::log::warn(kTarget, "删除节点失败 node={}：{}", node.node_id, removed.error().display());
            return false;
        }
        deleted = *removed;
    }
    if (deleted)
        emit_node_list_changed(store, "node_deleted", std::nullopt, {node.node_id}, emit);
    return deleted;
}

namespace servers {

CpResult<MyServer> get(const std::string& server_id, std::chrono::milliseconds timeout) {
    const auto segment = base::encode_path_segment(server_id);
    if (!segment)
        return base::err(CpError::make("INVALID_ARGUMENT", "服务器编号不合法", false,
                                       json{{"reason", "invalid_server_id"}}));
    auto client = ControlPlane::current(timeout);
    if (!client)
        return base::err(std::move(client.error()));
    auto reply = client->get("/v1/servers/" + *segment);
    if (!reply)
        return base::err(std::move(reply.error()));
    auto id = reply->is_object() ? text_at(*reply, "server_id") : std::nullopt;
    auto state = reply->is_object() ? text_at(*reply, "state") : std::nullopt;
    if (!id || !state)
        return base::err(CpError::invalid_response("服务器响应格式不正确"));
    MyServer server{std::move(*id), std::move(*state), std::move(*reply)};
    cache_into_mirror(server);
    return server;
}

}  // namespace servers

}  // namespace tolm::control_plane
