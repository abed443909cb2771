// The subscription sign-in behind the Anthropic client's OAuth mode: the stored Anthropic tokens and the
// vendor's account-profile query of the engine core, as the account source the client consults. Installed
// with set_anthropic_account_source when the engine starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/api/anthropic_client.hpp"
#include "engine/core/oauth.hpp"

namespace ostrel::api {

class StoredAnthropicAccount final : public AnthropicAccountSource {
  public:
    explicit StoredAnthropicAccount(core::AnthropicAccountQuery query = core::AnthropicAccountQuery())
        : query_(std::move(query)) {}

    // The extended-usage flag of the account the stored token belongs to; nothing without stored tokens.
    std::optional<bool> current_account_entitled() override;
    std::vector<std::string> oauth_beta_flags(bool entitled) const override;

  private:
    core::AnthropicAccountQuery query_;
};

}  // namespace ostrel::api
