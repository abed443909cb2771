#include "src/control_plane/orders.hpp"

#include <mutex>

#include "base/ids.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"
#include "src/control_plane/events.hpp"
#include "src/control_plane/server_list.hpp"

namespace tolm::control_plane::servers {

using nlohmann::json;

namespace {

struct RememberedOrderEvent {
    std::string order_id;
    MyServerOrderEvent event;
};

std::mutex g_orders_mu;
std::vector<MyServerOrder> g_orders;  // oldest first
std::mutex g_order_events_mu;
std::vector<RememberedOrderEvent> g_order_events;  // oldest first

// Every field may be missing, null or, in the array form, left off the end.
auto order_field(auto& out) {
    out.reset();
    return [&out](const base::JsonNode& n) { return json_read(n, out); };
}

std::string order_now_text() {
    return base::format_rfc3339_ms(base::now_ms());
}

void remember_order(const MyServerOrder& order) {
    std::lock_guard lock(g_orders_mu);
    std::erase_if(g_orders, [&](const MyServerOrder& o) { return o.order_id == order.order_id; });
    g_orders.push_back(order);
    if (g_orders.size() > kRememberedOrders)
        g_orders.erase(g_orders.begin(), g_orders.end() - kRememberedOrders);
}

void remember_step(const MyServerOrder& order) {
    MyServerOrderEvent step{order_now_text(), order.state,
                            order.failure ? std::optional(order.failure->message) : std::nullopt};
    std::lock_guard lock(g_order_events_mu);
    g_order_events.push_back({order.order_id, std::move(step)});
    if (g_order_events.size() > kRememberedOrderSteps)
        g_order_events.erase(g_order_events.begin(), g_order_events.end() - kRememberedOrderSteps);
}

CpResult<std::string> order_segment(const std::string& order_id) {
    return id_segment(order_id, "订单编号不合法", "invalid_order_id");
}

bool is_visible_ascii_key(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

CpResult<RawOrder> read_order_reply(const json& reply) {
    auto raw = read_raw_order(reply);
    if (!raw)
        return base::err(CpError::invalid_response("订单响应格式不正确"));
    return std::move(*raw);
}

// The call on an existing order: send, read, merge with what is remembered of it.
// `state_before`, when given, receives the state of the order remembered before the merge.
template <class Send>
CpResult<MyServerOrder> follow_order(const std::string& order_id, Send send,
                                     std::optional<std::string>* state_before = nullptr) {
    auto segment = order_segment(order_id);
    if (!segment)
        return base::err(std::move(segment.error()));
    auto client = ControlPlane::current(kDefaultTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    auto reply = send(*client, "/v1/orders/" + *segment);
    if (!reply)
        return base::err(std::move(reply.error()));
    auto remembered = remembered_order(order_id);
    if (state_before && remembered)
        *state_before = remembered->state;
    auto raw = read_order_reply(*reply);
    if (!raw)
        return base::err(std::move(raw.error()));
    return merge_order(std::move(*raw), order_id, remembered, std::nullopt, std::nullopt);
}

}  // namespace

base::JsonStatus json_read(const base::JsonNode& node, MyServerOrderFailure& f) {
    return base::JsonRecord("MyServerOrderFailure")
        .required("code", f.code)
        .defaulted("message", f.message)
        .required("retryable", f.retryable)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, RawOrder& o) {
    return base::JsonRecord("RawOrder")
        .defaulted("order_id", order_field(o.order_id))
        .defaulted("state", order_field(o.state))
        .defaulted("region", order_field(o.region))
        .defaulted("plan", order_field(o.plan))
        .defaulted("amount_usd", order_field(o.amount_usd))
        .defaulted("created_at", order_field(o.created_at))
        .defaulted("expires_at", order_field(o.expires_at))
        .defaulted("server_id", order_field(o.server_id))
        .defaulted("failure", order_field(o.failure))
        .defaulted("charge_mode", order_field(o.charge_mode))
        .read(node);
}

std::optional<RawOrder> read_raw_order(const json& value) {
    auto read = base::json_from_value<RawOrder>(value);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

CpResult<MyServerOrder> merge_order(RawOrder raw, const std::string& order_id,
                                    const std::optional<MyServerOrder>& remembered,
                                    const std::optional<std::string>& region_hint,
                                    const std::optional<std::string>& plan_hint) {
    auto first = [](std::optional<std::string> own, const std::string* kept,
                    const std::optional<std::string>& hint) -> std::string {
        if (own)
            return std::move(*own);
        if (kept)
            return *kept;
        return hint.value_or(std::string());
    };
    const MyServerOrder* r = remembered ? &*remembered : nullptr;
    MyServerOrder order;
    if (raw.state)
        order.state = std::move(*raw.state);
    else if (r)
        order.state = r->state;
    else
        return base::err(CpError::invalid_response("订单响应缺少 state"));
    if (auto checked = validate_state(
            order.state, {"pending_payment", "paid", "provisioning", "ready", "failed", "cancelled"}, "订单");
        !checked)
        return base::err(std::move(checked.error()));
    order.order_id = raw.order_id ? std::move(*raw.order_id) : order_id;
    order.region = first(std::move(raw.region), r ? &r->region : nullptr, region_hint);
    order.plan = first(std::move(raw.plan), r ? &r->plan : nullptr, plan_hint);
    order.amount_usd = raw.amount_usd ? *raw.amount_usd : r ? r->amount_usd : 0;
    order.created_at = raw.created_at ? std::move(*raw.created_at) : r ? r->created_at : order_now_text();
    order.expires_at = raw.expires_at ? std::move(raw.expires_at) : r ? r->expires_at : std::nullopt;
    order.server_id = raw.server_id ? std::move(raw.server_id) : r ? r->server_id : std::nullopt;
    order.failure = raw.failure ? std::move(raw.failure) : r ? r->failure : std::nullopt;
    order.charge_mode = raw.charge_mode ? std::move(*raw.charge_mode) : r ? r->charge_mode : "upfront";
    if (auto checked = validate_state(order.charge_mode, {"upfront", "at_ready"}, "扣费口径"); !checked)
        return base::err(std::move(checked.error()));

    const auto previous = remembered_order(order.order_id);
    remember_order(order);
    if (!previous || previous->state != order.state)
        remember_step(order);
    return order;
}

std::optional<MyServerOrder> remembered_order(const std::string& order_id) {
    std::lock_guard lock(g_orders_mu);
    for (const auto& o : g_orders)
        if (o.order_id == order_id)
            return o;
    return std::nullopt;
}

std::optional<MyServerOrder> latest_order_for_server(const std::string& server_id) {
    std::lock_guard lock(g_orders_mu);
    for (auto it = g_orders.rbegin(); it != g_orders.rend(); ++it)
        if (it->server_id && *it->server_id == server_id)
            return *it;
    return std::nullopt;
}

std::vector<MyServerOrderEvent> recent_order_events(const std::string& order_id) {
    std::vector<MyServerOrderEvent> out;
    std::lock_guard lock(g_order_events_mu);
    for (auto it = g_order_events.rbegin(); it != g_order_events.rend() && out.size() < kRememberedOrders;
         ++it)
        if (it->order_id == order_id)
            out.push_back(it->event);
    return out;
}

std::string new_idempotency_key() {
    return base::uuid_v4();
}

CpResult<MyServerOrder> create(const std::string& region, const std::string& plan,
                               const std::string& idempotency_key) {
    // The key goes out as a header value: a control character or a line break would forge headers.
    if (!is_visible_ascii_key(idempotency_key))
        return base::err(CpError::make("INVALID_ARGUMENT", "幂等键只能是可见 ASCII 字符", false,
                                       json{{"reason", "invalid_idempotency_key"}}));
    auto client = ControlPlane::current(kDefaultTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    auto reply = client->post("/v1/orders", json{{"region", region}, {"plan", plan}}, idempotency_key);
    if (!reply)
        return base::err(std::move(reply.error()));
    auto raw = read_order_reply(*reply);
    if (!raw)
        return base::err(std::move(raw.error()));
    if (!raw->order_id)
        return base::err(CpError::invalid_response("下单响应缺少 order_id"));
    const std::string order_id = *raw->order_id;
    auto order = merge_order(std::move(*raw), order_id, std::nullopt, region, plan);
    if (order)
        events::emit_order_changed(*order);
    return order;
}

CpResult<MyServerOrder> checkout(const std::string& order_id) {
    auto order = follow_order(order_id, [](const ControlPlane& client, const std::string& path) {
        return client.post(path + "/checkout", std::nullopt, new_idempotency_key());
    });
    if (order)
        events::emit_order_changed(*order);
    return order;
}

CpResult<MyServerOrder> cancel_order(const std::string& order_id) {
    auto order = follow_order(order_id, [](const ControlPlane& client, const std::string& path) {
        return client.post(path + "/cancel", std::nullopt, new_idempotency_key());
    });
    if (order)
        events::emit_order_changed(*order);
    return order;
}

CpResult<MyServerOrder> get_order(const std::string& order_id) {
    std::optional<std::string> state_before;
    auto order = follow_order(
        order_id, [](const ControlPlane& client, const std::string& path) { return client.get(path); },
        &state_before);
    if (order && (!state_before || *state_before != order->state))
        events::emit_order_changed(*order);
    return order;
}

json to_json(const MyServerOrderFailure& f) {
    return json{{"code", f.code}, {"message", f.message}, {"retryable", f.retryable}};
}

json to_json(const MyServerOrder& o) {
    return json{{"order_id", o.order_id},
                {"state", o.state},
                {"region", o.region},
                {"plan", o.plan},
                {"amount_usd", o.amount_usd},
                {"created_at", o.created_at},
                {"expires_at", o.expires_at ? json(*o.expires_at) : json()},
                {"server_id", o.server_id ? json(*o.server_id) : json()},
                {"failure", o.failure ? to_json(*o.failure) : json()},
                {"charge_mode", o.charge_mode}};
}

json to_json(const std::vector<MyServerOrderEvent>& events) {
    json out = json::array();
    for (const auto& e : events)
        out.push_back(
            json{{"at", e.at}, {"state", e.state}, {"detail", e.detail ? json(*e.detail) : json()}});
    return out;
}

void forget_orders_for_testing() {
    {
        std::lock_guard lock(g_orders_mu);
        g_orders.clear();
    }
    std::lock_guard lock(g_order_events_mu);
    g_order_events.clear();
}

}  // namespace tolm::control_plane::servers
