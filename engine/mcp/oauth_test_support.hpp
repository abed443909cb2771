// Test-only: a loopback OAuth authorisation server for MCP sign-ins (metadata, an authorize endpoint that
// insists on S256 and redirects back with a code and the state, or a forged state; a token endpoint that
// checks the verifier), and a stand-in browser: a temporary engine home, the `open` stand-in recording the
// URL it is given, and a way to follow that URL through its redirects. Include from *_test.cpp files only.
#pragma once

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/http.hpp"
#include "base/percent.hpp"
#include "base/system_command.hpp"
#include "engine/mcp/oauth.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::mcp::oauth::test {

// The value of `key` in the query of a request target (or of "?" + a form body), decoded.
inline std::string query_value(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos)
        return {};
    std::string_view query = target.substr(q + 1);
    for (std::size_t start = 0; start <= query.size();) {
        const auto amp = query.find('&', start);
        const auto pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return tolm::base::percent_decode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return {};
}

class AuthorizationServer {
  public:
    explicit AuthorizationServer(bool forge_state = false) {
        using tolm::testing::RecordedRequest;
        using tolm::testing::ScriptedResponse;
        server.on("GET", "/.well-known/oauth-authorization-server", [this](const RecordedRequest&) {
            return ScriptedResponse::json(200,
                                          nlohmann::json{{"authorization_endpoint", server.url("/authorize")},
                                                         {"token_endpoint", server.url("/token")}}
                                              .dump());
        });
        server.on("GET", "/authorize", [this, forge_state](const RecordedRequest& r) {
            if (query_value(r.target, "code_challenge_method") != "S256" ||
                query_value(r.target, "client_id") != "ostrel")
                return ScriptedResponse::text(400, "S256 only");
            challenge = query_value(r.target, "code_challenge");
            const std::string state = forge_state ? "forged" : query_value(r.target, "state");
            return ScriptedResponse::redirect(
                302, query_value(r.target, "redirect_uri") + "?code=c%2Bde&state=" + state);
        });
        server.on("POST", "/token", [this](const RecordedRequest& r) {
            const std::string verifier = query_value("?" + r.body, "code_verifier");
            if (pkce_challenge(verifier) != challenge || query_value("?" + r.body, "code") != "c+de" ||
                query_value("?" + r.body, "grant_type") != "authorization_code")
                return ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
            return ScriptedResponse::json(
                200,
                R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"scope":"read","x":1})");
        });
    }
    tolm::testing::ScriptedHttpServer server;
    std::string challenge;
};

class BrowserStandIn {
  public:
    BrowserStandIn() {
        tolm::base::set_system_command_path({(tolm::testing::build_dir() / "platform" / "open").string()});
    }
    ~BrowserStandIn() { tolm::base::reset_system_command_path(); }
    BrowserStandIn(const BrowserStandIn&) = delete;
    BrowserStandIn& operator=(const BrowserStandIn&) = delete;

    // Waits for `open` to be run and follows its URL through the redirects, as a browser would.
    std::optional<tolm::base::HttpResponse> follow_opened_url() {
        const auto log = state.path() / "open.jsonl";
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(log);
            std::string line;
            if (std::getline(in, line)) {
                tolm::base::HttpRequest r;
                r.url = nlohmann::json::parse(line).at("args").at(0);
                r.redirects = tolm::base::RedirectPolicy{};
                auto response = tolm::base::HttpClient().send(r);
                return response ? std::optional(*response) : std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    tolm::testing::TempDir home;
    tolm::testing::TempDir state;
    tolm::testing::ScopedEnv home_env{"OSTREL_HOME", home.path().c_str()};
    tolm::testing::ScopedEnv state_env{"TOLM_PLATFORM_STATE_DIR", state.path().c_str()};
    tolm::testing::ScopedEnv tokens_env{"OSTREL_MCP_TOKENS_DIR", nullptr};
};

}  // namespace ostrel::mcp::oauth::test
