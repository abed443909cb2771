// The own-server and billing commands, over the agent's bodies: the list and one server, the sync, the
// credential, rename and events, the catalog, the order commands, rebuild and destroy, and the wallet, its
// top-up and its ledger. Events go out through the application's UI event emitter.
#include "base/ui_event.hpp"
#include "platform/shell/opener.hpp"
#include "src/app_commands/own_servers.hpp"
#include "src/commands/bodies.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;
namespace own = app_commands::commands;

// Fills the registry with handlers that unpack the JSON arguments and pass them to the own-server
// functions, returning what those answer. Required texts are dereferenced without a test, so a
// handler counts on its arguments having been checked before it runs. Optional ones either get a
// default here or travel on as an empty optional. Handlers that can announce changes share one
// emitter, and those that need the service object take it from the call's context.
std::optional<std::int64_t> opt_integer(const json& args, const char* key) {
    const auto it = args.find(key);
    // A missing key, a null, a string such as "7" and a float such as 7.5 all count as absent; get
    // would throw on the string and cut the float to 7.
    if (it == args.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

void bind_own_servers(Registry& r) {
    // The lambdas copy this local, because they run after the function has returned.
    const control_plane::Emit emit = base::emit_ui_event;
    r.bind("my_server_list",
           [emit](const json&, const Context& c) { return own::my_server_list(c.services.get(), emit); });
    r.bind("my_server_get", [](const json& a, const Context& c) {
        return own::my_server_get(c.services, *opt_text(a, "serverId"));
    });
    r.bind("my_server_sync", [emit](const json&, const Context&) { return own::my_server_sync(emit); });
    r.bind("my_server_catalog", [](const json& a, const Context& c) {
        return own::my_server_catalog(c.services.get(), opt_bool(a, "fresh").value_or(false));
    });
    // The key comes from the caller, so repeating a purchase with the same key yields the same
    // order.
    r.bind("my_server_create", [](const json& a, const Context&) {
        return own::my_server_create(*opt_text(a, "region"), *opt_text(a, "plan"),
                                     *opt_text(a, "idempotencyKey"));
    });
    r.bind("my_server_checkout",
           [](const json& a, const Context&) { return own::my_server_checkout(*opt_text(a, "orderId")); });
    r.bind("my_server_cancel_order", [](const json& a, const Context&) {
        return own::my_server_cancel_order(*opt_text(a, "orderId"));
    });
    r.bind("my_server_order_get",
           [](const json& a, const Context&) { return own::my_server_order_get(*opt_text(a, "orderId")); });
    r.bind("my_server_events",
           [](const json& a, const Context&) { return own::my_server_events(*opt_text(a, "serverId")); });
    r.bind("my_server_credentials", [](const json& a, const Context&) {
        return own::my_server_credentials(*opt_text(a, "serverId"));
    });
    r.bind("my_server_rename", [](const json& a, const Context&) {
        return own::my_server_rename(*opt_text(a, "serverId"), *opt_text(a, "name"));
    });
    r.bind("my_server_rebuild", [](const json& a, const Context&) {
        // Without "confirm" the call goes on as unconfirmed.
        return own::my_server_rebuild(*opt_text(a, "serverId"), opt_bool(a, "confirm").value_or(false));
    });
    r.bind("my_server_destroy", [emit](const json& a, const Context& c) {
        return own::destroy_server_with(c.services.get(), *opt_text(a, "serverId"),
                                        opt_bool(a, "confirm").value_or(false), emit);
    });
    r.bind("my_server_wallet", [](const json&, const Context&) { return own::my_server_wallet(); });
    r.bind("my_server_topup", [](const json& a, const Context&) {
        // A missing denomination becomes 0, while a missing referral code stays absent.
        return own::my_server_topup(opt_integer(a, "denomination").value_or(0), opt_text(a, "referralCode"),
                                    shell::open_url_with_system);
    });
    r.bind("my_server_billing_ledger", [](const json& a, const Context&) {
        // Absent days stay absent, so the request then carries no days query.
        return own::my_server_billing_ledger(opt_integer(a, "days"));
    });
}

}  // namespace tolm::commands
