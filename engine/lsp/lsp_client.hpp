// The engine's connection to one running language server: the server as a child process (leading its own
// process group, killed with it when the client goes) speaking JSON-RPC with the protocol's header framing
// on its standard streams. A reader thread routes answers to their requests, keeps the diagnostics the
// server publishes per document and refuses the server's own requests ("method not found"); a second one
// copies the server's standard error into the debug log. A request waits at most its time-out (30 s).
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/core/config.hpp"
#include "engine/lsp/lsp_text.hpp"

namespace ostrel::lsp {

inline constexpr std::chrono::milliseconds kLspRequestTimeout{30'000};
// What a request or notification fails with once the server's input is gone or its output has ended.
inline constexpr std::string_view kClientShutDown = "LSP client already shut down";

class LspClient {
  public:
    // Starts the server ("Failed to start LSP server '{}': {}" with the command and the system's error).
    static tolm::base::Result<std::unique_ptr<LspClient>, std::string> start(
        const core::LspServerConfig& config);
    ~LspClient();
    LspClient(const LspClient&) = delete;
    LspClient& operator=(const LspClient&) = delete;

    const std::string& name() const;
    const core::LspServerConfig& config() const;

    // One request and its answer's "result" (null when it has none). Errors: kClientShutDown, "LSP request
    // '{}' timed out (server: {})", "LSP request '{}' channel closed (server: {})", "LSP error from {}: {}",
    // or the write error.
    tolm::base::Result<nlohmann::json, std::string> send_request_inner(
        std::string_view method, const nlohmann::json& params,
        std::chrono::milliseconds timeout = kLspRequestTimeout);
    tolm::base::Result<void, std::string> send_notification_inner(std::string_view method,
                                                                  const nlohmann::json& params);

    // What the server last published for the path's document (addresses compared percent-decoded).
    std::vector<LspDiagnostic> get_diagnostics(std::string_view path) const;
    // True once the server's output has ended or could not be read: the client is of no further use.
    bool reader_ended() const;

    struct Impl;

  private:
    explicit LspClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// Reads framed messages out of a byte stream ("Content-Length: N", other header lines, an empty line, then N
// bytes of JSON). Used by the client's reader; separate so that the framing can be tested alone.
class LspFrameReader {
  public:
    struct Outcome {
        std::vector<nlohmann::json> messages;
        std::optional<std::string> error;  // the stream is unusable from here on
    };
    Outcome push(std::string_view bytes);

  private:
    std::string held_;
    std::optional<std::size_t> body_length_;  // set once the header block has ended
    std::size_t content_length_ = 0;
};

}  // namespace ostrel::lsp
