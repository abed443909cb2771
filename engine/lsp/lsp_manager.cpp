/*
 * Routes a file by its extension to a configured language server, starts that server when it is
 * first needed, and sends it documents and queries. The five public queries and open_file come
 * down to ensure_started, which hands back a live client or replaces one whose output has ended.
 * The member maps tie this together: routes_ gives server names for a key, clients_ holds only
 * servers that completed the start handshake, and opened_ remembers which server was sent each
 * document. A query does not send the document itself, so callers use open_file first. Nothing
 * here locks, so the shared manager's mutex must be held around each operation.
 */
#include "engine/lsp/lsp_manager.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "engine/core/unicode.hpp"

namespace ostrel::lsp {

namespace {

constexpr std::string_view kManagerLog = "ostrel_lsp";

nlohmann::json lsp_position(std::uint32_t line, std::uint32_t column) {
    return {{"character", column == 0 ? 0 : column - 1}, {"line", line == 0 ? 0 : line - 1}};
}

// The capabilities switch off dynamic registration and workspace configuration, both of which
// would have the server send requests, and the client refuses those. When the configuration has no
// initialization options the field is still sent, as null.
nlohmann::json initialize_params(const core::LspServerConfig& config, std::string_view root) {
    return {
        {"capabilities",
         {{"textDocument",
           {{"publishDiagnostics",
             {{"codeDescriptionSupport", false}, {"relatedInformation", true}, {"versionSupport", false}}},
            {"synchronization",
             {{"didSave", true},
              {"dynamicRegistration", false},
              {"willSave", false},
              {"willSaveWaitUntil", false}}}}},
          {"workspace",
           {{"configuration", false}, {"didChangeConfiguration", {{"dynamicRegistration", false}}}}}}},
        {"clientInfo", {{"name", "ostrel"}, {"version", "1.0"}}},
        {"initializationOptions", config.initialization_options.value_or(nlohmann::json())},
        {"processId", ::getpid()},
        {"rootUri", path_to_uri(root)}};
}

}  // namespace

// The extension has to be valid UTF-8 before it is lower-cased. The leading dot is part of the
// key, so keys in a configuration's extension map need it too.
std::string routing_key(std::string_view path) {
    const auto extension = tolm::base::path_extension(std::filesystem::path(std::string(path)));
    if (!extension || extension->empty() || !tolm::base::utf8::is_valid(*extension))
        return "";
    return "." + core::to_lowercase(*extension);
}

// Searches with the lower-cased key, so "main.Py" finds an entry written ".py".
std::string language_for_file(const core::LspServerConfig& config, std::string_view path) {
    auto it = config.extension_to_language.find(routing_key(path));
    return it == config.extension_to_language.end() ? "plaintext" : it->second;
}

// Adds the server's name at the end of each route it serves, which makes registration order the
// order of preference. Names are stored rather than pointers because configs_ may move its
// elements as it grows.
void LspManager::register_server(core::LspServerConfig config) {
    for (const auto& [key, language] : config.extension_to_language)
        routes_[core::to_lowercase(key)].push_back(config.name);
    for (const auto& pattern : config.file_patterns) {
        if (pattern.size() < 2 || !pattern.starts_with("*."))
            continue;
        auto& names = routes_["." + core::to_lowercase(pattern.substr(2))];
        if (std::find(names.begin(), names.end(), config.name) == names.end())
            names.push_back(config.name);
    }
    configs_.push_back(std::move(config));
}

// Can be called repeatedly with the same list: known names are skipped, so their routes do not
// fill up with repeats.
void LspManager::seed_from_config(const std::vector<core::LspServerConfig>& configs) {
    for (const auto& c : configs)
        if (std::none_of(configs_.begin(), configs_.end(),
                         [&](const auto& known) { return known.name == c.name; }))
            register_server(c);
}

std::optional<std::string> LspManager::server_name_for_file(std::string_view path) const {
    auto it = routes_.find(routing_key(path));
    if (it == routes_.end() || it->second.empty())
        return std::nullopt;
    return it->second.front();
}

// The returned pointer belongs to clients_ and stays valid until a later call finds that server
// gone and erases it, so don't keep it beyond the current operation. The call can block for up to
// request_timeout while the server answers "initialize".
LspClient* LspManager::ensure_started(std::string_view file, std::string_view root) {
    const auto name = server_name_for_file(file);
    if (!name)
        return nullptr;
    if (auto it = clients_.find(*name); it != clients_.end()) {
        if (!it->second->reader_ended())
            return it->second.get();
        // The server has gone: its client is dropped, its documents are to be opened again on the next one.
        tolm::base::log::warn(kManagerLog, "LSP server '{}' has stopped; starting it again", *name);
        clients_.erase(it);
        // If these entries stayed, open_file would take the documents as already sent and the new
        // server would never receive their text.
        std::erase_if(opened_, [&](const auto& entry) { return entry.second == *name; });
    }
    auto config =
        std::find_if(configs_.begin(), configs_.end(), [&](const auto& c) { return c.name == *name; });
    if (config == configs_.end())
        return nullptr;
    auto client = LspClient::start(*config);
    if (!client) {
        tolm::base::log::warn(kManagerLog, "Failed to start LSP server '{}': {}", *name, client.error());
        return nullptr;
    }
    // The protocol's start order: "initialize", its answer, then the "initialized" notification,
    // and only after that other messages.
    auto initialized =
        (*client)->send_request_inner("initialize", initialize_params(*config, root), request_timeout);
    // Starts out as success, so that when "initialize" itself fails the log below takes its error
    // from that step.
    tolm::base::Result<void, std::string> announced = tolm::base::Result<void, std::string>{};
    if (initialized)
        announced = (*client)->send_notification_inner("initialized", nlohmann::json::object());
    if (!initialized || !announced) {
        tolm::base::log::warn(kManagerLog, "Failed to initialize LSP server '{}': {}", *name,
                              !initialized ? initialized.error() : announced.error());
        return nullptr;  // the client goes, and with it the server's process group
    }
    tolm::base::log::debug(kManagerLog, "LSP server '{}' initialized", *name);
    // Stored only now that the handshake is complete. A failed start leaves no entry behind, so
    // the next call tries again.
    auto& slot = clients_[*name];
    slot = std::move(*client);
    return slot.get();
}

// Success does not mean that a server has the document: it is also returned when no server is
// routed or when the server could not be started. Errors are kept for a file that can't be read,
// text that is not UTF-8 and a failed send.
tolm::base::Result<void, std::string> LspManager::open_file(std::string_view file, std::string_view root) {
    const std::string uri = path_to_uri(file);
    const auto name = server_name_for_file(file);
    if (!name)
        return {};
    // A client that has gone takes its opened documents with it (ensure_started forgets them).
    if (auto it = clients_.find(*name); it != clients_.end() && it->second->reader_ended())
        (void)ensure_started(file, root);
    // This check has to follow the restart above, which clears the entries of a server that has
    // gone.
    if (auto it = opened_.find(uri); it != opened_.end() && it->second == *name)
        return {};
    auto text = tolm::base::read_file(std::filesystem::path(std::string(file)));
    if (!text)
        return tolm::base::err(fmt::format("Cannot read '{}' for LSP: {}", file, text.error().message()));
    // JSON strings must be UTF-8, and nlohmann's dump throws by default on other bytes, so such a
    // file is turned away here with an ordinary error.
    if (!tolm::base::utf8::is_valid(*text))
        return tolm::base::err(
            fmt::format("Cannot read '{}' for LSP: stream did not contain valid UTF-8", file));
    LspClient* client = ensure_started(file, root);
    if (!client)
        return {};
    auto sent = client->send_notification_inner("textDocument/didOpen",
                                                {{"textDocument",
                                                  {{"languageId", language_for_file(client->config(), file)},
                                                   {"text", *text},
                                                   {"uri", uri},
                                                   {"version", 1}}}});
    if (!sent)
        return tolm::base::err(std::move(sent.error()));
    // Recorded only after the send succeeded, so a failed one is tried again at the next call.
    opened_[uri] = *name;
    return {};
}

// The common path of the queries: finds or starts the server, adds the document's address to the
// method's own params and waits for the answer. Unlike open_file it reports a missing route or a
// server that won't start as an error.
tolm::base::Result<nlohmann::json, std::string> LspManager::query(std::string_view file,
                                                                  std::string_view root,
                                                                  std::string_view method,
                                                                  nlohmann::json params) {
    const std::string uri = path_to_uri(file);
    const auto name = server_name_for_file(file);
    if (!name)
        return tolm::base::err(fmt::format("No LSP server configured for '{}'", file));
    LspClient* client = ensure_started(file, root);
    if (!client)
        return tolm::base::err(fmt::format("LSP server '{}' not running", *name));
    params["textDocument"] = {{"uri", uri}};
    return client->send_request_inner(method, params, request_timeout);
}

// An empty optional is a successful answer with no text to show, which is different from an error.
tolm::base::Result<std::optional<std::string>, std::string> LspManager::hover(std::string_view file,
                                                                              std::string_view root,
                                                                              std::uint32_t line,
                                                                              std::uint32_t column) {
    auto result = query(file, root, "textDocument/hover", {{"position", lsp_position(line, column)}});
    if (!result)
        return tolm::base::err(std::move(result.error()));
    return hover_text(*result);
}

tolm::base::Result<std::vector<std::string>, std::string> LspManager::definition(std::string_view file,
                                                                                 std::string_view root,
                                                                                 std::uint32_t line,
                                                                                 std::uint32_t column) {
    auto result = query(file, root, "textDocument/definition", {{"position", lsp_position(line, column)}});
    if (!result)
        return tolm::base::err(std::move(result.error()));
    return extract_locations(*result);
}

tolm::base::Result<std::vector<std::string>, std::string> LspManager::references(std::string_view file,
                                                                                 std::string_view root,
                                                                                 std::uint32_t line,
                                                                                 std::uint32_t column) {
    // With includeDeclaration set, the server is asked to list the symbol's declaration along with
    // its uses.
    auto result =
        query(file, root, "textDocument/references",
              {{"context", {{"includeDeclaration", true}}}, {"position", lsp_position(line, column)}});
    if (!result)
        return tolm::base::err(std::move(result.error()));
    return extract_locations(*result);
}

tolm::base::Result<std::vector<std::string>, std::string> LspManager::document_symbols(
    std::string_view file, std::string_view root) {
    auto result = query(file, root, "textDocument/documentSymbol", nlohmann::json::object());
    if (!result)
        return tolm::base::err(std::move(result.error()));
    std::vector<std::string> lines;
    // An answer that is not an array, such as null, gives an empty list and no error. Each
    // top-level symbol starts at depth 0, and collect_symbol appends its children's lines after
    // it.
    if (result->is_array())
        for (const auto& symbol : *result)
            collect_symbol(symbol, 0, lines);
    return lines;
}

// Results are grouped by server in order of name, since clients_ is a sorted map. No server is
// started here, so a file whose server isn't running gives an empty list.
std::vector<LspDiagnostic> LspManager::get_diagnostics_for_file(std::string_view file) const {
    std::vector<LspDiagnostic> out;
    for (const auto& [name, client] : clients_)
        for (auto& d : client->get_diagnostics(file))
            out.push_back(std::move(d));
    return out;
}

// The static is initialised once even if several threads arrive together. That covers only its
// creation; using the manager still needs the mutex.
std::shared_ptr<SharedLspManager> global_lsp_manager() {
    static const auto manager = std::make_shared<SharedLspManager>();
    return manager;
}

}  // namespace ostrel::lsp
