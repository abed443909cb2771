/*
 * Downloads the free-node document and replaces the cached copy, or reports why the old copy
 * stays. The public refresh calls differ in interval, force and waiting, and they meet in
 * refresh_with_cadence, which holds REFRESH_LOCK for the whole run. locked_refresh asks the
 * sources in order and gives the first usable document to apply_checked. That function stores the
 * document, then the pool nodes, then the cache row, so the row names a hash only after its
 * content is in place. The store lock is taken for single steps and released in between, because
 * the sync and the emitters take it themselves.
 */
#include "src/seed/refresh.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/ui_event.hpp"
#include "base/utf8.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/secrets/store.hpp"
#include "src/seed/events.hpp"
#include "src/store/db.hpp"

#ifndef TOLM_SEED_SOURCE
#error "TOLM_SEED_SOURCE must name the free-node document's address"
#endif

namespace tolm::seed {

namespace {

constexpr std::string_view kRefreshTarget = "tolm_lib::seed";
using SeedRow = store::seed_cache::SeedCacheRow;

// A clock supplied in the Env takes precedence over the system's, which lets a caller fix the
// time.
std::int64_t refresh_now(const Env& env) {
    return env.now_ms ? env.now_ms() : store::now_ms();
}

// Stops at the limits instead of overflowing. Subtracting a negative number can only overflow
// upwards, so the largest value less -1 stays the largest value; a positive b overflows downwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// A row that cannot be read is treated like no row, and the refresh then goes on as if nothing
// were cached. The lock is released on return.
std::optional<SeedRow> read_row(const Env& env) {
    auto conn = env.store->conn();
    auto row = store::seed_cache::load(*conn);
    if (!row || !*row)
        return std::nullopt;
    return std::move(**row);
}

// Renews the check of a current copy; a failed write changes nothing the caller needs.
void touch_row(const Env& env, std::int64_t refresh_ms, const std::optional<std::string>& etag,
               const std::string& source) {
    auto conn = env.store->conn();
    (void)store::seed_cache::touch(*conn, refresh_ms, etag, source);
}

// Without an etag the request is unconditional, which is how the caller demands the full document.
base::Result<community_nodes::FetchResponse, std::string> fetch_step(const Env& env,
                                                                     const std::string& source,
                                                                     const std::optional<std::string>& etag) {
    if (env.fetch)
        return env.fetch(source, etag);
    return community_nodes::public_fetch()(source, etag);
}

// Checks the cache at the moment of failure, so the result tells whether an old copy can still be
// used. This takes the store lock, so no caller may be holding a connection.
Offline offline(const Env& env, std::string error, OfflineReason reason) {
    return Offline{cached_content_available(env), std::move(error), reason};
}

// The apply of a document already checked by parse_seed.
RefreshOutcome apply_checked(const community_nodes::FetchResponse& response, const ParsedSeed& parsed,
                             const Env& env, const std::string& source, const std::optional<SeedRow>& row,
                             std::int64_t refresh_ms, bool runtime_active) {
    // The hash covers the bytes as received, before the lossy conversion below, so equal downloads
    // compare equal whatever the conversion replaces.
    const std::string sha = base::sha256_hex(response.body);
    // Equal content needs no new write as long as the local copy can be read. If it cannot, the
    // code falls through and stores the document again under the same key.
    if (row && row->content_sha256 == sha) {
        if (cached_content_available(env)) {
            touch_row(env, refresh_ms, response.etag, source);
            return Unchanged{row->node_count};
        }
        base::log::warn(kRefreshTarget, "种子哈希未变但本地内容缺失，正在重建密文");
    }
    const std::string text = base::utf8::lossy(response.body);
    // Both branches need the same result type, so the missing store is spelled out as an error and
    // takes the same path as a failed write.
    auto stored =
        env.secrets != nullptr
            ? env.secrets->set(document_key(sha), text)
            : base::Result<void, std::string>(base::err(secrets::SecretError::not_installed().message()));
    // The row still names the old hash at this point, so the old document remains the cached one.
    if (!stored) {
        base::log::warn(kRefreshTarget, "种子缓存写入失败，保留旧缓存：{}", stored.error());
        return offline(env, "保存种子缓存失败：" + stored.error(), OfflineReason::LocalWrite);
    }
    // The sync commits or rolls back by itself. When it fails, the row has not been touched and
    // the previous list stays in force.
    auto synced = sync_seed_nodes(env, parsed.nodes);
    if (!synced) {
        base::log::warn(kRefreshTarget, "种子节点同步失败，整批回滚并保留旧缓存：{}", synced.error());
        return offline(env, "保存 Tolm 免费节点失败：" + synced.error(), OfflineReason::LocalWrite);
    }
    const auto node_count = static_cast<std::int64_t>(parsed.nodes.size());
    // A new document is fetched and checked at the same moment, hence the time given twice. The
    // version is kept as text: a version 7 is stored as "7", and a document without one stores
    // none.
    SeedRow fresh{sha,
                  response.etag,
                  source,
                  parsed.version ? std::optional<std::string>(std::to_string(*parsed.version)) : std::nullopt,
                  parsed.updated_at,
                  node_count,
                  refresh_ms,
                  refresh_ms};
    // The connection ends with the lambda, because offline and the emitters below take the store
    // lock again.
    auto saved = [&] {
        auto conn = env.store->conn();
        return store::seed_cache::save(*conn, fresh);
    }();
    if (!saved) {
        base::log::warn(kRefreshTarget, "种子元数据写入失败：{}", saved.error().display());
        return offline(env, saved.error().display(), OfflineReason::LocalWrite);
    }
    // The old document goes only after the new row is saved. Comparing the hashes matters for a
    // rebuilt copy: old and new key are then the same, and removing it would delete what was just
    // written.
    if (row && row->content_sha256 != sha && env.secrets != nullptr)
        (void)env.secrets->remove(document_key(row->content_sha256));
    base::emit_ui_event(
        base::UiEvents::kDefaultProfileUpdated,
        base::ui_event_payload(nlohmann::json{
            {"applied_at", refresh_ms},
            {"content_sha256", sha},
            {"new_version_available", runtime_active},
            {"node_count", node_count},
            {"seed_id", kSeedId},
            {"version", fresh.source_version ? nlohmann::json(*fresh.source_version) : nlohmann::json()}}));
    // The profile id is left null because one sync can change several profiles; the repaired ones
    // were announced by the sync.
    if (!synced->changed_node_ids.empty())
        emit_node_list_changed(*env.store, "seed_refreshed", std::nullopt, synced->changed_node_ids);
    base::log::info(kRefreshTarget, "种子已更新：{} 个节点", node_count);
    return Updated{node_count, synced->added, synced->removed, std::move(synced->removed_node_name),
                   std::move(synced->replacement_node_name)};
}

}  // namespace

// Lets one refresh run at a time, from reading the row to saving it. It is taken before the store
// lock, which is held only for the single steps inside.
base::FifoMutex REFRESH_LOCK;

std::string_view source_address() {
    return TOLM_SEED_SOURCE;
}

// The result can be empty only with try_only; otherwise the call waits until it gets the lock.
std::optional<base::FifoMutex::Guard> acquire_refresh_lock(bool try_only) {
    if (try_only)
        return REFRESH_LOCK.try_lock();
    return REFRESH_LOCK.lock();
}

// Loads and parses the whole document, since a row alone does not prove that its content can still
// be read.
bool cached_content_available(const Env& env) {
    auto conn = env.store->conn();
    return load_nodes_with(*conn, env.secrets).has_value();
}

// For a caller that already has a response. It neither takes REFRESH_LOCK nor records a failure
// for last_failure; refresh_with_cadence does both for its own runs.
RefreshOutcome apply_fetch(const community_nodes::FetchResponse& response, const Env& env,
                           const std::string& source, const std::optional<SeedRow>& row,
                           std::int64_t refresh_ms, bool runtime_active) {
    auto parsed = parse_seed(response.body);
    if (!parsed) {
        base::log::warn(kRefreshTarget, "种子校验失败，保留缓存：{}", parsed.error());
        return offline(env, parsed.error(), OfflineReason::InvalidContent);
    }
    return apply_checked(response, *parsed, env, source, row, refresh_ms, runtime_active);
}

namespace {

// How the last refresh that ran ended when it stored nothing; cleared by one that found a usable list.
std::mutex LAST_FAILURE_MU;
std::optional<OfflineReason> LAST_FAILURE;

// The refresh itself, with REFRESH_LOCK held.
RefreshOutcome locked_refresh(const Env& env, const std::vector<std::string>& sources,
                              std::chrono::milliseconds min_interval, bool runtime_active, bool force) {
    // Read once for the whole run: every source is compared with this row, and REFRESH_LOCK keeps
    // other refreshes from replacing it meanwhile.
    const std::optional<SeedRow> row = read_row(env);
    const std::int64_t refresh_ms = refresh_now(env);
    const bool available = cached_content_available(env);
    // With an interval of 60000 ms and a check at 1000, a refresh at 60999 is answered from the
    // cache and one at 61000 asks the source. A cached copy that cannot be read is fetched again
    // however recent the check was.
    if (available && !force && row && saturating_sub(refresh_ms, row->checked_at) < min_interval.count())
        return Unchanged{row->node_count};

    std::string last_error;
    for (const std::string& source : sources) {
        std::optional<std::string> etag;
        // An etag has meaning only for the source that issued it, so another source is asked
        // without one.
        if (row && row->etag_source == source && row->etag)
            etag = row->etag;
        auto answer = fetch_step(env, source, etag);
        if (!answer) {
            base::log::warn(kRefreshTarget, "种子拉取失败 source={}，尝试下一个源：{}", source,
                            answer.error());
            last_error = answer.error();
            continue;
        }
        // The source says nothing has changed, but there is no local content to keep. Asking again
        // without the etag requests the full body, and the new answer passes through the same
        // status checks below.
        if (answer->status == 304 && !available) {
            base::log::warn(kRefreshTarget, "种子元数据还在但内容已丢失，强制重新拉取 source={}", source);
            answer = fetch_step(env, source, std::nullopt);
            if (!answer) {
                base::log::warn(kRefreshTarget, "种子重新拉取失败 source={}，尝试下一个源：{}", source,
                                answer.error());
                last_error = answer.error();
                continue;
            }
        }
        if (answer->status == 200) {
            auto parsed = parse_seed(answer->body);
            if (!parsed) {
                base::log::warn(kRefreshTarget, "种子源 {} 内容不可用：{}", source, parsed.error());
                last_error = parsed.error();
                continue;
            }
            // The first usable document decides the outcome. If storing it fails, no other source
            // is tried, since the trouble is local.
            return apply_checked(*answer, *parsed, env, source, row, refresh_ms, runtime_active);
        }
        if (answer->status == 304) {
            // The etag was copied from the row, so its presence also guarantees that the row can
            // be read here. The content is checked again because it may have gone since the start
            // of the run.
            if (etag && cached_content_available(env)) {
                touch_row(env, refresh_ms, answer->etag, source);
                return Unchanged{row->node_count};
            }
            base::log::warn(kRefreshTarget, "种子源 {} 返回 304 但本地内容不可用", source);
            last_error = "种子元数据还在但内容缺失，远端未返回内容";
            continue;
        }
        base::log::warn(kRefreshTarget, "种子源 {} 返回 HTTP {}，尝试下一个源", source, answer->status);
        last_error = fmt::format("种子源返回 HTTP {}", answer->status);
    }
    // An empty list of sources gets here without any error text, so one is supplied.
    if (last_error.empty())
        last_error = "没有可用的种子源";
    base::log::warn(kRefreshTarget, "种子源失败，保留缓存：{}", last_error);
    return offline(env, last_error, OfflineReason::Offline);
}

}  // namespace

RefreshOutcome refresh_with_cadence(const Env& env, const std::vector<std::string>& sources,
                                    std::chrono::milliseconds min_interval, bool runtime_active, bool force,
                                    bool try_only) {
    // Held until the function returns, so LAST_FAILURE is set in the order in which the refreshes
    // ran.
    auto lock = acquire_refresh_lock(try_only);
    // A busy attempt did not run, so it leaves the recorded failure as it was.
    if (!lock)
        return Busy{};
    RefreshOutcome outcome = locked_refresh(env, sources, min_interval, runtime_active, force);
    std::lock_guard failure_lock(LAST_FAILURE_MU);
    if (const auto* failed = std::get_if<Offline>(&outcome))
        LAST_FAILURE = failed->reason;
    else
        LAST_FAILURE.reset();
    return outcome;
}

// Uses its own small mutex rather than REFRESH_LOCK, so asking does not have to wait for a running
// download.
std::optional<OfflineReason> last_failure() {
    std::lock_guard lock(LAST_FAILURE_MU);
    return LAST_FAILURE;
}

// Waits for a running refresh to finish. Without force it may then be answered from the cache,
// because that run has just renewed the check time.
RefreshOutcome refresh(const Env& env, bool runtime_active, bool force) {
    return refresh_with_cadence(env, {std::string(source_address())}, kDefaultMinInterval, runtime_active,
                                force, false);
}

// Skips the interval but does not wait: while another refresh runs, the answer is Busy.
RefreshOutcome refresh_try(const Env& env, bool runtime_active) {
    return refresh_with_cadence(env, {std::string(source_address())}, kDefaultMinInterval, runtime_active,
                                true, true);
}

// Respects the caller's interval and gives way to a running refresh.
RefreshOutcome refresh_with_interval(const Env& env, std::chrono::milliseconds min_interval,
                                     bool runtime_active) {
    return refresh_with_cadence(env, {std::string(source_address())}, min_interval, runtime_active, false,
                                true);
}

// Also the base that status fills in, so both answers carry the same keys and the values of a past
// refresh, such as "added", stay null.
nlohmann::json no_cache_status() {
    return nlohmann::json{{"added", nullptr},
                          {"applied_at", nullptr},
                          {"changed", false},
                          {"checked_at", nullptr},
                          {"content_sha256", nullptr},
                          {"new_version_available", false},
                          {"node_count", 0},
                          {"reason", nullptr},
                          {"removed", nullptr},
                          {"removed_node_name", nullptr},
                          {"replacement_node_name", nullptr},
                          {"seed_id", kSeedId},
                          {"source", "cache"},
                          {"version", nullptr}};
}

nlohmann::json status(const Env& env) {
    std::optional<std::vector<SeedNode>> cached;
    {
        // The block gives the connection back before read_row takes the lock for itself.
        auto conn = env.store->conn();
        cached = load_nodes_with(*conn, env.secrets);
    }
    if (!cached)
        return no_cache_status();
    const std::optional<SeedRow> row = read_row(env);
    // The row can disappear between the two reads, and that is reported like an empty cache.
    if (!row)
        return no_cache_status();
    nlohmann::json out = no_cache_status();
    out["applied_at"] = row->fetched_at;
    out["checked_at"] = row->checked_at;
    out["content_sha256"] = row->content_sha256;
    // Counted from the parsed document rather than taken from the row, so it matches the nodes
    // that can really be loaded.
    out["node_count"] = cached->size();
    out["version"] = row->source_version ? nlohmann::json(*row->source_version) : nlohmann::json();
    return out;
}

}  // namespace tolm::seed
