// The helper's live connections: whose each one is and what it is doing, so that no user can crowd out
// another. A user holds at most a share of them, a process that passed the check fewer, and all of them
// together are capped. At a cap the connection that goes is the oldest waiting one (being judged, or waiting
// for a request, whatever part of one it has sent; a presence lease only when that user has nothing else
// waiting) of the user who holds most: a user under its share is admitted by ending one of a user over it,
// and a user who holds its share, or as many as anyone when all are taken, by ending one of its own that has
// waited a while; one that came just now is not ended for its own user's next (a user connecting without end
// is then turned away at once, as cheaply as before, rather than judged again and again). Serving
// connections count towards their user's share like any other: when all are taken and the user over the
// newcomer has nothing waiting, one of its connections in the middle of a request goes (before a lease), so
// that places held by requests whose replies are never read keep nobody out; for its own user's or
// process's next, such a connection is never ended. Ending one shuts its socket down, which wakes its
// thread; that thread takes the connection out before it closes the descriptor, so that a shutdown never
// reaches a number reused since. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace tolm::tun::helper {

struct ConnectionLimits {
    std::size_t per_process = 8;
    std::size_t per_user = 16;
    std::size_t total = 256;
    // A connection waiting for less than this is not ended for its own user's or process's next one.
    std::chrono::milliseconds settled{1000};
};

class Connections {
  public:
    // Told of each connection ended to make room, with the lock held (it must not call back).
    using Ended = std::function<void(uid_t uid, pid_t pid)>;
    using Clock = std::chrono::steady_clock;
    Connections(ConnectionLimits limits, Ended ended, std::function<Clock::time_point()> now = Clock::now);
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // A new connection of `uid` from process `pid` on `fd`: its id, or nothing when there is no room (its
    // user holds its share, or as many as anyone while all are taken, and has nothing waiting to give up).
    std::optional<std::uint64_t> admit(uid_t uid, pid_t pid, int fd);

    enum class Judged { Counted, Full, Ended };
    // The connection passed the check: it counts for its process from now on (Counted), or its process holds
    // its share with nothing waiting to give up (Full), or it was ended meanwhile (Ended).
    Judged judged(std::uint64_t id);
    // A request begins; false when the connection was ended meanwhile, and the request is then not served.
    bool begin_request(std::uint64_t id);
    // The request is answered; the connection waits for its next one, as a presence lease when it holds one.
    void end_request(std::uint64_t id, bool lease);
    // Its thread is done with it; called before the descriptor is closed.
    void remove(std::uint64_t id);

    // The connections that count (those ended to make room no longer do).
    std::size_t size();

  private:
    enum class Phase { Judging, Waiting, Serving };
    struct Entry {
        uid_t uid = 0;
        pid_t pid = 0;
        int fd = -1;
        Clock::time_point waiting_since;
        Phase phase = Phase::Judging;
        bool judged = false;
        bool lease = false;
        bool ended = false;
    };
    // The connection to end among those `matches` accepts: a waiting one (with `settled_only`, one waiting
    // for at least limits_.settled), not a lease when there is another, the oldest first (ids grow with each
    // accept); with `serving_too`, one in the middle of a request before a lease. Nothing when there is none
    // such.
    template <class Matches>
    std::optional<std::uint64_t> victim(const Matches& matches, bool settled_only,
                                        bool serving_too = false) const;
    void end(std::uint64_t id);
    // Counts follow each connection from its admission to its end.
    void uncount(const Entry& e);

    ConnectionLimits limits_;
    Ended ended_;
    std::function<Clock::time_point()> now_;
    std::mutex lock_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Entry> entries_;
    std::map<uid_t, std::size_t> users_;
    std::map<pid_t, std::size_t> judged_processes_;
    std::size_t total_ = 0;
};

}  // namespace tolm::tun::helper
