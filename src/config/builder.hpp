// The proxy-core configuration document: the node and input records, their checks, the outbound and inbound
// objects, and build_routed_multi, which assembles the whole JSON document from the nodes, the input and a
// routing plan. Pure computation: no files, no state (it only logs the nodes it leaves out).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "src/rules/plan.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::config::builder {

using runtime::RuntimeError;

struct Shadowsocks {
    std::string password;
    std::string method;
};

// VLESS over TLS with Reality.
struct Vless {
    std::string uuid;
    std::optional<std::string> flow;
    std::string server_name;
    std::string public_key;
    std::string short_id;
    std::optional<std::string> fingerprint;  // absent: "chrome"
};

struct Hysteria2 {
    std::string password;
    std::string server_name;
    bool insecure = false;
};

using ProtocolConfig = std::variant<Shadowsocks, Vless, Hysteria2>;

struct NodeDescriptor {
    std::string id;
    std::string name;
    std::string server;
    std::uint16_t server_port = 0;
    ProtocolConfig protocol;
};

struct BuildInput {
    NodeDescriptor node;
    std::uint16_t mixed_port = 0;
    std::uint16_t clash_port = 0;
    std::string clash_secret;
    std::string log_level = "warn";
    bool tun = false;
    std::vector<std::string> tun_excludes;

    // Proxy mode; the log level comes from TOLM_SINGBOX_LOG, read at every call.
    static BuildInput create(NodeDescriptor node, std::uint16_t mixed_port, std::uint16_t clash_port,
                             std::string clash_secret);
};

// The TUN interface address of the helper's identity record.
inline constexpr const char* kTunAddress = "172.19.0.1/30";

base::Result<void, RuntimeError> validate_input(const BuildInput& input);
base::Result<void, RuntimeError> validate_node(const NodeDescriptor& node);
base::Result<nlohmann::json, RuntimeError> node_outbound(const NodeDescriptor& node, const std::string& tag);
nlohmann::json inbound(const BuildInput& input);

// When the bundled core does not dial `method` (one the application takes), the error that says so:
// "RUNTIME_CONFIG_INVALID" with details {"reason": "unsupported_method", "method": method}, which name the
// method for the window. Nothing for a method it dials or one the application does not take at all.
std::optional<RuntimeError> refuse_undialable(std::string_view method);

// `selected` is the id of the node the "proxy" selector starts on; the first node when it names none. Nodes
// whose method the bundled core does not dial are left out (and logged, without their passwords); when
// `selected` is one of them, or nothing else is left, the build fails with that node's refuse_undialable
// error.
base::Result<nlohmann::json, RuntimeError> build_routed_multi(const BuildInput& input,
                                                              const std::vector<NodeDescriptor>& nodes,
                                                              std::string_view selected,
                                                              const rules::plan::RoutePlan& plan);

// The member of the "route-local" selector that carries a routing mode: "direct" for "direct", "proxy" for
// the others.
std::string route_local_member(std::string_view routing_mode);

// A built configuration set on the node `node_id` (its "proxy" selector's default) and, when it has the
// "route-local" selector and `routing_mode` is "direct" or "proxy_all", on that mode's member: what a switch
// of the running core changed, for a core that starts again from this document. An error text when the node
// is not one of the selector's members (the document is then left as it was).
base::Result<void, std::string> reselect(nlohmann::json& config, std::string_view node_id,
                                         std::string_view routing_mode);

}  // namespace tolm::config::builder
