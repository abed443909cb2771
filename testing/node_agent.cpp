/*
 * Answers MCP requests from a small set of states behind a scripted HTTPS server. Each request
 * goes through Impl::handle, which checks the token, then the HTTP method, then the session, and
 * only then lists or calls tools; answer() wraps the JSON-RPC message as JSON or as an event
 * stream. Impl holds the state shared by the server's handler and the test. handle() keeps its
 * mutex for the whole request, so requests are worked off one at a time and a setting changed by
 * the test takes effect between two of them.
 */
#include "testing/node_agent.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/test_ca.hpp"

namespace tolm::testing {

namespace {

using nlohmann::json;

json agent_rpc_result(const json& id, json result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json agent_rpc_error(const json& id, int code, std::string message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

json agent_text_item(const std::string& text) {
    return json{{"type", "text"}, {"text", text}};
}

}  // namespace

struct FakeNodeAgent::Impl {
    std::string token;
    std::string pin;
    mutable std::mutex mu;
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};
    bool sse = false;
    json upgrade_answer = {{"ok", true}, {"installed", "1.10.0"}, {"target", "1.11.4"}, {"upgraded", true}};
    // The cipher the control plane's credentials name for an own server.
    std::unique_ptr<SsServer> ss = std::make_unique<SsServer>("aes-256-gcm");
    std::function<void(const SsServer&)> on_rotate;
    int rotations = 0;
    std::vector<std::string> log;
    std::vector<std::string> sessions;
    std::vector<std::string> ended;
    ScriptedHttpServer server;

    explicit Impl(const TestCa& ca, std::string bearer) : token(std::move(bearer)), server(ca) {}

    ScriptedResponse answer(const json& message, std::optional<std::string> session = std::nullopt) {
        ScriptedResponse r;
        if (sse) {
            r.content_type = "text/event-stream";
            // dump() without an indent escapes line breaks and adds none, so the message fits one
            // data line; the empty line ends the event.
            r.body = "event: message\ndata: " + message.dump() + "\n\n";
        } else {
            r.content_type = "application/json";
            r.body = message.dump();
        }
        if (session)
            r.headers.emplace_back("Mcp-Session-Id", *session);
        return r;
    }

    json tool_list(const json& params) {
        // Only the listing changes its case. call() still knows just the lower-case names, so a
        // client that calls "Rotate_Credentials" gets "unknown tool".
        const bool wrong_case = fault == Fault::WrongCaseName;
        const auto tool = [](const char* name) {
            return json{{"name", name}, {"inputSchema", {{"type", "object"}}}};
        };
        // Two pages, so that clients must follow the cursor.
        if (params.is_object() && params.value("cursor", "") == "page-2")
            return json{{"tools", json::array({tool(wrong_case ? "Upgrade_Singbox" : "upgrade_singbox")})}};
        return json{{"tools", json::array({tool(wrong_case ? "Rotate_Credentials" : "rotate_credentials")})},
                    {"nextCursor", "page-2"}};
    }

    // The content and isError flag of a tools/call, after doing the tool's work (under the lock).
    std::pair<json, bool> call(const std::string& name) {
        // Checked before the name, so a rotation asked for under this fault leaves the server, its
        // port and the count as they were.
        if (fault == Fault::IsError) {
            const json failed = {{"ok", false}, {"error", {{"kind", "retryable"}, {"message", "磁盘已满"}}}};
            return {json::array({agent_text_item(failed.dump())}), true};
        }
        json report;
        if (name == "rotate_credentials") {
            // Built while the old server still runs. With that one on port 40001 and no rotation
            // so far, the password is "rotated-1-40001"; the count makes it differ each time even
            // if a port comes back.
            auto next = std::make_unique<SsServer>(
                ss->method(), "rotated-" + std::to_string(rotations + 1) + "-" + std::to_string(ss->port()));
            ss = std::move(next);  // the old server stops here, so its port refuses from now on
            ++rotations;
            if (on_rotate)
                on_rotate(*ss);
            report = {{"ok", true}, {"port", ss->port()}};
        } else if (name == "upgrade_singbox") {
            report = upgrade_answer;
        } else {
            return {json::array({agent_text_item("unknown tool")}), true};
        }
        // The report comes last under each fault that gets here, so a client must look for the
        // JSON item and not just take the first.
        json content = json::array();
        if (fault == Fault::Prose)
            content.push_back(agent_text_item("rotating now"));
        if (fault == Fault::ImageThenJson)
            content.push_back(json{{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}});
        content.push_back(agent_text_item(report.dump()));
        return {content, false};
    }

    ScriptedResponse handle(const RecordedRequest& request) {
        std::lock_guard lock(mu);
        if (request.header("Authorization") != "Bearer " + token) {
            log.push_back("401");
            ScriptedResponse refused = ScriptedResponse::json(401, R"({"error":"invalid_token"})");
            refused.headers.emplace_back("WWW-Authenticate", "Bearer");
            return refused;
        }
        const auto session = request.header("Mcp-Session-Id");
        // Needs no known session: the id is noted as it came, and a DELETE without one still gets
        // 200.
        if (request.method == "DELETE") {
            log.push_back("DELETE");
            if (session)
                ended.push_back(*session);
            return ScriptedResponse::text(200, "");
        }
        if (request.method != "POST") {
            log.push_back(request.method);
            return ScriptedResponse::text(405, "");
        }
        // Parsed without exceptions: broken text gives a discarded value, which is not an object,
        // and a batch array is refused the same way.
        json message = json::parse(request.body, nullptr, false);
        if (!message.is_object())
            return ScriptedResponse::json(400, R"({"error":"not JSON-RPC"})");
        const std::string method = message.value("method", "");
        const json id = message.contains("id") ? message["id"] : json();
        const json params = message.contains("params") ? message["params"] : json::object();
        std::string line = "POST " + (method.empty() ? std::string("response") : method);
        if (method == "tools/call")
            line += " " + params.value("name", "");
        // Logged before the session checks, so a call refused with 400 or 404 below still has its
        // line.
        log.push_back(line);

        // Comes before the session check because a client has no id yet. Ended ids stay in
        // sessions, so the numbers never repeat: the third initialize gives "agent-session-3" even
        // after two DELETEs.
        if (method == "initialize") {
            const std::string made = "agent-session-" + std::to_string(sessions.size() + 1);
            sessions.push_back(made);
            return answer(
                agent_rpc_result(id, {{"protocolVersion", "2025-11-25"},
                                      {"capabilities", {{"tools", json::object()}}},
                                      {"serverInfo", {{"name", "node-agent"}, {"version", "0.1"}}}}),
                made);
        }
        if (!session)
            return ScriptedResponse::json(400, R"({"error":"no session"})");
        // An id is known when it was handed out and not ended. With sessions 1 and 2 made and 1
        // ended, 1 turns true in the first loop and false in the second and gets 404, while 2
        // passes.
        bool known = false;
        for (const auto& s : sessions)
            known = known || s == *session;
        for (const auto& s : ended)
            known = known && s != *session;
        if (!known)
            return ScriptedResponse::json(404, R"({"error":"unknown session"})");
        if (!message.contains("id"))
            return ScriptedResponse::text(202, "");  // a notification or a response of the client
        if (method == "tools/list")
            return answer(agent_rpc_result(id, tool_list(params)));
        if (method == "tools/call") {
            auto [content, is_error] = call(params.value("name", ""));
            ScriptedResponse r = answer(agent_rpc_result(id, {{"content", content}, {"isError", is_error}}));
            // The wait is left to the server after this returns, so the lock is free during the
            // delay and the test can already see the rotation.
            if (fault == Fault::Delay)
                r.delay = delay;
            return r;
        }
        return answer(agent_rpc_error(id, -32601, "method not found"));
    }
};

FakeNodeAgent::FakeNodeAgent(const TestCa& ca, std::string token)
    : impl_(std::make_unique<Impl>(ca, std::move(token))) {
    // The separator is left out only before the first byte: AB, 01 and 7F give "AB:01:7F".
    for (const auto byte : ca.leaf_sha256())
        impl_->pin += fmt::format("{}{:02X}", impl_->pin.empty() ? "" : ":", byte);
    impl_->server.on("*", "/mcp", [impl = impl_.get()](const RecordedRequest& r) { return impl->handle(r); });
}

FakeNodeAgent::~FakeNodeAgent() {
    // The handler holds a raw pointer to Impl, so the server stops while all of Impl's members
    // still exist.
    impl_->server.stop();
}

std::string FakeNodeAgent::endpoint() const {
    return impl_->server.url("/mcp");
}
// Read without the lock, as the token does not change after construction.
const std::string& FakeNodeAgent::token() const {
    return impl_->token;
}
json FakeNodeAgent::ticket() const {
    return json{{"endpoint", endpoint()}, {"token", impl_->token}, {"cert_fingerprint", impl_->pin}};
}
void FakeNodeAgent::set_fault(Fault fault, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mu);
    impl_->fault = fault;
    impl_->delay = delay;
}
void FakeNodeAgent::set_sse(bool sse) {
    std::lock_guard lock(impl_->mu);
    impl_->sse = sse;
}
void FakeNodeAgent::set_upgrade_answer(nlohmann::json answer) {
    std::lock_guard lock(impl_->mu);
    impl_->upgrade_answer = std::move(answer);
}
void FakeNodeAgent::on_rotate(std::function<void(const SsServer&)> hook) {
    std::lock_guard lock(impl_->mu);
    impl_->on_rotate = std::move(hook);
}
// The lock covers only the lookup. The reference is good until the next rotation destroys that
// server, so ask again after one.
const SsServer& FakeNodeAgent::ss_server() const {
    std::lock_guard lock(impl_->mu);
    return *impl_->ss;
}
int FakeNodeAgent::rotations() const {
    std::lock_guard lock(impl_->mu);
    return impl_->rotations;
}
std::vector<std::string> FakeNodeAgent::access_log() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}
std::vector<std::string> FakeNodeAgent::sessions() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sessions;
}
std::vector<std::string> FakeNodeAgent::ended_sessions() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ended;
}

}  // namespace tolm::testing
