#include "src/net_tools/helper_guide.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>

#include "base/time.hpp"
#include "src/ai_session/events.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/services/services.hpp"

namespace tolm::net_tools::helper_guide {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::atomic<std::uint64_t> g_guide_seq{0};

struct Pending {
    std::optional<std::string> scope;
    SteadyTime started;
    bool cancelled = false;
};

const std::string* text_detail(const nlohmann::json& details, const char* key) {
    if (!details.is_object())
        return nullptr;
    const auto it = details.find(key);
    return it != details.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

struct GuideRegistry::State {
    Clock now;
    Emit emit;
    mutable std::mutex guides_mu;
    std::map<std::string, Pending, std::less<>> guides;
    std::mutex scopes_mu;
    std::map<std::string, SteadyTime, std::less<>> cancelled_scopes;

    // With scopes_mu held.
    void forget_old_scopes() {
        const auto at = now();
        std::erase_if(cancelled_scopes, [&](const auto& entry) { return at - entry.second >= kScopeMemory; });
    }
};

std::string_view outcome_text(GuideOutcome outcome) {
    switch (outcome) {
        case GuideOutcome::Approved:
            return "approved";
        case GuideOutcome::Cancelled:
            return "cancelled";
        case GuideOutcome::Timeout:
            return "timeout";
    }
    return "cancelled";
}

bool ServicesReadiness::awaiting_approval() {
    return services_->tun_helper_awaiting_approval();
}

GuideRegistry::GuideRegistry(Clock now, Emit emit) : state_(std::make_shared<State>()) {
    state_->now = now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); });
    state_->emit = emit ? std::move(emit) : Emit([](base::UiEvent event, nlohmann::json payload) {
        app_commands::app_handle::emit(event, std::move(payload));
    });
}

GuideRegistry& GuideRegistry::global() {
    static auto* registry = new GuideRegistry();
    return *registry;
}

void GuideRegistry::add(const std::string& id, std::optional<std::string> scope) {
    auto& s = *state_;
    const auto at = s.now();
    std::lock_guard lock(s.guides_mu);
    std::erase_if(s.guides, [&](const auto& entry) { return at - entry.second.started >= kStaleGuide; });
    s.guides.insert_or_assign(id, Pending{std::move(scope), at, false});
}

bool GuideRegistry::contains(const std::string& id) const {
    std::lock_guard lock(state_->guides_mu);
    return state_->guides.count(id) > 0;
}

void GuideRegistry::cancel(const std::string& id) {
    std::lock_guard lock(state_->guides_mu);
    if (auto it = state_->guides.find(id); it != state_->guides.end())
        it->second.cancelled = true;
}

void GuideRegistry::cancel_scope(const std::string& scope) {
    auto& s = *state_;
    {
        std::lock_guard lock(s.scopes_mu);
        s.forget_old_scopes();
        s.cancelled_scopes.insert_or_assign(scope, s.now());
    }
    std::lock_guard lock(s.guides_mu);
    for (auto& [id, pending] : s.guides) {
        if (pending.scope == scope)
            pending.cancelled = true;
    }
}

bool GuideRegistry::is_cancelled(const std::string& id) const {
    std::lock_guard lock(state_->guides_mu);
    const auto it = state_->guides.find(id);
    return it != state_->guides.end() && it->second.cancelled;
}

bool GuideRegistry::scope_is_cancelled(const std::string& scope) {
    std::lock_guard lock(state_->scopes_mu);
    state_->forget_old_scopes();
    return state_->cancelled_scopes.count(scope) > 0;
}

void GuideRegistry::finish(const std::string& id, GuideOutcome outcome) {
    {
        std::lock_guard lock(state_->guides_mu);
        state_->guides.erase(id);
    }
    send(base::UiEvents::kHelperGuideSettled, ai_session::events::helper_guide_settled_payload(
                                                  base::SystemClock::instance(), id, outcome_text(outcome)));
}

void GuideRegistry::send(base::UiEvent event, nlohmann::json payload) const {
    state_->emit(event, std::move(payload));
}

std::string next_guide_id() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    return fmt::format("hg_{:x}_{}", nanos, g_guide_seq.fetch_add(1));
}

Guide::Guide(Guide&& other) noexcept
    : id_(std::move(other.id_)), active_(other.active_), registry_(other.registry_) {
    other.active_ = false;
}

Guide::~Guide() {
    close();
}

void Guide::close() {
    if (!active_)
        return;
    active_ = false;
    registry_->finish(id_, GuideOutcome::Cancelled);
}

bool is_guideable(const services::Error& error, services::VpnToolServices& services) {
    const auto* s = error.service();
    if (s == nullptr || !s->details)
        return false;
    const auto* reason = text_detail(*s->details, "reason");
    if (reason == nullptr)
        return false;
    if (*reason == "tun_denied")
        return true;
    if (*reason == "helper_missing")
        return services.tun_helper_awaiting_approval();
    if (*reason == "helper_requires_approval") {
        const auto* readiness = text_detail(*s->details, "readiness");
        return readiness == nullptr || *readiness == "update" || *readiness == "install" ||
               *readiness == "approval";
    }
    return false;
}

std::optional<Guide> start(const std::optional<std::string>& scope, Readiness& readiness, bool source_is_mode,
                           GuideRegistry& registry) {
    if (scope && registry.scope_is_cancelled(*scope))
        return Guide(next_guide_id(), false, registry);
    if (!readiness.awaiting_approval())
        return std::nullopt;
    Guide guide(next_guide_id(), true, registry);
    registry.add(guide.id(), scope);
    registry.send(base::UiEvents::kHelperGuideRequested,
                  ai_session::events::helper_guide_requested_payload(
                      base::SystemClock::instance(), guide.id(), source_is_mode ? "mode" : "connect"));
    return guide;
}

GuideOutcome wait(Guide& guide, Readiness& readiness, std::chrono::milliseconds interval,
                  std::chrono::milliseconds limit, const base::CancellationToken& token) {
    auto& registry = *guide.registry_;
    if (!registry.contains(guide.id())) {
        guide.active_ = false;
        return GuideOutcome::Cancelled;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GuideOutcome outcome = GuideOutcome::Timeout;
    for (;;) {
        if (registry.is_cancelled(guide.id()) || token.is_cancelled()) {
            outcome = GuideOutcome::Cancelled;
            break;
        }
        if (!readiness.awaiting_approval()) {
            outcome = registry.is_cancelled(guide.id()) ? GuideOutcome::Cancelled : GuideOutcome::Approved;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            outcome = GuideOutcome::Timeout;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The request's cancellation wakes the sleep; a cancel by id is seen at the next poll.
        (void)token.wait_for(std::min(interval, left + std::chrono::milliseconds(1)));
    }
    guide.active_ = false;
    registry.finish(guide.id(), outcome);
    return outcome;
}

void cancel(const std::string& id) {
    GuideRegistry::global().cancel(id);
}

void cancel_scope(const std::string& scope) {
    GuideRegistry::global().cancel_scope(scope);
}

bool is_cancelled(const std::string& id) {
    return GuideRegistry::global().is_cancelled(id);
}

bool scope_is_cancelled(const std::string& scope) {
    return GuideRegistry::global().scope_is_cancelled(scope);
}

void finish(const std::string& id, GuideOutcome outcome) {
    GuideRegistry::global().finish(id, outcome);
}

}  // namespace tolm::net_tools::helper_guide
