// The own-server client the assistant's listings read: the control plane's server list (mirrored as it is
// read) and wallet, the failures remembered from the lists, and the orders and order steps remembered by
// the order commands.
#include "src/control_plane/orders.hpp"
#include "src/control_plane/servers.hpp"
#include "src/services/listings/listings.hpp"
#include "src/store/db.hpp"

namespace tolm::services {

namespace {

CpError from_cp(const control_plane::CpError& e) {
    return CpError{e.code, e.message, e.request_id, e.details, e.retryable};
}

ServerFailure failure_of(const control_plane::servers::MyServerFailure& f) {
    return ServerFailure{f.stage, f.code, f.message, f.retryable};
}

class LiveOwnServers final : public OwnServers {
  public:
    explicit LiveOwnServers(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

    base::Result<OwnServerList, CpError> list_with_pool() override {
        auto listed = control_plane::servers::list_with_pool(store_.get(), base::CancellationToken::none());
        if (!listed)
            return base::err(from_cp(listed.error()));
        OwnServerList out;
        for (const auto& s : listed->servers) {
            OwnServer o{s.server_id,
                        s.name,
                        s.region,
                        s.state,
                        s.ip,
                        s.local_node_id,
                        s.monthly_usd,
                        s.daily_price_cents,
                        s.transfer_gib,
                        s.paid_until,
                        s.billing_state,
                        s.traffic_used_bytes,
                        s.traffic_limit_bytes,
                        s.traffic_reset_at,
                        s.traffic_state,
                        s.provider_gone,
                        std::nullopt};
            if (s.failure)
                o.failure = failure_of(*s.failure);
            out.servers.push_back(std::move(o));
        }
        if (listed->traffic_pool)
            out.traffic_pool =
                TrafficPool{listed->traffic_pool->used_bytes, listed->traffic_pool->limit_bytes};
        return out;
    }
    base::Result<Wallet, CpError> wallet() override {
        auto w = control_plane::servers::wallet();
        if (!w)
            return base::err(from_cp(w.error()));
        return Wallet{w->balance_cents, w->currency, w->updated_at};
    }
    std::optional<ServerFailure> server_failure(const std::string& server_id) override {
        auto f = control_plane::servers::server_failure(server_id);
        return f ? std::optional(failure_of(*f)) : std::nullopt;
    }
    std::optional<ServerOrder> latest_order_for_server(const std::string& server_id) override {
        auto order = control_plane::servers::latest_order_for_server(server_id);
        if (!order)
            return std::nullopt;
        ServerOrder out{order->order_id, order->state, std::nullopt};
        if (order->failure)
            out.failure =
                OrderFailure{order->failure->code, order->failure->message, order->failure->retryable};
        return out;
    }
    std::vector<OrderEvent> recent_order_events(const std::string& order_id, std::size_t count) override {
        std::vector<OrderEvent> out;
        for (auto& e : control_plane::servers::recent_order_events(order_id)) {
            if (out.size() == count)
                break;
            out.push_back(OrderEvent{std::move(e.at), std::move(e.state), std::move(e.detail)});
        }
        return out;
    }

  private:
    std::shared_ptr<store::Store> store_;
};

}  // namespace

std::shared_ptr<OwnServers> live_own_servers(std::shared_ptr<store::Store> store) {
    return std::make_shared<LiveOwnServers>(std::move(store));
}

}  // namespace tolm::services
