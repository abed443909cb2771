// Holds the page's commands that change the connection, the system proxy or the node pool until the setup
// step has returned, and the start-up work that runs beside it once the window is up (the proxy-core
// selection) has ended. The setup step repairs what an earlier run left behind (a system proxy still
// pointing at the local port, a proxy core, plaintext configurations); run after a connect of this run, it
// would take that connect apart. Every other command is served at once.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace tolm::run {

// Opened once, when the setup step has returned and every other piece held has ended; never closes again.
class SetupGate {
  public:
    // One more piece that the gate waits for besides the setup step; call before the gate can open.
    void hold();
    // One piece (the setup step, or one held) has ended.
    void open();
    bool is_open() const;
    // Returns once the gate is open.
    void wait() const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int pending_ = 1;  // the setup step
};

// Whether the named command waits for the setup step: it connects or disconnects, touches the system proxy
// or the helper, changes the proxy core, a profile, the routing or the node pool, runs a speed-test core, or
// starts an assistant turn (whose tools do all of these).
bool waits_for_setup(std::string_view command);
std::span<const std::string_view> commands_held_until_setup();

// `commands` with the commands of waits_for_setup held until `gate` opens. The handler runs on a worker
// thread of the task runtime (never the main thread, where the setup step runs), so holding it there is safe.
shell::InvokeHandler hold_until_setup(shell::InvokeHandler commands, std::shared_ptr<const SetupGate> gate);

}  // namespace tolm::run
