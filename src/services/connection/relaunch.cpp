// A crashed proxy core started again by the supervisor: the configuration it was connected with, set on the
// node and the routing mode tolm.db holds now (what a switch of the running core changed since the connect),
// and its plan naming that node, so that the core, the store and the window say the same after the restart.
#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "src/config/builder.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_transitions.hpp"

namespace tolm::services {

namespace {

base::Unexpected<std::string> not_kept(const std::string& detail) {
    return base::err("核心重启时没能沿用当前选的节点和流量范围（" + detail + "），已停止连接，请重新连接");
}

}  // namespace

base::Result<void, std::string> WiredServices::relaunch_as_stored(std::uint64_t generation,
                                                                  const runtime::StartPlan& plan) {
    if (!plan.config_id)
        return {};
    // No connect between writing its configuration and launching it (the file has this profile's name), and
    // no switch of the running core between the store read here and the core it is told to.
    std::lock_guard section(proxy_start_mu_);
    std::lock_guard live(live_change_mu_);
    auto profile = require_config(*plan.config_id);
    if (!profile)
        return not_kept(user_message(profile.error()));
    const std::optional<std::string> node_id =
        profile->current_node_id ? profile->current_node_id : plan.node_id;
    if (!node_id)
        return not_kept("没有记下当前节点");
    auto nodes = [&] {
        auto conn = deps_.store->conn();
        return store::configs::list_nodes(*conn, profile->id);
    }();
    if (!nodes)
        return not_kept(nodes.error().display());
    const auto node =
        std::find_if(nodes->begin(), nodes->end(), [&](const auto& n) { return n.id == *node_id; });
    if (node == nodes->end())
        return not_kept("当前节点已不在这套配置里");

    auto text = base::read_file(plan.config);
    if (!text)
        return not_kept("读取本地配置失败：" + text.error().message());
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        return not_kept(std::string("本地配置损坏：") + e.what());
    }
    if (auto selected = config::builder::reselect(config, *node_id, profile->routing_mode); !selected)
        return not_kept(selected.error());
    auto written =
        runtime::rewrite_plan_config(deps_.runtime, generation, config.dump(2), *node_id, node->name);
    if (!written)
        return not_kept(written.error());
    if (*written)
        base::log::info(kLogTarget, "核心重启沿用当前的节点和分流方式 config={} node={} routing={}",
                        profile->id, *node_id, profile->routing_mode);
    return {};
}

}  // namespace tolm::services
