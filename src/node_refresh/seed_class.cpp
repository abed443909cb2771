// The free-node class and the public-node class of a run, and the readers of their check times and counts.
#include <variant>

#include "base/log.hpp"
#include "src/community_nodes/community_nodes.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/logging/redact.hpp"
#include "src/node_refresh/classes.hpp"
#include "src/node_refresh/clock.hpp"
#include "src/seed/events.hpp"
#include "src/seed/refresh.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/seed_cache.hpp"

namespace tolm::node_refresh {

namespace {

constexpr std::string_view kClassesTarget = "tolm_lib::node_refresh";
constexpr std::chrono::seconds kManualSeedInterval{21'600};

template <class... F>
struct SeedOutcomeVisitor : F... {
    using F::operator()...;
};
template <class... F>
SeedOutcomeVisitor(F...) -> SeedOutcomeVisitor<F...>;

std::optional<store::seed_cache::SeedCacheRow> cached_seed_row(store::Store& store) {
    auto conn = store.conn();
    auto row = store::seed_cache::load(*conn);
    if (!row || !*row)
        return std::nullopt;
    return std::move(**row);
}

ClassResult seed_result_of(const seed::RefreshOutcome& outcome) {
    return std::visit(SeedOutcomeVisitor{
                          [](const seed::Updated& u) {
                              ClassResult r;
                              r.state = "updated";
                              r.node_count = u.node_count;
                              r.added = u.added.value_or(0);
                              r.removed = u.removed.value_or(0);
                              r.attempted = true;
                              return r;
                          },
                          [](const seed::Unchanged& u) {
                              ClassResult r;
                              r.state = "unchanged";
                              r.node_count = u.node_count;
                              r.attempted = true;
                              return r;
                          },
                          [](const seed::Offline& o) {
                              const std::string word(seed::offline_reason_word(o.reason));
                              base::log::warn(kClassesTarget, "默认节点刷新失败：reason={} error={}", word,
                                              logging::truncate_for_log(o.error));
                              if (o.reason == seed::OfflineReason::InvalidContent)
                                  return ClassResult::invalid(word);
                              if (o.reason == seed::OfflineReason::LocalWrite)
                                  return ClassResult::error(word);
                              return ClassResult::offline(word);
                          },
                          [](const seed::Busy&) { return ClassResult::skipped("in_flight"); },
                      },
                      outcome);
}

ClassResult community_result_of(store::Store& store, const community_nodes::Outcome& outcome) {
    return std::visit(
        SeedOutcomeVisitor{
            [](const community_nodes::Updated& u) {
                ClassResult r;
                r.state = "updated";
                r.node_count = u.node_count;
                r.added = u.added;
                r.removed = u.removed;
                r.attempted = true;
                return r;
            },
            [](const community_nodes::Unchanged& u) {
                ClassResult r;
                r.state = "unchanged";
                r.node_count = u.node_count;
                r.attempted = true;
                return r;
            },
            [&](const community_nodes::NotConsented&) {
                ClassResult r = ClassResult::skipped("not_consented");
                r.node_count = community_node_count(store);
                return r;
            },
            [](const community_nodes::Offline& o) {
                base::log::warn(kClassesTarget, "公开节点刷新失败（cached={}）：reason={} error={}",
                                o.cached ? "true" : "false", o.reason, logging::truncate_for_log(o.message));
                if (o.reason == "invalid_content")
                    return ClassResult::invalid(o.reason);
                if (o.reason == "local_write")
                    return ClassResult::error(o.reason);
                return ClassResult::offline(o.reason);
            },
            [](const community_nodes::Busy&) { return ClassResult::skipped("in_flight"); },
        },
        outcome);
}

}  // namespace

community_nodes::Env page_env(store::Store& store, const Environment& environment) {
    community_nodes::Secrets* secrets =
        environment.secrets != nullptr ? environment.secrets : community_nodes::installed_secrets();
    return community_nodes::Env{&store, secrets, &seed::page_events()};
}

community_nodes::Fetch public_fetch_of(const Environment& environment) {
    return environment.public_fetch ? environment.public_fetch : community_nodes::public_fetch();
}

std::int64_t seed_checked_at(store::Store& store) {
    const auto row = cached_seed_row(store);
    return row ? row->checked_at : 0;
}

std::int64_t seed_node_count(store::Store& store) {
    const auto row = cached_seed_row(store);
    return row ? row->node_count : 0;
}

std::int64_t community_checked_at(store::Store& store) {
    auto conn = store.conn();
    const auto meta = community_nodes::load_meta(*conn);
    return meta ? meta->checked_at : 0;
}

std::int64_t community_node_count(store::Store& store) {
    auto conn = store.conn();
    auto listed = store::configs::list_nodes_by_source(*conn, "community");
    return listed ? static_cast<std::int64_t>(listed->size()) : 0;
}

ClassResult seed_class(store::Store& store, const std::string& run_id, std::int64_t now,
                       const RefreshSettings& settings, bool scheduled, bool runtime_active) {
    if (!settings.seed_enabled)
        return scheduled
                   ? ClassResult::skipped("disabled")
                   : skipped_class(false, run_id, RefreshClass::Seed, "disabled", seed_node_count(store));
    if (scheduled &&
        (settings.interval_minutes == 0 || !is_due(seed_checked_at(store), now, settings.interval_minutes) ||
         !attempt_due(RefreshClass::Seed, settings.interval_minutes)))
        return ClassResult::skipped("disabled");
    emit_progress(run_id, scheduled, RefreshClass::Seed, "started", std::nullopt);

    const Environment installed = environment();
    const community_nodes::Env page = page_env(store, installed);
    const seed::Env env{&store, page.secrets, installed.seed_fetch, clock::wall_ms};
    const std::chrono::milliseconds interval = std::max<std::chrono::milliseconds>(
        std::chrono::minutes(settings.interval_minutes), std::chrono::seconds(60));
    const seed::RefreshOutcome outcome = scheduled
                                             ? seed::refresh_with_interval(env, interval, runtime_active)
                                             : seed::refresh_try(env, runtime_active);
    if (!std::holds_alternative<seed::Busy>(outcome))
        mark_attempt(RefreshClass::Seed);
    const ClassResult result = seed_result_of(outcome);
    if (!scheduled && (result.state == "updated" || result.state == "unchanged"))
        seed::merge_after_refresh(env);
    emit_progress(run_id, scheduled, RefreshClass::Seed, "finished", result);
    return result;
}

ClassResult community_class(store::Store& store, const std::string& run_id, std::int64_t now,
                            const RefreshSettings& settings, bool scheduled) {
    bool consented = false;
    {
        auto conn = store.conn();
        consented = community_nodes::consent(*conn);
    }
    if (!consented)
        return scheduled ? ClassResult::skipped("not_consented")
                         : skipped_class(false, run_id, RefreshClass::Community, "not_consented",
                                         community_node_count(store));
    if (scheduled && (settings.interval_minutes == 0 ||
                      !is_due(community_checked_at(store), now, settings.interval_minutes) ||
                      !attempt_due(RefreshClass::Community, settings.interval_minutes)))
        return ClassResult::skipped("disabled");
    emit_progress(run_id, scheduled, RefreshClass::Community, "started", std::nullopt);
    const Environment installed = environment();
    const community_nodes::Outcome outcome =
        community_nodes::refresh_try(page_env(store, installed), public_fetch_of(installed));
    if (!std::holds_alternative<community_nodes::Busy>(outcome))
        mark_attempt(RefreshClass::Community);
    const ClassResult result = community_result_of(store, outcome);
    emit_progress(run_id, scheduled, RefreshClass::Community, "finished", result);
    return result;
}

}  // namespace tolm::node_refresh
