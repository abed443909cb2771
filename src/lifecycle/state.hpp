// The process-wide state that start-up, the quit prompt, the shutdown sequence and the menu-bar icon share:
// the records of a quit (route, answer, intent), the bundle of handles that giving the network back needs
// (Parts), three flags, the slot of the one pending quit question, the quit events and the two window modes
// (window mode with a task-bar entry; menu-bar mode with the window hidden and only the icon left).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "platform/shell/shell.hpp"
#include "src/app_commands/errors.hpp"

namespace tolm::proxy {
class ProxyController;
}
namespace tolm::runtime {
class RuntimeManager;
}

namespace tolm::lifecycle {

inline constexpr const char* kTarget = "tolm_lib::lifecycle";
inline constexpr std::string_view kContractVersion = app_commands::errors::kContractVersion;

using AppHandle = shell::AppHandle;

enum class QuitRoute : std::uint8_t { Menu = 0, System = 1, Tray = 2 };
enum class QuitDecision : std::uint8_t { Background = 0, Quit = 1 };
enum class ExitIntent : std::uint8_t { Quit = 0, Restart = 1 };

// "Menu", "System", "Tray"; "Quit", "Restart".
std::string_view name(QuitRoute route);
std::string_view name(ExitIntent intent);

// What the shell needs of the TUN session (the privileged helper's tunnel). Until the TUN client exists
// the program uses no_tun(), a tunnel that never runs.
class TunSession {
  public:
    virtual ~TunSession() = default;
    // Whether the tunnel runs; may ask the helper and block.
    virtual bool running() = 0;
    // Stops the tunnel within `seconds`; the error's message text otherwise.
    virtual base::Result<void, std::string> stop_with_deadline(std::uint32_t seconds) = 0;
    // Text that names the running tunnel (its process and start time); nothing when none runs.
    virtual std::optional<std::string> running_identity() = 0;
    // The data-plane record: healthy with no failures, checked at the tunnel's start (or now).
    virtual void begin_data_plane() = 0;
    // One probe's result; whether the healthy flag changed.
    virtual bool record_data_plane(bool ok) = 0;
    struct Health {
        bool healthy = true;
        std::string checked_at;
    };
    virtual Health data_plane_health() = 0;
};

std::shared_ptr<TunSession> no_tun();

// The handles that giving the network back needs; copied to each quit route and to the menu-bar icon.
struct Parts {
    std::filesystem::path config_dir;  // <data directory>/config, the plaintext profile configurations
    std::shared_ptr<proxy::ProxyController> controller;
    std::shared_ptr<runtime::RuntimeManager> supervisor;
    std::shared_ptr<TunSession> tun;
};

// Sequentially consistent, false at start.
extern std::atomic<bool> QUITTING;          // the shutdown sequence has started
extern std::atomic<bool> EXIT_PROMPT_OPEN;  // a quit request is in flight
extern std::atomic<bool> FRONTEND_ALIVE;    // the page has sent a command (set by the command handler)

// The slot of the one pending quit question, and whether the page it was last sent to has shown it.
class QuitPrompt {
  public:
    // The receiving end of a new question, or nothing when one is pending (the new one is dropped).
    std::optional<base::OneshotReceiver<QuitDecision>> open();
    // Drops a pending question; a flow waiting on it sees the channel closed.
    void close();
    // Answers the pending question; true when a flow was waiting for it.
    bool decide(QuitDecision decision);
    // The pending question goes to a page (again): it is not shown until that page says so.
    void sent();
    // The page shows the pending question; true when one was waiting.
    bool take();
    // Whether the page the pending question was last sent to has shown it.
    bool taken();

  private:
    std::mutex mu_;
    std::optional<base::OneshotSender<QuitDecision>> sender_;
    bool taken_ = false;
};

// QUIT_PROMPT, made on first use.
QuitPrompt& quit_prompt();

// {"contract_version": "2.32.0", "emitted_at": now, RFC 3339 UTC with whole seconds}.
nlohmann::json quit_event_payload();
// Emits "quit-dismissed"; a failure is logged.
void emit_quit_dismissed(const AppHandle& app);
// Window mode: a task-bar entry again, then the main window shown, un-minimised and focused.
void show_main_window(const AppHandle& app);
// Menu-bar mode: the main window hidden, no task-bar entry.
void hide_main_window(const AppHandle& app);
// A dialog's answer handler that does not keep the shell alive: the shell holds the handler until the dialog
// is answered, so a handler owning the shell would keep both for ever. `act` runs only while the shell lives.
shell::DialogAnswer dialog_answer(const AppHandle& app,
                                  std::function<void(AppHandle, std::optional<std::string>)> act);

}  // namespace tolm::lifecycle
