// Coarse time-outs for the many short waits of the core (client handshakes, dials, sniffing), all of one
// length, on a single timer. Entries are kept in the order they were added, which is also the order they
// fall due; the timer runs only while there are entries and ticks at a tenth of the length, so an entry
// expires between one length and one length and a step after it was added. Adding and removing an entry
// makes no system call.
// Belongs to the io thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "platform/proxy-core/core/intrusive_list.hpp"

namespace tolm::proxycore {

class Deadlines {
  public:
    class Entry {
      public:
        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        bool pending() const { return owner_ != nullptr; }

      protected:
        // Leaves the list if still on it.
        ~Entry();
        // Called on the io thread once the time is up; the entry is off the list by then.
        virtual void expired() = 0;

      private:
        friend class Deadlines;
        Deadlines* owner_ = nullptr;
        ListLink<Entry> link_;
        std::chrono::steady_clock::time_point due_;
    };

    Deadlines(const asio::any_io_executor& executor, std::chrono::milliseconds length);
    // Entries still listed are let go without expiring.
    ~Deadlines();
    // Gives the timer up before the io context goes; entries may still come and go, but none expires.
    void stop();
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;

    std::chrono::milliseconds length() const { return length_; }
    // Starts the count for `e` (again, when it was already counting).
    void add(Entry& e);
    void remove(Entry& e);

  private:
    void arm();
    void tick();

    std::unique_ptr<asio::steady_timer> timer_;
    std::chrono::milliseconds length_;
    std::chrono::milliseconds step_;
    IntrusiveList<Entry, &Entry::link_> entries_;
    bool armed_ = false;
};

// Removes an entry from its list when the scope ends, whichever way it ends.
class DeadlineScope {
  public:
    DeadlineScope(Deadlines& list, Deadlines::Entry& entry) : list_(list), entry_(entry) {
        list_.add(entry_);
    }
    ~DeadlineScope() { list_.remove(entry_); }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

  private:
    Deadlines& list_;
    Deadlines::Entry& entry_;
};

}  // namespace tolm::proxycore
