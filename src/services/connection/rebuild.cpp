// Rebuilding a running configuration after its nodes or their settings changed: stop under the lock, start
// again with the profile as stored now, check that the new connection is still the current one, and roll
// back to the previous node set when the new start fails. Every outcome is an object with a "status"; the
// rebuild itself never fails.
#include <fmt/format.h>

#include "base/log.hpp"
#include "src/config/validate.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

// Chooses between two sets of texts. Added nodes and the refresh of public nodes share the node
// wording, so a new kind gets that wording too unless it is handled here.
bool settings_texts(const RebuildReason& reason) {
    return reason.kind == RebuildReason::Kind::SettingsChanged;
}

// Common shape of the failures. `restored` alone says whether the earlier connection is back. The
// "..._available_next_connect" key changes its name with the reason and is true on each path, so a
// reader of the outcome must look for the key that fits the reason.
nlohmann::json failed_outcome(const RebuildReason& reason, bool restored, const char* settings_message,
                              const char* nodes_message) {
    const bool settings = settings_texts(reason);
    return nlohmann::json{
        {"status", "failed"},
        {"restored", restored},
        {"message", settings ? settings_message : nodes_message},
        {settings ? "new_settings_available_next_connect" : "new_nodes_available_next_connect", true}};
}

nlohmann::json stop_failed(const RebuildReason& r) {
    return failed_outcome(r, false, "新设置这次没能应用，当前连接也没停掉；重新连接后就会用它。",
                          "新节点这次没能应用，当前连接也没停掉；重新连接后就能用它。");
}

nlohmann::json restored_outcome(const RebuildReason& r) {
    return failed_outcome(r, true, "新设置这次没能应用，已回到原来的连接；重新连接后就会用它。",
                          "新节点这次没能应用，已回到原来的连接；重新连接后就能用它。");
}

nlohmann::json not_restored(const RebuildReason& r) {
    return failed_outcome(r, false, "新设置这次没能应用，连接也没能恢复；重新连接会带上它。",
                          "新节点这次没能应用，连接也没能恢复；重新连接会带上它。");
}

nlohmann::json rebuild_replaced_by_new_connection(const RebuildReason& r) {
    nlohmann::json out =
        failed_outcome(r, false, "新设置这次没能应用；当前连接已由新的操作接管，重新连接后就会用它。",
                       "新节点这次没能应用；当前连接已由新的操作接管，重新连接后就能用它。");
    out["reason"] = "replaced_by_new_connection";
    return out;
}

nlohmann::json rebuild_unknown(const RebuildReason& r) {
    return failed_outcome(r, false, "没能确认当前连接状态；新设置已保存，下次连接生效。",
                          "没能确认当前连接状态；新节点已进池，下次连接生效。");
}

nlohmann::json user_disconnected_rebuild(const RebuildReason& r) {
    nlohmann::json out = failed_outcome(r, false, "已按你的操作断开；新设置会在下次连接时生效。",
                                        "已按你的操作断开；新增节点会在下次连接时生效。");
    out["reason"] = "user_disconnected";
    return out;
}

nlohmann::json skipped(const char* reason) {
    return nlohmann::json{{"status", "skipped"}, {"reason", reason}};
}

// Connected has no case of its own and would come out as unknown, so both callers test for it
// first and pass on only the other answers.
nlohmann::json by_answer(AfterStartState answer, const RebuildReason& r) {
    switch (answer) {
        case AfterStartState::Replaced:
            return rebuild_replaced_by_new_connection(r);
        case AfterStartState::Disconnected:
            return user_disconnected_rebuild(r);
        default:
            return rebuild_unknown(r);
    }
}

}  // namespace

// `requested` supplies only its id; the settings used for the start are read again under the lock.
// The lock covers the stop but not the two starts, and the epoch taken before each start ties that
// start to this rebuild.
nlohmann::json WiredServices::rebuild_running_config(const RebuildReason& reason,
                                                     const store::configs::Config& requested) {
    // An empty list ends the rebuild only for added nodes. A settings change or a refresh can
    // alter the configuration without adding a node, so those go on.
    if (reason.kind == RebuildReason::Kind::NodesAdded && reason.node_ids.empty())
        return skipped("no_new_nodes");

    store::configs::Config profile;
    std::uint64_t epoch = 0;
    {
        auto guard = lock_runtime_ops_skipped("重建运行配置");
        if (!guard)
            return std::move(guard).error();
        // The checks stop nothing, so each "skipped" outcome leaves the connection as it was. They
        // must stay ahead of the stop below.
        const ConnectionState state = connection_state_cached();
        if (state.launching)
            return skipped("connection_launching");
        if (!state.running)
            return skipped("not_connected");
        if (state.config_id != requested.id)
            return skipped("config_not_running");
        auto loaded = require_config(requested.id);
        if (!loaded)
            return skipped("config_missing");
        profile = std::move(loaded).value();

        const std::size_t n = reason.node_ids.size();
        const std::string what = reason.kind == RebuildReason::Kind::NodesAdded
                                     ? fmt::format("连接中新增 {} 个节点", n)
                                 : reason.kind == RebuildReason::Kind::SettingsChanged
                                     ? std::string("节点设置已更新")
                                     : fmt::format("公开节点刷新后重建（新增 {} 个）", n);
        base::log::info(kLogTarget, "{}，重建运行配置 config={}", what, profile.id);

        // Any error in here ends the rebuild before a new start is tried.
        auto stopped = [&]() -> ServiceResult<void> {
            if (state.tun) {
                auto r = runtime_stop_inner();
                if (!r)
                    return base::err(std::move(r).error());
                return {};
            }
            // Taken before the core stops; the file of this profile is removed only once the stop
            // has succeeded.
            const auto config_id = connected_config_id();
            // The system proxy goes back before the core stops, so that programs are not left
            // pointing at a port nobody serves. If that fails, the core is not touched.
            if (auto restored = restore_system_proxy(); !restored)
                return restored;
            runtime::set_system_proxy_enabled(deps_.runtime, false);
            raise_epoch();
            if (auto r = runtime::stop(deps_.runtime); !r)
                return base::err(from_runtime(r.error()));
            if (config_id)
                config::validate::remove_profile_config(detail::config_dir(deps_.data_dir), *config_id);
            return {};
        }();
        if (!stopped) {
            base::log::warn(kLogTarget, "重建运行配置：停旧连接失败：{}", stopped.error().display());
            return stop_failed(reason);
        }
        // This value, not the one raised inside the stop, is the one the start carries. It is
        // taken while the lock is still held, so no other holder of the lock can slip in between
        // the stop and this mark.
        epoch = raise_epoch();
    }

    JsonResult started = connect_body(epoch, false, profile, {});
    const AfterStartState answer = still_connected_after_start(profile.id, started);
    if (started) {
        // A start that succeeded may already have been replaced or disconnected by the time it is
        // checked, so "applied" needs both.
        if (answer != AfterStartState::Connected)
            return by_answer(answer, reason);
        base::log::info(kLogTarget, "重建运行配置完成 config={}", profile.id);
        nlohmann::json out{{"status", "applied"}};
        if (!settings_texts(reason))
            out["new_nodes"] = nodes_in_running_config(profile, reason.node_ids);
        return out;
    }

    base::log::warn(kLogTarget, "重建运行配置失败，回滚到原节点集合：{}", started.error().display());
    {
        auto guard = lock_runtime_ops_skipped("重建回滚");
        if (!guard)
            return rebuild_unknown(reason);
        // A different epoch means another operation stepped in during the failed start, and a
        // rollback would override it. With 8 taken above and 9 read here, the outcome depends on
        // whether a core runs now: replaced if so, disconnected by the user if not.
        if (runtime_epoch() != epoch) {
            const bool running = connection_state_cached().running;
            return running ? rebuild_replaced_by_new_connection(reason) : user_disconnected_rebuild(reason);
        }
        // The second start gets an epoch of its own, raised under the same lock as the comparison.
        epoch = raise_epoch();
    }
    // For a profile now holding a, b and c, where c was just added, the list is {c} and the
    // rollback starts on a and b.
    const std::vector<std::string> excluded =
        settings_texts(reason) ? std::vector<std::string>{} : reason.node_ids;
    JsonResult again = connect_body(epoch, false, profile, excluded);
    if (!again) {
        // A cancelled rollback was overtaken rather than broken, so the state is read under the
        // lock to tell who did it. Anything other than Disconnected is reported as replaced.
        if (service_reason(again.error()) == "cancelled") {
            auto guard = lock_runtime_ops();
            if (!guard) {
                base::log::error(kLogTarget, "复查连接状态时等运行期操作锁超时：{}", guard.error().display());
                return rebuild_unknown(reason);
            }
            const AfterStartState now = after_start_state(profile.id);
            return now == AfterStartState::Disconnected ? user_disconnected_rebuild(reason)
                                                        : rebuild_replaced_by_new_connection(reason);
        }
        return not_restored(reason);
    }
    const AfterStartState after = still_connected_after_start(profile.id, again);
    if (after != AfterStartState::Connected)
        return by_answer(after, reason);
    base::log::info(kLogTarget, "重建运行配置已回滚到原节点集合 config={}", profile.id);
    // The connection works again, yet the status stays "failed" with `restored` true, because the
    // change itself was not applied.
    return restored_outcome(reason);
}

// Keeps the order of `node_ids` and drops ids that are no longer in the profile or have no stored
// password. Given x, y and z, with y deleted and z lacking a password, the result is {x}. A failed
// listing gives an empty result, not an error.
std::vector<std::string> WiredServices::nodes_in_running_config(const store::configs::Config& profile,
                                                                const std::vector<std::string>& node_ids) {
    // The store connection lives only inside this lambda, so it is released before the passwords
    // are looked up.
    auto listed = [&] {
        auto conn = deps_.store->conn();
        return store::configs::list_nodes(*conn, profile.id);
    }();
    if (!listed)
        return {};
    std::vector<std::string> out;
    for (const auto& id : node_ids) {
        auto node = std::find_if(listed->begin(), listed->end(), [&](const auto& n) { return n.id == id; });
        if (node == listed->end())
            continue;
        auto secret = impl_->secret(node->password_ref);
        // The first test covers a lookup that failed, the second one that found nothing.
        if (secret && *secret)
            out.push_back(id);
    }
    return out;
}

}  // namespace tolm::services
