// The engine's single entry point to language servers: the configured servers and the routing of files to
// them by extension, the running clients (started at the first file of their kind, with the protocol's
// start handshake), the documents already opened on them, and the five kinds of query. One manager exists
// per process, behind a FIFO mutex that its caller holds for a whole operation (server starts and answers
// included), so language-server work is serialised. A client whose server has gone is dropped at the next
// operation and started again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "engine/core/config.hpp"
#include "engine/lsp/lsp_client.hpp"
#include "engine/lsp/lsp_text.hpp"

namespace ostrel::lsp {

// "." and the lower-cased extension of the path's last component, or "" (no extension, or not UTF-8).
std::string routing_key(std::string_view path);
// The language id the configuration's "extension_to_language" gives the file's routing key, else
// "plaintext".
std::string language_for_file(const core::LspServerConfig& config, std::string_view path);

class LspManager {
  public:
    void register_server(core::LspServerConfig config);
    // Registers each configuration whose name is not registered yet (a changed one keeps its first form).
    void seed_from_config(const std::vector<core::LspServerConfig>& configs);
    // The first server registered for the file's routing key.
    std::optional<std::string> server_name_for_file(std::string_view path) const;
    std::optional<std::string> server_name_for_file_pub(std::string_view path) const {
        return server_name_for_file(path);
    }

    // The running client for the file's server, started (and initialised with `root` as its root) when
    // needed; nothing when no server routes the file or it could not be started (logged).
    LspClient* ensure_started(std::string_view file, std::string_view root);
    // Sends the document to its server once ("textDocument/didOpen"); a document whose size or change
    // time moved since it was sent is sent again whole as its next version ("textDocument/didChange"), so
    // that answers describe the file as it is on disk.
    tolm::base::Result<void, std::string> open_file(std::string_view file, std::string_view root);
    // Line and column count from 1. A request ends early when `cancel` fires.
    tolm::base::Result<std::optional<std::string>, std::string> hover(
        std::string_view file, std::string_view root, std::uint32_t line, std::uint32_t column,
        const tolm::base::CancellationToken& cancel = tolm::base::CancellationToken::none());
    tolm::base::Result<std::vector<std::string>, std::string> definition(
        std::string_view file, std::string_view root, std::uint32_t line, std::uint32_t column,
        const tolm::base::CancellationToken& cancel = tolm::base::CancellationToken::none());
    tolm::base::Result<std::vector<std::string>, std::string> references(
        std::string_view file, std::string_view root, std::uint32_t line, std::uint32_t column,
        const tolm::base::CancellationToken& cancel = tolm::base::CancellationToken::none());
    tolm::base::Result<std::vector<std::string>, std::string> document_symbols(
        std::string_view file, std::string_view root,
        const tolm::base::CancellationToken& cancel = tolm::base::CancellationToken::none());
    // What every running server last published for the file (nothing is asked or waited for).
    std::vector<LspDiagnostic> get_diagnostics_for_file(std::string_view file) const;
    static std::string format_diagnostics(const std::vector<LspDiagnostic>& diagnostics) {
        return lsp::format_diagnostics(diagnostics);
    }

    // How long a request may wait for its answer.
    std::chrono::milliseconds request_timeout = kLspRequestTimeout;

  private:
    // A document as it was last sent to a server.
    struct SentDocument {
        std::string server;
        std::uint64_t version = 1;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified{};
    };

    tolm::base::Result<nlohmann::json, std::string> query(std::string_view file, std::string_view root,
                                                          std::string_view method, nlohmann::json params,
                                                          const tolm::base::CancellationToken& cancel);
    // Sends the whole text again when the file changed on disk since `sent`.
    tolm::base::Result<void, std::string> resend_if_changed(std::string_view file, const std::string& uri,
                                                            SentDocument& sent);

    std::vector<core::LspServerConfig> configs_;
    std::map<std::string, std::unique_ptr<LspClient>> clients_;
    std::map<std::string, std::vector<std::string>> routes_;
    std::map<std::string, SentDocument> opened_;  // by document address
};

struct SharedLspManager {
    tolm::base::FifoMutex mutex;
    LspManager manager;
};

// The process-wide manager, created empty on first use. Hold its mutex for a whole operation.
std::shared_ptr<SharedLspManager> global_lsp_manager();

}  // namespace ostrel::lsp
