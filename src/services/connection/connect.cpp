// Connecting: the connect entry behind "runtime_start" (idempotent answers, the helper gate, the stop of the
// previous connection, the final check against newer operations), the connect body that plans, picks the
// node, the core and the node list and hands over to the starter of the profile's capture mode, and the
// after-start checks.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/config/builder.hpp"
#include "src/config/ports.hpp"
#include "src/nodes/parser.hpp"
#include "src/rules/install.hpp"
#include "src/rules/region.hpp"
#include "src/rules/state.hpp"
#include "src/services/connection/helper.hpp"
#include "src/services/connection/proxy_mode.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_probe.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

using runtime::RuntimeEventKind;
using runtime::RuntimeState;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> string_targets(const nlohmann::json& targets) {
    std::vector<std::string> out;
    if (!targets.is_array())
        return out;
    for (const auto& t : targets) {
        if (t.is_string())
            out.push_back(t.get<std::string>());
    }
    return out;
}

// The node a profile starts on: its current node when that is one of its nodes, else its first.
const store::configs::Node& starting_node(const std::vector<store::configs::Node>& nodes,
                                          const store::configs::Config& profile) {
    if (profile.current_node_id) {
        for (const auto& n : nodes)
            if (n.id == *profile.current_node_id)
                return n;
    }
    return nodes.front();
}

JsonResult with_already_running(JsonResult result, bool already) {
    if (result)
        (*result)["already_running"] = already;
    return result;
}

}  // namespace

// ---- connect entry ----

JsonResult WiredServices::runtime_start(std::optional<std::string> profile_id) {
    return connect_entry(std::move(profile_id), nullptr);
}

JsonResult WiredServices::runtime_start_unless_overtaken(const std::string& profile_id,
                                                         std::uint64_t& epoch) {
    return connect_entry(profile_id, &epoch);
}

JsonResult WiredServices::connect_entry(std::optional<std::string> profile_id, std::uint64_t* fence) {
    probe_batch_->cancel_for_connection();
    runtime::stop_probe(deps_.runtime);
    // The supervisor is closed once the application's quit (or its own end) has stopped the core.
    if (QUITTING.load() || deps_.runtime->closed.load())
        return base::err(with_connect_changed(quitting_connect_error(), "none"));
    std::optional<std::string> id = profile_id ? profile_id : active_config_id();
    if (!id) {
        return base::err(
            with_connect_changed(svc_error_with_details("PRECONDITION_FAILED", "还没有配置，先新建一套",
                                                        {{"reason", "no_config"}}),
                                 "none"));
    }
    // Before the profile is read: from here on this connect goes on with the mode and node it reads.
    const ConnectsInFlight::Mark connecting(connects_, *id);
    auto profile = require_config(*id);
    if (!profile)
        return base::err(with_connect_changed(profile.error(), "none"));

    // The decision, under the lock.
    std::uint64_t epoch = 0;
    bool old_stopped = false;
    {
        auto guard = lock_runtime_ops();
        if (!guard)
            return base::err(with_connect_changed(guard.error(), "none"));
        // Under the lock that every stop and connect raises the epoch under: an operation that began after
        // the caller's reading (the user's Disconnect) is not connected over.
        if (fence != nullptr && runtime_epoch() != *fence) {
            base::log::warn(kLogTarget, "启动前已有新的运行期操作（epoch={}，现为 {}），不再连接：{}", *fence,
                            runtime_epoch(), profile->id);
            return base::err(with_connect_changed(cancelled_connection_error(), "none"));
        }
        const ConnectionState state = connection_state_cached();
        if (state.running && !state.launching && state.config_id == profile->id) {
            base::log::info(kLogTarget, "同一套配置已连接，幂等返回：{}", profile->id);
            auto status = with_already_running(runtime_status(), true);
            if (!status)
                return base::err(with_connect_changed(status.error(), connect_changed_state(status.error())));
            return status;
        }
        if (!state.running && state.launching && state.launching_config_id == profile->id) {
            base::log::info(kLogTarget, "同一套配置正在启动，幂等返回：{}", profile->id);
            nlohmann::json pending = runtime::RuntimeStatus::tun_pending(RuntimeState::Starting, profile->id,
                                                                         available_runtime().version);
            pending["already_running"] = true;
            return pending;
        }
        // A node the bundled core cannot dial fails before the running connection is stopped for it.
        if (auto refused = refuse_starting_node(*profile))
            return base::err(with_connect_changed(*refused, "none"));
        if (profile->connection_mode == "tun") {
            auto privilege = deps_.tun.privilege;
            (void)detail::run_blocking(impl_->tasks, [privilege] { return privilege->prepare(); });
            const std::string readiness = helper_readiness_now();
            if (auto blocking = helper_blocking_reason(readiness)) {
                auto e = svc_error_with_details("PRECONDITION_FAILED", blocking->second,
                                                {{"reason", blocking->first},
                                                 {"readiness", readiness},
                                                 {"changed", false},
                                                 {"connected", state.running},
                                                 {"config_id", profile->id},
                                                 {"mode", profile->connection_mode}});
                return base::err(with_connect_changed(e, connect_changed_state(e)));
            }
        }
        if (state.running || state.launching) {
            base::log::info(kLogTarget, "连接前先停旧连接：connected={} launching={} old={} target={}",
                            state.running, state.launching, detail::debug_opt(state.config_id), profile->id);
            auto stopped = runtime_stop_inner();
            if (!stopped) {
                auto e = mark_old_connection_stopped(stopped.error(), false);
                return base::err(with_connect_changed(e, connect_changed_state(e)));
            }
            old_stopped = true;
        }
        epoch = raise_epoch();
        if (fence != nullptr)
            *fence = epoch;
    }

    JsonResult result = connect_body(epoch, false, *profile, {});

    auto guard = lock_runtime_ops();
    if (!guard) {
        base::log::error(kLogTarget, "启动收尾等运行期操作锁超时，结果不确定：{}", guard.error().display());
        Error e = result ? superseded_error("连接结果无法确认，请查看诊断日志后重试。", true)
                         : mark_old_connection_stopped(result.error(), old_stopped);
        return base::err(with_connect_changed(e, connect_changed_state(e)));
    }
    if (!result) {
        Error e = old_stopped ? mark_old_connection_stopped(result.error(), true) : result.error();
        return base::err(with_connect_changed(e, connect_changed_state(e)));
    }
    if (runtime_epoch() == epoch)
        return with_already_running(std::move(result), false);

    base::log::warn(kLogTarget, "启动已被新的运行期操作取代（epoch={}），收尾本次拉起的实例", epoch);
    Error e = superseded_error("本次连接已被更新的操作取代，已取消。", false);
    if (auto stopped = stop_superseded_instance(*result); !stopped) {
        base::log::error(kLogTarget, "被取代的启动收尾失败：{}", stopped.error().display());
        e = superseded_error(
            "本次连接已被更新的操作取代，已取消。但停止时失败：" + user_message(stopped.error()), true);
    }
    return base::err(with_connect_changed(e, connect_changed_state(e)));
}

// ---- connect body ----

std::optional<Error> WiredServices::refuse_starting_node(const store::configs::Config& profile) {
    auto nodes = [&] {
        auto conn = deps_.store->conn();
        return store::configs::list_nodes(*conn, profile.id);
    }();
    // Whatever else keeps the profile from starting, the connect body says.
    if (!nodes || nodes->empty())
        return std::nullopt;
    const store::configs::Node& node = starting_node(*nodes, profile);
    auto refused = config::builder::refuse_undialable(node.method);
    if (!refused)
        return std::nullopt;
    base::log::warn(kLogTarget, "连接的节点随包运行时拨不了 config={} node={} method={}", profile.id, node.id,
                    node.method);
    return from_runtime(*refused);
}

ServiceResult<std::pair<store::configs::Node, std::string>> WiredServices::active_node(
    const store::configs::Config& profile) {
    auto nodes = [&] {
        auto conn = deps_.store->conn();
        return store::configs::list_nodes(*conn, profile.id);
    }();
    if (!nodes)
        return base::err(from_store(nodes.error()));
    if (nodes->empty()) {
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "这套配置还没有节点，先导入或添加一个",
                                                {{"reason", "no_nodes"}}));
    }
    const store::configs::Node* chosen = &starting_node(*nodes, profile);
    auto password = impl_->secret(chosen->password_ref);
    if (!password)
        return base::err(from_secret(password.error()));
    if (!*password)
        return base::err(svc_error("PRECONDITION_FAILED", "节点凭据缺失，请重新导入该节点"));
    return std::make_pair(*chosen, std::move(**password));
}

ServiceResult<WiredServices::Prepared> WiredServices::prepare_connect(
    const store::configs::Config& profile, const std::vector<std::string>& excluded) {
    base::log::info(kLogTarget, "连接开始 config={} mode={} routing={}", profile.id, profile.connection_mode,
                    profile.routing_mode);
    rules::StoreStateStore rules_state(*deps_.store);
    auto installed = rules::load_active(rules_state, deps_.data_dir);
    if (!installed) {
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "规则数据尚未就绪，先刷新规则数据",
                                                {{"reason", "rules_not_ready"}}));
    }
    const std::vector<std::string> targets = string_targets(profile.route_targets);
    const rules::Region region = rules::effective_region(rules_state).first;
    auto plan =
        rules::plan::build({profile.routing_mode, region, targets, *installed, deps_.control_domains});
    if (!plan)
        return base::err(from_plan(plan.error()));

    auto chosen = active_node(profile);
    if (!chosen)
        return base::err(std::move(chosen).error());
    auto& node = chosen->first;
    auto& password = chosen->second;
    if (contains(excluded, node.id))
        return base::err(svc_error("INTERNAL", "重建运行配置时不能排除当前选中的节点"));

    if (profile.current_node_id != node.id) {
        auto updated = [&] {
            auto conn = deps_.store->conn();
            store::configs::ConfigPatch patch;
            patch.current_node_id = std::optional<std::string>(node.id);
            return store::configs::update(*conn, profile.id, patch);
        }();
        if (updated) {
            base::log::info(kLogTarget, "连接时落库实际使用的节点 config={} node={} name={}", profile.id,
                            node.id, node.name);
            emit_config_changed("updated", *updated);
        } else {
            base::log::warn(kLogTarget, "连接时落库当前节点失败（连接继续）config={} node={}：{}", profile.id,
                            node.id, updated.error().display());
        }
    }

    auto core = ensure_runtime();
    if (!core)
        return base::err(std::move(core).error());
    drop_previous_rendered_config(profile.id);

    Prepared p{std::nullopt,
               false,
               profile,
               std::move(plan).value(),
               region.code_text(),
               node,
               std::move(core).value(),
               config::ports::random_secret(),
               {},
               {}};

    auto listed = [&] {
        auto conn = deps_.store->conn();
        return store::configs::list_nodes(*conn, profile.id);
    }();
    if (!listed)
        return base::err(from_store(listed.error()));
    for (const auto& n : *listed) {
        if (contains(excluded, n.id))
            continue;
        std::string secret;
        if (n.id == node.id) {
            secret = password;
        } else {
            auto value = impl_->secret(n.password_ref);
            if (!value || !*value) {
                base::log::warn(kLogTarget, "节点 {} 缺少凭据，跳过 selector", n.id);
                continue;
            }
            secret = std::move(**value);
        }
        if (auto accepted = nodes::validate_method_password(n.method, secret); !accepted) {
            if (n.id == node.id) {
                return base::err(
                    svc_error_with_details("UNSUPPORTED", accepted.error().display(),
                                           {{"reason", "unsupported_method"}, {"method", n.method}}));
            }
            base::log::warn(kLogTarget, "节点 {} 的加密方式或密钥不可用，跳过 selector：{}", n.id,
                            accepted.error().display());
            continue;
        }
        p.descriptors.push_back(config::builder::NodeDescriptor{
            n.id, n.name, n.server, n.port, config::builder::Shadowsocks{std::move(secret), n.method}});
    }
    auto primary = std::find_if(p.descriptors.begin(), p.descriptors.end(),
                                [&](const auto& d) { return d.id == node.id; });
    if (primary == p.descriptors.end())
        return base::err(svc_error("PRECONDITION_FAILED", "当前节点凭据缺失，请重新导入"));
    p.primary = *primary;
    return p;
}

JsonResult WiredServices::connect_body(std::optional<std::uint64_t> epoch, bool lock_held,
                                       const store::configs::Config& profile,
                                       const std::vector<std::string>& excluded_node_ids) {
    auto prepared = prepare_connect(profile, excluded_node_ids);
    if (!prepared)
        return base::err(std::move(prepared).error());
    prepared->epoch = epoch;
    prepared->lock_held = lock_held;
    return profile.connection_mode == "tun" ? connect_tun_mode(*prepared) : connect_proxy_mode(*prepared);
}

JsonResult WiredServices::connect_proxy_mode(const Prepared& p) {
    const std::uint16_t preferred = [&] {
        auto conn = deps_.store->conn();
        return store::settings::proxy_port(*conn);
    }();
    std::optional<std::uint16_t> own;
    if (runtime::is_active(runtime::status(deps_.runtime).state)) {
        if (auto plan = runtime::current_plan(deps_.runtime))
            own = plan->mixed_port;
    }
    const std::vector<std::uint16_t> trials = proxy_port_trials(preferred, own.has_value(), own.value_or(0));
    std::optional<runtime::PortFallbackReason> availability;
    if (own != preferred) {
        switch (config::ports::port_availability(preferred)) {
            case config::ports::PortAvailability::Free:
                break;
            case config::ports::PortAvailability::Occupied:
                availability = runtime::PortFallbackReason::Occupied;
                break;
            case config::ports::PortAvailability::Unavailable:
                availability = runtime::PortFallbackReason::Unavailable;
                break;
        }
    }

    std::vector<std::uint16_t> tried;
    for (std::uint16_t port : trials) {
        tried.push_back(port);
        auto clash = clash_port_for(port, {preferred});
        if (!clash)
            return base::err(std::move(clash).error());
        auto input = config::builder::BuildInput::create(p.primary, port, *clash, p.secret);
        auto rendered = config::builder::build_routed_multi(input, p.descriptors, p.node.id, p.plan);
        if (!rendered)
            return base::err(from_runtime(rendered.error()));
        ProxyStart start{p.profile.route_revision,
                         p.epoch,
                         p.lock_held,
                         p.profile.id,
                         p.profile.name,
                         p.node.id,
                         p.node.name,
                         p.route_region,
                         p.core,
                         p.profile.id,
                         std::move(rendered).value(),
                         preferred,
                         availability};
        JsonResult started = start_connection(start);
        if (!started) {
            const nlohmann::json* conflict = error_detail(started.error(), "port_conflict");
            if (conflict != nullptr && conflict->is_boolean() && conflict->get<bool>()) {
                if (port == preferred)
                    availability = runtime::PortFallbackReason::Occupied;
                base::log::warn(kLogTarget, "本地端口 {} 启动时被占用，顺延下一个候选", port);
                continue;
            }
        }
        return finish_connect(p, std::move(started));
    }
    return finish_connect(p,
                          base::err(attach_runtime_log_tail(port_unavailable_error(tried), p.core.version)));
}

JsonResult WiredServices::finish_connect(const Prepared& p, JsonResult started) {
    const bool tun_mode = p.profile.connection_mode == "tun";
    if (started) {
        if (tun_mode) {
            publish_tun_state(RuntimeState::Starting, RuntimeState::Running, RuntimeEventKind::ProcessReady,
                              std::nullopt, connection_status());
        }
        {
            auto conn = deps_.store->conn();
            (void)store::configs::touch_last_used(*conn, p.profile.id, store::now_ms());
        }
        if (!p.profile.is_active) {
            {
                auto conn = deps_.store->conn();
                (void)store::configs::activate(*conn, p.profile.id);
            }
            if (auto reloaded = require_config(p.profile.id))
                emit_config_changed("activated", *reloaded);
        }
        return started;
    }

    const Error& e = started.error();
    const ServiceError* s = e.service();
    if (tun_mode && service_reason(e) != "cancelled") {
        auto failed = runtime::RuntimeStatus::tun_pending(RuntimeState::Failed, p.profile.id,
                                                          available_runtime().version);
        if (s != nullptr) {
            runtime::RuntimeErrorInfo info = runtime::RuntimeErrorInfo::make(s->code, s->message);
            info.retryable = s->retryable;
            if (s->details)
                info.details = *s->details;
            failed.last_error = std::move(info);
        }
        publish_tun_state(RuntimeState::Starting, RuntimeState::Failed, RuntimeEventKind::GiveUp, e.display(),
                          failed);
    }
    if (s != nullptr) {
        base::log::error(kLogTarget, "连接失败 code={} message={} details={}", s->code, s->message,
                         s->details ? "Some(" + s->details->dump() + ")" : std::string("None"));
    } else {
        base::log::error(kLogTarget, "连接失败：{}", e.display());
    }
    if (p.node.source == "seed" && deps_.free_node_refetch) {
        // Detached: nobody waits for the refresh, and it holds its own reference to the store.
        (void)impl_->tasks.spawn(
            [refetch = deps_.free_node_refetch, store = deps_.store] { refetch(store); });
    }
    return started;
}

// ---- after-start checks ----

AfterStartState WiredServices::after_start_state(const std::string& profile_id) {
    const ConnectionState state = connection_state_cached();
    if (state.running)
        return state.config_id == profile_id ? AfterStartState::Connected : AfterStartState::Replaced;
    return state.launching ? AfterStartState::Replaced : AfterStartState::Disconnected;
}

AfterStartState WiredServices::still_connected_after_start(const std::string& profile_id,
                                                           const JsonResult& start) {
    auto guard = lock_runtime_ops();
    if (!guard) {
        base::log::error(kLogTarget, "拉起后等运行期操作锁超时，连接状态无法确认：{}",
                         guard.error().display());
        return AfterStartState::Unknown;
    }
    const AfterStartState answer = after_start_state(profile_id);
    if (answer == AfterStartState::Disconnected && start) {
        if (auto stopped = stop_superseded_instance(*start); !stopped)
            base::log::error(kLogTarget, "拉起的连接已被取代，收尾失败：{}", stopped.error().display());
    }
    return answer;
}

}  // namespace tolm::services
