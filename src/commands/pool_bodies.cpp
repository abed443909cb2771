// The bodies of the subscription commands, the public-node commands and the chat history and rename commands,
// over the process-wide store and secret store.
#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_commands/commands.hpp"
#include "src/app_commands/running_requests.hpp"
#include "src/commands/bodies.hpp"
#include "src/community_nodes/community_nodes.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/node_refresh/settings.hpp"
#include "src/seed/events.hpp"
#include "src/services/wired.hpp"
#include "src/store/chat.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "src/subscriptions/subscriptions.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;
namespace errors = app_commands::errors;

// Events go to the page; the node-list and profile events carry the payloads the service object sends.
class PageEvents final : public community_nodes::Events {
  public:
    void emit(base::UiEvent name, const json& payload) override {
        app_commands::app_handle::emit(name, payload);
    }
    void config_updated(const std::string& config_id) override {
        auto store = store::GLOBAL.get();
        if (!store)
            return;
        auto config = [&] {
            auto conn = store->conn();
            return store::configs::get(*conn, config_id);
        }();
        if (config && *config)
            app_commands::app_handle::emit(base::UiEvents::kConfigChanged,
                                           seed::config_changed_payload(*store, "updated", **config));
    }
    void node_list_changed(const std::string& reason, const std::vector<std::string>& node_ids) override {
        if (auto store = store::GLOBAL.get())
            app_commands::app_handle::emit(
                base::UiEvents::kNodeListChanged,
                seed::node_list_changed_payload(*store, reason, std::nullopt, node_ids));
    }
};

PageEvents& page_events() {
    static PageEvents events;
    return events;
}

// Runs `body` against the process-wide store; INTERNAL "store_unavailable" without one.
template <class Body>
CommandResult with_env(Body body) {
    auto store = errors::global_store();
    if (!store)
        return base::err(store.error());
    const community_nodes::Env env{store->get(), community_nodes::installed_secrets(), &page_events()};
    return body(env);
}

CommandResult sub_answer(const subscriptions::SubResult<json>& result) {
    if (result)
        return *result;
    return base::err(result.error().to_value());
}

constexpr const char* kTarget = app_commands::commands::kTarget;

// The process-wide store, or (after the warn line) the INTERNAL error without details.
base::Result<std::shared_ptr<store::Store>, json> community_store() {
    auto store = store::GLOBAL.get();
    if (store)
        return store;
    base::log::warn(kTarget, "[community_nodes] code=INTERNAL reason=store_unavailable");
    return base::err(errors::value("INTERNAL", nullptr));
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

CommandResult community_refresh(const Context& context) {
    auto store = community_store();
    if (!store)
        return base::err(store.error());
    {
        auto conn = (*store)->conn();
        base::log::info(kTarget, "公开节点手动刷新开始：interval_minutes={}",
                        node_refresh::sync_interval_minutes(*conn));
    }
    const auto started = std::chrono::steady_clock::now();
    const community_nodes::Env env{store->get(), community_nodes::installed_secrets(), &page_events()};
    const auto outcome = community_nodes::refresh(env);
    const auto ms = elapsed_ms(started);
    json answer = community_nodes::outcome_json(outcome);
    if (std::holds_alternative<community_nodes::Busy>(outcome)) {
        base::log::debug(kTarget, "公开节点手动刷新跳过：reason=refresh_in_progress elapsed_ms={}", ms);
        return base::err(errors::value("CONFLICT", errors::reason("refresh_in_progress")));
    }
    if (const auto* offline = std::get_if<community_nodes::Offline>(&outcome)) {
        base::log::warn(kTarget,
                        "公开节点手动刷新失败：state=offline cached={} reason={} error={} elapsed_ms={}",
                        offline->cached, offline->reason, offline->message, ms);
        return answer;
    }
    if (std::holds_alternative<community_nodes::NotConsented>(outcome)) {
        base::log::info(kTarget, "公开节点手动刷新结束：state=not_consented elapsed_ms={}", ms);
        return answer;
    }
    answer["runtime_rebuild"] = nullptr;
    if (const auto* unchanged = std::get_if<community_nodes::Unchanged>(&outcome)) {
        base::log::info(kTarget, "公开节点手动刷新结束：state=unchanged node_count={} elapsed_ms={}",
                        unchanged->node_count, ms);
        return answer;
    }
    const auto& updated = std::get<community_nodes::Updated>(outcome);
    base::log::info(kTarget,
                    "公开节点手动刷新结束：state=updated node_count={} added={} removed={} elapsed_ms={}",
                    updated.node_count, updated.added, updated.removed, ms);
    if (updated.added + updated.removed < 1)
        return answer;
    base::log::info(kTarget, "公开节点刷新触发运行配置重建：source=community_refresh added={}",
                    updated.inserted_ids.size());
    if (!context.services) {
        answer["runtime_rebuild"] = not_built();
        return answer;
    }
    // The nodes are stored either way: a rebuild that fails is reported inside the answer.
    auto rebuilt = context.services->rebuild_runtime_after_community_refresh(updated.inserted_ids);
    answer["runtime_rebuild"] = rebuilt ? *rebuilt : error_value(rebuilt.error());
    return answer;
}

// Whether the connection runs on a community node (or on a node that is gone), judged before the revoke.
bool runs_on_community_node(const Context& context, store::Store& store) {
    if (!context.services)
        return false;
    auto status = context.services->runtime_status();
    if (!status)
        return false;
    const auto state = status->value("state", std::string());
    if (state != "running" && state != "starting" && state != "degraded" && state != "restarting")
        return false;
    std::optional<std::string> node_id;
    if (const auto it = status->find("node_id"); it != status->end() && it->is_string())
        node_id = it->get<std::string>();
    auto conn = store.conn();
    if (!node_id) {
        auto active = store::configs::active(*conn);
        if (!active)
            base::log::warn(kTarget, "撤销公开节点前读取当前配置失败：{}", active.error().display());
        else if (*active)
            node_id = (*active)->current_node_id;
    }
    if (!node_id)
        return false;
    auto node = store::configs::get_node(*conn, *node_id);
    if (!node) {
        base::log::warn(kTarget, "撤销公开节点前读取当前节点失败：{}", node.error().display());
        return false;
    }
    return !*node || (*node)->source == "community";
}

CommandResult community_revoke(const Context& context) {
    auto store = community_store();
    if (!store)
        return base::err(store.error());
    if (runs_on_community_node(context, **store)) {
        if (auto stopped = context.services->runtime_stop(); !stopped)
            base::log::warn(kTarget, "撤销公开节点前停止运行时失败：{}", stopped.error().display());
    }
    const community_nodes::Env env{store->get(), community_nodes::installed_secrets(), &page_events()};
    auto revoked = community_nodes::revoke(env);
    if (!revoked) {
        base::log::warn(kTarget, "[community_nodes] code=INTERNAL reason=revoke_failed error={}",
                        revoked.error().display());
        return base::err(
            errors::command_error("INTERNAL", revoked.error().display(), errors::reason("revoke_failed")));
    }
    const auto removed = revoked->value("removed", json());
    base::log::info(kTarget, "公开节点已撤销：removed={}",
                    removed.is_number_integer() ? removed.get<std::int64_t>() : 0);
    return *revoked;
}

}  // namespace

// "empty_title" for a title blank after trimming, "title_too_long" ({"max": 80, "actual"}) past 80
// characters; else the trimmed title.
base::Result<std::string, json> normalise_title(std::string_view title) {
    const auto trimmed = base::utf8::trim(title);
    if (trimmed.empty())
        return base::err(errors::value("INVALID_ARGUMENT", errors::reason("empty_title")));
    const auto chars = base::utf8::count(trimmed);
    if (chars > 80)
        return base::err(errors::value("INVALID_ARGUMENT",
                                       json{{"reason", "title_too_long"}, {"max", 80}, {"actual", chars}}));
    return std::string(trimmed);
}

void bind_pool(Registry& r) {
    r.bind("subscription_list", [](const json&, const Context&) {
        return with_env([](const community_nodes::Env& env) -> CommandResult {
            auto list = subscriptions::list_json(env);
            if (list)
                return *list;
            return base::err(
                errors::command_error("INTERNAL", list.error().display(), errors::reason("store_error")));
        });
    });
    r.bind("subscription_get", [](const json& a, const Context&) {
        return with_env([&](const auto& env) {
            return sub_answer(subscriptions::get_json(env, text(a, "subscriptionId")));
        });
    });
    r.bind("subscription_create", [](const json& a, const Context&) {
        return with_env([&](const auto& env) {
            return sub_answer(subscriptions::create(env, text(a, "url"), opt_text(a, "name")));
        });
    });
    r.bind("subscription_update", [](const json& a, const Context&) {
        return with_env([&](const auto& env) {
            return sub_answer(subscriptions::rename(env, text(a, "subscriptionId"), text(a, "name")));
        });
    });
    r.bind("subscription_set_enabled", [](const json& a, const Context&) {
        return with_env([&](const auto& env) {
            return sub_answer(
                subscriptions::set_enabled(env, text(a, "subscriptionId"), *opt_bool(a, "enabled")));
        });
    });
    r.bind("subscription_refresh", [](const json& a, const Context&) {
        return with_env([&](const auto& env) {
            return sub_answer(subscriptions::refresh(env, text(a, "subscriptionId")));
        });
    });
    r.bind("subscription_delete", [](const json& a, const Context&) {
        return with_env([&](const auto& env) {
            return sub_answer(subscriptions::remove(env, text(a, "subscriptionId")));
        });
    });
    r.bind("community_nodes_status", [](const json&, const Context&) -> CommandResult {
        auto store = errors::global_store();
        if (!store) {
            base::log::warn("tolm_lib::community_nodes",
                            "[community_nodes] code=INTERNAL reason=store_unavailable");
            return base::err(store.error());
        }
        return community_nodes::status(**store);
    });
    r.bind("community_nodes_consent_set", [](const json& a, const Context&) -> CommandResult {
        const json consent = opt_any(a, "consent");
        if (!consent.is_boolean())
            return base::err(errors::value("INVALID_ARGUMENT", errors::reason("invalid_consent")));
        auto store = community_store();
        if (!store)
            return base::err(store.error());
        {
            auto conn = (*store)->conn();
            if (!store::settings::set(*conn, store::settings::COMMUNITY_NODES_CONSENT,
                                      consent.get<bool>() ? "1" : "0")) {
                base::log::warn(kTarget, "[community_nodes] code=INTERNAL reason=store_error");
                return base::err(errors::value("INTERNAL", nullptr));
            }
        }
        json status = community_nodes::status(**store);
        base::log::info(kTarget, "公开节点同意状态已更新：consent={} node_count={}", consent.get<bool>(),
                        status.value("node_count", std::int64_t{0}));
        return status;
    });
    r.bind("community_nodes_refresh",
           [](const json&, const Context& context) { return community_refresh(context); });
    r.bind("community_nodes_revoke",
           [](const json&, const Context& context) { return community_revoke(context); });
    r.bind("chat_history", [](const json& a, const Context&) -> CommandResult {
        auto store = store::GLOBAL.get();
        // Read together with the requests still running, so that a page that loads during a reply shows each
        // message once: stored, or in the running request's events.
        std::optional<base::Result<json, std::string>> reply;
        json running = app_commands::running::Registry::global().snapshot_while(
            [&] { reply = store::chat::chat_history_reply(store.get(), opt_text(a, "sessionId")); });
        if (!*reply)
            return base::err(json(reply->error()));
        (**reply)["running"] = std::move(running);
        return **reply;
    });
    r.bind("rename_session", [](const json& a, const Context&) -> CommandResult {
        auto title = normalise_title(text(a, "title"));
        if (!title)
            return base::err(title.error());
        auto store = errors::global_store();
        if (!store)
            return base::err(store.error());
        auto renamed = [&] {
            auto guard = (*store)->conn();
            return store::chat::rename_session(*guard, text(a, "sessionId"), *title);
        }();
        if (renamed)
            return store::chat::session_json(*renamed);
        if (renamed.error().is(store::StoreErrorKind::NotFound))
            return base::err(errors::value("NOT_FOUND", errors::reason("session_gone")));
        base::log::warn(app_commands::commands::kTarget, "重命名会话失败：{}", renamed.error().display());
        return base::err(errors::value("INTERNAL", errors::reason("store_error")));
    });
}

}  // namespace tolm::commands
