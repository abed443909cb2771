// The stdio MCP transport: the server is a child process (leading its own process group, killed with it
// when the transport closes) that reads one JSON-RPC message per line on its standard input and writes its
// messages the same way on its standard output. A reader thread routes answers to their waiting requests and
// answers the server's own requests with "method not found"; a second thread copies the server's standard
// error into the debug log.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "engine/mcp/transport.hpp"

namespace ostrel::mcp {

struct StdioServerSpec {
    std::string server_name;  // for log lines and errors
    std::string command;      // a name is looked up in PATH
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to the engine's own environment
    std::optional<std::string> cwd;
};

// The server's standard output cut into its messages: one JSON text a line (a carriage return before the
// line feed dropped, blank lines skipped), an unfinished line held until its line feed comes.
class StdioMessageReader {
  public:
    // A line longer than this is no message a client could use; the server is treated as broken.
    static constexpr std::size_t kMaxLine = std::size_t{64} << 20;

    using Line = tolm::base::Result<nlohmann::json, tolm::base::JsonError>;
    // Appends a chunk of the output and hands each line it completed to `each`: the line's JSON value, or
    // the reader's error for a line that is not JSON. False once more than kMaxLine bytes follow the last
    // line feed.
    bool push(std::string_view chunk, const std::function<void(Line)>& each);

  private:
    std::string held_;
};

class StdioTransport final : public McpTransport {
  public:
    // Starts the server. Errors: Spawn.
    static tolm::base::Result<std::unique_ptr<StdioTransport>, McpError> start(const StdioServerSpec& spec);
    ~StdioTransport() override;
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    tolm::base::Result<nlohmann::json, McpError> round_trip(
        const nlohmann::json& request, tolm::base::Deadline deadline,
        const tolm::base::CancellationToken& cancel) override;
    tolm::base::Result<void, McpError> notify(const nlohmann::json& notification,
                                              tolm::base::Deadline deadline,
                                              const tolm::base::CancellationToken& cancel) override;
    // Closes the server's input, gives it two seconds to end, then kills its process group.
    void close() override;

    // The server's process id while it runs.
    std::optional<pid_t> pid() const;

    struct Impl;

  private:
    explicit StdioTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::mcp
