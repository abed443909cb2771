// OAuth sign-in to a remote MCP server: discovery of its authorisation and token endpoints, the
// authorisation-code flow with PKCE (S256) and a random state through the user's browser (the system's
// `open` command) and a one-shot HTTP listener on 127.0.0.1, the code exchange, and the per-server token
// file (sealed with the engine's token key). Endpoints must be https, or http on a loopback host.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace ostrel::mcp::oauth {

struct McpOAuthMetadata {
    std::string authorization_endpoint;
    std::string token_endpoint;
    bool operator==(const McpOAuthMetadata&) const = default;
};

struct McpAuthSession {
    std::string server_name;
    std::string auth_url;  // opened in the browser
    std::string redirect_uri;
    std::string code_verifier;
    std::string state;
    std::string authorization_endpoint;
    std::string token_endpoint;
};

struct McpToken {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_at;  // seconds since the Unix epoch
    std::optional<std::string> scope;
    std::string server_name;
    bool operator==(const McpToken&) const = default;
};

struct McpAuthResult {
    std::string server_name;
    std::string token_path;
    std::string authorization_endpoint;
    std::string token_endpoint;
};

// The URL without its trailing "/"s.
std::string normalized_server_url(std::string_view url);
// "{url}/oauth/authorize" and "{url}/oauth/token" on the normalised URL.
McpOAuthMetadata fallback_oauth_metadata(std::string_view server_url);
// GET "{url}/.well-known/oauth-authorization-server" (10 s). A failed request or a status outside 2xx gives
// the fallback endpoints; a body that is not JSON is an error; a member that is not a string falls back.
tolm::base::Result<McpOAuthMetadata, std::string> fetch_oauth_metadata(std::string_view server_url);

// A TCP port that was free on 127.0.0.1 a moment ago.
tolm::base::Result<std::uint16_t, std::string> oauth_port_alloc();
// 32 random bytes, URL-safe base64 without padding (43 characters).
tolm::base::Result<std::string, std::string> pkce_verifier();
// SHA-256 of the verifier, encoded the same way.
std::string pkce_challenge(std::string_view verifier);
// The authorisation URL: client "ostrel", the redirect URI percent-encoded, the S256 challenge and the state.
std::string build_mcp_auth_url(std::string_view authorization_endpoint, std::string_view redirect_uri,
                               std::string_view verifier, std::string_view state);

// Discovers the endpoints, picks the callback port and makes the verifier and the state.
tolm::base::Result<McpAuthSession, std::string> begin_mcp_auth(std::string_view server_name,
                                                               std::string_view server_url);

struct CallbackLimits {
    std::chrono::milliseconds wait{180'000};  // for the browser to come back
    std::chrono::milliseconds read{10'000};   // for the callback request once connected
};
// Listens on the redirect URI, opens the browser, waits for the callback (its state must be the session's),
// exchanges the code (30 s) and stores the token. Blocks until then, the limits or the token.
tolm::base::Result<McpAuthResult, std::string> run_mcp_auth_session(
    const McpAuthSession& session,
    const tolm::base::CancellationToken& cancel = tolm::base::CancellationToken::none(),
    const CallbackLimits& limits = {});

// OSTREL_MCP_TOKENS_DIR, else "mcp-tokens" in the engine home; the file is the server name's last path
// component with ".json", so a name with "/" or ".." stays inside the directory.
std::filesystem::path token_path(std::string_view server_name);
// The token as JSON ("access_token", "refresh_token", "expires_at", "scope", "server_name"), sealed.
tolm::base::Result<void, std::string> store_mcp_token(const McpToken& token);
// The stored token of a server, when there is one that opens and reads.
std::optional<McpToken> load_mcp_token(std::string_view server_name);

}  // namespace ostrel::mcp::oauth
