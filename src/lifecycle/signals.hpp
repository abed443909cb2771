// Clean-up on SIGTERM, SIGINT and SIGHUP: the handler only writes a byte into a self-pipe; a dedicated thread
// reads it, restores the system proxy through the controller (recover_on_signal) and ends the process with
// status 0 at once. A watchdog ends it after 2 seconds if the restoration hangs. What this road leaves (the
// proxy core, plaintext configurations) the next start reclaims.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace tolm::proxy {
class ProxyController;
}

namespace tolm::lifecycle {

inline constexpr std::chrono::seconds kSignalWatchdog{2};

// The write end of the self-pipe, -1 until installed.
extern std::atomic<int> SIGNAL_WRITE_FD;

// Failures are logged; without a pipe no handler is installed and the signals keep their default action.
void install_signal_cleanup(std::shared_ptr<proxy::ProxyController> controller);

// The handler: one non-blocking write of one byte, nothing else.
void forward_signal(int signal_number);

}  // namespace tolm::lifecycle
