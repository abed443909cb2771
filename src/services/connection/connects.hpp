// The profiles a connect is working on, from the moment the connect names its profile until it has answered.
// A connect reads the profile's capture mode and node once, at its start, and goes on with them; a mode
// switch or a node change of that profile meanwhile must wait for it or be refused, or the window would show
// a mode or a node that the connection does not run with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tolm::services {

class ConnectsInFlight {
  public:
    // Counts one connect of `id` until dropped. Several connects of one profile may be in flight at once.
    class Mark {
      public:
        Mark(ConnectsInFlight& set, std::string id);
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        ~Mark();

      private:
        ConnectsInFlight& set_;
        std::string id_;
    };

    // Waits until no connect of `id` is in flight, at most `limit`; true when none is.
    bool wait_until_none(const std::string& id, std::chrono::milliseconds limit);
    // Runs `fn` while no connect of `id` is in flight and none can begin (a connect's Mark waits for it to
    // end); false, without running it, when one is in flight. `fn` must not start a connect itself.
    bool run_unless_in_flight(const std::string& id, const std::function<void()>& fn);

  private:
    std::mutex mu_;
    std::condition_variable ended_;
    std::unordered_map<std::string, int> counts_;
};

}  // namespace tolm::services
