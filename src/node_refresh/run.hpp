// The node-refresh run: one at a time in the process (a second one answers at once with every class "in
// flight"), the four classes one after another (own servers, free nodes, public nodes, subscriptions), on
// the 60-second tick ("scheduled": only what is switched on and due) and on demand ("manual": everything that
// is switched on and possible). The seams a run reaches beyond the store are installed once; tests install
// their own.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "src/community_nodes/seams.hpp"
#include "src/control_plane/client.hpp"
#include "src/node_refresh/report.hpp"
#include "src/node_refresh/settings.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::node_refresh {

// The sync of the user's own servers: the sync data ({"servers", "changed", "failed"}) or the control
// plane's error ("BUSY" while another sync runs). Once `cancel` fires it stores nothing more. A sync past
// the run's budget is cancelled and left to end on its own, after the run and whatever started it: the run
// keeps a copy of it, and what it reads it holds itself.
using ServersSync =
    std::function<control_plane::CpResult<nlohmann::json>(const base::CancellationToken& cancel)>;

struct Environment {
    // The free-node document's fetch step; empty: the public fetcher.
    community_nodes::Fetch seed_fetch;
    // The public community list's and the subscriptions' fetches; empty: the public fetcher.
    community_nodes::Fetch public_fetch;
    // Empty: the own-server sync is not built and the class reports "error" with reason "not_built".
    ServersSync servers_sync;
    // Null: the process's secret store.
    community_nodes::Secrets* secrets = nullptr;
};

// The seams the program runs with: the control plane's full sync of the own servers (sending no node-list
// event of its own: the run sends one when the class ends); the public fetcher and the process's secret
// store for the rest.
Environment program_environment();

// Replaces the seams of every later run (start-up, and tests).
void install_environment(Environment environment);
Environment environment();

// One run; never fails. `runtime_active`: the proxy core is running or degraded.
Report run_all(store::Store& store, bool scheduled, bool runtime_active);

// Whether any class would run on a scheduled run now (only chooses the run's first log line).
bool any_class_due(store::Store& store, const RefreshSettings& settings, std::int64_t now);

// The id of the run in progress.
std::optional<std::string> current_run_id();
void set_current_run(std::string run_id);

// "nrf_" and 16 hex digits of (the clock rotated left by 17 bits) ^ sequence ^ process id.
std::string run_id_of(std::int64_t now_ms, std::uint64_t sequence, std::uint32_t pid);

// The scheduled run of the 60-second tick on the process's store (nothing while there is none).
void scheduled_tick(bool core_running);

}  // namespace tolm::node_refresh
