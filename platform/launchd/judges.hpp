// The service manager's looks at the processes of its control connections that run a trusted bundle's
// program, run off the loop that answers everyone: a look reads the process's threads, which costs the more
// the more it runs (base/process_hold.hpp bounds it), after what it started with and mapped to run
// (base/peer_check.hpp), which costs the more the larger they are; what a glance refuses never comes here.
// Each user's looks run one at a time, those at a request before those at a greeting (a connection let in a
// moment ago is finished first, not sent round again). Of the users waiting, the one whose looks took the
// least of the judges' time lately (and whose next look reads the fewest threads) goes first, and a user
// whose looks took long lately never takes the last free judge: however many users keep the judges busy, and
// whatever their processes do, the look of a user who has sent nothing costly starts at once, or as soon as a
// look of another such user ends. The looks' findings wait for the loop, which a descriptor wakes.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
    // How many threads the process ran at its glance: what the look will read, at least.
    std::size_t threads = 0;
};

struct Finding {
    Look look;
    // The bundle it may speak for, or why not.
    base::Result<std::filesystem::path, std::string> bundle;
    // Refused for what its process started with or mapped to run (base/peer_check.hpp), which stays with it.
    bool for_life = false;
};

// How the judges share their time out. A user's time is counted as it was spent, and counts for less the
// longer ago that was (halved every `half_life`); a look not begun counts `per_thread` for each thread its
// process ran at its glance, so that of users who took nothing yet, the one whose process runs fewer threads
// goes first.
struct JudgesShare {
    std::size_t threads = 4;
    // The last `kept` free judges are taken only by users who took less than `costly` of the judges' time
    // lately.
    std::size_t kept = 1;
    std::chrono::milliseconds costly{250};
    std::chrono::milliseconds half_life{5000};
    std::chrono::microseconds per_thread{50};
};

class Judges {
  public:
    using Work = std::function<Finding(const Look&)>;
    using Clock = std::chrono::steady_clock;
    Judges(Work work, JudgesShare share, std::function<Clock::time_point()> now = Clock::now);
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
    struct Waiting {
        std::uint64_t order = 0;  // when it came, among all users' looks
        Look look;
    };
    struct User {
        std::deque<Waiting> requests;
        std::deque<Waiting> greetings;
        bool looking = false;
        // The judges' time it took, as of `as_of`.
        std::chrono::duration<double> used{0};
        Clock::time_point as_of{};
        bool waits() const { return !looking && (!requests.empty() || !greetings.empty()); }
        const Waiting& next() const { return requests.empty() ? greetings.front() : requests.front(); }
    };
    std::chrono::duration<double> used_now(const User& u, Clock::time_point now) const;
    // The user whose look a judge takes now, if any may.
    std::optional<uid_t> next_user(Clock::time_point now) const;
    void serve();

    Work work_;
    JudgesShare share_;
    std::function<Clock::time_point()> now_;
    std::mutex lock_;
    std::condition_variable queued_;
    std::map<uid_t, User> users_;
    std::uint64_t submitted_ = 0;
    std::size_t busy_ = 0;
    std::vector<Finding> done_;
    bool stopping_ = false;
    base::UniqueFd ready_;
    std::vector<std::thread> threads_;
};

}  // namespace tolm::launchd
