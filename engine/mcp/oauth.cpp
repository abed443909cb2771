/*
 * Signs the user in to an MCP server with the OAuth authorization code flow and PKCE, and keeps
 * the resulting token in a JSON file. begin_mcp_auth comes first: it finds the endpoints, picks a
 * loopback port and fills an McpAuthSession with the browser URL, the verifier and the state.
 * run_mcp_auth_session then listens on that port, opens the browser, reads one callback request,
 * exchanges its code for a token and stores it; load_mcp_token reads it back later. The session
 * held by the caller is the only link between the two steps, and failures come back as text.
 */
#include "engine/mcp/oauth.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/guard.hpp"
#include "base/hash.hpp"
#include "base/http.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/percent.hpp"
#include "base/pipe_io.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "engine/core/settings.hpp"
#include "engine/core/token_file.hpp"

namespace ostrel::mcp::oauth {

namespace {

constexpr std::string_view kOAuthLog = "ostrel_mcp::oauth";
constexpr auto kDiscoveryTimeout = std::chrono::seconds(10);
constexpr auto kExchangeTimeout = std::chrono::seconds(30);
constexpr auto kBrowserTimeout = std::chrono::seconds(10);
// There is no Content-Length, so the browser takes the end of the connection as the end of the
// body. The connection must therefore be closed soon after this is written.
constexpr std::string_view kCallbackResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nMCP OAuth "
    "authentication finished. You can close this tab.\r\n";
// Bounds the memory used for a request whose headers never end. The test runs after each read is
// appended, so the buffer can pass this by up to one read of 4096 bytes.
constexpr std::size_t kMaxCallbackHead = 64 * 1024;

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1")
        return true;
    in_addr v4{};
    const std::string h(host);
    return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Tokens and codes travel to these URLs: only https, or plain http on this machine.
std::optional<std::string> refuse_endpoint(std::string_view url) {
    // The result reads the other way round from a check: a text means refused, nothing means
    // accepted. Callers test it with "if (auto refused = ...)".
    auto parsed = tolm::base::parse_url(url);
    if (!parsed)
        return fmt::format("Invalid OAuth endpoint '{}': {}", url, parsed.error().message());
    if (parsed->scheme == "https" || (parsed->scheme == "http" && is_loopback_host(parsed->host)))
        return std::nullopt;
    return fmt::format("OAuth endpoint '{}' must use https", url);
}

// Gives the decoded value of the first pair whose decoded key matches; later duplicates are
// ignored. With "code=a&code=b" and the key "code" the answer is "a". A missing key and a key
// without a value both give an empty string, so query_has is needed to tell them apart.
std::string first_query_value(std::string_view query, std::string_view key) {
    // start may equal the size: an empty query or one that ends in '&' yields one last empty pair,
    // and substr at exactly the size is allowed.
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t amp = query.find('&', start);
        const std::string_view pair =
            query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
        const std::size_t eq = pair.find('=');
        if (tolm::base::percent_decode(pair.substr(0, eq), true) == key)
            return eq == std::string_view::npos ? std::string()
                                                : tolm::base::percent_decode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return {};
}

// Splits and decodes the query the same way as first_query_value, and the two must stay in step: a
// key found here has to be the one whose value is read there.
bool query_has(std::string_view query, std::string_view key) {
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t amp = query.find('&', start);
        const std::string_view pair =
            query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
        if (tolm::base::percent_decode(pair.substr(0, pair.find('=')), true) == key)
            return true;
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return false;
}

// A listening socket on host:port.
tolm::base::Result<tolm::base::UniqueFd, std::string> listen_on(const std::string& host, std::uint16_t port) {
    // Port 0 asks the kernel for a free port, which oauth_port_alloc relies on. inet_pton reads
    // numeric addresses only, hence the replacement for "localhost"; other names and IPv6
    // addresses end in the error below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1)
        return tolm::base::err(std::string("could not resolve to any address"));
    tolm::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    // The || chain stops at the first call that fails, so errno still belongs to that call when
    // its text is made. SO_REUSEADDR lets bind succeed while old connections on the port are still
    // in TIME_WAIT.
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
        return tolm::base::err(std::string(std::strerror(errno)));
    return fd;
}

// Waits for one connection on `listener`; nothing on time-out (error text empty) or a failure.
tolm::base::Result<tolm::base::UniqueFd, std::string> accept_one(
    int listener, std::chrono::milliseconds wait, const tolm::base::CancellationToken& cancel) {
    const tolm::base::CancelFd wake(cancel);
    const auto deadline = tolm::base::deadline_after(wait);
    // Each pass looks at the token first, then at the time left, and only then sleeps.
    // Cancellation, time-out and a system failure each return a text of their own, which
    // run_mcp_auth_session passes on unchanged.
    for (;;) {
        if (cancel.is_cancelled())
            return tolm::base::err(std::string("OAuth sign-in was cancelled"));
        const auto left = tolm::base::remaining_until(deadline);
        if (left.count() == 0)
            return tolm::base::err(std::string("Timeout waiting for OAuth callback"));
        // The second entry wakes poll when the token fires. Without such a descriptor only the
        // listener is polled, and the cap of 100 ms per sleep still brings the loop back to the
        // token check in time. An interrupted poll just starts another pass.
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        const int n =
            ::poll(fds, wake.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
        if (n < 0 && errno != EINTR)
            return tolm::base::err(
                fmt::format("Failed to accept OAuth callback connection: {}", std::strerror(errno)));
        if (n > 0 && (fds[0].revents & POLLIN)) {
            tolm::base::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd)
                return tolm::base::err(
                    fmt::format("Failed to accept OAuth callback connection: {}", std::strerror(errno)));
            return fd;
        }
    }
}

// The request line and headers of the callback, read within `limit`.
tolm::base::Result<std::string, std::string> read_callback_head(int fd, std::chrono::milliseconds limit,
                                                                const tolm::base::CancellationToken& cancel) {
    // The descriptor is made non-blocking so that a silent peer cannot hold a read past the
    // deadline. Reading goes on until a blank line, written with CRLF or with bare LF.
    tolm::base::set_nonblocking(fd);
    const auto deadline = tolm::base::deadline_after(limit);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        auto n = tolm::base::read_until(fd, buffer, sizeof buffer, deadline, cancel);
        if (!n)
            return tolm::base::err(
                fmt::format("Failed to read OAuth callback request: {}", n.error().message()));
        // The peer closed before the blank line. What arrived is returned as it is, possibly
        // empty, and the caller judges it by its request line.
        if (*n == 0)
            break;
        head.append(buffer, *n);
        if (head.size() > kMaxCallbackHead)
            return tolm::base::err(
                std::string("Failed to read OAuth callback headers: request head too large"));
    }
    return head;
}

// The members of a token answer that are used. Only access_token is required; expires_in is a
// lifetime in seconds counted from the answer, not a point in time.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> scope;
};

tolm::base::Result<TokenResponse, std::string> parse_token_response(std::string_view body) {
    auto json = tolm::base::parse_json(body);
    if (!json)
        return tolm::base::err(json.error().to_string());
    if (!json->is_object())
        return tolm::base::err(std::string("expected an object"));
    TokenResponse r;
    auto access = json->find("access_token");
    if (access == json->end() || !access->is_string())
        return tolm::base::err(std::string("missing field `access_token`"));
    r.access_token = access->get<std::string>();
    // Same rule as for MCP records: absent or null gives nothing, another type is an error that
    // names the member.
    auto text = [&](const char* key) -> tolm::base::Result<std::optional<std::string>, std::string> {
        auto it = json->find(key);
        if (it == json->end() || it->is_null())
            return std::optional<std::string>{};
        if (!it->is_string())
            return tolm::base::err(fmt::format("invalid type for `{}`, expected a string", key));
        return std::optional<std::string>{it->get<std::string>()};
    };
    auto refresh = text("refresh_token");
    auto scope = text("scope");
    if (!refresh)
        return tolm::base::err(std::move(refresh.error()));
    if (!scope)
        return tolm::base::err(std::move(scope.error()));
    r.refresh_token = std::move(*refresh);
    r.scope = std::move(*scope);
    // Parsed JSON marks a non-negative whole number as unsigned, so 3600 passes while -1, 3600.5
    // and "3600" are refused. An absent or null lifetime leaves the token without an expiry.
    if (auto expires = json->find("expires_in"); expires != json->end() && !expires->is_null()) {
        if (!expires->is_number_unsigned())
            return tolm::base::err(
                std::string("invalid type for `expires_in`, expected an unsigned integer"));
        r.expires_in = expires->get<std::uint64_t>();
    }
    return r;
}

// Sends the verifier itself, which the token server hashes and compares with the challenge from
// the browser URL. redirect_uri must be the same string as in that URL, as OAuth requires. The
// endpoint is used as found in the session, so refuse_endpoint must already have accepted it;
// begin_mcp_auth sees to that.
tolm::base::Result<TokenResponse, std::string> exchange_code(const McpAuthSession& session,
                                                             const std::string& code,
                                                             const tolm::base::CancellationToken& cancel) {
    tolm::base::HttpRequest request;
    request.method = "POST";
    request.url = session.token_endpoint;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    // The values go into a form body, so they are percent-encoded; a '&' or '=' inside the code
    // would otherwise split the field.
    request.body =
        fmt::format("grant_type=authorization_code&code={}&code_verifier={}&redirect_uri={}",
                    tolm::base::percent_encode(code), tolm::base::percent_encode(session.code_verifier),
                    tolm::base::percent_encode(session.redirect_uri));
    request.total_timeout = kExchangeTimeout;
    request.max_body_bytes = 1 << 20;
    auto response = tolm::base::HttpClient().send(request, cancel);
    if (!response)
        return tolm::base::err(fmt::format("exchange_code: request failed: {}", response.error().message()));
    // The server's body becomes part of the message because OAuth servers explain a refusal there.
    // It may hold any bytes, so it is turned into valid UTF-8 first.
    if (response->status < 200 || response->status >= 300)
        return tolm::base::err(fmt::format("exchange_code: HTTP {} {} — {}", response->status,
                                           tolm::base::http_reason_phrase(response->status),
                                           tolm::base::utf8::lossy(response->body)));
    auto parsed = parse_token_response(response->body);
    if (!parsed)
        return tolm::base::err(fmt::format("exchange_code: bad JSON: {}", parsed.error()));
    return parsed;
}

}  // namespace

// Drops every trailing slash, so that paths can be appended with one slash of their own. A string
// made only of slashes becomes empty.
std::string normalized_server_url(std::string_view url) {
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    return std::string(url);
}

McpOAuthMetadata fallback_oauth_metadata(std::string_view server_url) {
    const std::string base = normalized_server_url(server_url);
    return {base + "/oauth/authorize", base + "/oauth/token"};
}

// Starts from the fallback endpoints and replaces what the server announces. A failed request or a
// status outside 200 to 299 is no error: the fallback is returned. An answer in that range which
// is not JSON is an error. If the document names only one usable endpoint, the other keeps its
// fallback.
tolm::base::Result<McpOAuthMetadata, std::string> fetch_oauth_metadata(std::string_view server_url) {
    McpOAuthMetadata metadata = fallback_oauth_metadata(server_url);
    tolm::base::HttpRequest request;
    request.url = normalized_server_url(server_url) + "/.well-known/oauth-authorization-server";
    request.headers = {{"Accept", "application/json"}};
    request.total_timeout = kDiscoveryTimeout;
    request.max_body_bytes = 1 << 20;
    auto response = tolm::base::HttpClient().send(request);
    if (!response || response->status < 200 || response->status >= 300)
        return metadata;
    auto json = tolm::base::parse_json(response->body);
    if (!json)
        return tolm::base::err(fmt::format("OAuth metadata parse error: {}", json.error().to_string()));
    if (json->is_object()) {
        if (auto it = json->find("authorization_endpoint"); it != json->end() && it->is_string())
            metadata.authorization_endpoint = it->get<std::string>();
        if (auto it = json->find("token_endpoint"); it != json->end() && it->is_string())
            metadata.token_endpoint = it->get<std::string>();
    }
    return metadata;
}

// Binds port 0 on loopback and asks getsockname which port the kernel chose. The socket closes on
// return, so the result is just a number, which run_mcp_auth_session binds again for the real
// listener.
tolm::base::Result<std::uint16_t, std::string> oauth_port_alloc() {
    auto fd = listen_on("127.0.0.1", 0);
    if (!fd)
        return tolm::base::err(std::move(fd.error()));
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return tolm::base::err(std::string(std::strerror(errno)));
    return ntohs(addr.sin_port);
}

// 32 random bytes come to 43 base64 characters without padding, the shortest length PKCE allows
// for a verifier.
tolm::base::Result<std::string, std::string> pkce_verifier() {
    const auto bytes = tolm::base::random_bytes(32);
    return tolm::base::base64::encode(std::span<const std::uint8_t>(bytes),
                                      tolm::base::base64::Alphabet::UrlSafe, false);
}

// The S256 method: SHA-256 is taken over the verifier's characters, not over the random bytes they
// encode. The URL-safe alphabet is why build_mcp_auth_url can insert the result without
// percent-encoding.
std::string pkce_challenge(std::string_view verifier) {
    const auto digest = tolm::base::sha256(verifier);
    return tolm::base::base64::encode(std::span<const std::uint8_t>(digest),
                                      tolm::base::base64::Alphabet::UrlSafe, false);
}

std::string build_mcp_auth_url(std::string_view authorization_endpoint, std::string_view redirect_uri,
                               std::string_view verifier, std::string_view state) {
    return fmt::format(
        "{}?client_id=ostrel&redirect_uri={}&response_type=code&code_challenge={}&code_challenge_method=S256&"
        "state={}",
        authorization_endpoint, tolm::base::percent_encode(redirect_uri), pkce_challenge(verifier),
        tolm::base::percent_encode(state));
}

// The server URL is checked before the first request goes out. The order after that matters too:
// the redirect URI needs the port, and the browser URL needs the redirect URI, the verifier and
// the state.
tolm::base::Result<McpAuthSession, std::string> begin_mcp_auth(std::string_view server_name,
                                                               std::string_view server_url) {
    if (auto refused = refuse_endpoint(server_url))
        return tolm::base::err(std::move(*refused));
    auto metadata = fetch_oauth_metadata(server_url);
    if (!metadata)
        return tolm::base::err(std::move(metadata.error()));
    // The endpoints may come from the server's metadata and name another host or scheme, so they
    // are checked again even though server_url has passed.
    for (const auto* endpoint : {&metadata->authorization_endpoint, &metadata->token_endpoint})
        if (auto refused = refuse_endpoint(*endpoint))
            return tolm::base::err(std::move(*refused));
    auto port = oauth_port_alloc();
    if (!port)
        return tolm::base::err(fmt::format("Failed to allocate OAuth redirect port: {}", port.error()));
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", *port);
    auto verifier = pkce_verifier();
    if (!verifier)
        return tolm::base::err(fmt::format("Failed to generate PKCE verifier: {}", verifier.error()));
    // 16 random bytes give 32 hex digits. The callback must bring back this same value, which ties
    // it to this sign-in.
    const std::string state = tolm::base::hex_encode(tolm::base::random_bytes(16));
    McpAuthSession session;
    session.server_name = std::string(server_name);
    // Built while verifier and metadata still hold their values; both are moved into the session
    // further down.
    session.auth_url = build_mcp_auth_url(metadata->authorization_endpoint, redirect_uri, *verifier, state);
    session.redirect_uri = redirect_uri;
    session.code_verifier = std::move(*verifier);
    session.state = state;
    session.authorization_endpoint = std::move(metadata->authorization_endpoint);
    session.token_endpoint = std::move(metadata->token_endpoint);
    return session;
}

tolm::base::Result<McpAuthResult, std::string> run_mcp_auth_session(
    const McpAuthSession& session, const tolm::base::CancellationToken& cancel,
    const CallbackLimits& limits) {
    // The redirect URI is checked in full before a socket is opened or the browser starts. Its
    // host must be loopback, since the listener has to receive the callback on this machine.
    auto redirect = tolm::base::parse_url(session.redirect_uri);
    if (!redirect)
        return tolm::base::err(fmt::format("Failed to parse redirect URI '{}': {}", session.redirect_uri,
                                           redirect.error().message()));
    if (redirect->host.empty())
        return tolm::base::err(fmt::format("Redirect URI '{}' is missing host", session.redirect_uri));
    const std::uint16_t port = redirect->port_or_default();
    if (port == 0)
        return tolm::base::err(fmt::format("Redirect URI '{}' is missing port", session.redirect_uri));
    const std::string expected_path = redirect->path.empty() ? "/callback" : redirect->path;
    if (!is_loopback_host(redirect->host))
        return tolm::base::err(fmt::format("Redirect URI '{}' is not on this machine", session.redirect_uri));

    std::string code;
    {
        // The listener must exist before the browser opens; a quick redirect would otherwise meet
        // a closed port. The enclosing block closes the listener and the connection before the
        // token exchange, which may take up to 30 seconds.
        auto listener = listen_on(redirect->host, port);
        if (!listener)
            return tolm::base::err(fmt::format("Failed to bind OAuth callback listener on {}:{}: {}",
                                               redirect->host, port, listener.error()));
        // The URL is one argument of its own, and being an https (or loopback http) URL it cannot be taken
        // for an option.
        auto opened = tolm::base::run_system_command("open", {session.auth_url}, kBrowserTimeout, cancel);
        if (!opened)
            return tolm::base::err(
                fmt::format("Failed to open browser for OAuth: {}", opened.error().message()));
        if (!opened->status.success())
            return tolm::base::err(
                fmt::format("Failed to open browser for OAuth: {}", opened->status.text()));

        // limits.wait starts only now, after the open command has ended. One connection is
        // accepted, and whatever it sends decides the outcome; there is no second try within a
        // session.
        auto connection = accept_one(listener->get(), limits.wait, cancel);
        if (!connection)
            return tolm::base::err(std::move(connection.error()));
        auto head = read_callback_head(connection->get(), limits.read, cancel);
        if (!head)
            return tolm::base::err(std::move(head.error()));
        // Takes the part between the first two spaces. In "GET /callback?code=abc&state=9f
        // HTTP/1.1" they stand at 3 and 31, so 27 characters are copied, from "/callback" to "9f".
        // Without a space the target stays empty.
        const std::string_view request_line = std::string_view(*head).substr(0, head->find('\n'));
        std::string target;
        {
            const auto first = request_line.find(' ');
            if (first != std::string_view::npos) {
                const auto second = request_line.find(' ', first + 1);
                target = std::string(request_line.substr(first + 1, second == std::string_view::npos
                                                                        ? std::string_view::npos
                                                                        : second - first - 1));
            }
        }
        // A request line carries only path and query, so a scheme and host are put in front to let
        // parse_url split them. The port is left out because only the path and query are used.
        const std::string callback_url = "http://" + redirect->host + target;
        auto callback = tolm::base::parse_url(callback_url);
        if (!callback)
            return tolm::base::err(fmt::format("Failed to parse OAuth callback URL '{}': {}", callback_url,
                                               callback.error().message()));
        tolm::base::set_nonblocking(connection->get());
        // The reply goes out before path, state and code are checked, so the browser tab shows the
        // same text even when the sign-in is then refused. A failed write ends the sign-in before
        // the code is used.
        auto written = tolm::base::write_until(connection->get(), kCallbackResponse,
                                               tolm::base::deadline_after(limits.read), cancel);
        if (!written)
            return tolm::base::err(
                fmt::format("Failed to write OAuth callback response: {}", written.error().message()));
        if (callback->path != expected_path)
            return tolm::base::err(fmt::format("OAuth callback path mismatch: expected '{}', got '{}'",
                                               expected_path, callback->path));
        const std::string query = callback->query.value_or("");
        // State is compared before the code is looked at, so a callback from another sign-in never
        // reaches the exchange. A missing state reads as empty and does not match the 32 digits
        // begin_mcp_auth made.
        if (first_query_value(query, "state") != session.state)
            return tolm::base::err(std::string("OAuth state mismatch — possible CSRF attack"));
        if (!query_has(query, "code"))
            return tolm::base::err(std::string("OAuth callback did not contain an authorization code"));
        code = first_query_value(query, "code");
    }

    auto tokens = exchange_code(session, code, cancel);
    if (!tokens)
        return tolm::base::err(std::move(tokens.error()));
    McpToken token;
    token.access_token = std::move(tokens->access_token);
    token.refresh_token = std::move(tokens->refresh_token);
    token.scope = std::move(tokens->scope);
    token.server_name = session.server_name;
    // The lifetime becomes an absolute Unix time: at 1700000000 an expires_in of 3600 is stored as
    // 1700003600. std::time gives -1 on failure, which would turn into a huge number when cast to
    // unsigned, so such a clock counts as 0.
    if (tokens->expires_in) {
        const std::time_t now = std::time(nullptr);
        token.expires_at = (now > 0 ? static_cast<std::uint64_t>(now) : 0) + *tokens->expires_in;
    }
    // A token that cannot be saved fails the whole sign-in, because the result carries the path of
    // the file and not the token itself.
    if (auto stored = store_mcp_token(token); !stored)
        return tolm::base::err(
            fmt::format("Failed to store MCP token for '{}': {}", session.server_name, stored.error()));
    tolm::base::log::info(kOAuthLog, "MCP OAuth sign-in finished; server={}", session.server_name);
    return McpAuthResult{session.server_name, token_path(session.server_name).string(),
                         session.authorization_endpoint, session.token_endpoint};
}

// Storing and loading both come here, so they agree on the file. The environment variable, when
// set, replaces the default directory. Only the last path component of the server name is used, so
// "team/files" becomes "files.json" inside the directory.
std::filesystem::path token_path(std::string_view server_name) {
    std::filesystem::path dir;
    if (const char* v = std::getenv("OSTREL_MCP_TOKENS_DIR"))
        dir = v;
    else
        dir = core::Settings::config_dir() / "mcp-tokens";
    const auto last = tolm::base::path_file_name(std::filesystem::path(std::string(server_name)));
    return dir / (tolm::base::utf8::lossy(last.value_or("")) + ".json");
}

tolm::base::Result<void, std::string> store_mcp_token(const McpToken& token) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["access_token"] = token.access_token;
    // Absent values are written as null, so the file has the same five keys every time;
    // load_mcp_token reads null as absent.
    j["refresh_token"] = token.refresh_token ? nlohmann::ordered_json(*token.refresh_token) : nullptr;
    j["expires_at"] = token.expires_at ? nlohmann::ordered_json(*token.expires_at) : nullptr;
    j["scope"] = token.scope ? nlohmann::ordered_json(*token.scope) : nullptr;
    j["server_name"] = token.server_name;
    // With the replace handler, invalid UTF-8 in a value is written as the replacement character;
    // the default handler would throw from dump.
    auto written = core::write_token_file(token_path(token.server_name),
                                          j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!written)
        return tolm::base::err(written.error().display());
    return {};
}

// A missing file, bad JSON or a missing access_token all give nothing, which a caller can treat as
// not signed in. Optional members of the wrong type are dropped one by one. expires_at is not
// compared with the clock here, so a token past its expiry is returned as well and the caller has
// to look at the time.
std::optional<McpToken> load_mcp_token(std::string_view server_name) {
    auto text = core::read_token_file(token_path(server_name), kOAuthLog);
    if (!text)
        return std::nullopt;
    auto json = tolm::base::parse_json(text->json);
    if (!json || !json->is_object() || !json->contains("access_token") ||
        !(*json)["access_token"].is_string())
        return std::nullopt;
    McpToken token;
    token.access_token = (*json)["access_token"];
    token.server_name = json->value("server_name", std::string(server_name));
    if (auto it = json->find("refresh_token"); it != json->end() && it->is_string())
        token.refresh_token = it->get<std::string>();
    if (auto it = json->find("scope"); it != json->end() && it->is_string())
        token.scope = it->get<std::string>();
    if (auto it = json->find("expires_at"); it != json->end() && it->is_number_unsigned())
        token.expires_at = it->get<std::uint64_t>();
    return token;
}

}  // namespace ostrel::mcp::oauth
