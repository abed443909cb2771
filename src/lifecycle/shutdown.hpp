// The one road by which the application ends at a request: stop the speed-test core, stop TUN (10 s),
// withdraw the system proxy and check that no network service still points at the local endpoint, stop the
// proxy core and close the supervisor to later starts, delete the plaintext configurations, then exit with
// status 0 or restart. When the proxy cannot be withdrawn or checked, the main window and the dialog
// "网络尚未恢复" let the user retry or force the quit. The sequence runs on the runtime's blocking pool; the
// dialog answers on a worker thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "src/lifecycle/state.hpp"
#include "src/proxy/backup.hpp"

namespace tolm::lifecycle {

// Called when an update restart is given up; passed only by the self-update manager.
using RestartHook = std::shared_ptr<std::function<void()>>;

// Sets QUITTING, logs "进入退出流程（{intent}）：撤代理 → 停运行时 → 清明文配置" and runs the sequence on the
// blocking pool. Returns at once.
void start_shutdown_with(AppHandle app, Parts parts, std::optional<proxy::Endpoint> endpoint,
                         ExitIntent intent, RestartHook hook);
// The sequence itself; `endpoint` is read from the stored backup when empty and kept there for a retry.
// Success, or the message for the user.
base::Result<void, std::string> perform_shutdown(const Parts& parts,
                                                 std::optional<proxy::Endpoint>& endpoint);
// The same clean-up with every failure logged and ignored, and no check.
void force_cleanup(const Parts& parts);
// Quit: the shell is asked to exit with 0. Restart: the restart is posted to the main thread; when it cannot
// be made, the application runs on and the supervisor the sequence closed takes starts again.
void finish_shutdown(const AppHandle& app, const Parts& parts, ExitIntent intent, const RestartHook& hook);
// The self-update manager's entry once it has installed an update.
void restart_for_update(AppHandle app, Parts parts, RestartHook hook);

// The texts of the failure dialog.
inline constexpr const char* kProxyFailureTitle = "网络尚未恢复";
inline constexpr const char* kRetryButton = "重试";
inline constexpr const char* kForceQuitButton = "强制退出";
std::string proxy_failure_message(const std::string& reason);

// ---- Ending the process

// What a restart runs: the program resolved at start-up (a path that names the new file after an update,
// where /proc/self/exe would name the old one) and the arguments it was started with.
void set_restart_target(std::filesystem::path program, std::vector<std::string> argv);
// The program set_restart_target was given: the file an update replaces.
std::filesystem::path restart_program();
// Flushes the log, marks every descriptor above 2 close-on-exec and replaces the process with the program.
// Returns only when that fails, with the error's text.
std::string restart_process();
// Flushes the log and ends the process at once with `code`, without exit handlers or destructors (detached
// tasks may still run and must not meet destroyed statics).
[[noreturn]] void exit_process(int code);

}  // namespace tolm::lifecycle
