// The temporary probe instance of the proxy core: a profile's nodes rendered into a checked configuration,
// started in the supervisor's probe slot with its Clash API on 127.0.0.1 and a fresh secret, and waited for
// until that API answers. It never touches the system proxy or the real connection's files.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "src/runtime/install.hpp"
#include "src/services/nodes/probe_state.hpp"
#include "src/services/wired.hpp"
#include "src/store/configs.hpp"

namespace tolm::services {

enum class ProbeFailure { RuntimeAbsent, RuntimeFailed, RuntimeTimeout, ConnectionBusy };

// "runtime_missing", "runtime_failed", "runtime_timeout", "connection_busy".
const char* probe_failure_reason(ProbeFailure f);

struct ProbeRuntimeInput {
    std::filesystem::path data_dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<runtime::RuntimeManager> manager;
    store::configs::Config profile;
    runtime::InstalledRuntime core;
    SecretReader secret;
    std::chrono::milliseconds ready_wait{8'000};
};

// Starts the instance (stopping any earlier one) and answers its API address and secret once it is healthy.
base::Result<ProbeEndpoint, ProbeFailure> start_probe_runtime(const ProbeRuntimeInput& in,
                                                              const base::CancellationToken& cancel);

}  // namespace tolm::services
