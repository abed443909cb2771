// A loopback node agent for tests: an MCP endpoint over HTTPS ("/mcp", served with the test CA's server
// certificate, whose SHA-256 is the pin a ticket names) that accepts one bearer token and refuses anything
// else with 401 before reading the message. It hands out session ids at initialize, answers as JSON or as
// server-sent events, and keeps an access log of what reached it with the right token. Its tools:
// "rotate_credentials" restarts its ss-server (aes-256-gcm) on a new port with a new password and answers
// {"ok":true,"port":N}; "upgrade_singbox" answers a settable report. Faults bend the tool answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolm::testing {

class TestCa;
class SsServer;

class FakeNodeAgent {
  public:
    enum class Fault {
        None,
        IsError,        // tool answers carry isError true with a failure report, and nothing is done
        Prose,          // the first text item is prose; the JSON comes in a second one
        ImageThenJson,  // an image item first, then the JSON text
        WrongCaseName,  // the tools are listed as "Rotate_Credentials" and "Upgrade_Singbox"
        Delay,          // tool answers go out after the set delay (the work itself is done at once)
    };

    // `ca` must outlive the agent. The agent starts its own ss-server.
    FakeNodeAgent(const TestCa& ca, std::string token);
    ~FakeNodeAgent();
    FakeNodeAgent(const FakeNodeAgent&) = delete;
    FakeNodeAgent& operator=(const FakeNodeAgent&) = delete;

    // "https://127.0.0.1:<port>/mcp".
    std::string endpoint() const;
    const std::string& token() const;
    // The ticket a control plane hands out for this agent: {"endpoint", "token", "cert_fingerprint"} (the
    // leaf's SHA-256 in hexadecimal pairs joined by ":").
    nlohmann::json ticket() const;

    void set_fault(Fault fault, std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    // Answers as server-sent events instead of JSON bodies.
    void set_sse(bool sse);
    // What "upgrade_singbox" answers (as the JSON text of its one content item).
    void set_upgrade_answer(nlohmann::json answer);
    // Called with the new ss-server right after each rotation, before the answer goes out (under the agent's
    // lock: the hook must not call back into the agent).
    void on_rotate(std::function<void(const SsServer&)> hook);

    // The ss-server the agent runs now.
    const SsServer& ss_server() const;
    int rotations() const;

    // One line per request that passed the token check: "POST initialize", "POST tools/list",
    // "POST tools/call rotate_credentials", "DELETE"; and "401" for each refused one.
    std::vector<std::string> access_log() const;
    // The session ids handed out, in order, and those ended with DELETE.
    std::vector<std::string> sessions() const;
    std::vector<std::string> ended_sessions() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::testing
