// What the network stand-ins (scutil, route, netstat, dscacheutil, killall) share: their state files under
// the platform state directory (one JSON file per tool, read and written under a lock file beside it), the
// test faults a state file may hold, and how a run's answer goes out. A fault names the verb it fires on (the
// tool's first word that tells what it does; absent: every run) and what it does instead: hang (never
// answer), fail (its message on standard error, its exit status) or no_effect (answer as usual but keep
// nothing of a write). "times" counts down; the fault goes at 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::platform::standin {

namespace fs = std::filesystem;

// What one run prints and its exit status; `changed`: the state was changed and is to be saved.
struct Answer {
    std::string out;
    std::string err;
    int status = 0;
    bool changed = false;
};

enum class FaultAction { Hang, Fail, NoEffect };

struct Fault {
    std::optional<std::string> verb;
    FaultAction action = FaultAction::Fail;
    std::string message;
    int exit_code = 1;
    std::optional<std::uint32_t> times;
};

// The first fault of state["faults"] that fires on `verb`, counted down in `state` (removed once used up;
// `counted` tells whether the state changed). Faults that do not read are skipped.
std::optional<Fault> take_fault(nlohmann::json& state, std::string_view verb, bool& counted);
// What a failing fault answers.
Answer fault_answer(const Fault& fault);

// The state directory of the platform stand-ins (TOLM_PLATFORM_STATE_DIR, else a directory of the user's).
fs::path state_dir();
// Whether the state directory was named: a test's world, never the machine's own settings.
bool state_dir_named();

// One tool's state file "<name>.json", held under "<name>.lock" from open() until the object goes (or
// release()). A missing file reads as null.
class StateFile {
  public:
    static base::Result<StateFile, std::string> open(const std::string& name);
    StateFile(StateFile&&) noexcept;
    StateFile& operator=(StateFile&&) noexcept;
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;
    ~StateFile();

    nlohmann::json& data() { return data_; }
    base::Result<void, std::string> save();
    void release();

  private:
    StateFile(fs::path file, int lock_fd, nlohmann::json data)
        : file_(std::move(file)), lock_fd_(lock_fd), data_(std::move(data)) {}
    fs::path file_;
    int lock_fd_ = -1;
    nlohmann::json data_;
};

// Writes the answer's streams and gives its status, for main() to return.
int finish(const Answer& answer);
// What a stand-in's main does with a fault that fired (after saving its count-down): a hang never returns,
// a failure is answered; nothing for no_effect.
std::optional<int> act_on_fault(const Fault& fault, StateFile& file);
[[noreturn]] void hang_forever();

// A message on standard error and exit status 1, for a stand-in that cannot even read its state.
int broken(const char* tool, const std::string& message);

// One run of a stand-in: opens "<tool>.json", lets the fault for `verb` (when given) act, then runs `body`
// with the open state and whether a write sticks; saves the state when the answer says it changed, and
// writes the answer out. Returns the exit status for main().
int run_tool(const char* tool, const std::optional<std::string>& verb,
             const std::function<Answer(StateFile& state, bool sticks)>& body);

}  // namespace tolm::platform::standin
