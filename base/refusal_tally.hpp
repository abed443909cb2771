// How a service that any local user may reach says that it turned peers away: counted per user and reason,
// so that a user who floods it costs a line per reason and interval in its log, not one per connection. The
// first refusal of a user and reason in an interval is said at once; those after it in the same interval are
// said together, with their number and the last one's detail, once the interval is over (at the next refusal
// or flush after it). Details come from peers (program paths, request texts): control characters are
// escaped and long ones cut, so that no peer writes lines of its own into the log. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tolm::base {

class RefusalTally {
  public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(const std::string& line)>;

    // `sink` receives each line; it is called with the tally's lock held, so it must not call back.
    RefusalTally(Clock::duration interval, Sink sink, std::function<Clock::time_point()> now = Clock::now);

    // "<reason>：uid <uid>：<detail>" at once, or counted for the interval's line.
    void refuse(std::uint32_t uid, std::string_view reason, std::string_view detail);
    // Says the counts whose interval is over: "<reason>：uid <uid> 在 <n> 秒内又有 <count> 次，最近一次：
    // <detail>". A service calls it now and then, so that the last counts of a flood are said too.
    void flush();

  private:
    struct Count {
        Clock::time_point since;
        std::uint64_t more = 0;  // refusals after the one said at once
        std::string last;
    };
    void flush_locked(Clock::time_point now);

    Clock::duration interval_;
    Sink sink_;
    std::function<Clock::time_point()> now_;
    std::mutex lock_;
    std::map<std::pair<std::uint32_t, std::string>, Count, std::less<>> counts_;
};

}  // namespace tolm::base
