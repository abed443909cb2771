// The speed-test instance: at most one extra sing-box beside the supervised core, with its own configuration,
// ports and Clash API secret, started for node delay tests and stopped when they are done. It is never
// supervised, restarted or reported through runtime events. Its slot (RuntimeManager::probe) has its own
// lock, never held together with the inner-state lock.
#pragma once

#include <memory>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "src/runtime_error/error.hpp"
#include "src/supervisor/manager.hpp"

namespace tolm::runtime {

// Starts the instance the plan describes (binary, config, work_dir, log, controller, secret), after stopping
// any earlier one. NotInstalled, before anything else happens, when the plan's executable is not a regular
// file; spawn errors come back unchanged with the slot left empty. The pid goes to "probe.pid".
base::Result<void, RuntimeError> start_probe(const std::shared_ptr<RuntimeManager>& manager, StartPlan plan);

// Terminates the instance (SIGTERM, the stop grace period, then SIGKILL) and removes its configuration, the
// configuration's "meta.json" companion, its log and "probe.pid". Holds the slot's lock throughout, so a
// concurrent caller finds the slot empty afterwards. Never fails; with no instance it touches nothing.
void stop_probe(const std::shared_ptr<RuntimeManager>& manager);

// Whether the instance's Clash API answers its version request; false without a request when there is none.
bool probe_healthy(const std::shared_ptr<RuntimeManager>& manager,
                   const base::CancellationToken& cancel = base::CancellationToken::none());

}  // namespace tolm::runtime
