/*
 * Grants a claim when its tool, session and turn are new to a process-wide set, and refuses it
 * when they are already there.
 */
#include "src/app_tools/turn_guard.hpp"

#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "engine/tools/tool_context.hpp"
#include "src/app_tools/policy.hpp"

namespace tolm::app_tools::turn_guard {

namespace {

struct TurnMarker {
    std::optional<std::string> request_id;
    std::uint64_t turn = 0;
    auto operator<=>(const TurnMarker&) const = default;
};

struct Claim {
    std::string tool;
    std::string session;
    TurnMarker marker;
    auto operator<=>(const Claim&) const = default;
};

struct Claimed {
    std::mutex mu;
    std::set<Claim> claims;
};

Claimed& claimed() {
    static Claimed c;
    return c;
}

}  // namespace

bool claim(std::string_view tool_name, const ostrel::tools::ToolContext& ctx) {
    // A context without a counter counts as turn 0, so its claims are then told apart by request
    // alone.
    Claim c{std::string(tool_name), ctx.session_id,
            TurnMarker{policy::current_request_id(ctx.session_id),
                       ctx.turn_counter ? ctx.turn_counter->load() : 0}};
    auto& set = claimed();
    std::lock_guard lock(set.mu);
    // Dropping and inserting share one lock, so simultaneous calls cannot both win. After a claim
    // in (req_a, 2), that session's (req_a, 1) entries are gone while other sessions keep theirs,
    // which limits the set to one turn per session.
    std::erase_if(set.claims,
                  [&](const Claim& other) { return other.session == c.session && other.marker != c.marker; });
    return set.claims.insert(std::move(c)).second;
}

}  // namespace tolm::app_tools::turn_guard
