// The service manager's looks at the processes of its control connections that run a trusted bundle's
// program, run off the loop that answers everyone: a look reads the process's threads, which costs the more
// the more it runs (base/process_hold.hpp bounds it). Each user's looks run one at a time, in the order they
// came, and the users take turns, so that a user whose processes take long to look at holds up only that
// user's own connections: another user's look starts at once while a judge is free, and they are more than
// one. The looks' findings wait for the loop, which a descriptor wakes.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/guard.hpp"
#include "base/result.hpp"

namespace tolm::launchd {

// Whether the process of a connection may speak for `bundle`, whose program it runs: at the greeting, or
// again when its request for the bundle came.
struct Look {
    enum class Kind { Greeting, Request };
    Kind kind = Kind::Greeting;
    std::uint64_t connection = 0;
    ucred peer{};
    // The process's start time, as the connection was accepted: it ties the look to that very process.
    std::optional<unsigned long long> started;
    std::filesystem::path bundle;
};

struct Finding {
    Look look;
    // The bundle it may speak for, or why not.
    base::Result<std::filesystem::path, std::string> bundle;
};

class Judges {
  public:
    using Work = std::function<Finding(const Look&)>;
    Judges(Work work, std::size_t threads);
    // Waits for the looks under way; those not begun are dropped.
    ~Judges();
    Judges(const Judges&) = delete;
    Judges& operator=(const Judges&) = delete;

    void submit(Look look);
    // The connection's looks that have not begun are dropped (it was closed).
    void forget(std::uint64_t connection);
    // The findings done since the last call.
    std::vector<Finding> take();
    // Readable while findings wait to be taken.
    int ready_fd() const { return ready_.get(); }

  private:
    void serve();

    Work work_;
    std::mutex lock_;
    std::condition_variable queued_;
    std::map<uid_t, std::deque<Look>> waiting_;
    // Users with looks waiting, in turn; users whose look runs now.
    std::deque<uid_t> turns_;
    std::set<uid_t> looking_;
    std::vector<Finding> done_;
    bool stopping_ = false;
    base::UniqueFd ready_;
    std::vector<std::thread> threads_;
};

}  // namespace tolm::launchd
