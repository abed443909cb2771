/*
 * Turns a profile's stored nodes into a running core instance that answers on its API, in one
 * blocking call. The steps depend on each other in order: the rule plan and the usable nodes go
 * into a rendered configuration, that is checked and written to disk, and the file is launched
 * through the manager and polled until healthy. One random secret goes into both the configuration
 * and the returned endpoint, so callers can later tell this instance from another. Cancellation is
 * looked at just before the launch and on each turn of the wait; the earlier steps run on
 * regardless.
 */
#include "src/services/nodes/probe_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "src/config/builder.hpp"
#include "src/config/ports.hpp"
#include "src/config/validate.hpp"
#include "src/nodes/parser.hpp"
#include "src/rules/install.hpp"
#include "src/rules/plan.hpp"
#include "src/rules/region.hpp"
#include "src/rules/state.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "src/supervisor/manager_probe.hpp"

namespace tolm::services {

namespace {

constexpr const char* kProbeTarget = "tolm_lib::tools::probe_batch";

}  // namespace

// These codes become the "reason" of an untested result, and untested_message compares them
// literally. A code changed here alone would fall through to its general message.
const char* probe_failure_reason(ProbeFailure f) {
    switch (f) {
        case ProbeFailure::RuntimeAbsent:
            return "runtime_missing";
        case ProbeFailure::RuntimeFailed:
            return "runtime_failed";
        case ProbeFailure::RuntimeTimeout:
            return "runtime_timeout";
        case ProbeFailure::ConnectionBusy:
            return "connection_busy";
    }
    // Covers a value outside the four enumerators; the switch has no default.
    return "runtime_failed";
}

base::Result<ProbeEndpoint, ProbeFailure> start_probe_runtime(const ProbeRuntimeInput& in,
                                                              const base::CancellationToken& cancel) {
    using base::err;
    std::error_code ec;
    // With the error_code overload a failed lookup gives false instead of throwing, so an
    // unreadable path also counts as an absent runtime.
    if (!std::filesystem::is_regular_file(in.core.binary, ec))
        return err(ProbeFailure::RuntimeAbsent);

    rules::StoreStateStore rules_state(*in.store);
    auto installed = rules::load_active(rules_state, in.data_dir);
    if (!installed)
        return err(ProbeFailure::RuntimeFailed);
    const rules::Region region = rules::effective_region(rules_state).first;
    auto plan = rules::plan::build({"proxy_all", region, {}, *installed, {}});
    if (!plan)
        return err(ProbeFailure::RuntimeFailed);

    // The connection handle ends with the lambda, so it is not held through the secret reads, the
    // file work and the wait for readiness.
    auto listed = [&] {
        auto conn = in.store->conn();
        return store::configs::list_nodes(*conn, in.profile.id);
    }();
    if (!listed || listed->empty())
        return err(ProbeFailure::RuntimeFailed);
    // The node the selector starts on does not matter to a probe. The current node serves unless the core
    // cannot dial it: the build refuses to start on such a node, and without one named it starts on the
    // first node it keeps.
    std::string primary_id;
    for (const auto& n : *listed)
        if (in.profile.current_node_id && n.id == *in.profile.current_node_id &&
            !config::builder::refuse_undialable(n.method))
            primary_id = n.id;

    std::vector<config::builder::NodeDescriptor> descriptors;
    for (const auto& n : *listed) {
        // A node without a readable password, or with one that does not fit its method, is left
        // out and the rest go on. Only when none remain does the start fail.
        auto password = in.secret(n.password_ref);
        if (!password)
            continue;
        if (!nodes::validate_method_password(n.method, *password)) {
            base::log::warn(kProbeTarget, "节点 {} 的加密方式或密钥不可用，跳过探针配置", n.id);
            continue;
        }
        descriptors.push_back(config::builder::NodeDescriptor{
            n.id, n.name, n.server, n.port, config::builder::Shadowsocks{std::move(*password), n.method}});
    }
    if (descriptors.empty())
        return err(ProbeFailure::RuntimeFailed);
    // primary_id may be empty or name a node skipped above; the first descriptor then stands in.
    // The list is known not to be empty here, so begin() can be dereferenced.
    auto primary = std::find_if(descriptors.begin(), descriptors.end(),
                                [&](const auto& d) { return d.id == primary_id; });
    if (primary == descriptors.end())
        primary = descriptors.begin();

    // The user's own proxy port is kept out of both picks so that the probe instance does not
    // occupy the port a real connection would want.
    const std::uint16_t user_port = [&] {
        auto conn = in.store->conn();
        return store::settings::proxy_port(*conn);
    }();
    auto mixed = config::ports::pick_free_port_excluding({user_port});
    if (!mixed)
        return err(ProbeFailure::RuntimeFailed);
    // The second pick is not told about the first, so the two can coincide. With mixed at 50001, a
    // pick of 50001 is thrown away and a following 50002 ends the loop; eight coinciding picks
    // give up.
    std::optional<std::uint16_t> api;
    for (int attempt = 0; attempt < 8 && !api; ++attempt) {
        auto picked = config::ports::pick_free_port_excluding({user_port});
        if (!picked)
            return err(ProbeFailure::RuntimeFailed);
        if (*picked != *mixed)
            api = *picked;
    }
    if (!api)
        return err(ProbeFailure::RuntimeFailed);

    const std::string secret = config::ports::random_secret();
    auto input = config::builder::BuildInput::create(*primary, *mixed, *api, secret);
    auto rendered = config::builder::build_routed_multi(input, descriptors, primary_id, *plan);
    if (!rendered) {
        base::log::warn(kProbeTarget, "测速配置没能生成：{}", rendered.error().display());
        return err(ProbeFailure::RuntimeFailed);
    }
    const std::filesystem::path dir = in.data_dir / "config";
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return err(ProbeFailure::RuntimeFailed);
    // A random id per start names both the configuration and the log, so successive instances do
    // not overwrite each other's files.
    const std::string probe_id = "probe-" + config::ports::random_secret();
    auto written = config::validate::install_profile(in.core.binary, dir, probe_id, *rendered, std::nullopt);
    if (!written) {
        // The answer names only the failure's kind; the log keeps the core's reason (a node whose method it
        // cannot dial, say).
        base::log::warn(kProbeTarget, "测速配置没通过检查：{}", written.error().display());
        return err(ProbeFailure::RuntimeFailed);
    }

    runtime::StartPlan launch;
    launch.version = in.core.version;
    launch.binary = in.core.binary;
    launch.config = *written;
    launch.work_dir = in.core.dir;
    launch.log = in.data_dir / "logs" / (probe_id + ".log");
    launch.controller = fmt::format("127.0.0.1:{}", *api);
    launch.secret = secret;
    launch.mixed_port = *mixed;
    launch.route_region = region.code_text();

    // Last chance to give up before anything runs. The file just written has no user yet, so it is
    // removed here, as it is when the launch fails; an error from the removal is ignored.
    if (cancel.is_cancelled()) {
        std::filesystem::remove(*written, ec);
        return err(ProbeFailure::ConnectionBusy);
    }
    if (!runtime::start_probe(in.manager, launch)) {
        std::filesystem::remove(*written, ec);
        return err(ProbeFailure::RuntimeFailed);
    }
    const auto deadline = std::chrono::steady_clock::now() + in.ready_wait;
    std::chrono::milliseconds step = runtime::kFirstReadinessStep;
    for (;;) {
        // Asked before health, so a cancelled start ends as ConnectionBusy even if the instance
        // has just come up. The instance is stopped here because the caller gets no endpoint to
        // stop it by.
        if (cancel.is_cancelled()) {
            runtime::stop_probe(in.manager);
            return err(ProbeFailure::ConnectionBusy);
        }
        if (runtime::probe_healthy(in.manager, cancel))
            return ProbeEndpoint{launch.controller, secret};
        // Tested after the health check, so even a ready_wait of zero gets one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            base::log::warn(kProbeTarget, "测速运行时 8 秒内未就绪，整批标成未测");
            runtime::stop_probe(in.manager);
            return err(ProbeFailure::RuntimeTimeout);
        }
        (void)cancel.wait_for(step);
        step = runtime::next_readiness_step(step);
    }
}

}  // namespace tolm::services
