/*
 * Carries out the settings window's AI-service calls and folds their failures into command error
 * values. Each llm_provider_ command first refuses a null store, then builds a fresh AiServices
 * from the environment, so what outlasts a call is in the store and the secret store. Changes are
 * written before refresh() runs, so that the reload sees the new state. Record failures go through
 * llm_error, while saving and clearing the DeepSeek key choose their own reasons.
 */
#include "src/ai_services/commands.hpp"

#include <utility>

#include "base/log.hpp"
#include "src/ai_services/connection_check.hpp"
#include "src/store/db.hpp"

namespace tolm::ai_services {
namespace {

namespace errors = app_commands::errors;
constexpr std::string_view kTarget = "tolm_lib::agent::commands";

// An empty std::function throws when called, so an environment without an application state skips
// the reload here.
void refresh(const CommandEnv& env) {
    if (env.refresh_credentials)
        env.refresh_credentials();
}

}  // namespace

// The endpoints and the secret store keep their member defaults; only the store and the callback
// are filled in.
CommandEnv CommandEnv::process(std::function<void()> refresh_credentials) {
    CommandEnv env;
    env.store = store::GLOBAL.get();
    env.refresh_credentials = std::move(refresh_credentials);
    return env;
}

// Maps a record error's code to a command code and a reason. A code not named here stays as the
// reason under INVALID_ARGUMENT: "protocol_unsupported" gives
// INVALID_ARGUMENT/protocol_unsupported, while "SECRET_STORE" gives INTERNAL/keychain_failed. The
// message goes to the log alone, not into the returned value.
nlohmann::json llm_error(const LlmError& error) {
    std::string_view code = "INVALID_ARGUMENT";
    std::string_view reason = error.code;
    if (error.code == "not_found") {
        code = "NOT_FOUND";
    } else if (error.code == "no_key" || error.code == "builtin_provider") {
        code = "PRECONDITION_FAILED";
    } else if (error.code == "INTERNAL") {
        code = "INTERNAL";
        reason = "internal";
    } else if (error.code == "SECRET_STORE") {
        code = "INTERNAL";
        reason = "keychain_failed";
    }
    base::log::warn(kTarget, "[llm] {}/{}: {}", code, reason, error.message);
    return errors::value(code, errors::reason(reason));
}

CommandResult llm_provider_list(const CommandEnv& env) {
    if (!env.store)
        return base::err(errors::value("INTERNAL", errors::reason("store_unavailable")));
    auto services = env.services();
    // On a fresh database this makes the built-in service active, so it has to come before the
    // list is read.
    services.ensure_migrated();
    return services.list_json();
}

CommandResult llm_provider_save(const CommandEnv& env, const ProviderInput& input) {
    if (!env.store)
        return base::err(errors::value("INTERNAL", errors::reason("store_unavailable")));
    auto services = env.services();
    services.ensure_migrated();
    // Read after the migration, so that an activation made by the migration does not pass for one
    // made by this save.
    auto before = services.active_id();
    auto saved = services.save(input);
    if (!saved)
        return base::err(llm_error(saved.error()));
    auto after = services.active_id();
    const auto& reply = *saved;
    // The id comes from the reply because a new record has none in its input. Editing the active
    // service leaves before and after equal, yet its key or URL may differ, so this case reloads
    // too.
    bool saved_is_active = after && reply.value("provider_id", std::string()) == *after;
    if (before != after || (after && saved_is_active))
        refresh(env);
    return std::move(*saved);
}

CommandResult llm_provider_activate(const CommandEnv& env, const std::string& provider_id) {
    if (!env.store)
        return base::err(errors::value("INTERNAL", errors::reason("store_unavailable")));
    if (auto r = env.services().activate(provider_id); !r)
        return base::err(llm_error(r.error()));
    refresh(env);
    return nlohmann::json{{"active_provider_id", provider_id}};
}

CommandResult llm_provider_delete(const CommandEnv& env, const std::string& provider_id) {
    if (!env.store)
        return base::err(errors::value("INTERNAL", errors::reason("store_unavailable")));
    auto services = env.services();
    auto before = services.active_id();
    if (auto r = services.remove(provider_id); !r)
        return base::err(llm_error(r.error()));
    // Deleting an inactive service leaves the active id as it was, and the credentials in use stay
    // loaded.
    if (services.active_id() != before)
        refresh(env);
    return nlohmann::json{{"ok", true}};
}

CommandResult llm_provider_test(const CommandEnv& env, const ProviderInput& input,
                                const base::CancellationToken& cancel) {
    if (!env.store)
        return base::err(errors::value("INTERNAL", errors::reason("store_unavailable")));
    auto services = env.services();
    services.ensure_migrated();
    // A connection that fails is still a successful command, with "ok" false in its result; the
    // error branch is for settings that validation refuses or a client that cannot be created.
    auto result = test_connection(services, input, cancel);
    if (!result)
        return base::err(llm_error(result.error()));
    return result->to_json();
}

void refresh_credentials_if_active(const CommandEnv& env, std::string_view provider_id) {
    if (!env.store)
        return;
    // With nothing active the optional is empty and equals no id, so nothing is reloaded.
    if (env.services().active_id() == provider_id)
        refresh(env);
}

CommandResult apply_saved_deepseek_key(const CommandEnv& env, KeyCheck check) {
    if (check == KeyCheck::Invalid) {
        base::log::warn(kTarget, "DeepSeek Key 鉴权失败：Key 可能无效或已被吊销");
        return base::err(errors::value("INVALID_ARGUMENT", errors::reason("provider_key_invalid")));
    }
    // Activation comes before the reload check: a DeepSeek that becomes active here is then seen
    // as active and its credentials are loaded. A key that could not be verified takes this path
    // too; only Invalid stops earlier.
    env.services().activate_builtin_if_unconfigured();
    refresh_credentials_if_active(env, kBuiltinId);
    return nlohmann::json(nullptr);
}

CommandResult deepseek_save_key(const CommandEnv& env, const std::string& key,
                                const base::CancellationToken& cancel) {
    auto saved = save_deepseek_key(env.services(), key, cancel);
    if (!saved) {
        const auto& e = saved.error();
        base::log::warn(kTarget, "保存 DeepSeek Key 失败：{} {}", e.code(), e.message);
        if (e.code() == "INVALID_KEY")
            return base::err(errors::value("INVALID_ARGUMENT", errors::reason("provider_key_invalid")));
        return base::err(
            errors::value("INTERNAL", errors::reason(e.disk_full ? "disk_full" : "keychain_failed")));
    }
    // Without a store there is no active service to set, but the key is already saved and the
    // reply still reports it.
    if (env.store) {
        if (auto applied = apply_saved_deepseek_key(env, saved->check); !applied)
            return applied;
    }
    return nlohmann::json{{"masked", saved->masked}, {"verified", saved->check == KeyCheck::Ok}};
}

CommandResult deepseek_key_status(const CommandEnv& env) {
    auto key = env.services().stored_key(kBuiltinId);
    if (!key)
        return nlohmann::json{{"configured", false}, {"masked", nullptr}};
    return nlohmann::json{{"configured", true}, {"masked", secrets::mask(*key)}};
}

CommandResult deepseek_clear_key(const CommandEnv& env) {
    auto services = env.services();
    auto* store = services.secrets();
    std::optional<std::string> failure;
    // A missing secret store counts as a failure, as a failed removal does; either returns before
    // the active id is touched, so the service stays active while its key may still be there.
    if (!store) {
        failure = secrets::SecretError::not_installed().message();
    } else if (auto r = store->remove(secret_name(kBuiltinId)); !r) {
        failure = r.error().message();
    }
    if (failure) {
        base::log::warn(kTarget, "清除 DeepSeek Key 失败：{}", *failure);
        return base::err(errors::value("INTERNAL", errors::reason("keychain_failed")));
    }
    if (env.store && services.active_id() == kBuiltinId)
        (void)services.set_active_id(std::nullopt);
    refresh(env);
    return nlohmann::json{{"ok", true}};
}

}  // namespace tolm::ai_services
