#include "tun/helper/connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace tolm::tun::helper {

Connections::Connections(ConnectionLimits limits, Ended ended, std::function<Clock::time_point()> now)
    : limits_(limits), ended_(std::move(ended)), now_(std::move(now)) {}

template <class Matches>
std::optional<std::uint64_t> Connections::victim(const Matches& matches, bool settled_only,
                                                 bool serving_too) const {
    const auto now = now_();
    std::optional<std::uint64_t> lease, serving;
    for (const auto& [id, e] : entries_) {
        if (e.ended || !matches(e))
            continue;
        if (e.phase == Phase::Serving) {
            if (serving_too && !serving)
                serving = id;
            continue;
        }
        if (settled_only && now - e.waiting_since < limits_.settled)
            continue;
        if (!e.lease)
            return id;
        if (!lease)
            lease = id;
    }
    return serving ? serving : lease;
}

void Connections::uncount(const Entry& e) {
    --total_;
    if (--users_[e.uid] == 0)
        users_.erase(e.uid);
    if (e.judged && --judged_processes_[e.pid] == 0)
        judged_processes_.erase(e.pid);
}

void Connections::end(std::uint64_t id) {
    Entry& e = entries_.at(id);
    e.ended = true;
    uncount(e);
    ::shutdown(e.fd, SHUT_RDWR);
    if (ended_)
        ended_(e.uid, e.pid);
}

std::optional<std::uint64_t> Connections::admit(uid_t uid, pid_t pid, int fd) {
    std::lock_guard lock(lock_);
    const auto held = users_.find(uid);
    const std::size_t mine = held == users_.end() ? 0 : held->second;
    const auto own = [uid](const Entry& e) { return e.uid == uid; };
    std::optional<std::uint64_t> room;
    if (mine >= limits_.per_user) {
        room = victim(own, true);
        if (!room)
            return std::nullopt;
    } else if (total_ >= limits_.total) {
        // Whoever holds most gives up a connection, the oldest waiting one first, then one in the middle of a
        // request: what its places are doing does not keep a user under its share out. The newcomer's own
        // goes only when nobody holds more than it does.
        std::vector<std::pair<std::size_t, uid_t>> over;
        for (const auto& [user, count] : users_)
            if (count > mine)
                over.emplace_back(count, user);
        std::sort(over.begin(), over.end(), std::greater<>());
        for (const auto& entry : over) {
            const uid_t user = entry.second;
            room = victim([user](const Entry& e) { return e.uid == user; }, false, true);
            if (room)
                break;
        }
        if (!room)
            room = victim(own, true);
        if (!room)
            return std::nullopt;
    }
    if (room)
        end(*room);
    const std::uint64_t id = ++next_id_;
    entries_.emplace(id, Entry{uid, pid, fd, now_()});
    ++users_[uid];
    ++total_;
    return id;
}

Connections::Judged Connections::judged(std::uint64_t id) {
    std::lock_guard lock(lock_);
    Entry& self = entries_.at(id);
    if (self.ended)
        return Judged::Ended;
    const pid_t pid = self.pid;
    if (judged_processes_[pid] >= limits_.per_process) {
        const auto room = victim([pid](const Entry& e) { return e.judged && e.pid == pid; }, true);
        if (!room)
            return Judged::Full;
        end(*room);
    }
    self.judged = true;
    self.phase = Phase::Waiting;
    self.waiting_since = now_();
    ++judged_processes_[pid];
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
    e.waiting_since = now_();
    e.lease = e.lease || lease;
}

void Connections::remove(std::uint64_t id) {
    std::lock_guard lock(lock_);
    const auto it = entries_.find(id);
    if (it == entries_.end())
        return;
    if (!it->second.ended)
        uncount(it->second);
    entries_.erase(it);
}

std::size_t Connections::size() {
    std::lock_guard lock(lock_);
    return total_;
}

}  // namespace tolm::tun::helper
