// The engine's single entry point to language servers: the configured servers and the routing of files to
// them by extension, the running clients (started at the first file of their kind, with the protocol's
// start handshake), the documents already opened on them, and the five kinds of query. One manager exists
// per process, behind a FIFO mutex that its caller holds for a whole operation (server starts and answers
// included), so language-server work is serialised. A client whose server has gone is dropped at the next
// operation and started again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // Sends the document to its server once ("textDocument/didOpen").
    tolm::base::Result<void, std::string> open_file(std::string_view file, std::string_view root);
    // Line and column count from 1.
    tolm::base::Result<std::optional<std::string>, std::string> hover(std::string_view file,
                                                                      std::string_view root,
                                                                      std::uint32_t line,
                                                                      std::uint32_t column);
    tolm::base::Result<std::vector<std::string>, std::string> definition(std::string_view file,
                                                                         std::string_view root,
                                                                         std::uint32_t line,
                                                                         std::uint32_t column);
    tolm::base::Result<std::vector<std::string>, std::string> references(std::string_view file,
                                                                         std::string_view root,
                                                                         std::uint32_t line,
                                                                         std::uint32_t column);
    tolm::base::Result<std::vector<std::string>, std::string> document_symbols(std::string_view file,
                                                                               std::string_view root);
    // What every running server last published for the file (nothing is asked or waited for).
    std::vector<LspDiagnostic> get_diagnostics_for_file(std::string_view file) const;
    static std::string format_diagnostics(const std::vector<LspDiagnostic>& diagnostics) {
        return lsp::format_diagnostics(diagnostics);
    }

    // How long a request may wait for its answer.
    std::chrono::milliseconds request_timeout = kLspRequestTimeout;

  private:
    tolm::base::Result<nlohmann::json, std::string> query(std::string_view file, std::string_view root,
                                                          std::string_view method, nlohmann::json params);

    std::vector<core::LspServerConfig> configs_;
    std::map<std::string, std::unique_ptr<LspClient>> clients_;
    std::map<std::string, std::vector<std::string>> routes_;
    std::map<std::string, std::string> opened_;  // document address -> server name
};

struct SharedLspManager {
    tolm::base::FifoMutex mutex;
    LspManager manager;
};

// The process-wide manager, created empty on first use. Hold its mutex for a whole operation.
std::shared_ptr<SharedLspManager> global_lsp_manager();

}  // namespace ostrel::lsp
