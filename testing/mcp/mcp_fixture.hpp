// A small MCP server for the engine's MCP client tests, in two forms that share one protocol logic: the
// program "mcp-fixture" (stdio: one JSON-RPC message per line; every message it receives is appended to the
// file named by MCP_FIXTURE_LOG) and McpFixtureHttpServer (streamable HTTP on 127.0.0.1, answers as JSON or
// as server-sent events, with session ids). Its tools, five to a listing in pages of two:
//   echo {text}  answers "echo: <text>"          fail      answers an error result
//   ask_back     first asks the client "roots/list" (which it must refuse), then answers "asked"
//   stall        never answers                   crash     ends the stdio server at once
// and three resources in pages of two, one with a description template in its "_meta".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolm::testing::mcp {

inline constexpr std::string_view kFixtureInstructions = "Call echo to repeat a text; <echo> & nothing else.";

struct FixtureReply {
    std::vector<nlohmann::json> before;      // sent ahead of the response
    std::optional<nlohmann::json> response;  // none for notifications and the client's own responses
    bool stall = false;                      // never answer
    bool crash = false;                      // end the server at once
};

// The fixture's answer to one message of the client.
FixtureReply handle_fixture_message(const nlohmann::json& message);

// The stdio program in the build tree.
std::filesystem::path fixture_program();

// Where the npm peer @modelcontextprotocol/server-everything is installed (scripts/setup), when it is.
std::optional<std::filesystem::path> everything_server_script();

struct RecordedMcpRequest {
    std::string method;  // POST, DELETE, GET
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

class McpFixtureHttpServer {
  public:
    struct Options {
        bool sse = true;                             // answers as an event stream, else as a JSON body
        std::optional<std::string> required_bearer;  // 401 without "Authorization: Bearer <it>"
    };
    McpFixtureHttpServer();
    explicit McpFixtureHttpServer(Options options);
    ~McpFixtureHttpServer();
    McpFixtureHttpServer(const McpFixtureHttpServer&) = delete;
    McpFixtureHttpServer& operator=(const McpFixtureHttpServer&) = delete;

    // "http://127.0.0.1:<port>/mcp".
    std::string url() const;
    std::vector<RecordedMcpRequest> requests() const;
    // Every later request that names a session is answered 404, as after a server restart.
    void forget_sessions();
    // Ends stalled answers and closes the server; also done by the destructor.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An npm peer server started for one test: stdio through a transport of the test's own, or streamable HTTP
// on a free loopback port.
class EverythingHttpServer {
  public:
    // Starts `node <script> streamableHttp`; throws when it does not listen within 20 seconds.
    explicit EverythingHttpServer(const std::filesystem::path& script);
    ~EverythingHttpServer();
    EverythingHttpServer(const EverythingHttpServer&) = delete;
    EverythingHttpServer& operator=(const EverythingHttpServer&) = delete;
    std::string url() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::testing::mcp
