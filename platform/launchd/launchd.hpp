// tolm-launchd, the service manager of this platform, in place of launchd: it keeps the background jobs that
// application bundles register (root approves each daemon once; agents need no approval), listens on the
// socket of every mach service an approved daemon names (/run/tolm/<service>) and starts the daemon, as
// root, whenever a connection waits there and it does not run (the socket handed over as LISTEN_FDS), or at
// once after it ended when its plist keeps it alive; after an exit other than 0 or 75 not more often than
// once per throttle interval. When a job's program ends, whatever it started that is still running is ended
// too. Agents run as their user. Only signed programs of trusted bundles run. One thread serves the sockets:
// control requests are read as their bytes arrive, so a connection that sends nothing delays no one, and
// each user has a share of the connections waiting for their request (at a cap the oldest of whoever holds
// most goes), so one who floods the socket costs that user alone; greetings and answers that do not go out
// at once are not waited for. A control connection is judged as it comes (its user, and the trusted bundle
// its process's program belongs to, if any: none while another process of its user may steer it, which is
// looked at again when the request comes) and served only what that process sent after its greeting, and
// nothing when the process lives in namespaces of its own (control.hpp). A bundle's program gets a glance
// first, of bounded cost (base/peer_check.hpp: code it loaded, its loader variables, its namespaces, its
// number of threads; a process refused for what it loaded is remembered, refused on sight and not even
// greeted until its connection's time is up), and only a program that passes it is looked at further: the
// looks at whether another process may steer it, which read its threads, run on judges' threads of their own
// (judges.hpp), which share their time out between users, never on the thread that answers everyone. That
// thread, run()'s, raises its own priority (when it may), so that users who keep the processors busy do not
// starve it; run() returns once `stop` is set.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "platform/launchd/jobs.hpp"

namespace tolm::launchd {

struct LaunchdConfig {
    std::filesystem::path socket_dir = "/run/tolm";
    std::filesystem::path state_file = "/var/lib/tolm-launchd/state.json";
    TrustPolicy trust;
    std::chrono::seconds throttle{10};
    // Test builds hold the end of a job's session before each signal at this file (base/test_hold.hpp), so
    // that a test can hand the number of the process about to be signalled to another; others ignore it.
    std::filesystem::path hold_session_end;
};

class Launchd {
  public:
    explicit Launchd(LaunchdConfig config);
    // Ends the jobs it started and removes its sockets.
    ~Launchd();
    Launchd(const Launchd&) = delete;
    Launchd& operator=(const Launchd&) = delete;

    // Reads the state, makes the socket directory (root, 0755), the control socket and the service sockets.
    base::Result<void, std::string> start();
    void run(const std::atomic<bool>& stop);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A service manager run on a thread of this process (tests): started at construction, stopped, with its
// jobs, at destruction. `started()` says whether it came up.
class LaunchdThread {
  public:
    explicit LaunchdThread(LaunchdConfig config);
    ~LaunchdThread();
    LaunchdThread(const LaunchdThread&) = delete;
    LaunchdThread& operator=(const LaunchdThread&) = delete;

    const base::Result<void, std::string>& started() const { return started_; }

  private:
    std::atomic<bool> stop_{false};
    Launchd launchd_;
    base::Result<void, std::string> started_;
    std::thread thread_;
};

}  // namespace tolm::launchd
