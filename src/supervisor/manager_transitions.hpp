// The small steps through which the launch engine and running supervision change or read the supervisor's
// state on behalf of one launch. Every step that changes the state checks the launch's run generation
// first, so a background task of an older launch can never touch a newer launch or a stopped supervisor.
// Each takes the inner-state lock for one short in-memory section and never holds it while it publishes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/status.hpp"

namespace tolm::runtime {

// Moves the launch of `generation` to `to` and publishes the state event (a stale generation publishes
// nothing). Entering idle or failed drops everything that belongs to the run (pid, start instant, plan,
// exit and direct address, latencies); entering failed carries the last error in the event, then calls the
// terminal-failure hook; entering idle or failed then publishes the health.
void transition(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation, RuntimeState to,
                RuntimeEventKind event, std::optional<std::string> reason);

// Records `code` and `message` as the last error and moves the launch to failed ("crash").
void fail(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation, const std::string& code,
          const std::string& message);

// Records a launch attempt's failure as the last error without publishing anything: "RUNTIME_START_TIMEOUT"
// when the message speaks of a time-out ("timed out"), "RUNTIME_EXITED" otherwise. Ignores the generation.
void record_error(const std::shared_ptr<RuntimeManager>& manager, const std::string& message);

// True while `generation` is the run generation and no stop has been requested since.
bool is_current(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation);

// A copy of the held plan while the launch of `generation` is current.
std::optional<StartPlan> plan_of(const std::shared_ptr<RuntimeManager>& manager, std::uint64_t generation);

// Before a relaunch of `generation` (see RelaunchHook): writes `config_text` over the plan's configuration
// file and gives the held plan `node_id` and `node_name`, while that launch is current. Under the inner-state
// lock, so that a stop, which removes the file once it has ended the launch, either comes first and nothing
// is written, or comes after and removes what was written. False when the launch is over; the file error's
// text when the file cannot be written.
base::Result<bool, std::string> rewrite_plan_config(const std::shared_ptr<RuntimeManager>& manager,
                                                    std::uint64_t generation, const std::string& config_text,
                                                    std::optional<std::string> node_id,
                                                    std::optional<std::string> node_name);

// Stores the restart count; ignores the generation and publishes nothing.
void set_restart_count(const std::shared_ptr<RuntimeManager>& manager, std::uint32_t count);

// The message of the last recorded error.
std::optional<std::string> last_error(const std::shared_ptr<RuntimeManager>& manager);

}  // namespace tolm::runtime
