// The quit gate and the question asked before quitting. Only the application menu's "app-quit" (Ctrl+Q) asks:
// the page gets "quit-requested", says with the command "quit_prompt_shown" that it shows the question, and
// answers with the command "quit_decision" within 30 seconds of showing it; a page that never ran, cannot be
// reached, is gone (its web process died and no new page listens) or does not show the question within 15
// seconds, before or while it is asked, is replaced by the native dialog "退出 Tolm"; the silence of a page
// that showed the question counts as "keep running in the background". The question belongs to the page load
// it went to: when that load ends before an answer, the page loaded anew is asked once it listens (else the
// native dialog asks), and the lost question's silence counts for nothing. The menu-bar icon's quit item and
// the system's exit request shut down at once.
#pragma once

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "src/app_commands/commands.hpp"
#include "src/lifecycle/state.hpp"

namespace tolm::lifecycle {

inline constexpr std::chrono::seconds kQuitPromptTimeout{30};
// How long a page that listens has to show the question (a page loaded anew, still starting, included).
inline constexpr std::chrono::seconds kQuitPromptShowWait{15};
inline constexpr const char* kQuitDialogTitle = "退出 Tolm";
inline constexpr const char* kBackgroundButton = "后台运行";
inline constexpr const char* kQuitButton = "退出";
extern const char* const kQuitDialogMessage;

// The gate: ignores a request while a quit is in flight or the shutdown runs; Menu asks first (as a task),
// System and Tray start the shutdown at once. Returns at once.
void request_quit(AppHandle app, Parts parts, QuitRoute route);
// The shell's exit request while no quit runs: logs "ExitRequested 收到，quitting={}" and quits by the
// System route.
void on_exit_requested(AppHandle app, Parts parts);
// Background: clears the in-flight flag and hides the window. Quit: starts the shutdown.
void apply_quit_decision(AppHandle app, Parts parts, bool quit);
// Asks with the native dialog (its answer arrives on a worker thread).
void fall_back_to_native(AppHandle app, Parts parts);
// The question flow of the Menu route: waits at most `shown_within` for the page to show the question, then
// at most `timeout` for its answer.
void ask_exit_in_app(AppHandle app, Parts parts, std::chrono::milliseconds timeout = kQuitPromptTimeout,
                     std::chrono::milliseconds shown_within = kQuitPromptShowWait);

// The page's answers to the quit question.
inline constexpr std::array<std::string_view, 2> kQuitActions{"background", "quit"};
// Nothing for a word of kQuitActions, else the INVALID_ARGUMENT "invalid_action" error value.
std::optional<nlohmann::json> quit_action_refusal(std::string_view action);
// The body of the command "quit_decision": "quit" or "background" answers the pending question
// ({"accepted": whether one was waiting}); any other action is refused as quit_action_refusal says.
app_commands::commands::CommandResult quit_decision(const std::string& action);
// The body of the command "quit_prompt_shown": the page shows the pending question, and the wait for its
// answer begins ({"accepted": whether one was waiting}).
app_commands::commands::CommandResult quit_prompt_shown();

}  // namespace tolm::lifecycle
