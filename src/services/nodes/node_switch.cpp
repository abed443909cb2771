// The node switch: while disconnected it only records the choice; while connected it points the running
// core's "proxy" selector at the node, reads it back and only then records it, in the store and in the
// connection's record, before it answers. The core is never restarted; when the supervisor restarts a
// crashed one, it starts from the node recorded here.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/http.hpp"
#include "base/json_optional.hpp"
#include "base/log.hpp"
#include "base/ui_event.hpp"
#include "base/utf8.hpp"
#include "src/config/builder.hpp"
#include "src/services/connection/clash_api.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/supervisor/manager_supervise.hpp"

namespace tolm::services {

namespace {

using nlohmann::json;
using store::configs::Node;

constexpr const char* kSelector = "proxy";

// Several different refusals share this one code, so a client has to tell them apart by the
// "reason" in the details.
Error precondition(std::string message, const char* reason) {
    return svc_error_with_details("PRECONDITION_FAILED", std::move(message), {{"reason", reason}});
}

bool is_ip_literal(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

// Works in stages: answer at once if the node is already the recorded one, take the profile's
// switch guard, check membership and that no connect or restart is under way, then take either the
// offline path (store only) or the live path (selector, read-back, store, record).
JsonResult WiredServices::node_switch(std::optional<std::string> profile_id, std::string node_id) {
    auto resolved = resolve_config(profile_id);
    if (!resolved)
        return base::err(std::move(resolved).error());
    const store::configs::Config profile = *resolved;
    const std::optional<std::string> previous = profile.current_node_id;
    const ConnectionState state = connection_state();

    // Choosing the recorded node again writes nothing, takes no guard and sends no event. The name
    // stays null when the list cannot be read or no longer holds the node; that does not fail the
    // answer.
    if (previous && *previous == node_id) {
        json name;
        {
            // The block gives the connection back before runtime_status() is called below.
            auto conn = deps_.store->conn();
            if (auto listed = store::configs::list_nodes(*conn, profile.id))
                for (const auto& n : *listed)
                    if (n.id == node_id)
                        name = n.name;
        }
        json runtime;
        if (state.running || state.launching) {
            auto status = runtime_status();
            if (!status)
                return status;
            runtime = std::move(*status);
        }
        return json{{"config_id", profile.id},     {"connected", state.running},
                    {"node_id", node_id},          {"node_name", std::move(name)},
                    {"previous_node_id", node_id}, {"runtime", std::move(runtime)}};
    }

    // Held until the method returns, so it covers both the offline and the live path. A second
    // switch of the same profile meanwhile gets the retryable CONFLICT.
    auto guard = mode_switches_.try_begin(profile.id);
    if (!guard)
        return base::err(svc_error_retryable("CONFLICT", "连接正在切换，稍后再切换节点",
                                             {{"reason", "switch_in_progress"}}));

    std::optional<Node> node;
    {
        auto conn = deps_.store->conn();
        // The node is looked for in this profile's list, not in the whole pool, so a node that
        // exists but is not attached here is refused as well.
        auto listed = store::configs::list_nodes(*conn, profile.id);
        if (!listed)
            return base::err(from_store(listed.error()));
        for (const auto& n : *listed)
            if (n.id == node_id)
                node = n;
    }
    if (!node)
        return base::err(
            svc_error_with_details("NOT_FOUND", "节点不属于这套配置", {{"reason", "node_not_in_config"}}));
    if (deps_.tun.session->is_launching())
        return base::err(precondition("连接进行中，稍后再切换节点", "config_launching"));
    // Only the states in transition are refused here; whether there is a connection to switch is
    // decided by `state` further down.
    const auto core = runtime::status(deps_.runtime).state;
    if (core == runtime::RuntimeState::Starting || core == runtime::RuntimeState::Restarting ||
        core == runtime::RuntimeState::Stopping)
        return base::err(precondition("连接正在切换，稍后再切换节点", "config_launching"));

    // Called only after the store holds the new choice, so a listener that reads the store on this
    // event finds the new node.
    auto send_switched = [&](bool connected, const json& runtime) {
        if (!deps_.ui)
            return;
        deps_.ui->emit(base::UiEvents::kNodeSwitched,
                       base::ui_event_payload(json{{"config_id", profile.id},
                                                   {"connected", connected},
                                                   {"from_node_id", base::or_null(previous)},
                                                   {"runtime", runtime},
                                                   {"to_node_id", node_id}}));
    };
    // Returns the store error rather than answering, because the live path has to put the selector
    // back before it can fail. The patch sets the current node alone.
    auto store_current = [&]() -> ServiceResult<void> {
        auto conn = deps_.store->conn();
        store::configs::ConfigPatch patch;
        patch.current_node_id = std::optional<std::string>(node_id);
        if (auto updated = store::configs::update(*conn, profile.id, patch); !updated)
            return base::err(from_store(updated.error()));
        return {};
    };

    if (!state.running) {
        // A connect that has begun goes on with the node it read: storing another now would leave the
        // window naming a node the connection does not use.
        std::optional<ServiceResult<void>> stored;
        // Two results are nested here: false means a connect is in flight and the callback did not
        // run; true means it ran, so `stored` is filled and may be dereferenced for the store's
        // own outcome.
        if (!connects_.run_unless_in_flight(profile.id, [&] { stored = store_current(); }))
            return base::err(precondition("连接进行中，稍后再切换节点", "config_launching"));
        if (!*stored)
            return base::err(std::move(*stored).error());
        send_switched(false, nullptr);
        return json{{"config_id", profile.id},
                    {"connected", false},
                    {"node_id", node_id},
                    {"node_name", node->name},
                    {"previous_node_id", base::or_null(previous)},
                    {"runtime", nullptr}};
    }

    // Without a known profile the node cannot be matched to the connection, so the switch stops
    // before touching the core.
    if (!state.config_id)
        return base::err(
            state.tun ? precondition("当前接管连接读不到用的是哪套配置；先断开再切换节点", "config_unknown")
                      : precondition("这套配置不是当前连接的配置", "config_not_running"));
    if (*state.config_id != profile.id)
        return base::err(precondition("这套配置不是当前连接的配置", "config_not_running"));
    const auto endpoint = clash_endpoint(state.tun);
    if (!endpoint)
        return base::err(precondition("当前没有运行中的配置", "config_not_running"));

    // The running configuration leaves such a node out; the answer says why rather than "reconnect".
    if (auto refused = config::builder::refuse_undialable(node->method)) {
        base::log::warn(kLogTarget, "切换的节点随包运行时拨不了 config={} node={} method={}", profile.id,
                        node_id, node->method);
        return base::err(from_runtime(*refused));
    }
    // The core knows a node by this prefixed tag: node id "a1" is the selector member "node-a1".
    const std::string member = "node-" + node_id;
    // This check only serves to give a better reason. If the members cannot be read, or the list
    // is empty, the switch goes on and the write and read-back below decide.
    auto members = clash_selector_members(*endpoint, kSelector);
    if (!members) {
        base::log::warn(kLogTarget, "读取 selector 成员失败，跳过预检：{}", members.error());
    } else if (!members->empty() && std::find(members->begin(), members->end(), member) == members->end()) {
        const std::string server(base::utf8::trim(node->server));
        // An IP address needs no lookup. A host name gets up to two seconds: if it resolves, the
        // node is taken to be newer than the connection and reconnecting is advised; if not, the
        // answer blames the name lookup.
        bool resolvable = is_ip_literal(server);
        if (!resolvable) {
            auto found = base::resolve_host(server, 0, std::chrono::seconds(2));
            resolvable = found && !found->empty();
        }
        const char* sub = resolvable ? "node_not_in_running_config" : "node_server_unresolved";
        return base::err(svc_error_with_details(
            "PRECONDITION_FAILED",
            resolvable ? "这个节点是连接后新增的，重新连接一次就能用它"
                       : "这个节点在本次连接中不可用（服务器域名解析失败），请检查网络或换一个节点",
            {{"reason", "runtime_switch_failed"}, {"detail", {{"reason", sub}}}, {"node_id", node_id}}));
    }

    {
        // The core, the store and the connection's record change together: a crashed core started again
        // meanwhile would start from the node the store names (relaunch_as_stored).
        std::lock_guard live(live_change_mu_);
        // Best effort: the result is dropped because the caller is already returning the original
        // error. With no previous node there is nothing to go back to.
        const auto put_back = [&] {
            if (previous)
                (void)clash_put_selector(*endpoint, kSelector, "node-" + *previous);
        };
        if (auto put = clash_put_selector(*endpoint, kSelector, member); !put)
            return base::err(precondition("切换节点失败：" + put.error(), "runtime_switch_failed"));
        // An accepted write is not taken as proof. A failed read, a missing value and a different
        // member all count as a failed switch and bring the previous node back.
        auto back = clash_get_selector(*endpoint, kSelector);
        if (!back || !*back || **back != member) {
            put_back();
            return base::err(precondition("切换节点后读回不一致", "runtime_switch_failed"));
        }
        // The core must not carry traffic through a node the store does not name: every later start of it
        // starts from the store.
        if (auto stored = store_current(); !stored) {
            put_back();
            return base::err(std::move(stored).error());
        }
        // Last of the three changes, made once the store has accepted the node, so a failed store
        // write leaves the connection's record on the old node.
        if (state.tun)
            deps_.tun.session->set_current_node(node_id, node->name);
        else
            runtime::set_plan_node(deps_.runtime, node_id, node->name);
    }
    // Read after the record was updated, so the answer and the event describe the connection as it
    // is after the switch.
    auto status = runtime_status();
    if (!status)
        return status;
    send_switched(true, *status);
    return json{{"config_id", profile.id},
                {"connected", true},
                {"node_id", node_id},
                {"node_name", node->name},
                {"previous_node_id", base::or_null(previous)},
                {"runtime", std::move(*status)}};
}

}  // namespace tolm::services
