// Ending a proxy-mode run of sing-box, and reading or annotating the supervisor's state without starting
// anything. A stop publishes "stop_req" (to stopping), terminates the child, removes runtime.pid unless the
// process survived, publishes "stopped" (to idle) and then the health; the launch engine and the supervision
// loop of that run see the new generation or the stop request at their next check and end.
//
// All of these block the calling thread: a stop for up to the stop grace period and then until the killed
// child is reaped. None holds the inner-state lock while it signals or waits for a process, removes a file
// or publishes an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "src/runtime_error/error.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/status.hpp"

namespace tolm::runtime {

// Ends the current run and returns the idle status. An idle supervisor holding no child only forgets its
// plan: nothing is published and runtime.pid is left alone. The error arm is never used today; it stays so
// that callers keep handling one.
base::Result<RuntimeStatus, RuntimeError> stop(const std::shared_ptr<RuntimeManager>& manager);

// The application's last stop, as it quits or ends: the speed-test instance and the current run are ended,
// and every later start of either fails (the precondition error "quitting") until reopen.
base::Result<RuntimeStatus, RuntimeError> close(const std::shared_ptr<RuntimeManager>& manager);
// Starts may come again: the quit that closed the supervisor did not end the application after all.
void reopen(const std::shared_ptr<RuntimeManager>& manager);
// The error of a start refused by a closed supervisor.
RuntimeError closed_error();

// The same stop, only when the supervised process has the id `pid`. Nothing (and nothing happens) when no
// process id is recorded or it is another one.
base::Result<std::optional<RuntimeStatus>, RuntimeError> stop_if_pid(
    const std::shared_ptr<RuntimeManager>& manager, std::uint32_t pid);

// Terminates the child the supervisor holds, if any, and removes runtime.pid unless the process survived.
// Changes no state and publishes nothing: the launch engine owns the transitions around it.
void kill_child(const std::shared_ptr<RuntimeManager>& manager);

// kill_child for a launch's own clean-up: takes the child only while `generation` is still the run
// generation, checked under the same lock that takes the handle. Once a newer start or a stop has taken over,
// the child held is the newer launch's (or none), and it is left alone.
void kill_child_of(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation);

// Whether the held child has ended, without waiting: nothing while it runs, else "process exited with
// exit status: N", "process exited with signal: N (NAME)", "failed to query process state: ..." or, when
// no child is held, "process handle is missing". The handle stays in place.
std::optional<std::string> child_exit_reason(const std::shared_ptr<RuntimeManager>& manager);

// The proxy-mode status now.
RuntimeStatus status(const std::shared_ptr<RuntimeManager>& manager);

// A copy of the plan of the current run.
std::optional<StartPlan> current_plan(const std::shared_ptr<RuntimeManager>& manager);

// The same, giving up when the lock is not obtained within `timeout` (or the token fires first); the
// withdrawn request leaves the lock's other holders unaffected.
base::Result<std::optional<StartPlan>, base::LockError> current_plan_within(
    const std::shared_ptr<RuntimeManager>& manager, std::chrono::milliseconds timeout,
    const base::CancellationToken& token = base::CancellationToken::none());

// Records whether the system proxy points at the proxy core; reported from the next status on. With true,
// it publishes the transition to running that waited for the system proxy (see
// StartPlan::announce_running_with_system_proxy); otherwise it publishes nothing.
void set_system_proxy_enabled(const std::shared_ptr<RuntimeManager>& manager, bool enabled);

}  // namespace tolm::runtime
