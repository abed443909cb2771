// CoreUpgrade: upgrades the proxy core to a newer official version, only when the user asked for it. It reads
// the version in use, checks the signed update manifest through the service object (two tries of 5 s within
// 12 s), picks the target, asks on a confirmation card and starts the service's upgrade job only after the
// answer "升级" with the consent recorded for exactly that version and SHA-256 in this turn; one attempt per
// turn (chat session and UI request). Every failure says which version keeps running.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"

namespace tolm::app_commands::questions {
class Registry;
}
namespace tolm::services {
class Error;
}

namespace tolm::net_tools {

// The bounds of the update check.
struct CheckWaits {
    std::chrono::milliseconds attempt{5'000};
    std::chrono::milliseconds whole{12'000};
};

// A semantic version; build metadata takes part in the ordering as the last tie-breaker.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers; empty: a release
    std::vector<std::string> build;  // likewise

    // Nothing for a text that is not a version (missing parts, leading zeros, a number past 64 bits...).
    static std::optional<SemVer> parse(std::string_view text);
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// The version chosen for the upgrade, from one candidate of the update check.
struct UpgradeTarget {
    std::string version;
    std::string sha256;      // empty when the candidate has none
    std::uint64_t size = 0;  // 0: unknown
    SemVer parsed;
};

class CoreUpgradeTool final : public app_tools::AppTool {
  public:
    // The process's question registry unless one is given (it must outlive the tool).
    explicit CoreUpgradeTool(std::shared_ptr<services::VpnToolServices> services, CheckWaits waits = {},
                             app_commands::questions::Registry* questions = nullptr)
        : AppTool("CoreUpgrade"), services_(std::move(services)), waits_(waits), questions_(questions) {}

    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

    base::Result<app_tools::envelope::ToolOutcome, app_tools::envelope::OrvenError> run(
        const nlohmann::json& input, const ostrel::tools::ToolContext& ctx) const;

  private:
    bool is_connected() const;
    base::Result<void, app_tools::envelope::OrvenError> ask_for_confirmation(
        const std::string& current, const UpgradeTarget& target, bool restart_required,
        const ostrel::tools::ToolContext& ctx, const std::string& request_id) const;

    std::shared_ptr<services::VpnToolServices> services_;
    CheckWaits waits_;
    app_commands::questions::Registry* questions_;
};

// No version, the requested version (trimmed), or the argument error.
base::Result<std::optional<std::string>, app_tools::envelope::OrvenError> validate_upgrade_input(
    const nlohmann::json& input);
// True when the (session, request) pair had not tried an upgrade yet (and records it).
bool begin_attempt(const std::string& session_id, const std::string& request_id);
// The update record of the manifest check, or NETWORK_UNREACHABLE / SOURCE_UNAVAILABLE naming `current`.
base::Result<nlohmann::json, app_tools::envelope::OrvenError> check_with_retry(
    const std::shared_ptr<services::VpnToolServices>& services, const std::string& current,
    const CheckWaits& waits, const base::CancellationToken& token = base::CancellationToken::none());
// Nothing newer, the target, or why there is none to take.
base::Result<std::optional<UpgradeTarget>, app_tools::envelope::OrvenError> pick_target(
    const nlohmann::json& update, const std::string& current, const std::optional<std::string>& requested);
// "大小未知", "512 KB", "13.0 MB".
std::string size_text(std::uint64_t size);
// The service error's own code, else the upper-case code before the first ": " of its text, else INTERNAL.
std::string service_error_code(const services::Error& error);
// A failed core_upgrade as the tool's error: never retryable, details with "current_version" and "changed".
app_tools::envelope::OrvenError upgrade_error(const services::Error& error, const std::string& current);

}  // namespace tolm::net_tools
