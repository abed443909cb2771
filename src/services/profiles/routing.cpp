// The routing mode and the route targets of a profile: the route state the page shows, the mode switch (a
// hot switch of the running core's "route-local" selector between "direct" and "proxy" where it can, a
// confirmed reconnect where it must) and the targets, which take effect from the next connection.
#include <fmt/format.h>

#include <unordered_map>

#include "base/json_optional.hpp"
#include "base/log.hpp"
#include "base/ui_event.hpp"
#include "src/config/builder.hpp"
#include "src/rules/install.hpp"
#include "src/rules/region.hpp"
#include "src/rules/state.hpp"
#include "src/services/connection/helper.hpp"
#include "src/services/profiles/profile_checks.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

using nlohmann::json;

// Reads and changes how a profile routes, and reports what the running connection applies beside
// what the store holds. Answers are built by route_state_json from a stored profile and the
// applied mode, revision and region; with no applied mode or revision the answer speaks of the
// next connection. route_set_mode takes one of three paths: flip the running core's selector, only
// store the mode, or stop, store and start again. It takes the profile's switch guard before the
// read it decides on, and sends the routing event only after the store has accepted the change.
constexpr const char* kRouteSelector = "route-local";

using config::builder::route_local_member;

// Stored targets may hold anything JSON allows, so this filters instead of failing: ["ai", 7]
// gives ["ai"], and a value that is no array gives an empty array.
json text_items(const json& value) {
    json out = json::array();
    if (value.is_array())
        for (const auto& item : value)
            if (item.is_string())
                out.push_back(item);
    return out;
}

// A running connection whose profile cannot be read matches no profile; route_set_mode handles
// that case separately.
bool same_profile(const ConnectionState& state, const std::string& id) {
    return state.running && state.config_id && *state.config_id == id;
}

// Keys already in base are overwritten. base is taken by value so that callers can move a finished
// answer in.
json with_keys(json base, std::initializer_list<std::pair<const char*, json>> extra) {
    for (const auto& [key, value] : extra)
        base[key] = value;
    return base;
}

}  // namespace

// ---- shared pieces ----

json WiredServices::route_state_json(const store::configs::Config& c,
                                     const std::optional<std::string>& applied_mode,
                                     std::optional<std::int64_t> applied_revision, bool applied_region_known,
                                     const std::optional<std::string>& applied_region) {
    rules::StoreStateStore state(*deps_.store);
    const std::optional<std::string> detected = rules::effective_region(state).first.code_text();
    // When the applied region is known it decides even if it is empty, because the running core
    // was set up with it. Otherwise the region in force now stands in for the next connection.
    const std::optional<std::string>& basis = applied_region_known ? applied_region : detected;
    // "cn" gives "domain_and_ip", another code such as "jp" gives "ip_only", and no region gives
    // "none".
    const char* local_basis = !basis ? "none" : *basis == "cn" ? "domain_and_ip" : "ip_only";
    // The revision decides, and the mode's text is not compared, so callers must pass a mode that
    // the core really runs. A core on revision 0 with revision 1 stored is not current and needs a
    // reconnect.
    const bool current = applied_mode && applied_revision && *applied_revision == c.route_revision;
    return json{{"applied_mode", base::or_null(applied_mode)},
                {"applied_region", base::or_null(applied_region)},
                {"applied_revision", base::or_null(applied_revision)},
                {"config_id", c.id},
                {"custom_rules", json::array()},
                {"detected_region", base::or_null(detected)},
                {"effective", current ? "current_connection" : "next_connection"},
                {"local_direct_basis", local_basis},
                {"reconnect_required", !current},
                {"route_revision", c.route_revision},
                {"routing_mode", c.routing_mode},
                {"targets", text_items(c.route_targets)}};
}

void WiredServices::emit_routing_changed(const store::configs::Config& c, const std::string& change,
                                         const std::optional<std::string>& applied_mode,
                                         std::optional<std::int64_t> applied_revision, bool hot_switched) {
    if (!deps_.ui)
        return;
    // The region can be passed as unknown because the payload takes only reconnect_required and
    // targets from this state, and neither depends on it.
    const json state = route_state_json(c, applied_mode, applied_revision, false, std::nullopt);
    deps_.ui->emit(base::UiEvents::kRoutingChanged,
                   base::ui_event_payload(json{{"applied_mode", base::or_null(applied_mode)},
                                               {"applied_revision", base::or_null(applied_revision)},
                                               {"change", change},
                                               {"config_id", c.id},
                                               {"hot_switched", hot_switched},
                                               {"reconnect_required", state["reconnect_required"]},
                                               {"route_revision", c.route_revision},
                                               {"routing_mode", c.routing_mode},
                                               {"targets", state["targets"]}}));
}

ServiceResult<store::configs::Config> WiredServices::update_routing_mode(const std::string& profile_id,
                                                                         const std::string& mode) {
    {
        auto conn = deps_.store->conn();
        store::configs::ConfigPatch patch;
        // The patch sets nothing but the mode. The profile is then read back, so callers report
        // the revision and targets the store holds rather than assumed ones.
        patch.routing_mode = mode;
        if (auto updated = store::configs::update(*conn, profile_id, patch); !updated)
            return base::err(from_store(updated.error()));
    }
    return require_config(profile_id);
}

ServiceResult<void> WiredServices::validate_targets(const std::vector<std::string>& targets) {
    // An empty list is an error here, so a caller that wants to clear the targets must not come
    // through this check; route_targets_set skips it for that reason.
    if (targets.empty())
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "指定服务走 VPN 时至少要选一个分类",
                                                {{"reason", "route_targets_empty"}}));
    rules::StoreStateStore state(*deps_.store);
    const std::vector<rules::Category> categories = rules::categories(state, deps_.data_dir);
    return check_targets(targets, categories);
}

// ---- the three operations ----

JsonResult WiredServices::route_get(std::optional<std::string> profile_id) {
    auto profile = resolve_config(profile_id);
    if (!profile)
        return base::err(std::move(profile.error()));
    const ConnectionState state = connection_state();
    // The stored mode is reported as the applied one for the running profile. That relies on the
    // store and the running core being changed together, as route_set_mode does under
    // live_change_mu_.
    json answer = same_profile(state, profile->id)
                      ? route_state_json(*profile, profile->routing_mode, state.applied_route_revision, true,
                                         state.route_region)
                      : route_state_json(*profile, std::nullopt, std::nullopt, false, std::nullopt);
    // True also when another profile is the one running; the rest of the answer then still
    // describes the next connection of this profile.
    answer["connected"] = state.running;
    return answer;
}

JsonResult WiredServices::route_set_mode(std::optional<std::string> profile_id, std::string mode,
                                         bool confirm_reconnect) {
    // A mode that is not accepted is refused before a profile is looked up or the guard is taken.
    if (auto checked = validate_routing_mode(mode); !checked)
        return base::err(std::move(checked.error()));
    auto resolved = resolve_config(profile_id);
    if (!resolved)
        return base::err(std::move(resolved.error()));
    // One switch of a profile at a time: another's store between this one's stop and start would have this
    // start run that mode while this answer reports its own.
    auto guard = mode_switches_.try_begin(resolved->id);
    // A second switch is refused at once instead of waiting, and marked retryable. The guard lives
    // until this call returns, so it covers the stop, the store and the start.
    if (!guard)
        return base::err(svc_error_retryable("CONFLICT", "这套配置正在切换，等它结束再切换分流方式",
                                             {{"reason", "switch_in_progress"}}));
    // Another switch may have finished between the first read and the guard. Deciding on the
    // earlier copy could take a mode that is no longer stored for the current one.
    auto reread = require_config(resolved->id);
    if (!reread)
        return base::err(std::move(reread.error()));
    const store::configs::Config profile = std::move(*reread);
    const ConnectionState state = connection_state();
    const bool same = same_profile(state, profile.id);

    // Asking for the stored mode succeeds without a write, an event or a reconnect, whether or not
    // the profile is running.
    if (profile.routing_mode == mode) {
        json answer = same ? route_state_json(profile, profile.routing_mode, state.applied_route_revision,
                                              true, state.route_region)
                           : route_state_json(profile, std::nullopt, std::nullopt, false, std::nullopt);
        return with_keys(std::move(answer),
                         {{"hot_switched", false}, {"reconnect", nullptr}, {"changed", false}});
    }
    // The unreadable connection may be this very profile, so storing the mode and answering
    // "not_running" could be false. The check stands after the unchanged case, which needs no such
    // knowledge.
    if (state.running && !state.config_id)
        return base::err(svc_error_with_details(
            "PRECONDITION_FAILED", "有一个接管连接在运行，但读不到它用的是哪套配置；先重连再切换分流方式",
            {{"reason", "config_unknown"}}));

    // The mode being left decides, not the one asked for. From "direct" or "proxy_all" moving the
    // selector is enough; from another stored mode, such as "proxy_selected", the core must be
    // started again.
    const bool hot = profile.routing_mode == "direct" || profile.routing_mode == "proxy_all";
    if (same && hot) {
        // The endpoint depends on how the core was started: a TUN connection is reached at the
        // address its session reports.
        auto endpoint = clash_endpoint(state.tun);
        if (!endpoint)
            return base::err(svc_error_with_details("PRECONDITION_FAILED", "当前没有运行中的配置",
                                                    {{"reason", "config_not_running"}}));
        // The core and the store change together: a crashed core started again meanwhile would start from
        // the mode the store holds (relaunch_as_stored).
        std::unique_lock live(live_change_mu_);
        // The core goes first and the store second, since a selector can be put back when the
        // store refuses. If this request fails, the store has not been touched.
        if (auto put = clash_put_selector(*endpoint, kRouteSelector, route_local_member(mode)); !put)
            return base::err(svc_error_with_details("PRECONDITION_FAILED", "切换分流模式失败：" + put.error(),
                                                    {{"reason", "route_switch_failed"}}));
        auto now = clash_get_selector(*endpoint, kRouteSelector);
        // An accepted request is not taken as proof. A failed read, a missing member and a
        // different member all count as failure; for "proxy_all" the member read back has to be
        // "proxy". The old member is then put back, and the result of that is ignored because the
        // caller gets an error either way.
        if (!now || !*now || **now != route_local_member(mode)) {
            (void)clash_put_selector(*endpoint, kRouteSelector, route_local_member(profile.routing_mode));
            return base::err(svc_error_with_details("PRECONDITION_FAILED", "切换分流模式后读回不一致",
                                                    {{"reason", "route_switch_failed"}}));
        }
        auto updated = update_routing_mode(profile.id, mode);
        if (!updated) {
            // The running core must not route by a mode that is not stored.
            (void)clash_put_selector(*endpoint, kRouteSelector, route_local_member(profile.routing_mode));
            return base::err(std::move(updated.error()));
        }
        // The core and the store agree again, so the lock is released before the event is built
        // and sent.
        live.unlock();
        // A hot switch leaves the applied revision as it was. If the targets changed since the
        // connection started, the answer still asks for a reconnect although the mode is already
        // in force.
        emit_routing_changed(*updated, "mode", mode, state.applied_route_revision, true);
        return with_keys(
            route_state_json(*updated, mode, state.applied_route_revision, true, state.route_region),
            {{"hot_switched", true}, {"reconnect", nullptr}, {"changed", true}});
    }

    // Nothing of the profile runs: the mode takes effect at its next connection.
    const auto store_only = [&]() -> JsonResult {
        // Used both when the profile was not running at the decision and when it was found
        // disconnected just before the stop.
        auto updated = update_routing_mode(profile.id, mode);
        if (!updated)
            return base::err(std::move(updated.error()));
        emit_routing_changed(*updated, "mode", std::nullopt, std::nullopt, false);
        return with_keys(route_state_json(*updated, std::nullopt, std::nullopt, false, std::nullopt),
                         {{"hot_switched", false}, {"reconnect", "not_running"}, {"changed", true}});
    };
    // Another profile's connection may be running here. It is left alone, and "not_running" speaks
    // of this profile only.
    if (!same)
        return store_only();

    // The stored mode cannot be switched in place: reconnect, when the caller agrees.
    if (!confirm_reconnect)
        return base::err(svc_error_with_details(
            "PRECONDITION_FAILED", "切换分流模式会断开当前连接，并且域名解析方式也会改变",
            {{"reason", "will_disconnect"}, {"applied_mode", profile.routing_mode}, {"target_mode", mode}}));
    // The helper is asked while the connection is still up. A refusal found only after the stop
    // would leave the user disconnected, whereas here the details can truthfully say that nothing
    // changed.
    if (profile.connection_mode == "tun")
        if (auto refused = helper_refusal_before_switch({{"connected", true},
                                                         {"connect_changed", "none"},
                                                         {"config_id", profile.id},
                                                         {"mode", "tun"}}))
            return base::err(std::move(*refused));
    // The decision to reconnect, the stop and the epoch it leaves under one hold of the lock, and the start
    // only when no operation began since: a Disconnect pressed before the stop leaves the mode only stored,
    // one pressed after it stays a Disconnect (the start is refused as cancelled).
    detail::hold_switch_before_stop();
    std::uint64_t epoch = 0;
    // The condition is given the state found at the stop, not the snapshot taken earlier, so a
    // connection that ended or changed profile meanwhile is not stopped. The epoch it fills in is
    // what the later start is checked against.
    auto stopped = stop_for_switch(
        [&](const ConnectionState& now, runtime::RuntimeState) { return same_profile(now, profile.id); },
        epoch);
    if (!stopped)
        return base::err(std::move(stopped.error()));
    if (!*stopped) {
        base::log::info(kLogTarget, "切换分流模式前连接已经断开，不再重连：{}", profile.id);
        return store_only();
    }
    // The mode is stored between the stop and the start because the start works from the stored
    // profile.
    auto updated = update_routing_mode(profile.id, mode);
    if (!updated)
        return base::err(std::move(updated.error()));
    detail::hold_switch_before_start("start");
    auto started = runtime_start_unless_overtaken(profile.id, epoch);
    // Sends the event as well as building the answer, so each outcome must call it just once. Keys
    // in extra replace those of the route state.
    const auto nothing_applied = [&](json extra) {
        emit_routing_changed(*updated, "mode", std::nullopt, std::nullopt, false);
        json answer = route_state_json(*updated, std::nullopt, std::nullopt, false, std::nullopt);
        answer.update(extra);
        return answer;
    };
    // A failed start is answered as a success with "reconnect_failed", because the mode has been
    // stored and the caller must learn that it changed.
    if (!started) {
        base::log::warn(kLogTarget, "分流模式切换后自动重连失败：{}", started.error().display());
        // The start's own error says what became of the connection; a missing or non-text detail
        // is reported as "unknown".
        const json* changed = error_detail(started.error(), "connect_changed");
        return nothing_applied(
            {{"hot_switched", false},
             {"reconnect", "reconnect_failed"},
             {"runtime_state", std::string(runtime::to_string(runtime::status(deps_.runtime).state))},
             {"connect_changed", changed && changed->is_string() ? *changed : json("unknown")},
             {"changed", true}});
    }
    // Three outcomes are kept apart: up, down, and empty when the start reported no boolean for
    // the device.
    std::optional<bool> device_up;
    const bool tun_start = started->value("mode", json()) == "tun";
    if (tun_start)
        if (const auto up = started->find("tun_device_up"); up != started->end() && up->is_boolean())
            device_up = up->get<bool>();
    // An empty optional does not equal false, so an unreported device state passes by this branch
    // and only a reported failure stops the tunnel.
    if (tun_start && device_up == false) {
        base::log::warn(kLogTarget, "分流切换后 TUN 已启动，但没确认接管");
        bool stop_ok = false;
        // The tunnel is stopped only under the runtime lock. If waiting for it times out, the
        // tunnel is left as it is and the answer says "unknown". The lock ends with this block,
        // before the event is sent.
        if (auto guard = lock_runtime_ops(); !guard) {
            base::log::error(kLogTarget, "接管未确认后要停 TUN，但运行期操作锁排队超时；不在锁外停：{}",
                             guard.error().display());
            base::log::warn(kLogTarget, "接管未确认后停止 TUN 失败：{}", "等运行期操作锁超时，没有停 TUN");
        } else {
            // Raised before the stop, so that a start still holding an earlier epoch counts as
            // overtaken and does not bring the connection back.
            raise_epoch();
            auto stopped = deps_.tun.session->stop();
            stop_ok = static_cast<bool>(stopped);
            if (!stopped)
                base::log::warn(kLogTarget, "接管未确认后停止 TUN 失败：{}", stopped.error().display());
        }
        // "restored" is claimed only when the session confirmed the stop.
        return nothing_applied({{"hot_switched", false},
                                {"reconnect", "reconnect_failed"},
                                {"runtime_state", "tun_unconfirmed"},
                                {"connect_changed", stop_ok ? "restored" : "unknown"},
                                {"changed", true}});
    }
    // Read again because the earlier snapshot describes the connection that was stopped; the new
    // one has its own revision and region.
    const ConnectionState now = connection_state();
    emit_routing_changed(*updated, "mode", mode, now.applied_route_revision, false);
    json answer = route_state_json(*updated, mode, now.applied_route_revision, true, now.route_region);
    answer["reconnect"] = "reconnected";
    answer["changed"] = true;
    answer["hot_switched"] = false;
    if (tun_start && !device_up) {
        base::log::warn(kLogTarget, "分流切换后 TUN 已启动，但当前平台未采集设备状态，无法确认接管");
        answer["hot_switched"] = true;
        answer["runtime_state"] = "tun_unknown";
    }
    return answer;
}

JsonResult WiredServices::route_targets_set(std::string profile_id, std::vector<std::string> categories) {
    auto profile = require_config(profile_id);
    if (!profile)
        return base::err(std::move(profile.error()));
    // An empty list clears the targets and needs no check against the categories.
    if (!categories.empty())
        if (auto checked = validate_targets(categories); !checked)
            return base::err(std::move(checked.error()));
    // The lambda's end releases the store connection before the event is built and the connection
    // state is read.
    auto stored = [&] {
        auto conn = deps_.store->conn();
        return store::configs::set_route_targets(*conn, profile->id, json(categories));
    }();
    if (!stored)
        return base::err(config_store_error(stored.error()));
    // Targets are not pushed into a running core, so nothing is given as applied and the event
    // says that a reconnect is required.
    emit_routing_changed(*stored, "targets", std::nullopt, std::nullopt, false);
    const ConnectionState state = connection_state();
    // For the running profile the region is still passed as known, so local_direct_basis describes
    // the live connection while the missing mode and revision mark the targets as waiting.
    return same_profile(state, stored->id)
               ? route_state_json(*stored, std::nullopt, std::nullopt, true, state.route_region)
               : route_state_json(*stored, std::nullopt, std::nullopt, false, std::nullopt);
}

}  // namespace tolm::services
