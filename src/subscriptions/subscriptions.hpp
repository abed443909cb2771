// Subscriptions: remote HTTPS addresses whose node lists are kept in step with the one node pool. This module
// holds the error type and the JSON views the UI reads, management (list, show, rename, enable, delete),
// creation and refresh (ETag/304, content hash, one refresh per id at a time), and the apply that merges a
// parsed list into the pool in one transaction. The address lives in the secret store, never in the database.
// Every operation that takes an Env locks the store itself; none may be called with the store lock held.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "src/community_nodes/seams.hpp"
#include "src/nodes/parser.hpp"
#include "src/store/conn.hpp"
#include "src/store/error.hpp"
#include "src/store/subscriptions.hpp"

namespace tolm::subscriptions {

using community_nodes::Env;
using community_nodes::Fetch;
using community_nodes::FetchResponse;
using community_nodes::Secrets;

inline constexpr const char* CONTRACT_VERSION = "2.32.0";
inline constexpr std::uint64_t BODY_LIMIT = 1'048'576;

// ---- Errors, views, events ----

// The one error of the subscription operations; the UI gets its to_value() object.
struct SubError {
    std::string code;  // "INVALID_ARGUMENT", "NOT_FOUND", "CONFLICT", "INTERNAL", "UPSTREAM_ERROR", "TIMEOUT"
    std::string message;  // always empty: the front end words its text from code and reason
    bool retryable = false;
    nlohmann::json details;  // {"reason": …}

    static SubError make(std::string code, std::string reason, bool retryable);
    std::string reason() const;
    // {"code","contract_version","details","message","request_id","retryable"}.
    nlohmann::json to_value() const;

    friend bool operator==(const SubError&, const SubError&) = default;
};

template <class T>
using SubResult = base::Result<T, SubError>;

// Logs the store error and answers "INTERNAL" / "internal" (retryable).
SubError db_error(const store::StoreError& e);
nlohmann::json iso_or_null(std::int64_t ms);
// The host of the stored address, or "" when the secret store is missing, the entry is absent or no URL.
std::string url_host(Secrets* secrets, const std::string& url_ref);
// Summary view; the caller holds the store lock.
store::StoreResult<nlohmann::json> summary_json(store::Conn& conn, Secrets* secrets,
                                                const store::subscriptions::Subscription& sub);
SubResult<nlohmann::json> get_json(const Env& env, const std::string& id);
store::StoreResult<nlohmann::json> list_json(const Env& env);
// "subscription-changed"; never fails its caller.
void emit_changed(const Env& env, const std::string& id, const std::string& change, std::int64_t node_count);
// "node-list-changed" for a non-empty id list; the caller must not hold the store lock.
void emit_nodes_changed(const Env& env, const std::string& reason, const std::vector<std::string>& node_ids);

// ---- Management ----

SubResult<bool> is_enabled(const Env& env, const std::string& id);
// 0 on a store error.
std::int64_t node_count(const Env& env, const std::string& id);
SubResult<nlohmann::json> set_enabled(const Env& env, const std::string& id, bool enabled);
SubResult<nlohmann::json> rename(const Env& env, const std::string& id, std::string_view name);
// {"current_node_changed","kept_nodes","removed_nodes","replacement_node_name"}.
SubResult<nlohmann::json> remove(const Env& env, const std::string& id);
// Deletes the entries, ignoring every failure (and doing nothing without a secret store).
void delete_secrets(Secrets* secrets, const std::vector<std::string>& keys);

// ---- Apply ----

struct Applied {
    std::vector<std::string> changed_node_ids;   // created and renamed in list order, then deleted
    std::vector<std::string> stale_secret_keys;  // to delete after the commit
    std::vector<std::string> changed_config_ids;
    std::optional<std::string> replacement_node_name;
    std::int64_t added = 0;
    std::int64_t removed = 0;
    std::int64_t renamed = 0;
    std::int64_t node_count = 0;
    bool current_node_changed = false;
};

struct ApplyError {
    enum class Kind { Store, Secret };
    Kind kind = Kind::Store;
    store::StoreError store;  // Kind::Store
    std::string secret;       // Kind::Secret: the secret store's display text

    std::string display() const;
    void log(const std::string& subscription_id) const;
};

// Merges `nodes` into the pool as the subscription's node set, inside the transaction the caller holds on
// `conn`. Passwords of created nodes are added to `new_secret_keys` once stored; the caller deletes them
// again when the apply or the commit fails. All secret writes of one apply go to the store as one batch.
base::Result<Applied, ApplyError> apply_tx(store::Conn& conn, Secrets* secrets, const std::string& id,
                                           const std::vector<nodes::ParsedNode>& nodes,
                                           const std::optional<std::string>& etag,
                                           const std::string& content_hash, std::int64_t now_ms,
                                           bool record_success, std::vector<std::string>& new_secret_keys);

store::StoreResult<std::map<std::string, std::string>> previous_current(store::Conn& conn,
                                                                        const std::string& config_id);

// ---- Creation and refresh ----

struct ParsedUrl {
    std::string scheme;
    std::string host;  // lower case; IPv6 in brackets; may be empty
};

// Lenient parse (any scheme); nothing when the text is no URL.
std::optional<ParsedUrl> parse_url(std::string_view text);
SubResult<ParsedUrl> validate_subscription_url(std::string_view text);
std::string new_id(std::string_view url, std::int64_t now_ms);

// Holds one id in the in-flight set for its lifetime.
class RefreshGuard {
  public:
    explicit RefreshGuard(std::string id) : id_(std::move(id)) {}
    RefreshGuard(RefreshGuard&& other) noexcept : id_(std::move(other.id_)) { other.id_.clear(); }
    RefreshGuard(const RefreshGuard&) = delete;
    RefreshGuard& operator=(const RefreshGuard&) = delete;
    RefreshGuard& operator=(RefreshGuard&&) = delete;
    ~RefreshGuard();

  private:
    std::string id_;
};

std::optional<RefreshGuard> begin_refresh(const std::string& id);

// Why a body gave no node: the reason word ("not_subscription", "not_node_text") and, when every entry it
// held was skipped for the one reason, that reason's word (nodes::skip_word).
struct BodyError {
    std::string reason;
    std::optional<std::string> skip_reason = std::nullopt;

    bool operator==(const BodyError&) const = default;
};

// The accepted nodes, or why there are none.
base::Result<std::vector<nodes::ParsedNode>, BodyError> parse_body(std::string_view bytes);
std::string fetch_reason(std::string_view error_text);
SubError create_fetch_error(std::string_view error_text);
void record_failure(const Env& env, const std::string& id, const std::string& result,
                    const std::optional<std::string>& reason, std::int64_t now_ms);
// The outcome object; "skip_reason" is the word of the one reason every entry of an unusable body was
// skipped for (null otherwise).
nlohmann::json outcome_json(const std::string& state, std::int64_t node_count, std::int64_t added,
                            std::int64_t removed, std::int64_t renamed, bool current_node_changed,
                            const std::optional<std::string>& replacement_node_name,
                            const std::optional<std::string>& reason,
                            const std::optional<std::string>& skip_reason = std::nullopt);
void log_refresh_done(const std::string& id, const std::string& trigger, const nlohmann::json& outcome);

// Answers the detail view of the new subscription.
SubResult<nlohmann::json> create_with(const Env& env, std::string_view url,
                                      const std::optional<std::string>& name, const Fetch& fetch);
// Answers the outcome object (also for recorded failures such as "offline").
SubResult<nlohmann::json> refresh_with_trigger(const Env& env, const std::string& id,
                                               const std::string& trigger, const Fetch& fetch);
// The same with the public fetcher: what the UI commands and the refresh scheduler run.
SubResult<nlohmann::json> create(const Env& env, std::string_view url,
                                 const std::optional<std::string>& name);
SubResult<nlohmann::json> refresh(const Env& env, const std::string& id);
SubResult<nlohmann::json> refresh_scheduled(const Env& env, const std::string& id);
std::vector<std::string> due_subscription_ids(const Env& env, std::int64_t now_ms,
                                              std::uint16_t interval_minutes);

}  // namespace tolm::subscriptions
