/*
 * Passes the client's account questions on to the engine core; a missing account record gives no
 * value, which stays distinct from an account that is not entitled.
 */
#include "engine/api/anthropic_account.hpp"

#include "engine/core/oauth_config.hpp"

namespace ostrel::api {

std::optional<bool> StoredAnthropicAccount::current_account_entitled() {
    auto meta = query_.current_anthropic_account_meta();
    if (!meta)
        return std::nullopt;
    return meta->extended_usage;
}

std::vector<std::string> StoredAnthropicAccount::oauth_beta_flags(bool entitled) const {
    return core::oauth_beta_flags(entitled);
}

}  // namespace ostrel::api
