#include "tun/helper/connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace tolm::tun::helper {

Connections::Connections(ConnectionLimits limits, Ended ended) : limits_(limits), ended_(std::move(ended)) {}

template <class Matches>
std::optional<std::uint64_t> Connections::victim(const Matches& matches) const {
    std::optional<std::uint64_t> lease;
    for (const auto& [id, e] : entries_) {
        if (e.ended || e.phase == Phase::Serving || !matches(e))
            continue;
        if (!e.lease)
            return id;
        if (!lease)
            lease = id;
    }
    return lease;
}

void Connections::end(std::uint64_t id) {
    Entry& e = entries_.at(id);
    e.ended = true;
    ::shutdown(e.fd, SHUT_RDWR);
    if (ended_)
        ended_(e.uid, e.pid);
}

std::optional<std::uint64_t> Connections::admit(uid_t uid, pid_t pid, int fd) {
    std::lock_guard lock(lock_);
    std::map<uid_t, std::size_t> per_user;
    std::size_t total = 0;
    for (const auto& [id, e] : entries_)
        if (!e.ended) {
            ++per_user[e.uid];
            ++total;
        }
    const std::size_t mine = per_user[uid];
    const auto own = [uid](const Entry& e) { return e.uid == uid; };
    std::optional<std::uint64_t> room;
    if (mine >= limits_.per_user) {
        room = victim(own);
        if (!room)
            return std::nullopt;
    } else if (total >= limits_.total) {
        // Whoever holds most gives up its oldest waiting connection; the newcomer's own only when nobody
        // holds more than it does.
        std::vector<std::pair<std::size_t, uid_t>> over;
        for (const auto& [user, count] : per_user)
            if (user != uid && count > mine)
                over.emplace_back(count, user);
        std::sort(over.begin(), over.end(), std::greater<>());
        for (const auto& entry : over) {
            const uid_t user = entry.second;
            room = victim([user](const Entry& e) { return e.uid == user; });
            if (room)
                break;
        }
        if (!room)
            room = victim(own);
        if (!room)
            return std::nullopt;
    }
    if (room)
        end(*room);
    const std::uint64_t id = ++next_id_;
    entries_.emplace(id, Entry{uid, pid, fd});
    return id;
}

Connections::Judged Connections::judged(std::uint64_t id) {
    std::lock_guard lock(lock_);
    Entry& self = entries_.at(id);
    if (self.ended)
        return Judged::Ended;
    const pid_t pid = self.pid;
    const auto same_process = [pid](const Entry& e) { return e.judged && e.pid == pid; };
    const auto held = std::count_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
        return !entry.second.ended && same_process(entry.second);
    });
    if (static_cast<std::size_t>(held) >= limits_.per_process) {
        const auto room = victim(same_process);
        if (!room)
            return Judged::Full;
        end(*room);
    }
    self.judged = true;
    self.phase = Phase::Waiting;
    return Judged::Counted;
}

bool Connections::begin_request(std::uint64_t id) {
    std::lock_guard lock(lock_);
    Entry& e = entries_.at(id);
    if (e.ended)
        return false;
    e.phase = Phase::Serving;
    return true;
}

void Connections::end_request(std::uint64_t id, bool lease) {
    std::lock_guard lock(lock_);
    Entry& e = entries_.at(id);
    e.phase = Phase::Waiting;
    e.lease = e.lease || lease;
}

void Connections::remove(std::uint64_t id) {
    std::lock_guard lock(lock_);
    entries_.erase(id);
}

std::size_t Connections::size() {
    std::lock_guard lock(lock_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [](const auto& entry) { return !entry.second.ended; }));
}

}  // namespace tolm::tun::helper
