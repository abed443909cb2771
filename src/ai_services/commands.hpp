// The bodies of the AI-service commands of the settings window: list, save, activate, delete and test a
// service, and save, show and clear the built-in DeepSeek key. Each answers its reply value or a command
// error value. They reload the assistant's credentials, through the application state's refresh, when the
// active service may have changed.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "src/ai_services/deepseek_key.hpp"
#include "src/ai_services/records.hpp"
#include "src/app_commands/errors.hpp"

namespace tolm::ai_services {

using app_commands::errors::CommandResult;

// What the commands work on: the process-wide store (null when start-up could not open it), the vendors'
// endpoints, the secret store and the application state's credential refresh (nothing to call when there is
// no application state).
struct CommandEnv {
    std::shared_ptr<store::Store> store;
    Endpoints endpoints = Endpoints::official();
    SecretsAccess secrets = process_secrets();
    std::function<void()> refresh_credentials;

    // The process-wide store and secret store.
    static CommandEnv process(std::function<void()> refresh_credentials);
    AiServices services() const { return AiServices(store, endpoints, secrets); }
};

CommandResult llm_provider_list(const CommandEnv& env);
CommandResult llm_provider_save(const CommandEnv& env, const ProviderInput& input);
CommandResult llm_provider_activate(const CommandEnv& env, const std::string& provider_id);
CommandResult llm_provider_delete(const CommandEnv& env, const std::string& provider_id);
CommandResult llm_provider_test(const CommandEnv& env, const ProviderInput& input,
                                const base::CancellationToken& cancel = base::CancellationToken::none());
CommandResult deepseek_save_key(const CommandEnv& env, const std::string& key,
                                const base::CancellationToken& cancel = base::CancellationToken::none());
CommandResult deepseek_key_status(const CommandEnv& env);
CommandResult deepseek_clear_key(const CommandEnv& env);

// The command error value of a record error; logs "[llm] {code}/{reason}: {message}".
nlohmann::json llm_error(const LlmError& error);
// Refreshes when the store is open and the active service is exactly `provider_id`.
void refresh_credentials_if_active(const CommandEnv& env, std::string_view provider_id);
// After a DeepSeek key was stored: refused keys fail with "provider_key_invalid"; otherwise DeepSeek becomes
// active when nothing usable is, and the credentials are reloaded when DeepSeek is the active service.
CommandResult apply_saved_deepseek_key(const CommandEnv& env, KeyCheck check);

}  // namespace tolm::ai_services
