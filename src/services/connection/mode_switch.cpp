// The capture-mode switch of a profile, once a connect of it that has begun has ended: stored only while the
// profile is not connected; otherwise, with the caller's consent and (for TUN mode) a ready helper, stop,
// store, start, and on a failed start the previous mode stored and started again; nothing is started over an
// operation that began after the stop (the user's Disconnect). Answers and error details say what the
// profile and the connection were left in.
#include "base/log.hpp"
#include "base/test_hold.hpp"
#include "src/services/connection/helper.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

using nlohmann::json;

json mode_data(const std::string& id, const std::string& mode, const std::string& previous, bool changed,
               bool connected, const char* confirmation) {
    return json{{"changed", changed},     {"config_id", id}, {"confirmation", confirmation},
                {"connected", connected}, {"mode", mode},    {"previous_mode", previous},
                {"restored", true}};
}

// The error with the context's keys written over its details; an error that is no ServiceError becomes
// INTERNAL with its text and the context as details.
Error with_mode_context(const Error& e, const json& context) {
    const ServiceError* s = e.service();
    if (s == nullptr)
        return svc_error_with_details("INTERNAL", e.display(), context);
    ServiceError out = *s;
    json details = out.details && out.details->is_object() ? *out.details : json::object();
    for (const auto& [key, value] : context.items())
        details[key] = value;
    out.details = std::move(details);
    return Error(std::move(out));
}

// How long a switch waits for a connect of its profile to end: longer than a connect can take.
constexpr std::chrono::seconds kConnectWait{60};

bool starting_or_restarting(runtime::RuntimeState state) {
    return state == runtime::RuntimeState::Starting || state == runtime::RuntimeState::Restarting;
}

}  // namespace

void detail::hold_switch_before_start([[maybe_unused]] const char* which) {
#ifdef TOLM_SERVICES_TEST_HOOKS
    base::hold_for_test("TOLM_TEST_HOLD_MODE_SWITCH_START", which);
#endif
}

void detail::hold_switch_before_stop() {
#ifdef TOLM_SERVICES_TEST_HOOKS
    base::hold_for_test("TOLM_TEST_HOLD_MODE_SWITCH_STOP", "stop");
#endif
}

std::optional<Error> WiredServices::helper_refusal_before_switch(json details) {
    auto privilege = deps_.tun.privilege;
    (void)detail::run_blocking(impl_->tasks, [privilege] { (void)privilege->prepare(); });
    const std::string readiness = helper_readiness_now();
    auto blocking = helper_blocking_reason(readiness);
    if (!blocking)
        return std::nullopt;
    details["reason"] = blocking->first;
    details["readiness"] = readiness;
    details["changed"] = false;
    return svc_error_with_details("PRECONDITION_FAILED", blocking->second, std::move(details));
}

ServiceResult<bool> WiredServices::stop_for_switch(const SwitchedConnection& switched, std::uint64_t& epoch) {
    auto guard = lock_runtime_ops();
    if (!guard)
        return base::err(std::move(guard).error());
    if (!switched(connection_state_cached(), runtime::status(deps_.runtime).state))
        return false;
    if (auto stopped = runtime_stop_inner(); !stopped)
        return base::err(std::move(stopped.error()));
    epoch = runtime_epoch();
    return true;
}

JsonResult WiredServices::config_set_mode(std::optional<std::string> profile_id, std::string mode,
                                          bool confirm) {
    if (auto checked = validate_connect_mode(mode); !checked)
        return base::err(std::move(checked.error()));
    if (QUITTING.load())
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "应用正在退出，不能切换接管方式",
                                                {{"reason", "quitting"}}));
    auto profile = resolve_config(profile_id);
    if (!profile)
        return base::err(std::move(profile.error()));
    const std::string id = profile->id;
    const std::string previous = profile->connection_mode;
    auto guard = mode_switches_.try_begin(id);
    if (!guard)
        return base::err(svc_error_retryable("CONFLICT", "这套配置正在切换接管方式，等它结束再试",
                                             {{"reason", "switch_in_progress"}}));

    // Whether the connection is this profile's (connected or connecting); a switch reconnects only then.
    const auto of_this_profile = [&](const ConnectionState& state, runtime::RuntimeState core) {
        return (state.running && state.config_id == id) ||
               (state.launching && state.launching_config_id == id) ||
               (starting_or_restarting(core) && state.config_id == id);
    };
    // A connect of this profile that has begun goes on in the mode it read, before anything shows it
    // starting: the switch waits for it and then decides on what it left. The answer when nothing needs a
    // reconnect; nothing when the profile is connected.
    const auto decide = [&]() -> std::optional<JsonResult> {
        for (;;) {
            if (!connects_.wait_until_none(id, kConnectWait))
                return base::err(svc_error_retryable("PRECONDITION_FAILED",
                                                     "这套配置正在连接，等连接结束再切换接管方式",
                                                     {{"reason", "config_launching"}}));
            const ConnectionState state = connection_state();
            const runtime::RuntimeState core = runtime::status(deps_.runtime).state;
            if ((state.running && !state.config_id) || (state.launching && !state.launching_config_id) ||
                (starting_or_restarting(core) && !state.config_id))
                return base::err(svc_error_with_details(
                    "PRECONDITION_FAILED",
                    "有一个接管连接在运行，但读不到它用的是哪套配置；先重连再切换接管方式",
                    {{"reason", "config_unknown"}}));
            const bool connected = of_this_profile(state, core);
            if (mode == previous)
                return mode_data(id, mode, previous, false, connected, "not_needed");
            if (connected)
                return std::nullopt;
            // Stored only while no connect can read the old mode in between; one that began meanwhile is
            // waited for, and the decision made again.
            std::optional<ServiceResult<store::configs::Config>> stored;
            if (!connects_.run_unless_in_flight(id, [&] { stored = update_connection_mode(id, mode); }))
                continue;
            if (!*stored)
                return base::err(std::move(stored->error()));
            emit_config_changed("updated", **stored);
            return mode_data(id, mode, previous, true, false, "not_needed");
        }
    };

    const json context{{"config_id", id}, {"mode", mode}, {"previous_mode", previous}, {"target_mode", mode}};
    const auto in_context = [&](const Error& e, json extra) {
        json c = context;
        c.update(extra);
        return with_mode_context(e, c);
    };
    std::uint64_t epoch = 0;
    for (;;) {
        if (auto done = decide())
            return std::move(*done);
        if (!confirm)
            return base::err(svc_error_with_details("PRECONDITION_FAILED",
                                                    "切换接管方式会短暂断开当前连接，需要用户确认",
                                                    {{"reason", "confirmation_required"},
                                                     {"config_id", id},
                                                     {"mode", mode},
                                                     {"previous_mode", previous},
                                                     {"will_disconnect", true}}));
        if (mode == "tun")
            if (auto refused = helper_refusal_before_switch(
                    {{"connected", true}, {"config_id", id}, {"mode", mode}, {"previous_mode", previous}}))
                return base::err(std::move(*refused));
        // The decision to reconnect, the stop and the epoch it leaves, under one hold of the lock: each start
        // below connects only when no operation began since, so that a Disconnect pressed in between stays a
        // Disconnect; one pressed before the stop leaves nothing to reconnect, and the decision is made again
        // on what it left.
        detail::hold_switch_before_stop();
        auto stopped = stop_for_switch(of_this_profile, epoch);
        if (!stopped) {
            const ConnectionState after = connection_state();
            return base::err(in_context(
                stopped.error(), {{"changed", false}, {"connected", after.running || after.launching}}));
        }
        if (*stopped)
            break;
        base::log::info(kLogTarget, "切换接管方式前连接已经断开，不再重连：{}", id);
    }
    if (auto stored = update_connection_mode(id, mode); !stored)
        return base::err(std::move(stored.error()));
    detail::hold_switch_before_start("start");
    auto started = runtime_start_unless_overtaken(id, epoch);
    if (started) {
        if (auto reloaded = require_config(id))
            emit_config_changed("updated", *reloaded);
        return mode_data(id, mode, previous, true, true, "accepted");
    }

    const Error& failure = started.error();
    // A later operation (the user's Disconnect, another connect) took over while the new mode started: the
    // switch ends there and starts nothing, or it would undo what that operation did. The mode the user
    // picked stays stored.
    if (service_reason(failure) == "cancelled") {
        if (auto reloaded = require_config(id))
            emit_config_changed("updated", *reloaded);
        const ConnectionState after = connection_state();
        return base::err(
            in_context(failure, {{"changed", true},
                                 {"connected", (after.running && after.config_id == id) ||
                                                   (after.launching && after.launching_config_id == id)},
                                 {"restored", false}}));
    }
    // The new mode did not come up: put the previous one back and connect in it again.
    if (auto restored = update_connection_mode(id, previous); !restored) {
        if (auto reloaded = require_config(id))
            emit_config_changed("updated", *reloaded);
        return base::err(in_context(failure, {{"changed", true},
                                              {"connected", false},
                                              {"restored", false},
                                              {"rollback_reason", service_reason(restored.error())}}));
    }
    // Against the epoch the failed start took: a Disconnect pressed while it failed is not undone either.
    detail::hold_switch_before_start("rollback");
    auto again = runtime_start_unless_overtaken(id, epoch);
    if (again)
        return base::err(in_context(failure, {{"changed", false}, {"connected", true}, {"restored", true}}));
    return base::err(in_context(failure, {{"changed", false},
                                          {"connected", false},
                                          {"restored", false},
                                          {"rollback_reason", service_reason(again.error())}}));
}

}  // namespace tolm::services
