// The subscriptions class of a run: the chosen subscriptions refreshed side by side on the blocking pool,
// each turned into an item in the order they were chosen, and the class result summed up from the items.
#include <limits>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/node_refresh/classes.hpp"
#include "src/store/db.hpp"
#include "src/store/subscriptions.hpp"

namespace tolm::node_refresh {

namespace {

using nlohmann::json;
constexpr std::string_view kSubscriptionsTarget = "tolm_lib::node_refresh";
using StepResult = std::optional<subscriptions::SubResult<json>>;

SubscriptionsResult prepared_subscriptions_skip() {
    return SubscriptionsResult{ClassResult::skipped("disabled"), {}};
}

// An integer member within the signed 64-bit range, else 0.
std::int64_t count_member(const json& outcome, const char* key) {
    const auto it = outcome.find(key);
    if (it == outcome.end())
        return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(it->get<std::uint64_t>())
                   : 0;
    return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

StepResult scheduled_step(const community_nodes::Env& env, const community_nodes::Fetch& fetch,
                          const std::string& id) {
    auto on = subscriptions::is_enabled(env, id);
    if (!on) {
        base::log::warn(kSubscriptionsTarget, "订阅定时刷新跳过：id={} reason=read_failed code={}", id,
                        on.error().code);
        return std::nullopt;
    }
    if (!*on) {
        base::log::debug(kSubscriptionsTarget, "订阅定时刷新跳过：id={} reason=disabled", id);
        return std::nullopt;
    }
    return subscriptions::refresh_with_trigger(env, id, "scheduled", fetch);
}

}  // namespace

std::int64_t subscription_node_count(store::Store& store, const std::string& subscription_id) {
    auto conn = store.conn();
    return store::subscriptions::node_count(*conn, subscription_id).value_or(0);
}

std::int64_t subscription_distinct_node_count(store::Store& store) {
    auto conn = store.conn();
    return store::subscriptions::distinct_node_count(*conn).value_or(0);
}

SubscriptionResult subscription_item(store::Store& store, const std::string& subscription_id,
                                     const StepResult& refreshed) {
    SubscriptionResult item{ClassResult::skipped("disabled"), subscription_id};
    if (refreshed && *refreshed) {
        const json& outcome = **refreshed;
        static constexpr std::string_view kStates[] = {"updated", "unchanged", "offline", "invalid"};
        const auto state = outcome.find("state");
        item.result.state = "error";
        if (state != outcome.end() && state->is_string())
            for (const auto word : kStates)
                if (state->get<std::string>() == word)
                    item.result.state = std::string(word);
        const auto reason = outcome.find("reason");
        item.result.reason = reason != outcome.end() && reason->is_string()
                                 ? std::optional<std::string>(reason->get<std::string>())
                                 : std::nullopt;
        item.result.added = count_member(outcome, "added");
        item.result.removed = count_member(outcome, "removed");
        item.result.attempted = true;
    } else if (refreshed) {
        const subscriptions::SubError& e = refreshed->error();
        const auto reason = e.details.is_object() ? e.details.find("reason") : e.details.end();
        const bool has_reason = e.details.is_object() && reason != e.details.end() && reason->is_string();
        if (has_reason && reason->get<std::string>() == "refresh_in_progress") {
            item.result = ClassResult::skipped("in_flight");
        } else {
            const std::string word = has_reason ? reason->get<std::string>() : e.code;
            base::log::warn(kSubscriptionsTarget, "订阅刷新失败：id={} code={} reason={}", subscription_id,
                            e.code, word);
            item.result = ClassResult::error(word);
        }
    }
    item.result.node_count = subscription_node_count(store, subscription_id);
    return item;
}

ClassResult aggregate_subscriptions(store::Store& store, const std::vector<SubscriptionResult>& items) {
    static constexpr std::string_view kPriority[] = {"updated", "error",     "offline",
                                                     "invalid", "unchanged", "skipped"};
    ClassResult out;
    out.state = "unchanged";
    for (const auto word : kPriority) {
        const auto first = std::find_if(items.begin(), items.end(),
                                        [&](const SubscriptionResult& i) { return i.result.state == word; });
        if (first == items.end())
            continue;
        out.state = std::string(word);
        if (word != "updated" && word != "unchanged")
            out.reason = first->result.reason;
        break;
    }
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    for (const auto& item : items) {
        added += static_cast<std::uint64_t>(item.result.added);
        removed += static_cast<std::uint64_t>(item.result.removed);
    }
    out.added = static_cast<std::int64_t>(added);
    out.removed = static_cast<std::int64_t>(removed);
    out.node_count = subscription_distinct_node_count(store);
    out.attempted = true;
    return out;
}

SubscriptionsResult subscriptions_class(store::Store& store, const std::string& run_id, std::int64_t now,
                                        const RefreshSettings& settings, bool scheduled) {
    if (!settings.subscriptions_enabled) {
        if (scheduled)
            return prepared_subscriptions_skip();
        return SubscriptionsResult{skipped_class(false, run_id, RefreshClass::Subscriptions, "disabled",
                                                 subscription_distinct_node_count(store)),
                                   {}};
    }
    const Environment installed = environment();
    const community_nodes::Env env = page_env(store, installed);
    const community_nodes::Fetch fetch = public_fetch_of(installed);

    std::vector<std::string> chosen;
    std::vector<store::subscriptions::Subscription> listed;
    if (scheduled) {
        chosen = subscriptions::due_subscription_ids(env, now, settings.interval_minutes);
        if (chosen.empty())
            return prepared_subscriptions_skip();
    } else {
        {
            auto conn = store.conn();
            listed =
                store::subscriptions::list(*conn).value_or(std::vector<store::subscriptions::Subscription>{});
        }
        for (const auto& s : listed)
            if (s.enabled)
                chosen.push_back(s.id);
        if (chosen.empty())
            return SubscriptionsResult{
                skipped_class(false, run_id, RefreshClass::Subscriptions, "no_subscriptions",
                              subscription_distinct_node_count(store)),
                {}};
    }
    mark_attempt(RefreshClass::Subscriptions);
    emit_progress(run_id, scheduled, RefreshClass::Subscriptions, "started", std::nullopt);

    SubscriptionsResult out;
    for (const auto& s : listed)
        if (!s.enabled) {
            SubscriptionResult item{ClassResult::skipped("disabled"), s.id};
            item.result.node_count = subscription_node_count(store, s.id);
            out.items.push_back(std::move(item));
        }
    // Every chosen subscription waits on its own request at the same time; the items keep the chosen order.
    std::vector<base::Task<StepResult>> steps;
    steps.reserve(chosen.size());
    for (const auto& id : chosen)
        steps.push_back(base::spawn_blocking([env, fetch, id, scheduled]() -> StepResult {
            if (scheduled)
                return scheduled_step(env, fetch, id);
            return subscriptions::refresh_with_trigger(env, id, "manual", fetch);
        }));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto joined = steps[i].join();
        const StepResult step = joined ? std::move(*joined)
                                       : StepResult(subscriptions::SubResult<json>(base::err(
                                             subscriptions::SubError::make("INTERNAL", "internal", true))));
        out.items.push_back(subscription_item(store, chosen[i], step));
    }
    out.result = aggregate_subscriptions(store, out.items);
    emit_progress(run_id, scheduled, RefreshClass::Subscriptions, "finished", out.result);
    return out;
}

}  // namespace tolm::node_refresh
