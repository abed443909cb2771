// Errors, JSON views, events and the address parser shared by every subscription operation.
#include <curl/curl.h>

#include <memory>

#include "base/log.hpp"
#include "base/ui_event.hpp"
#include "base/utf8.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/subscriptions/subscriptions.hpp"

namespace tolm::subscriptions {

namespace {
constexpr std::string_view kViewsLog = "tolm_lib::subscriptions";
namespace subs = store::subscriptions;
namespace cfg = store::configs;
using base::err;

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr)
        return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}
}  // namespace

SubError SubError::make(std::string code, std::string reason, bool retryable) {
    return SubError{std::move(code), "", retryable, nlohmann::json{{"reason", std::move(reason)}}};
}

std::string SubError::reason() const {
    auto it = details.find("reason");
    return (it != details.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

nlohmann::json SubError::to_value() const {
    return nlohmann::json{{"code", code},       {"contract_version", CONTRACT_VERSION},
                          {"details", details}, {"message", ""},
                          {"request_id", ""},   {"retryable", retryable}};
}

SubError db_error(const store::StoreError& e) {
    base::log::error(kViewsLog, "[subscriptions] 写库失败：{}", e.display());
    return SubError::make("INTERNAL", "internal", true);
}

nlohmann::json iso_or_null(std::int64_t ms) {
    if (ms <= 0)
        return nullptr;
    return store::iso_from_ms(ms);
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u)
        return std::nullopt;
    const std::string owned(text);
    if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    ParsedUrl out;
    out.scheme = base::utf8::to_ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
    out.host = base::utf8::to_ascii_lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
    return out;
}

SubResult<ParsedUrl> validate_subscription_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    const std::string owned(text);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return err(SubError::make("INVALID_ARGUMENT", "invalid_url", false));
    ParsedUrl out;
    out.scheme = base::utf8::to_ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
    out.host = base::utf8::to_ascii_lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
    if (out.scheme != "https")
        return err(SubError::make("INVALID_ARGUMENT", "insecure_url", false));
    const auto user = url_part(u.get(), CURLUPART_USER);
    const auto password = url_part(u.get(), CURLUPART_PASSWORD);
    if ((user && !user->empty()) || password)
        return err(SubError::make("INVALID_ARGUMENT", "invalid_url", false));
    return out;
}

namespace {

std::string host_of(const std::optional<std::string>& stored) {
    if (!stored)
        return "";
    auto parsed = parse_url(base::utf8::trim(*stored));
    return parsed ? parsed->host : "";
}

store::StoreResult<nlohmann::json> summary_with_host(store::Conn& conn, const subs::Subscription& sub,
                                                     std::string host) {
    auto count = subs::node_count(conn, sub.id);
    if (!count)
        return err(std::move(count).error());
    nlohmann::json out = nlohmann::json::object();
    out["id"] = sub.id;
    out["name"] = sub.name;
    out["enabled"] = sub.enabled;
    out["node_count"] = *count;
    out["url_host"] = std::move(host);
    out["last_checked_at"] = iso_or_null(sub.last_checked_at);
    out["last_success_at"] = iso_or_null(sub.last_success_at);
    out["last_result"] = sub.last_result;
    out["last_reason"] = sub.last_reason ? nlohmann::json(*sub.last_reason) : nlohmann::json(nullptr);
    out["created_at"] = store::iso_from_ms(sub.created_at);
    out["updated_at"] = store::iso_from_ms(sub.updated_at);
    return out;
}

}  // namespace

std::string url_host(Secrets* secrets, const std::string& url_ref) {
    if (secrets == nullptr)
        return "";
    auto stored = secrets->get(url_ref);
    if (!stored)
        return "";
    return host_of(*stored);
}

store::StoreResult<nlohmann::json> summary_json(store::Conn& conn, Secrets* secrets,
                                                const subs::Subscription& sub) {
    return summary_with_host(conn, sub, url_host(secrets, sub.url_ref));
}

SubResult<nlohmann::json> get_json(const Env& env, const std::string& id) {
    auto guard = env.store->conn();
    auto row = subs::get(*guard, id);
    if (!row)
        return err(db_error(row.error()));
    if (!row->has_value())
        return err(SubError::make("NOT_FOUND", "subscription_not_found", false));
    auto summary = summary_json(*guard, env.secrets, **row);
    if (!summary)
        return err(db_error(summary.error()));
    auto global = cfg::global(*guard);
    if (!global)
        return err(db_error(global.error()));
    std::optional<std::string> current;
    if (global->has_value())
        current = (*global)->current_node_id;
    auto listed = subs::nodes(*guard, id);
    if (!listed)
        return err(db_error(listed.error()));
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& n : *listed) {
        entries.push_back(nlohmann::json{{"current", current.has_value() && *current == n.id},
                                         {"method", n.method},
                                         {"name", n.name},
                                         {"node_id", n.id},
                                         {"port", n.port},
                                         {"server", n.server}});
    }
    (*summary)["nodes"] = std::move(entries);
    return std::move(*summary);
}

store::StoreResult<nlohmann::json> list_json(const Env& env) {
    auto guard = env.store->conn();
    auto rows = subs::list(*guard);
    if (!rows)
        return err(std::move(rows).error());
    // Every address in one read of the secret store.
    std::vector<std::optional<std::string>> addresses(rows->size());
    if (env.secrets != nullptr) {
        std::vector<std::string> refs;
        for (const auto& row : *rows)
            refs.push_back(row.url_ref);
        if (auto read = env.secrets->get_many(refs))
            addresses = std::move(*read);
    }
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const auto& row = (*rows)[i];
        auto summary = summary_with_host(*guard, row, host_of(addresses[i]));
        if (!summary)
            return err(std::move(summary).error());
        items.push_back(std::move(*summary));
    }
    return nlohmann::json{{"subscriptions", std::move(items)}};
}

void emit_changed(const Env& env, const std::string& id, const std::string& change, std::int64_t node_count) {
    base::log::debug(kViewsLog, "订阅事件 subscription-changed id={} change={} node_count={}", id, change,
                     node_count);
    if (env.events == nullptr)
        return;
    env.events->emit(
        base::UiEvents::kSubscriptionChanged,
        base::ui_event_payload(nlohmann::json{{"change", change}, {"id", id}, {"node_count", node_count}}));
}

void emit_nodes_changed(const Env& env, const std::string& reason, const std::vector<std::string>& node_ids) {
    if (node_ids.empty())
        return;
    base::log::debug(kViewsLog, "订阅事件 node-list-changed reason={} count={}", reason, node_ids.size());
    if (env.events != nullptr)
        env.events->node_list_changed(reason, node_ids);
}

}  // namespace tolm::subscriptions
