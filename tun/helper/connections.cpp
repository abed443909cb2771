#include "tun/helper/connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <tuple>

namespace tolm::tun::helper {

Connections::Connections(ConnectionLimits limits, Ended ended, std::function<Clock::time_point()> now)
    : limits_(limits), ended_(std::move(ended)), now_(std::move(now)) {}

template <class Matches>
std::optional<std::uint64_t> Connections::own_settled(const Matches& matches) const {
    const auto now = now_();
    // Ids grow with each accept: the first found is the oldest.
    for (const auto& [id, e] : entries_)
        if (e.place == Place::Table && !e.ended && e.phase == Phase::Waiting && !e.lease &&
            now - e.waiting_since >= limits_.settled && matches(e))
            return id;
    return std::nullopt;
}

std::optional<std::uint64_t> Connections::from_who_holds_most(uid_t uid) const {
    const auto held = users_.find(uid);
    const std::size_t mine = held == users_.end() ? 0 : held->second;
    std::size_t most = 0;
    for (const auto& [user, count] : users_)
        if (user != uid)
            most = std::max(most, count);
    // Given up, the place leaves that user at least as many as the newcomer's then holds.
    if (most < mine + 2)
        return std::nullopt;
    const auto now = now_();
    // Of those users' connections: a settled waiting one, a lease, one just judged, one in the middle of a
    // request; the oldest of each kind first.
    const auto rank = [&](const Entry& e) {
        if (e.phase == Phase::Serving)
            return 3;
        if (e.lease)
            return 1;
        return now - e.waiting_since >= limits_.settled ? 0 : 2;
    };
    std::optional<std::tuple<int, std::uint64_t>> best;
    for (const auto& [id, e] : entries_) {
        if (e.place != Place::Table || e.ended || e.uid == uid || users_.at(e.uid) != most)
            continue;
        const std::tuple<int, std::uint64_t> key{rank(e), id};
        if (!best || key < *best)
            best = key;
    }
    if (!best)
        return std::nullopt;
    return std::get<1>(*best);
}

void Connections::uncount(const Entry& e) {
    --total_;
    if (--users_[e.uid] == 0)
        users_.erase(e.uid);
    if (--processes_[e.pid] == 0)
        processes_.erase(e.pid);
}

void Connections::leave_reserve(Entry& e) {
    if (e.place != Place::Reserve)
        return;
    e.place = Place::None;
    --judging_;
    if (--judging_users_[e.uid] == 0)
        judging_users_.erase(e.uid);
    reserve_freed_.notify_all();
}

void Connections::end(std::uint64_t id) {
    Entry& e = entries_.at(id);
    e.ended = true;
    uncount(e);
    ::shutdown(e.fd, SHUT_RDWR);
    if (ended_)
        ended_(e.uid, e.pid);
}

void Connections::wait_for_room_to_judge() {
    std::unique_lock lock(lock_);
    reserve_freed_.wait(lock, [this] { return judging_ < limits_.judging; });
}

std::optional<std::uint64_t> Connections::admit(uid_t uid, pid_t pid, int fd) {
    std::lock_guard lock(lock_);
    const auto held = judging_users_.find(uid);
    const std::size_t mine = held == judging_users_.end() ? 0 : held->second;
    if (judging_ >= limits_.judging || mine >= limits_.judging_per_user ||
        (mine > 0 && judging_ + limits_.judging_kept >= limits_.judging))
        return std::nullopt;
    const std::uint64_t id = ++next_id_;
    entries_.emplace(id, Entry{.uid = uid, .pid = pid, .fd = fd});
    ++judging_users_[uid];
    ++judging_;
    return id;
}

Connections::Judged Connections::judged(std::uint64_t id) {
    std::lock_guard lock(lock_);
    Entry& self = entries_.at(id);
    if (self.place != Place::Reserve)
        return Judged::Ended;
    leave_reserve(self);
    const uid_t uid = self.uid;
    const pid_t pid = self.pid;
    const auto count_of = [](const auto& counts, auto key) {
        const auto it = counts.find(key);
        return it == counts.end() ? std::size_t{0} : it->second;
    };
    std::optional<std::uint64_t> room;
    if (count_of(processes_, pid) >= limits_.per_process) {
        room = own_settled([pid](const Entry& e) { return e.pid == pid; });
        if (!room)
            return Judged::ProcessFull;
    } else if (count_of(users_, uid) >= limits_.per_user) {
        room = own_settled([uid](const Entry& e) { return e.uid == uid; });
        if (!room)
            return Judged::UserFull;
    } else if (total_ >= limits_.total) {
        room = from_who_holds_most(uid);
        if (!room)
            room = own_settled([uid](const Entry& e) { return e.uid == uid; });
        if (!room)
            return Judged::TableFull;
    }
    if (room)
        end(*room);
    self.place = Place::Table;
    self.phase = Phase::Waiting;
    self.waiting_since = now_();
    ++users_[uid];
    ++processes_[pid];
    ++total_;
    return Judged::Counted;
}

bool Connections::begin_request(std::uint64_t id) {
    std::lock_guard lock(lock_);
    Entry& e = entries_.at(id);
    if (e.ended || e.place != Place::Table)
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
    Entry& e = it->second;
    leave_reserve(e);
    if (e.place == Place::Table && !e.ended)
        uncount(e);
    entries_.erase(it);
}

std::size_t Connections::size() {
    std::lock_guard lock(lock_);
    return total_;
}

std::size_t Connections::judging() {
    std::lock_guard lock(lock_);
    return judging_;
}

}  // namespace tolm::tun::helper
