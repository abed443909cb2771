// The bodies of the subscription commands, the public-node status and the chat history and rename commands,
// over the process-wide store and secret store.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/agent/app_handle.hpp"
#include "src/agent/commands.hpp"
#include "src/commands/bodies.hpp"
#include "src/community_nodes/community_nodes.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/store/chat.hpp"
#include "src/store/db.hpp"
#include "src/subscriptions/subscriptions.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;
namespace errors = agent::errors;

// Named events go to the page unchanged. The node-list and profile events need the node and profile views,
// which are not built yet: they are logged and dropped.
class PageEvents final : public community_nodes::Events {
  public:
    void emit(const std::string& name, const json& payload) override {
        agent::app_handle::emit(name, payload);
    }
    void config_updated(const std::string& config_id) override {
        base::log::debug(agent::commands::kTarget, "config-changed for {} not sent (profile view not built)",
                         config_id);
    }
    void node_list_changed(const std::string& reason, const std::vector<std::string>& node_ids) override {
        base::log::debug(agent::commands::kTarget,
                         "node-list-changed {} ({} nodes) not sent (node view not built)", reason,
                         node_ids.size());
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

std::string text(const json& args, std::string_view key) {
    return opt_text(args, key).value_or("");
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
    r.bind("chat_history", [](const json& a, const Context&) -> CommandResult {
        auto store = store::GLOBAL.get();
        auto reply = store::chat::chat_history_reply(store.get(), opt_text(a, "sessionId"));
        if (reply)
            return *reply;
        return base::err(json(reply.error()));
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
        base::log::warn(agent::commands::kTarget, "重命名会话失败：{}", renamed.error().display());
        return base::err(errors::value("INTERNAL", errors::reason("store_error")));
    });
}

}  // namespace tolm::commands
