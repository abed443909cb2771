// The credentials the running core was started with (read by the node probes to notice a stale password or
// port), and the removal of the rendered configuration of the profile that was active before.
#include <shared_mutex>

#include "src/config/validate.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"

namespace tolm::services {

// Answers true only on proof of a difference. No snapshot, a node absent from it, no recorded
// password or an unreadable current secret all give false. The port is compared first, so a
// changed port is reported without reading the secret.
bool running_credentials_stale_in(const std::optional<RunningConfigSnapshot>& snapshot,
                                  const store::configs::Node& node, const SecretReader& current_secret) {
    if (!snapshot)
        return false;
    auto it = snapshot->nodes.find(node.id);
    if (it == snapshot->nodes.end())
        return false;
    if (it->second.port != node.port)
        return true;
    if (!it->second.password)
        return false;
    const std::optional<std::string> current = current_secret(node.password_ref);
    if (!current)
        return false;
    return *it->second.password != *current;
}

void WiredServices::remember_running_credentials(std::optional<std::string> config_id,
                                                 const nlohmann::json& config) {
    // Built in full before the lock is taken, so readers wait only for the final move. A
    // configuration without an `outbounds` array still replaces the old snapshot, with an empty
    // node map.
    RunningConfigSnapshot snapshot;
    snapshot.config_id = std::move(config_id);
    auto outbounds = config.find("outbounds");
    if (outbounds != config.end() && outbounds->is_array()) {
        for (const auto& outbound : *outbounds) {
            if (!outbound.is_object())
                continue;
            auto tag = outbound.find("tag");
            if (tag == outbound.end() || !tag->is_string() ||
                !tag->get_ref<const std::string&>().starts_with("node-"))
                continue;
            RunningNodeCredentials credentials;
            auto port = outbound.find("server_port");
            if (port != outbound.end()) {
                // The range check comes before the narrowing cast, which would wrap: 65537 would
                // be stored as port 1.
                if (auto value = detail::unsigned_value(*port); value && *value <= 0xFFFF)
                    credentials.port = static_cast<std::uint16_t>(*value);
            }
            auto password = outbound.find("password");
            if (password != outbound.end() && password->is_string())
                credentials.password = password->get<std::string>();
            // Cuts the five characters of "node-", so the tag "node-n1" is stored under "n1", the
            // form in which the staleness check looks up `node.id`. If a tag occurs twice, the
            // later outbound wins.
            snapshot.nodes[tag->get<std::string>().substr(5)] = std::move(credentials);
        }
    }
    std::unique_lock lock(*running_config_mu_);
    running_config_ = std::move(snapshot);
}

// Returns a copy, so the caller can compare at leisure after the shared lock is released. The
// snapshot is withheld only when both ids are known and differ; if either is missing, it is
// returned as it stands.
std::optional<RunningConfigSnapshot> WiredServices::running_credentials_for(
    const std::optional<std::string>& config_id) {
    std::shared_lock lock(*running_config_mu_);
    if (!running_config_)
        return std::nullopt;
    if (running_config_->config_id && config_id && *running_config_->config_id != *config_id)
        return std::nullopt;
    return running_config_;
}

bool WiredServices::running_credentials_stale(const store::configs::Node& node,
                                              const std::optional<std::string>& config_id) {
    return running_credentials_stale_in(running_credentials_for(config_id), node,
                                        [this](const std::string& ref) -> std::optional<std::string> {
                                            auto value = impl_->secret(ref);
                                            // A failed read becomes nullopt, like a missing
                                            // secret, so it is not taken for a changed password.
                                            return value ? *value : std::nullopt;
                                        });
}

// Must run before the active profile is switched to `profile_id`: afterwards the two ids are equal
// and nothing is removed. That same equality keeps the file when the active profile is connected
// again.
void WiredServices::drop_previous_rendered_config(const std::string& profile_id) {
    auto active = active_config_id();
    if (active && *active != profile_id)
        config::validate::remove_profile_config(detail::config_dir(deps_.data_dir), *active);
}

}  // namespace tolm::services
