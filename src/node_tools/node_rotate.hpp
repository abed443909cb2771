// The credential rotation of an own server: the assistant tool "NodeRotateCredentials" (a confirmation card,
// then a new port and password through the server's node agent, then the local copy of the credentials
// refreshed), the window's command body that runs the same rotation without the card, and the one-operation
// interfaces the rotation is made of with their live implementations. Every object here is shared, usable
// from any task and keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "src/app_commands/errors.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"
#include "src/node_agent/failure.hpp"
#include "src/node_agent/session.hpp"
#include "src/node_agent/ticket.hpp"

namespace tolm::app_commands::questions {
class Registry;
}

namespace tolm::node_tools::node_rotate {

inline constexpr const char* kTarget = "tolm_lib::tools::node_rotate";

// Rotates the credentials on the server; the new port, or the node-agent failure. A fired token ends the
// wait (not the rotation) with Timeout.
class RotateBackend {
  public:
    virtual ~RotateBackend() = default;
    virtual base::Result<node_agent::RotateReport, node_agent::AgentFailure> rotate(
        const std::string& server_id, const base::CancellationToken& cancel) = 0;
};

// Brings this computer's copy of the server's credentials up to date; whether that worked.
class CredentialRefresher {
  public:
    virtual ~CredentialRefresher() = default;
    virtual bool refresh(const std::string& server_id) = 0;
};

// Fetches and stores the server's credentials; whether that worked.
class CredentialFetcher {
  public:
    virtual ~CredentialFetcher() = default;
    virtual bool fetch(const std::string& server_id) = 0;
};

// Tells the window that the server's credentials changed.
class RotationEvents {
  public:
    virtual ~RotationEvents() = default;
    virtual void emit(const std::string& server_id) = 0;
};

// The rotation through the node-agent client: a ticket, then the agent's "rotate_credentials" on a task of
// its own under the hard cap, waited for at most `wait`.
class LiveBackend final : public RotateBackend {
  public:
    LiveBackend(std::shared_ptr<node_agent::TicketSource> tickets,
                std::shared_ptr<node_agent::McpRunner> runner,
                std::chrono::milliseconds wait = node_agent::kAgentWait,
                std::chrono::milliseconds hard_cap = node_agent::kHardCap);
    base::Result<node_agent::RotateReport, node_agent::AgentFailure> rotate(
        const std::string& server_id, const base::CancellationToken& cancel) override;

  private:
    std::shared_ptr<node_agent::TicketSource> tickets_;
    std::shared_ptr<node_agent::McpRunner> runner_;
    std::chrono::milliseconds wait_;
    std::chrono::milliseconds hard_cap_;
};

// Fetches the credentials, and only when that worked tells the window.
class LiveRefresher final : public CredentialRefresher {
  public:
    LiveRefresher(std::shared_ptr<CredentialFetcher> fetcher, std::shared_ptr<RotationEvents> emitter)
        : fetcher_(std::move(fetcher)), emitter_(std::move(emitter)) {}
    bool refresh(const std::string& server_id) override;

  private:
    std::shared_ptr<CredentialFetcher> fetcher_;
    std::shared_ptr<RotationEvents> emitter_;
};

// The own-server credential flow of the control-plane client (signed, verified, stored as the server's
// owned node); its error is dropped here.
class HostCredentials final : public CredentialFetcher {
  public:
    bool fetch(const std::string& server_id) override;
};

// "my-server-changed" for the server's mirror row, then "node-list-changed" with reason "node_rotated" for
// its linked node when it has one and the process's store is open; nothing for a server not mirrored.
class HostEvents final : public RotationEvents {
  public:
    void emit(const std::string& server_id) override;
};

struct Rotated {
    std::uint16_t port = 0;
    bool refreshed = false;
};

class NodeRotateCredentialsTool final : public app_tools::AppTool {
  public:
    // Over fresh live implementations (nothing shared with another tool). The questions registry is the
    // process's.
    static std::unique_ptr<NodeRotateCredentialsTool> make_live();

    // `questions` must outlive the tool; null: the process's registry.
    NodeRotateCredentialsTool(std::shared_ptr<RotateBackend> backend,
                              std::shared_ptr<CredentialRefresher> refresher,
                              app_commands::questions::Registry* questions = nullptr);

    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

    // "server_id": "srv_" then 1 to 60 ASCII letters, digits, "-" or "_"; else INVALID_ARGUMENT (logged).
    static base::Result<std::string, app_tools::envelope::OrvenError> parse_server_id(
        const nlohmann::json& input);
    // The rotation, then the refresh (a failed refresh is still a rotation done), with the log lines.
    base::Result<Rotated, app_tools::envelope::OrvenError> execute_rotation(
        const std::string& server_id,
        const base::CancellationToken& cancel = base::CancellationToken::none()) const;
    static app_tools::envelope::ToolOutcome success_outcome(std::uint16_t port, bool refreshed);

    const std::shared_ptr<RotateBackend>& backend() const { return backend_; }
    const std::shared_ptr<CredentialRefresher>& refresher() const { return refresher_; }

  private:
    // The server id once the user confirmed on the card.
    base::Result<std::string, app_tools::envelope::OrvenError> confirm(
        const nlohmann::json& input, const ostrel::tools::ToolContext& ctx) const;

    std::shared_ptr<RotateBackend> backend_;
    std::shared_ptr<CredentialRefresher> refresher_;
    app_commands::questions::Registry* questions_;
};

// The command's middle step: {"ok": true, "port", "refreshed"}, or the tool error.
base::Result<nlohmann::json, app_tools::envelope::OrvenError> rotate_value(
    const NodeRotateCredentialsTool& tool, const nlohmann::json& input);
// "node_rotate_credentials": the rotation at once, over the live tool, with no card; a failure as the command
// error value of the tool error.
app_commands::errors::CommandResult rotate_from_ui(const std::optional<nlohmann::json>& server_id);

}  // namespace tolm::node_tools::node_rotate
