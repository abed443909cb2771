// Provider resolution helpers: API-key and base-URL variables per provider id, built-in base URLs,
// "{env:NAME}" references, and the seam to the engine's credential store. The `Config` methods that use
// them are declared in config.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

// Replaces every "{env:NAME}" with the variable's value (empty when unset or not valid UTF-8), searching
// again from the start after each replacement so that references completed by inserted text resolve too.
// The expansion is bounded: at most kMaxEnvReplacements replacements and kMaxEnvExpansion bytes of output;
// past either bound the text is returned as it stands, which ends self-referencing variables.
inline constexpr std::size_t kMaxEnvReplacements = 64;
inline constexpr std::size_t kMaxEnvExpansion = 64 * 1024;
std::string substitute_env_vars(std::string_view text);

std::vector<std::string_view> api_key_env_vars_for_provider(std::string_view provider);
std::optional<std::string_view> api_base_env_var_for_provider(std::string_view provider);
std::optional<std::string> default_api_base_for_provider(std::string_view provider);
std::string default_model_for_provider(std::string_view provider);

// The public hosts of the vendors whose built-in base URLs the engine knows. They are settings: the
// application may replace them (tests point them at loopback servers).
struct VendorEndpoints {
    std::string openai = "https://api.openai.com";
    std::string anthropic = "https://api.anthropic.com";
    std::string minimax = "https://api.minimax.io/anthropic";
    std::string chatgpt = "https://chatgpt.com";  // the Codex responses endpoint's host
};
void set_vendor_endpoints(VendorEndpoints endpoints);
VendorEndpoints vendor_endpoints();

// The engine's credential store as key resolution needs it. The store itself lives elsewhere; the
// application installs it once (tests install a fake).
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The key stored for the provider (may be empty), or nothing.
    virtual std::optional<std::string> api_key_for(std::string_view provider) const = 0;
};
std::shared_ptr<const CredentialStore> set_credential_store(std::shared_ptr<const CredentialStore> store);

// Environment access for resolution: a value that is set and valid UTF-8.
std::optional<std::string> env_utf8(std::string_view name);

}  // namespace ostrel::core
