// The helper's live connections: whose each one is and what it is doing, so that no user can crowd out
// another. A new connection waits in a small reserve of its own while its peer is judged (each user holds a
// few places of it, and the last ones only a user who has none there yet; while all are taken no connection
// is taken from the socket) and costs nobody anything there: only once its peer passed the check may it take
// a place of the table, which a user holds at most a share of, a process that passed the check fewer, and all
// of them together are capped. At a cap the place goes from the process's or the user's own waiting
// connections (one that has waited a while, never a presence lease: a user's next call does not end its own
// lease), or, when all are taken, from the user who holds most, and only when that user holds at least two
// more than the newcomer's user, so that nobody who holds as many or fewer gives one up (when every user
// holds as many, the newcomer is turned away). Of that user's, the oldest waiting one goes first, a lease
// only when nothing else of it waits, one just judged after those, and one in the middle of a request last. A
// stranger or a refused peer therefore never ends anyone's connection. Ending one shuts its socket down,
// which wakes its thread; that thread takes the connection out before it closes the descriptor, so that a
// shutdown never reaches a number reused since. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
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
    // The reserve of connections being judged: each user's share of it, its size, and how many of its last
    // places are kept for users who have none being judged (a user whose peers take long to judge holds
    // its places that long: a few such users must not fill the reserve for everyone).
    std::size_t judging_per_user = 8;
    std::size_t judging = 32;
    std::size_t judging_kept = 8;
    // A connection waiting for less than this is not ended for its own user's or process's next one, nor
    // before another user's lease.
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

    // Returns once the reserve has room for one more connection: until then the connections that come wait
    // in the socket's queue.
    void wait_for_room_to_judge();
    // A new connection of `uid` from process `pid` on `fd`, to be judged: its id, or nothing when that user
    // holds its share of the reserve, or holds some and only the kept places are left, or the whole reserve
    // is taken. Ends no connection.
    std::optional<std::uint64_t> admit(uid_t uid, pid_t pid, int fd);

    enum class Judged { Counted, ProcessFull, UserFull, TableFull, Ended };
    // The connection passed the check: it leaves the reserve and holds a place of the table from now on
    // (Counted), or no place could be made for it at the cap of its process, of its user or of the table,
    // or it was ended meanwhile (Ended).
    Judged judged(std::uint64_t id);
    // A request begins; false when the connection was ended meanwhile, and the request is then not served.
    bool begin_request(std::uint64_t id);
    // The request is answered; the connection waits for its next one, as a presence lease when it holds one.
    void end_request(std::uint64_t id, bool lease);
    // Its thread is done with it; called before the descriptor is closed.
    void remove(std::uint64_t id);

    // The places of the table taken (those ended to make room no longer count), and of the reserve.
    std::size_t size();
    std::size_t judging();

  private:
    enum class Place { Reserve, Table, None };
    enum class Phase { Waiting, Serving };
    struct Entry {
        uid_t uid = 0;
        pid_t pid = 0;
        int fd = -1;
        Place place = Place::Reserve;
        Phase phase = Phase::Waiting;
        Clock::time_point waiting_since;
        bool lease = false;
        bool ended = false;
    };
    // The oldest connection of the table that `matches` accepts and that has waited for a request at least
    // limits_.settled, not a lease: what a user's or a process's own next may take the place of.
    template <class Matches>
    std::optional<std::uint64_t> own_settled(const Matches& matches) const;
    // The connection that makes room in a full table for a newcomer of `uid` (see the header comment).
    std::optional<std::uint64_t> from_who_holds_most(uid_t uid) const;
    void end(std::uint64_t id);
    void leave_reserve(Entry& e);
    void uncount(const Entry& e);

    ConnectionLimits limits_;
    Ended ended_;
    std::function<Clock::time_point()> now_;
    std::mutex lock_;
    std::condition_variable reserve_freed_;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Entry> entries_;
    // Places of the table, by user and by process, and all of them.
    std::map<uid_t, std::size_t> users_;
    std::map<pid_t, std::size_t> processes_;
    std::size_t total_ = 0;
    // Places of the reserve, by user, and all of them.
    std::map<uid_t, std::size_t> judging_users_;
    std::size_t judging_ = 0;
};

}  // namespace tolm::tun::helper
