// Internal to src/services: the parts of WiredServices that only its own sources see (the update manager,
// the upgrade pipeline, the installer, the cached shipped version) and the small helpers they share.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "src/config/builder.hpp"
#include "src/rules/plan.hpp"
#include "src/runtime/install.hpp"
#include "src/runtime/updates_check.hpp"
#include "src/runtime/updates_pipeline.hpp"
#include "src/secrets/store.hpp"
#include "src/services/catalog/catalog_client.hpp"
#include "src/services/wired.hpp"
#include "src/supervisor/status.hpp"

namespace tolm::services {

struct WiredServices::Impl {
    Impl(const WiredDeps& deps);

    base::Runtime& tasks;
    runtime::UpdateManager updates;
    runtime::updates::UpgradePipeline pipeline;
    runtime::install::Installer installer;
    secrets::SecretsStore* secrets;

    // The secret store in use: the one given, else the process-wide one (null until installed).
    secrets::SecretsStore* secret_store() const;
    // A secret by name: its value, nothing when absent, or the store's error (also when none is installed).
    base::Result<std::optional<std::string>, secrets::SecretError> secret(const std::string& name) const;

    // The shipped core's version, read once per executable (path, size and modification time): reading it
    // checks the signature and runs the executable.
    std::mutex bundled_mu;
    std::optional<std::string> bundled_key;
    std::optional<std::string> bundled_version;
    std::optional<std::string> shipped_version();

    // The node catalog and its device registration: the ready flag is set once the client holds a usable
    // token; the mutex admits one registration attempt at a time.
    catalog::CatalogClient catalog;
    std::atomic<bool> catalog_ready{false};
    std::mutex registration_mu;
};

// What the connect body prepared: the plan, the chosen node, the core and the node descriptors.
struct WiredServices::Prepared {
    std::optional<std::uint64_t> epoch;
    bool lock_held = false;
    store::configs::Config profile;
    rules::plan::RoutePlan plan;
    std::optional<std::string> route_region;
    store::configs::Node node;  // the node connected with
    runtime::InstalledRuntime core;
    std::string secret;  // the Clash API's, fresh for this connect
    std::vector<config::builder::NodeDescriptor> descriptors;
    config::builder::NodeDescriptor primary;
};

// One proxy-mode start on one mixed port.
struct WiredServices::ProxyStart {
    std::optional<std::int64_t> applied_route_revision;
    std::optional<std::uint64_t> epoch;
    bool lock_held = false;
    std::optional<std::string> config_id;
    std::optional<std::string> config_name;
    std::optional<std::string> node_id;
    std::optional<std::string> node_name;
    std::optional<std::string> route_region;
    runtime::InstalledRuntime core;
    std::string profile_id;
    nlohmann::json config;
    std::optional<std::uint16_t> requested_port;
    std::optional<runtime::PortFallbackReason> port_fallback;
};

// One TUN-mode start under a registered launch.
struct WiredServices::TunStart {
    const Prepared& prepared;
    tun::LaunchSlot& slot;
    std::uint16_t mixed_port = 0;
    std::uint16_t clash_port = 0;
};

namespace detail {

// Runs `f` on the blocking pool and waits for it: its value, or the text of what it threw. When the token
// fires first the wait ends ("task cancelled") and `f` runs on by itself, its value dropped.
template <class F>
auto run_blocking(base::Runtime& tasks, F&& f,
                  const base::CancellationToken& token = base::CancellationToken::none())
    -> base::Result<std::invoke_result_t<std::decay_t<F>&>, std::string> {
    auto task = tasks.spawn_blocking(std::forward<F>(f));
    auto joined = task.join(base::kForever, token);
    if (!joined)
        return base::err(joined.error().message);
    if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>) {
        return {};
    } else {
        return std::move(joined).value();
    }
}

// Some("text") or None, as log lines write optional values.
std::string debug_opt(const std::optional<std::string>& value);

// A JSON integer that is not negative, whichever way it is stored; nothing for anything else.
inline std::optional<std::uint64_t> unsigned_value(const nlohmann::json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Whole milliseconds since `start`.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Test builds: with TOLM_TEST_HOLD_MODE_SWITCH_START naming a file, a switch that reconnects (of the capture
// mode or the routing mode) waits before its start ("start") and before the start back in the previous mode
// ("rollback") until the test removes the file, so that a test's Disconnect lands between the stop and the
// start. Release builds do not wait.
void hold_switch_before_start(const char* which);
// Test builds: with TOLM_TEST_HOLD_MODE_SWITCH_STOP naming a file, a switch that has decided to reconnect
// waits before its stop until the test removes the file, so that a test's Disconnect lands between the
// decision and the stop. Release builds do not wait.
void hold_switch_before_stop();

// The rendered configurations' folder.
inline std::filesystem::path config_dir(const std::filesystem::path& data_dir) {
    return data_dir / "config";
}

}  // namespace detail
}  // namespace tolm::services
