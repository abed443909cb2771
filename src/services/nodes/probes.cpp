// Node probes: one node (through the running core, or a temporary instance kept per profile for a while)
// and batches of a profile's nodes (sixteen at a time, reported by events). A probe outcome is never an
// error: a node that cannot be measured is "untested" with a reason.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_set>

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/ui_event.hpp"
#include "src/config/builder.hpp"
#include "src/services/nodes/node_lookup.hpp"
#include "src/services/nodes/probe_runtime.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/health.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_probe.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

using nlohmann::json;
using store::configs::Node;

// The number of worker tasks a batch spawns whatever its size, also reported to the caller as
// "concurrency".
constexpr std::size_t kWorkers = 16;

// Clamped at zero so that a clock set before the epoch never yields a negative timestamp.
std::int64_t now_ms() {
    return std::max<std::int64_t>(0, base::SystemClock::instance().now_ms());
}

// Maps a reason code to the text shown for it; an unknown code gets the general message at the
// end. The method is used by "unsupported_method" alone, so other callers may leave it empty.
std::string untested_message(std::string_view reason, std::string_view method) {
    if (reason == "unsupported_method")
        return fmt::format("随包运行时不支持加密方式 {}，这个节点测不了", method);
    if (reason == "node_not_in_config")
        return "这个节点还没进节点池，先把它加到当前配置";
    if (reason == "connection_busy")
        return "正在连接或切换，稍后再测";
    if (reason == "running_config_stale")
        return "运行中的配置还是旧凭据，断开重新连接后再测";
    if (reason == "clash_unavailable")
        return "已连接，但读不到测速接口，重新连接一次再试";
    if (reason == "node_not_in_running_config")
        return "节点还没进运行中的配置，重新连接后再测";
    if (reason == "no_credentials")
        return "这个节点缺少凭据，先重新添加";
    if (reason == "runtime_missing")
        return "测速用的后台组件不可用";
    if (reason == "runtime_failed")
        return "测速用的临时后台组件没能启动";
    if (reason == "runtime_timeout")
        return "测速用的临时后台组件在 8 秒内没起来";
    return "暂时测不了，稍后再试";
}

// The three result builders fill the same keys and put null where nothing is known. What separates
// them for run_batch is "reachable": true here, false for an unreachable node, null for an
// untested one.
json probe_ok(const std::string& node_id, std::uint64_t latency) {
    return {
        {"checked_at", now_ms()},        {"error", nullptr},  {"latency_ms", latency}, {"node_id", node_id},
        {"probe_method", "clash_delay"}, {"reachable", true}, {"status", "ok"}};
}

// The error carries a code and a message but no "reason", so code that looks for a reason must
// cope with its absence.
json probe_unreachable(const std::string& node_id, const std::string& message) {
    return {
        {"checked_at", now_ms()},        {"error", {{"code", "CLASH_DELAY_FAILED"}, {"message", message}}},
        {"latency_ms", nullptr},         {"node_id", node_id},
        {"probe_method", "clash_delay"}, {"reachable", false},
        {"status", "unreachable"}};
}

json probe_untested(const std::string& node_id, const std::string& reason, std::string_view method = {}) {
    return {
        {"checked_at", now_ms()},
        {"error",
         {{"code", "PROBE_UNAVAILABLE"}, {"message", untested_message(reason, method)}, {"reason", reason}}},
        {"latency_ms", nullptr},
        {"node_id", node_id},
        {"probe_method", "none"},
        {"reachable", nullptr},
        {"status", "untested"}};
}

// A node whose method the bundled core cannot dial is in no configuration of ours: it is not tested, and
// that is said before any instance is asked.
std::optional<json> untested_method(const Node& node) {
    if (!config::builder::refuse_undialable(node.method))
        return std::nullopt;
    return probe_untested(node.id, "unsupported_method", node.method);
}

// The delay of one node through a Clash API, as a result object.
json clash_delay(const std::shared_ptr<runtime::RuntimeManager>& manager, const std::string& node_id,
                 const std::string& api, const std::string& secret,
                 const base::CancellationToken& cancel = base::CancellationToken::none()) {
    runtime::ClashApi client(api, secret, manager->config.connectivity_check_url);
    // The core knows a node as "node-" plus its id, so id abc is asked for as node-abc. The
    // rendered configuration has to use the same names, or each request ends as NotFound.
    auto delay = client.delay("node-" + node_id, cancel);
    if (delay)
        return probe_ok(node_id, *delay);
    // NotFound says that this core lacks the node, not that the node is down, so it counts as
    // untested. node_probe relies on this very reason to replace an outdated idle instance. Other
    // errors count against the node.
    if (delay.error().kind == runtime::DelayErrorKind::NotFound)
        return probe_untested(node_id, "node_not_in_running_config");
    return probe_unreachable(node_id, delay.error().display());
}

// States in which the core is on its way to another one; a measurement taken now could be cut off
// halfway.
bool busy_core(runtime::RuntimeState s) {
    return s == runtime::RuntimeState::Starting || s == runtime::RuntimeState::Restarting ||
           s == runtime::RuntimeState::Stopping;
}

// Writes one line for either outcome of a single probe. The value is const, and the const
// operator[] of nlohmann::json requires the key to exist, so each lookup is preceded by contains.
void log_probe(const std::string& node_id, const JsonResult& r) {
    if (r) {
        const json& v = *r;
        const std::string status =
            v.contains("status") && v["status"].is_string() ? v["status"].get<std::string>() : "unknown";
        std::string reason = "-";
        const json* error = v.contains("error") ? &v["error"] : nullptr;
        // An unreachable result has no reason of its own, so a fixed one is logged for it; an ok
        // result keeps "-".
        if (error != nullptr && error->is_object() && error->contains("reason") &&
            (*error)["reason"].is_string())
            reason = (*error)["reason"].get<std::string>();
        else if (status == "unreachable")
            reason = "clash_delay_failed";
        base::log::info(kLogTarget, "[node_probe] status={} reason={} node={}", status, reason, node_id);
        return;
    }
    // A null pointer means the error is not a service error; it is logged as INTERNAL without
    // further detail.
    const ServiceError* s = r.error().service();
    std::string reason = "-";
    if (s != nullptr && s->details && s->details->contains("reason") && (*s->details)["reason"].is_string())
        reason = (*s->details)["reason"].get<std::string>();
    base::log::info(kLogTarget, "[node_probe] status=failed code={} reason={} node={}",
                    s != nullptr ? s->code : "INTERNAL", s != nullptr ? reason : "internal", node_id);
}

// The profile (the given one, else the active one) and its nodes in their order.
ServiceResult<std::pair<store::configs::Config, std::vector<Node>>> profile_with_nodes(
    WiredServices& services, const std::optional<std::string>& profile_id) {
    auto profile = services.resolve_config(profile_id);
    if (!profile)
        return base::err(std::move(profile).error());
    auto listed = [&] {
        auto conn = services.store()->conn();
        return store::configs::list_nodes(*conn, profile->id);
    }();
    if (!listed)
        return base::err(from_store(listed.error()));
    return std::make_pair(std::move(*profile), std::move(*listed));
}

}  // namespace

// Passes no token, so a single measurement is not cancelled through this call and runs until the
// client answers or fails.
json WiredServices::probe_through_clash(const Node& node, const ClashEndpoint& endpoint) {
    return clash_delay(deps_.runtime, node.id, endpoint.address, endpoint.secret);
}

// Stops the instance in the probe slot only if its secret equals the endpoint's. Each start draws
// a new secret, so a mismatch means another probe has taken the slot since. The secret is copied
// in an inner scope so that the slot's lock is released before stop_probe works on the same
// manager.
void WiredServices::stop_probe_if_ours(const ClashEndpoint& endpoint) {
    std::optional<std::string> held;
    {
        auto slot = deps_.runtime->probe.lock();
        if (slot->has_value())
            held = (*slot)->plan.secret;
    }
    if (held && *held == endpoint.secret)
        runtime::stop_probe(deps_.runtime);
}

// Prefers the active profile if it holds the node, else takes the first holder. With holders a and
// b, active b gives b, while active c gives a. An empty list is a success holding nothing, which
// callers must tell apart from a failed load.
ServiceResult<std::optional<store::configs::Config>> WiredServices::probe_config_for_node(
    const std::vector<std::string>& config_ids) {
    std::optional<std::string> chosen;
    if (auto active = active_config_id();
        active && std::find(config_ids.begin(), config_ids.end(), *active) != config_ids.end())
        chosen = *active;
    else if (!config_ids.empty())
        chosen = config_ids.front();
    if (!chosen)
        return std::optional<store::configs::Config>();
    auto loaded = require_config(*chosen);
    if (!loaded)
        return base::err(std::move(loaded).error());
    return std::optional<store::configs::Config>(std::move(*loaded));
}

// Sleeps out the keep time on a pool thread, then stops the instance if its note is still current.
// Noted as generation 5 at 0 s and reused as 6 at 30 s, with a keep of 60 s, the first task wakes
// at 60 s and does nothing, and the second stops it at 90 s. It captures the state and the manager
// rather than this, so it does not depend on the service object living that long.
void WiredServices::spawn_idle_probe_expiry(std::uint64_t generation) {
    (void)impl_->tasks.spawn_blocking([state = probe_batch_, manager = deps_.runtime, generation] {
        std::this_thread::sleep_for(state->idle_keep());
        if (state->expire_idle(generation))
            runtime::stop_probe(manager);
    });
}

// Measures through the live core when connected, otherwise through an idle instance that is reused
// or started. The work sits in a lambda so that each early return passes the one log call at the
// end. Store and lookup failures are returned as errors; a node that cannot be measured is a
// normal result.
JsonResult WiredServices::node_probe(std::string node_id) {
    auto body = [&]() -> JsonResult {
        auto found = require_node(*deps_.store, node_id);
        if (!found)
            return base::err(std::move(found).error());
        const Node node = *found;
        auto holders = [&] {
            auto conn = deps_.store->conn();
            return store::configs::config_ids_for_node(*conn, node.id);
        }();
        if (!holders)
            return base::err(from_store(holders.error()));
        if (holders->empty())
            return probe_untested(node.id, "node_not_in_config");
        if (auto untested = untested_method(node))
            return *untested;

        // A first look without the probe lock, so a connected or busy core is answered without
        // queueing behind another probe. Because it can be out of date by the time the lock is
        // held, the checks are made again there.
        ConnectionState state = connection_state();
        auto core = runtime::status(deps_.runtime).state;
        if (deps_.tun.session->is_launching() || busy_core(core))
            return probe_untested(node.id, "connection_busy");
        if (state.running) {
            // The running core still dials with the credentials it was started with, so a delay
            // taken now would describe the old ones.
            if (running_credentials_stale(node, state.config_id))
                return probe_untested(node.id, "running_config_stale");
            auto endpoint = clash_endpoint(state.tun);
            if (!endpoint)
                return probe_untested(node.id, "clash_unavailable");
            return probe_through_clash(node, *endpoint);
        }
        // Not connected, yet the core is in neither resting state: the probe stays away.
        if (core != runtime::RuntimeState::Idle && core != runtime::RuntimeState::Failed)
            return probe_untested(node.id, "connection_busy");

        // Both a failed read and an absent secret end here, before an instance is started for
        // nothing.
        if (auto password = impl_->secret(node.password_ref); !password || !*password)
            return probe_untested(node.id, "no_credentials");
        auto chosen = probe_config_for_node(*holders);
        if (!chosen)
            return base::err(std::move(chosen).error());
        if (!*chosen)
            return probe_untested(node.id, "node_not_in_config");
        const store::configs::Config profile = **chosen;

        // Held until the result is noted, so two single probes never compete for the one probe
        // slot. Waiting for it may take as long as another probe's whole start, hence the fresh
        // reading of state below. A running batch uses the same slot and also turns this probe
        // away.
        std::lock_guard probe_lock(probe_mu_);
        state = connection_state();
        core = runtime::status(deps_.runtime).state;
        if (deps_.tun.session->is_launching() || state.running || busy_core(core) ||
            probe_batch_->has_running_batch())
            return probe_untested(node.id, "connection_busy");

        std::optional<ClashEndpoint> endpoint;
        bool fresh = false;
        std::uint64_t generation = 0;
        // Returns a finished result on failure, or nothing once endpoint is set. The generation
        // and the token are taken before ensure_runtime, so a connection that begins during any
        // later step trips the token or outdates the generation. A start cancelled that way comes
        // back as "connection_busy".
        const auto start_fresh = [&]() -> std::optional<json> {
            auto [gen, token] = probe_batch_->begin_idle_probe();
            generation = gen;
            fresh = true;
            auto installed = ensure_runtime();
            if (!installed)
                return probe_untested(node.id, "runtime_missing");
            auto started = start_probe_runtime(
                ProbeRuntimeInput{deps_.data_dir, deps_.store, deps_.runtime, profile, *installed,
                                  [this](const std::string& ref) -> std::optional<std::string> {
                                      auto v = impl_->secret(ref);
                                      return v ? *v : std::nullopt;
                                  },
                                  deps_.probes.ready_wait},
                token);
            if (!started)
                return probe_untested(node.id, probe_failure_reason(started.error()));
            endpoint = ClashEndpoint{started->api, started->secret};
            return std::nullopt;
        };
        std::optional<json> reused_result;
        // The note alone is not enough: the instance may have died since, so its health is asked
        // too before reuse.
        if (auto idle = probe_batch_->idle_target(profile.id);
            idle && runtime::probe_healthy(deps_.runtime)) {
            endpoint = ClashEndpoint{idle->api, idle->secret};
            // An instance started before the node joined the profile lacks it: a fresh one replaces it.
            json measured = probe_through_clash(node, *endpoint);
            const json* error = &measured["error"];
            // "error" is null for a reachable node, and value() throws on anything but an object,
            // so the type is tested first.
            if (error->is_object() && error->value("reason", "") == "node_not_in_running_config")
                endpoint.reset();
            else
                reused_result = std::move(measured);
        }
        // Empty when there was no idle instance, when it was unhealthy, or when it did not know
        // the node.
        if (!endpoint) {
            if (auto failed = start_fresh())
                return *failed;
        }
        // A reused instance has already given its measurement above, so it is not asked twice.
        json result = reused_result ? std::move(*reused_result) : probe_through_clash(node, *endpoint);
        // A connection that began meanwhile may have cut the instance off. The failure then says
        // nothing about the node, so it is reported as busy rather than unreachable.
        if (result["status"] == "unreachable") {
            const ConnectionState again = connection_state();
            if (again.running || deps_.tun.session->is_launching()) {
                stop_probe_if_ours(*endpoint);
                return probe_untested(node.id, "connection_busy");
            }
        }
        // A fresh instance is noted only if its generation is still current. A reused one passes
        // fresh as false, which skips that comparison and renews its keep time; its generation of
        // 0 is then never looked at.
        auto noted = probe_batch_->note_idle(profile.id, ProbeEndpoint{endpoint->address, endpoint->secret},
                                             fresh, generation);
        if (noted) {
            spawn_idle_probe_expiry(*noted);
        } else {
            // Some other idle operation came in between, so this instance is not kept. A delay
            // already measured still stands, but an unreachable result could stem from that
            // interruption and is turned into untested.
            stop_probe_if_ours(*endpoint);
            if (result["status"] == "unreachable")
                result = probe_untested(node.id, "connection_busy");
        }
        return result;
    };
    JsonResult out = body();
    log_probe(node_id, out);
    return out;
}

// ---- batches ----

namespace {

// The count is passed in rather than read from the batch, so that an event carries the number
// belonging to its result. Events that only announce a phase carry a null result.
void emit_progress(runtime::UiEmitter* ui, const BatchMeta& meta, const std::string& phase,
                   std::uint64_t done, json result) {
    if (ui == nullptr)
        return;
    ui->emit(base::UiEvents::kNodeProbeProgress, base::ui_event_payload(json{{"config_id", meta.config_id},
                                                                             {"done", done},
                                                                             {"method", meta.method()},
                                                                             {"phase", phase},
                                                                             {"result", std::move(result)},
                                                                             {"run_id", meta.run_id},
                                                                             {"total", meta.total}}));
}

}  // namespace

// How a batch measures its nodes.
struct WiredServices::BatchRoute {
    // ProbeWithoutCore still counts as an instance route: run_batch clears the idle probe for it
    // and reports "runtime_missing". Unavailable is the default, so a route that cannot measure
    // needs just its reason set.
    enum class Kind { Live, Unavailable, ProbeInstance, ProbeWithoutCore };
    Kind kind = Kind::Unavailable;
    std::string reason;                             // Unavailable
    ClashEndpoint endpoint;                         // Live
    std::optional<RunningConfigSnapshot> snapshot;  // Live
    std::optional<runtime::InstalledRuntime> core;  // ProbeInstance
};

// Chooses the nodes and the route, registers the batch and returns its run id at once. The
// measuring happens in run_batch on a pool thread and is reported through events.
JsonResult WiredServices::node_probe_all(std::optional<std::string> profile_id,
                                         std::optional<std::vector<std::string>> node_ids) {
    auto loaded = profile_with_nodes(*this, profile_id);
    if (!loaded)
        return base::err(std::move(loaded).error());
    const auto* profile = &loaded->first;
    const auto* listed = &loaded->second;
    std::vector<Node> selected;
    json ignored = json::array();
    if (!node_ids) {
        selected = *listed;
    } else {
        // The selection follows the profile's order and collapses duplicates. For a profile of a,
        // b, c and a request of c, a, x, c, it selects a, c and ignores x. If no requested id
        // belongs to the profile, the call fails below like an empty profile.
        std::unordered_set<std::string> wanted(node_ids->begin(), node_ids->end());
        for (const auto& n : *listed)
            if (wanted.count(n.id))
                selected.push_back(n);
        for (const auto& id : *node_ids)
            if (std::none_of(listed->begin(), listed->end(), [&](const Node& n) { return n.id == id; }))
                ignored.push_back(id);
    }
    if (selected.empty())
        return base::err(svc_error_with_details("PRECONDITION_FAILED", "这套配置还没有节点，先添加节点再测速",
                                                {{"reason", "no_nodes"}}));

    BatchRoute route;
    const ConnectionState state = connection_state();
    const auto core = runtime::status(deps_.runtime).state;
    if (state.running) {
        if (auto endpoint = clash_endpoint(state.tun)) {
            route.kind = BatchRoute::Kind::Live;
            route.endpoint = *endpoint;
            // Taken once here, so that the workers compare each node with the same picture of the
            // running configuration.
            route.snapshot = running_credentials_for(state.config_id);
        } else {
            route.reason = "clash_unavailable";
        }
    } else if (busy_core(core) || state.launching ||
               (core != runtime::RuntimeState::Idle && core != runtime::RuntimeState::Failed)) {
        route.reason = "connection_busy";
    } else if (auto installed = ensure_runtime()) {
        route.kind = BatchRoute::Kind::ProbeInstance;
        route.core = *installed;
    } else {
        route.kind = BatchRoute::Kind::ProbeWithoutCore;
    }
    // Provisional for an instance route: run_batch corrects the method once it knows whether the
    // instance started.
    const bool measured =
        route.kind == BatchRoute::Kind::Live || route.kind == BatchRoute::Kind::ProbeInstance;

    // Registering comes before spawning, so of two simultaneous calls one gets the batch and the
    // other the BUSY error with the run id of the first.
    auto started = probe_batch_->start(profile->id, selected.size(), measured ? "clash" : "none");
    if (const auto* running = std::get_if<ProbeBatchState::AlreadyRunning>(&started))
        return base::err(svc_error_with_details("BUSY", "已有一批测速在进行",
                                                {{"reason", "batch_running"}, {"run_id", running->run_id}}));
    auto meta = std::get<ProbeBatchState::Started>(started).meta;

    // The task owns self, which keeps the service alive until the batch ends. Nodes and profile
    // are copied rather than moved, because the answer below still reads them.
    const auto self = shared_from_this();
    (void)impl_->tasks.spawn_blocking([self, meta, route = std::move(route), selected, profile = *profile] {
        self->run_batch(meta, route, selected, profile);
    });
    return json{{"concurrency", kWorkers},
                {"config_id", profile->id},
                {"ignored_node_ids", std::move(ignored)},
                {"run_id", meta->run_id},
                {"total", selected.size()}};
}

// Runs a batch from start to finish on a pool thread: prepares the route, lets the workers
// measure, collects their results on this thread, then reports the end and cleans up. It goes
// through to the finished event even if the batch is cancelled early.
void WiredServices::run_batch(const std::shared_ptr<BatchMeta>& meta, const BatchRoute& route,
                              const std::vector<Node>& selected, const store::configs::Config& profile) {
    const bool live = route.kind == BatchRoute::Kind::Live;
    const bool instance_route =
        route.kind == BatchRoute::Kind::ProbeInstance || route.kind == BatchRoute::Kind::ProbeWithoutCore;
    const auto& snapshot = route.snapshot;
    const auto& core = route.core;
    ClashEndpoint endpoint = route.endpoint;
    std::string reason = route.reason;
    runtime::UiEmitter* ui = deps_.ui.get();
    const auto secret_of = [this](const std::string& ref) -> std::optional<std::string> {
        auto v = impl_->secret(ref);
        return v ? *v : std::nullopt;
    };
    bool measured = live;
    // The idle instance and any start of one are given up first, since a batch needs the slot for
    // itself. "preparing" is sent before the slow start so that the wait is visible; other routes
    // send it further down.
    if (instance_route) {
        probe_batch_->cancel_idle();
        emit_progress(ui, *meta, "preparing", 0, nullptr);
        if (!core) {
            reason = "runtime_missing";
        } else if (meta->cancel.is_cancelled()) {
            reason = "connection_busy";
        } else {
            auto started =
                start_probe_runtime(ProbeRuntimeInput{deps_.data_dir, deps_.store, deps_.runtime, profile,
                                                      *core, secret_of, deps_.probes.ready_wait},
                                    meta->cancel);
            if (started) {
                endpoint = ClashEndpoint{started->api, started->secret};
                measured = true;
            } else {
                // The batch does not stop on this failure: each node still gets an untested result
                // with this reason, or with its own if its method cannot be dialled.
                reason = probe_failure_reason(started.error());
            }
        }
        meta->set_method(measured ? "clash" : "none");
    }

    // The per-node measurement of this route.
    auto measure = [&](const Node& node, const base::CancellationToken& cancel) -> json {
        if (auto untested = untested_method(node))
            return *untested;
        if (!measured)
            return probe_untested(node.id, reason);
        if (live && running_credentials_stale_in(snapshot, node, secret_of))
            return probe_untested(node.id, "running_config_stale");
        if (!secret_of(node.password_ref))
            return probe_untested(node.id, "no_credentials");
        return clash_delay(deps_.runtime, node.id, endpoint.address, endpoint.secret, cancel);
    };

    std::uint64_t ok = 0, failed = 0, untested = 0;
    // A batch cancelled during preparation skips the measuring and reports zero counts.
    if (!meta->cancel.is_cancelled()) {
        if (!instance_route)
            emit_progress(ui, *meta, "preparing", 0, nullptr);
        meta->set_phase("probing");
        emit_progress(ui, *meta, "probing", 0, nullptr);

        std::mutex mu;
        std::condition_variable cv;
        std::deque<Node> queue(selected.begin(), selected.end());
        std::deque<json> results;
        std::size_t workers_left = kWorkers;
        // Wakes the collector at once instead of after the next result. Taking mu before notifying
        // closes the gap between its predicate test and its sleep, where the signal would be lost.
        // Being declared after mu and cv, the registration is destroyed before them.
        auto registration = meta->cancel.on_cancel([&] {
            std::lock_guard lock(mu);
            cv.notify_all();
        });
        std::vector<base::Task<void>> workers;
        // With three nodes, sixteen workers still start; those that find the queue empty leave
        // straight away.
        for (std::size_t i = 0; i < kWorkers; ++i) {
            workers.push_back(impl_->tasks.spawn_blocking([&] {
                for (;;) {
                    if (meta->cancel.is_cancelled())
                        break;
                    std::optional<Node> next;
                    {
                        // Only the pop is done under the lock. Holding it during the measurement
                        // would make the workers take turns.
                        std::lock_guard lock(mu);
                        if (!queue.empty()) {
                            next = std::move(queue.front());
                            queue.pop_front();
                        }
                    }
                    if (!next)
                        break;
                    json result = measure(*next, meta->cancel);
                    // A request cut off by the cancellation looks like a failed node, so a result
                    // that arrives after it is dropped.
                    if (meta->cancel.is_cancelled())
                        break;
                    std::lock_guard lock(mu);
                    results.push_back(std::move(result));
                    cv.notify_all();
                }
                // Reached from each break above, under the lock, so the collector sees zero once
                // the last worker has pushed its final result.
                std::lock_guard lock(mu);
                --workers_left;
                cv.notify_all();
            }));
        }
        for (;;) {
            json result;
            {
                std::unique_lock lock(mu);
                // Three ways to wake: a result to hand on, no worker left to produce one, or a
                // cancellation.
                cv.wait(lock,
                        [&] { return !results.empty() || workers_left == 0 || meta->cancel.is_cancelled(); });
                // Cancellation outranks results still queued, which are discarded. Otherwise an
                // empty queue here means that all workers have left and nothing is outstanding.
                if (meta->cancel.is_cancelled() || results.empty())
                    break;
                result = std::move(results.front());
                results.pop_front();
            }
            const std::uint64_t done = meta->done.fetch_add(1) + 1;
            // A null matches neither comparison and counts as untested. The reference points into
            // result, so it must not be used after the move below.
            const json& reachable = result["reachable"];
            if (reachable == true)
                ++ok;
            else if (reachable == false)
                ++failed;
            else
                ++untested;
            // Stored before the event goes out, so a listener that asks for a snapshot on
            // receiving it finds this result. It also has to come first because the event takes
            // the object away.
            probe_batch_->record(result);
            emit_progress(ui, *meta, "probing", done, std::move(result));
        }
        // The workers see the token (their requests are cancelled with it) or the empty queue; they share
        // this frame, so they are waited for before it goes.
        for (auto& w : workers)
            w.wait();
    }

    // Read once, so that the network check and the finished event agree even if a cancellation
    // arrives in between.
    const bool cancelled = meta->cancel.is_cancelled();
    const std::uint64_t done = meta->done.load();
    std::string network = "ok";
    // Tells dead nodes from a dead local network, and is worth a request only if the whole batch
    // was unreachable. With a total of 5, five failures trigger the check, while four failures and
    // one untested node leave "ok".
    if (!cancelled && ok == 0 && failed != 0 && untested == 0 && done != 0 && done == meta->total) {
        base::HttpClientOptions o;
        o.total_timeout = std::chrono::seconds(3);
        // A URL set for the probes wins over the manager's connectivity URL, and the loopback
        // address serves when neither is set.
        const std::string url = deps_.probes.network_check_url.value_or(
            deps_.runtime->config.connectivity_check_url.value_or("http://127.0.0.1:9/generate_204"));
        base::HttpRequest request;
        request.url = url;
        auto sent = base::HttpClient(o).send(request);
        // A failed request and a status outside 200 to 299 both count as offline.
        network = sent && sent->status >= 200 && sent->status < 300 ? "ok" : "offline";
    }
    if (ui != nullptr) {
        // Null unless a reason was set, as cancel_for_connection does; a cancellation by run id
        // leaves it null.
        const auto r = meta->reason();
        ui->emit(base::UiEvents::kNodeProbeFinished,
                 base::ui_event_payload(json{{"cancelled", cancelled},
                                             {"config_id", meta->config_id},
                                             {"failed", failed},
                                             {"method", meta->method()},
                                             {"network", network},
                                             {"ok", ok},
                                             {"reason", r ? json(*r) : json()},
                                             {"run_id", meta->run_id},
                                             {"total", meta->total},
                                             {"untested", untested}}));
    }
    // Done after the finished event, so until then a snapshot still shows the run. If a newer
    // batch has replaced this one, the call changes nothing.
    probe_batch_->finish(meta->run_id);
    // Only this batch's own instance: a later one (another batch, a single probe) stays.
    if (instance_route && measured)
        stop_probe_if_ours(endpoint);
}

// Only trips the token and returns; the run winds down on its own thread and sends its finished
// event then. An unknown or already finished id answers false rather than an error, and repeating
// the call during the wind-down answers true again.
JsonResult WiredServices::node_probe_cancel(std::string run_id) {
    return json{{"cancelled", probe_batch_->cancel(run_id)}};
}

// The ids come from the profile as it is now, so a stored result for a node no longer in it is
// left out. "run" is null unless the current batch belongs to this profile.
JsonResult WiredServices::node_probe_snapshot(std::optional<std::string> profile_id) {
    auto loaded = profile_with_nodes(*this, profile_id);
    if (!loaded)
        return base::err(std::move(loaded).error());
    const auto* profile = &loaded->first;
    const auto* listed = &loaded->second;
    std::vector<std::string> ids;
    for (const auto& n : *listed)
        ids.push_back(n.id);
    auto [results, run] = probe_batch_->snapshot(profile->id, ids);
    return json{{"config_id", profile->id}, {"results", std::move(results)}, {"run", run ? *run : json()}};
}

}  // namespace tolm::services
