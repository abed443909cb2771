// Creation, refresh, the in-flight guard and the choice of due subscriptions.
#include <limits>
#include <mutex>
#include <set>

#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/store/db.hpp"
#include "src/subscriptions/subscriptions.hpp"

namespace tolm::subscriptions {

namespace {
constexpr std::string_view kRefreshLog = "tolm_lib::subscriptions";
namespace subs = store::subscriptions;
using base::err;

std::mutex& in_flight_mutex() {
    static std::mutex mu;
    return mu;
}
std::set<std::string>& in_flight() {
    static std::set<std::string> ids;
    return ids;
}

SubError internal() {
    return SubError::make("INTERNAL", "internal", true);
}

nlohmann::json opt_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The failure path of a refresh: recorded, announced, and answered as an outcome.
nlohmann::json finish_failure(const Env& env, const std::string& id, const std::string& trigger,
                              const std::string& state, const std::string& reason, std::int64_t now,
                              const std::optional<std::string>& skip_reason = std::nullopt) {
    record_failure(env, id, state, reason, now);
    const auto count = node_count(env, id);
    emit_changed(env, id, "refreshed", count);
    auto outcome = outcome_json(state, count, 0, 0, 0, false, std::nullopt, reason, skip_reason);
    log_refresh_done(id, trigger, outcome);
    return outcome;
}

// Confirms an unchanged list: success record with the given tag and hash, then the event.
nlohmann::json confirm_unchanged(const Env& env, const std::string& id,
                                 const std::optional<std::string>& etag,
                                 const std::optional<std::string>& hash, std::int64_t now) {
    std::int64_t count = 0;
    {
        auto guard = env.store->conn();
        (void)subs::record_success(*guard, id, etag, now, "unchanged", hash);
        count = subs::node_count(*guard, id).value_or(0);
    }
    emit_changed(env, id, "refreshed", count);
    return outcome_json("unchanged", count, 0, 0, 0, false, std::nullopt, std::nullopt);
}
}  // namespace

RefreshGuard::~RefreshGuard() {
    if (id_.empty())
        return;
    std::lock_guard lock(in_flight_mutex());
    in_flight().erase(id_);
}

std::optional<RefreshGuard> begin_refresh(const std::string& id) {
    std::lock_guard lock(in_flight_mutex());
    if (!in_flight().insert(id).second)
        return std::nullopt;
    return std::optional<RefreshGuard>(std::in_place, id);
}

std::string new_id(std::string_view url, std::int64_t now_ms) {
    std::string text(url);
    text += '\x1f';
    text += std::to_string(now_ms);
    text += '\x1f';
    text += std::to_string(base::random_u64());
    return "sub_" + base::sha256_hex(text).substr(0, 16);
}

base::Result<std::vector<nodes::ParsedNode>, BodyError> parse_body(std::string_view bytes) {
    auto parsed = nodes::parse_subscription(base::utf8::lossy(bytes));
    if (!parsed) {
        base::log::info(kRefreshLog, "订阅内容里没有可用节点：{}", parsed.error().message);
        return err(BodyError{std::string(parsed.error().code()), parsed.error().skip_reason});
    }
    if (parsed->nodes.empty())
        return err(BodyError{"not_node_text"});
    return std::move(parsed->nodes);
}

std::string fetch_reason(std::string_view text) {
    if (text.find("请求超时") != std::string_view::npos)
        return "timeout";
    if (text.starts_with("连接失败"))
        return "offline";
    return "fetch_failed";
}

SubError create_fetch_error(std::string_view text) {
    if (fetch_reason(text) == "timeout")
        return SubError::make("TIMEOUT", "timeout", true);
    return SubError::make("UPSTREAM_ERROR", "fetch_failed", true);
}

void record_failure(const Env& env, const std::string& id, const std::string& result,
                    const std::optional<std::string>& reason, std::int64_t now_ms) {
    auto guard = env.store->conn();
    if (auto recorded = subs::record_failure(*guard, id, now_ms, result, reason); !recorded)
        base::log::warn(kRefreshLog, "[subscriptions] 写失败记录失败 id={} error={}", id,
                        recorded.error().display());
}

nlohmann::json outcome_json(const std::string& state, std::int64_t node_count, std::int64_t added,
                            std::int64_t removed, std::int64_t renamed, bool current_node_changed,
                            const std::optional<std::string>& replacement_node_name,
                            const std::optional<std::string>& reason,
                            const std::optional<std::string>& skip_reason) {
    return nlohmann::json{{"added", added},
                          {"current_node_changed", current_node_changed},
                          {"node_count", node_count},
                          {"reason", opt_json(reason)},
                          {"removed", removed},
                          {"renamed", renamed},
                          {"replacement_node_name", opt_json(replacement_node_name)},
                          {"skip_reason", opt_json(skip_reason)},
                          {"state", state}};
}

void log_refresh_done(const std::string& id, const std::string& trigger, const nlohmann::json& outcome) {
    auto field = [&](const char* key) {
        auto it = outcome.find(key);
        return it == outcome.end() ? std::string("null") : it->dump();
    };
    auto state_it = outcome.find("state");
    const std::string state =
        (state_it != outcome.end() && state_it->is_string()) ? state_it->get<std::string>() : "unknown";
    if (state == "unchanged") {
        base::log::debug(kRefreshLog, "订阅刷新完成 id={} trigger={} state=unchanged node_count={}", id,
                         trigger, field("node_count"));
        return;
    }
    auto word = [&](const char* key) {
        auto it = outcome.find(key);
        return (it != outcome.end() && it->is_string()) ? it->get<std::string>() : std::string("-");
    };
    base::log::info(kRefreshLog,
                    "订阅刷新完成 id={} trigger={} state={} node_count={} added={} removed={} renamed={} "
                    "reason={} skip_reason={}",
                    id, trigger, state, field("node_count"), field("added"), field("removed"),
                    field("renamed"), word("reason"), word("skip_reason"));
}

SubResult<nlohmann::json> create_with(const Env& env, std::string_view url,
                                      const std::optional<std::string>& name, const Fetch& fetch) {
    const std::int64_t now = store::now_ms();
    const std::string address(base::utf8::trim(url));
    auto parsed_url = validate_subscription_url(address);
    if (!parsed_url)
        return err(std::move(parsed_url).error());
    const std::string host = parsed_url->host.empty() ? "-" : parsed_url->host;

    auto answer = fetch(address, std::nullopt);
    if (!answer)
        return err(create_fetch_error(answer.error()));
    auto list = parse_body(answer->body);
    if (!list) {
        auto refused = SubError::make("INVALID_ARGUMENT", list.error().reason, false);
        if (list.error().skip_reason)
            refused.details["skip_reason"] = *list.error().skip_reason;
        return err(std::move(refused));
    }
    const std::string hash = subs::content_hash_of(*list);
    const std::string id = new_id(address, now);
    const std::string url_ref = "subscription:" + id + ":url";
    std::string display_name;
    if (name)
        display_name = std::string(base::utf8::trim(*name));
    if (display_name.empty())
        display_name = host;

    if (env.secrets == nullptr || !env.secrets->set(url_ref, address))
        return err(SubError::make("INTERNAL", "secret_store_failed", true));

    std::vector<std::string> new_keys;
    base::Result<Applied, ApplyError> applied = err(ApplyError{});
    {
        auto guard = env.store->conn();
        auto tx = store::Transaction::begin(*guard);
        if (!tx) {
            applied = err(ApplyError{ApplyError::Kind::Store, tx.error(), {}});
        } else if (auto inserted = subs::insert(*guard, id, display_name, url_ref, store::now_ms());
                   !inserted) {
            applied = err(ApplyError{ApplyError::Kind::Store, inserted.error(), {}});
        } else {
            applied = apply_tx(*guard, env.secrets, id, *list, answer->etag, hash, now, true, new_keys);
            if (applied) {
                if (auto committed = tx->commit(); !committed)
                    applied = err(ApplyError{ApplyError::Kind::Store, committed.error(), {}});
            }
        }
        if (tx)
            tx->rollback();  // a no-op after the commit
    }
    if (!applied) {
        applied.error().log(id);
        subscriptions::delete_secrets(env.secrets, new_keys);
        (void)env.secrets->remove(url_ref);
        return err(internal());
    }
    subscriptions::delete_secrets(env.secrets, applied->stale_secret_keys);
    if (env.events != nullptr) {
        for (const auto& config_id : applied->changed_config_ids)
            env.events->config_updated(config_id);
    }
    if (!applied->changed_node_ids.empty()) {
        base::log::debug(kRefreshLog, "订阅事件 node-list-changed reason={} count={}", "subscription_created",
                         applied->changed_node_ids.size());
        if (env.events != nullptr)
            env.events->node_list_changed("subscription_created", applied->changed_node_ids);
    }
    emit_changed(env, id, "created", applied->node_count);
    base::log::info(kRefreshLog, "订阅已创建 id={} name={} node_count={} trigger=manual", id, display_name,
                    applied->node_count);
    return get_json(env, id);
}

SubResult<nlohmann::json> refresh_with_trigger(const Env& env, const std::string& id,
                                               const std::string& trigger, const Fetch& fetch) {
    const std::int64_t now = store::now_ms();
    subs::Subscription row;
    {
        auto guard = env.store->conn();
        auto got = subs::get(*guard, id);
        if (!got)
            return err(db_error(got.error()));
        if (!got->has_value())
            return err(SubError::make("NOT_FOUND", "subscription_not_found", false));
        row = std::move(**got);
    }
    auto flight = begin_refresh(id);
    if (!flight)
        return err(SubError::make("CONFLICT", "refresh_in_progress", true));
    base::log::debug(kRefreshLog, "订阅刷新开始 id={} trigger={}", id, trigger);

    std::optional<std::string> address;
    if (env.secrets != nullptr) {
        if (auto stored = env.secrets->get(row.url_ref);
            stored && stored->has_value() && !base::utf8::trim(**stored).empty())
            address = **stored;
    }
    if (!address)
        return finish_failure(env, id, trigger, "invalid", "secret_unavailable", now);
    if (!validate_subscription_url(*address))
        return finish_failure(env, id, trigger, "invalid", "invalid_url", now);

    auto answer = fetch(*address, row.etag);
    if (!answer)
        return finish_failure(env, id, trigger, "offline", fetch_reason(answer.error()), now);
    if (answer->status == 304)
        return confirm_unchanged(env, id, answer->etag ? answer->etag : row.etag, row.content_hash, now);

    auto list = parse_body(answer->body);
    if (!list)
        return finish_failure(env, id, trigger, "invalid", list.error().reason, now,
                              list.error().skip_reason);
    const std::string hash = subs::content_hash_of(*list);
    if (row.content_hash && *row.content_hash == hash) {
        auto outcome = confirm_unchanged(env, id, answer->etag, hash, now);
        log_refresh_done(id, trigger, outcome);
        return outcome;
    }

    std::vector<std::string> new_keys;
    base::Result<Applied, ApplyError> applied = err(ApplyError{});
    {
        auto guard = env.store->conn();
        auto tx = store::Transaction::begin(*guard);
        if (!tx) {
            applied = err(ApplyError{ApplyError::Kind::Store, tx.error(), {}});
        } else {
            applied = apply_tx(*guard, env.secrets, id, *list, answer->etag, hash, now, true, new_keys);
            if (applied) {
                if (auto committed = tx->commit(); !committed)
                    applied = err(ApplyError{ApplyError::Kind::Store, committed.error(), {}});
            }
            tx->rollback();
        }
    }
    if (!applied) {
        applied.error().log(id);
        subscriptions::delete_secrets(env.secrets, new_keys);
        record_failure(env, id, "invalid", std::string("local_write"), now);
        base::log::warn(kRefreshLog, "订阅刷新失败 id={} trigger={} reason=local_write", id, trigger);
        return err(internal());
    }
    subscriptions::delete_secrets(env.secrets, applied->stale_secret_keys);
    if (env.events != nullptr) {
        for (const auto& config_id : applied->changed_config_ids)
            env.events->config_updated(config_id);
    }
    emit_nodes_changed(env, "subscription_refreshed", applied->changed_node_ids);
    emit_changed(env, id, "refreshed", applied->node_count);
    auto outcome =
        outcome_json("updated", applied->node_count, applied->added, applied->removed, applied->renamed,
                     applied->current_node_changed, applied->replacement_node_name, std::nullopt);
    log_refresh_done(id, trigger, outcome);
    return outcome;
}

SubResult<nlohmann::json> create(const Env& env, std::string_view url,
                                 const std::optional<std::string>& name) {
    return create_with(env, url, name, community_nodes::public_fetch());
}

SubResult<nlohmann::json> refresh(const Env& env, const std::string& id) {
    return refresh_with_trigger(env, id, "manual", community_nodes::public_fetch());
}

SubResult<nlohmann::json> refresh_scheduled(const Env& env, const std::string& id) {
    return refresh_with_trigger(env, id, "scheduled", community_nodes::public_fetch());
}

std::vector<std::string> due_subscription_ids(const Env& env, std::int64_t now_ms,
                                              std::uint16_t interval_minutes) {
    if (interval_minutes == 0)
        return {};
    std::vector<subs::Subscription> rows;
    {
        auto guard = env.store->conn();
        auto listed = subs::list_enabled(*guard);
        if (!listed) {
            base::log::warn(kRefreshLog, "[subscriptions] 读启用订阅失败：{}", listed.error().display());
            return {};
        }
        rows = std::move(*listed);
    }
    const std::int64_t interval_ms = static_cast<std::int64_t>(interval_minutes) * 60'000;
    std::vector<std::string> due;
    for (const auto& row : rows) {
        if (row.last_checked_at <= 0) {
            due.push_back(row.id);
            continue;
        }
        std::int64_t elapsed = 0;
        if (__builtin_sub_overflow(now_ms, row.last_checked_at, &elapsed))
            elapsed = now_ms < 0 ? std::numeric_limits<std::int64_t>::min()
                                 : std::numeric_limits<std::int64_t>::max();
        if (elapsed >= interval_ms)
            due.push_back(row.id);
    }
    return due;
}

}  // namespace tolm::subscriptions
