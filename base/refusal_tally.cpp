/*
 * Limits log lines by keeping a map entry for each user and reason while its interval runs. A
 * refusal either adds to a live entry or opens one and writes its line at once. Both public calls
 * hold the one lock throughout, also while the clock is read and the sink runs.
 */
#include "base/refusal_tally.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tolm::base {
namespace {

constexpr std::size_t kMaxDetailBytes = 300;

// A peer's text as one line of the log: control characters escaped, cut at a character boundary.
std::string one_line(std::string_view detail) {
    // The limit counts input bytes, so the result can be longer: a newline grows to the four
    // characters \x0a.
    const std::string text = utf8::lossy(utf8::truncate_bytes(detail, kMaxDetailBytes));
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // As a signed char, the bytes of 文 would be negative and pass for values below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            out += fmt::format("\\x{:02x}", byte);
        else
            out += c;
    }
    return detail.size() > kMaxDetailBytes ? out + "…" : out;
}

}  // namespace

RefusalTally::RefusalTally(Clock::duration interval, Sink sink, std::function<Clock::time_point()> now)
    : interval_(interval), sink_(std::move(sink)), now_(std::move(now)) {}

void RefusalTally::refuse(std::uint32_t uid, std::string_view reason, std::string_view detail) {
    std::lock_guard lock(lock_);
    const auto now = now_();
    // Must precede the lookup, or an expired entry would take this refusal into its old count.
    flush_locked(now);
    auto it = counts_.find(std::make_pair(uid, std::string(reason)));
    if (it != counts_.end()) {
        ++it->second.more;
        it->second.last = one_line(detail);
        return;
    }
    counts_.emplace(std::make_pair(uid, std::string(reason)), Count{now, 0, {}});
    sink_(fmt::format("{}：uid {}：{}", reason, uid, one_line(detail)));
}

void RefusalTally::flush() {
    std::lock_guard lock(lock_);
    flush_locked(now_());
}

void RefusalTally::flush_locked(Clock::time_point now) {
    for (auto it = counts_.begin(); it != counts_.end();) {
        if (now - it->second.since < interval_) {
            ++it;
            continue;
        }
        if (it->second.more > 0)
            sink_(fmt::format("{}：uid {} 在 {} 秒内又有 {} 次，最近一次：{}", it->first.second,
                              it->first.first,
                              std::chrono::duration_cast<std::chrono::seconds>(interval_).count(),
                              it->second.more, it->second.last));
        // Erased even with nothing more to say, so that the pair's next refusal is said at once.
        it = counts_.erase(it);
    }
}

}  // namespace tolm::base
