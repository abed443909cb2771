// The program ending by its own decision rather than at the user's quit (the window's fatal error, a start
// that failed, the event loop ended without a quit, a panic): before the process goes, the network is given
// back as a forced quit gives it back (the speed-test core, TUN and the proxy core stopped, the user's own
// proxy settings restored, no plaintext configuration left), and the log says why it ended. A signal keeps
// its own road (signals.hpp), which leaves the core to the next start's reclaim.
#pragma once

#include <chrono>
#include <string>

#include "src/lifecycle/state.hpp"

namespace tolm::lifecycle {

// The longest the giving back may take before the process ends anyway.
inline constexpr std::chrono::seconds kEndingCleanupLimit{15};

// The handles the giving back needs, once start-up has made them; until then there is nothing of this run's
// to give back.
void set_ending_parts(Parts parts);

// Logs "程序自行结束：{reason}" and gives the network back, once per process; the caller then ends the
// process. A second call waits for the first one's end of the process, or returns at once when it comes from
// within the first (a fatal message the giving back caused). With a watchdog: when the giving back has not
// ended within kEndingCleanupLimit, the process ends with `code`.
void give_back_before_end(const std::string& reason, int code);

// give_back_before_end, then exit_process(code).
[[noreturn]] void end_on_own(const std::string& reason, int code);

}  // namespace tolm::lifecycle
