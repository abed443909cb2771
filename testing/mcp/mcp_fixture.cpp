/*
 * Answers MCP messages with fixed data and serves those answers over HTTP. handle_fixture_message
 * turns one message into a FixtureReply and keeps no state between calls; the transport decides
 * what to do with its notices, response, stall or crash. The HTTP server adds what the protocol
 * logic leaves out: a request log, bearer check and session ids, shared by its worker threads
 * under one mutex. Stalled requests block their worker until stop() wakes them. The last part runs
 * an npm server under node as a second peer and waits until it listens.
 */
#include "testing/mcp/mcp_fixture.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/ids.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"

#ifndef TOLM_TESTING_MCP_DIR
#define TOLM_TESTING_MCP_DIR ""
#endif

namespace tolm::testing::mcp {

namespace {

// Small enough that both listings need a cursor: five tools make pages of 2, 2 and 1, three
// resources pages of 2 and 1.
constexpr std::size_t kFixturePageSize = 2;

nlohmann::json fixture_tools() {
    // An empty {} passed here would become null, so callers without parameters spell out object()
    // and array().
    auto object_schema = [](nlohmann::json properties, nlohmann::json required) {
        return nlohmann::json{
            {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
    };
    return nlohmann::json::array({
        {{"name", "echo"},
         {"description", "Repeats the text it is given."},
         {"inputSchema", object_schema({{"text", {{"type", "string"}}}}, {"text"})}},
        {{"name", "fail"},
         {"description", "Always reports a failure."},
         {"inputSchema", object_schema(nlohmann::json::object(), nlohmann::json::array())}},
        {{"name", "ask_back"},
         {"description", "Asks the client a question before it answers."},
         {"inputSchema", object_schema(nlohmann::json::object(), nlohmann::json::array())}},
        {{"name", "stall"},
         {"description", "Never answers."},
         {"inputSchema", object_schema(nlohmann::json::object(), nlohmann::json::array())}},
        {{"name", "crash"},
         {"description", "Ends the server."},
         {"inputSchema", object_schema(nlohmann::json::object(), nlohmann::json::array())}},
    });
}

// The entries differ in which optional members they carry. b is listed but has no case in
// resources/read, so reading it gives the "Resource not found" error.
nlohmann::json fixture_resources() {
    return nlohmann::json::array({
        {{"uri", "fixture://a"}, {"name", "a"}, {"description", "The letter a."}, {"mimeType", "text/plain"}},
        {{"uri", "fixture://b"}, {"name", "b"}, {"_meta", {{"prompt", "Resource {{name}} at {{uri}}"}}}},
        {{"uri", "fixture://c"}, {"name", "c"}, {"mimeType", "application/octet-stream"}},
    });
}

// Page `cursor` ("page-N", or none for the first) of `items`.
nlohmann::json fixture_page(const nlohmann::json& items, const char* member, const nlohmann::json& params) {
    std::size_t page = 0;
    if (params.is_object() && params.contains("cursor") && params["cursor"].is_string()) {
        const std::string cursor = params["cursor"];
        if (cursor.rfind("page-", 0) == 0)
            page = std::stoul(cursor.substr(5));
    }
    nlohmann::json slice = nlohmann::json::array();
    // For five items, "page-1" takes indexes 2 and 3 and, as 4 < 5, names "page-2" next; "page-2"
    // takes index 4 and, as 6 is not below 5, names none. A page past the end is an empty list
    // without a cursor.
    for (std::size_t i = page * kFixturePageSize; i < items.size() && i < (page + 1) * kFixturePageSize; ++i)
        slice.push_back(items[i]);
    nlohmann::json result = {{member, slice}};
    if ((page + 1) * kFixturePageSize < items.size())
        result["nextCursor"] = "page-" + std::to_string(page + 1);
    return result;
}

// The id goes back as the JSON value it came as, so a number stays a number and a string a string.
nlohmann::json rpc_result(const nlohmann::json& id, nlohmann::json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

nlohmann::json rpc_error(const nlohmann::json& id, int code, std::string message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

nlohmann::json text_content(std::string text) {
    return nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}});
}

// Only fills in the reply; stalling and crashing are left to the transport. The stdio program
// checks both flags before it writes, so for those two tools not even the log notice goes out.
// Over HTTP a crash has no response and ends as a plain 202.
FixtureReply call_fixture_tool(const nlohmann::json& id, const nlohmann::json& params) {
    FixtureReply reply;
    // Every answer to a call comes after a log notice, which a client must let pass.
    reply.before.push_back({{"jsonrpc", "2.0"},
                            {"method", "notifications/message"},
                            {"params", {{"level", "info"}, {"data", "calling a fixture tool"}}}});
    const std::string name = params.value("name", std::string());
    const nlohmann::json args = params.value("arguments", nlohmann::json::object());
    if (name == "echo") {
        const std::string text =
            args.contains("text") && args["text"].is_string() ? args["text"].get<std::string>() : "";
        reply.response = rpc_result(id, {{"content", text_content("echo: " + text)}, {"isError", false}});
    } else if (name == "fail") {
        // A tool that ran and failed is a normal result with isError set, while an unknown tool
        // name below is a JSON-RPC error. A client has to handle the two separately.
        reply.response =
            rpc_result(id, {{"content", text_content("tool failed on purpose")}, {"isError", true}});
    } else if (name == "ask_back") {
        // A request from server to client, with an id of its own. The response below does not wait
        // for the answer; when that comes, it has an id but no method, and handle_fixture_message
        // ignores it.
        reply.before.push_back({{"jsonrpc", "2.0"},
                                {"id", "fixture-ask-1"},
                                {"method", "roots/list"},
                                {"params", nlohmann::json::object()}});
        reply.response = rpc_result(id, {{"content", text_content("asked")}});
    } else if (name == "stall") {
        reply.stall = true;
    } else if (name == "crash") {
        reply.crash = true;
    } else {
        reply.response = rpc_error(id, -32602, "Unknown tool: " + name);
    }
    return reply;
}

}  // namespace

// Shared by the stdio program and the HTTP server, whose workers may call it at the same time, as
// it touches only its argument and local values. Anything that is not a single request, a batch
// array included, gives an empty reply: no response, no stall, no crash.
FixtureReply handle_fixture_message(const nlohmann::json& message) {
    FixtureReply reply;
    if (!message.is_object() || !message.contains("method") || !message.contains("id"))
        return reply;  // a notification, or the client's answer to a question of ours
    const nlohmann::json& id = message["id"];
    const std::string method = message["method"];
    const nlohmann::json params = message.value("params", nlohmann::json::object());
    if (method == "initialize") {
        // Agrees to whatever version the client names; the fixed one serves only a client that
        // names none.
        std::string version = params.value("protocolVersion", std::string("2025-11-25"));
        reply.response = rpc_result(
            id,
            {{"protocolVersion", version},
             {"capabilities", {{"tools", nlohmann::json::object()}, {"resources", nlohmann::json::object()}}},
             {"serverInfo", {{"name", "fixture"}, {"version", "1.0"}}},
             {"instructions", kFixtureInstructions}});
    } else if (method == "ping") {
        reply.response = rpc_result(id, nlohmann::json::object());
    } else if (method == "tools/list") {
        reply.response = rpc_result(id, fixture_page(fixture_tools(), "tools", params));
    } else if (method == "tools/call") {
        return call_fixture_tool(id, params);
    } else if (method == "resources/list") {
        reply.response = rpc_result(id, fixture_page(fixture_resources(), "resources", params));
    } else if (method == "resources/read") {
        const std::string uri = params.value("uri", std::string());
        // The two readable resources cover both kinds of content: a comes back as text, c as a
        // blob.
        if (uri == "fixture://a")
            reply.response = rpc_result(
                id, {{"contents", {{{"uri", uri}, {"mimeType", "text/plain"}, {"text", "alpha"}}}}});
        else if (uri == "fixture://c")
            reply.response = rpc_result(id, {{"contents", {{{"uri", uri}, {"blob", "AAEC"}}}}});
        else
            reply.response = rpc_error(id, -32002, "Resource not found: " + uri);
    } else {
        reply.response = rpc_error(id, -32601, "Method not found: " + method);
    }
    return reply;
}

std::filesystem::path fixture_program() {
    return build_dir() / "testing" / "mcp" / "mcp-fixture";
}

std::optional<std::filesystem::path> everything_server_script() {
    const std::filesystem::path script = std::filesystem::path(TOLM_TESTING_MCP_DIR) / "node_modules" /
                                         "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    // Both the script and a node program on the search path are needed.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(script, ec) ||
        !base::find_program("node", base::search_path_from_env()))
        return std::nullopt;
    return script;
}

std::optional<std::string> RecordedMcpRequest::header(std::string_view name) const {
    // HTTP header names ignore case, so any spelling finds the header; of several with one name,
    // the first recorded is returned.
    for (const auto& [n, v] : headers)
        if (base::utf8::equals_ignore_ascii_case(n, name))
            return v;
    return std::nullopt;
}

// ---- the HTTP form ----

struct McpFixtureHttpServer::Impl {
    // Set before the listening thread starts and only read after that, so it needs no lock.
    Options options;
    httplib::Server server;
    // The members below are destroyed before this thread is, and handlers use them, so stop() must
    // have joined it before Impl goes.
    std::jthread thread;
    std::uint16_t port = 0;

    // Guards stopping, sessions and log, which handlers on several workers and the test's own
    // thread reach.
    mutable std::mutex mu;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::set<std::string> sessions;
    std::vector<RecordedMcpRequest> log;

    // Locks mu itself, so a caller must not hold it. The flag is tested before waiting, so a stall
    // that begins after stop() has set it returns at once.
    void hold() {
        std::unique_lock lock(mu);
        stopping_cv.wait(lock, [&] { return stopping; });
    }

    // dump() without indentation writes one line and escapes newlines inside strings, so a single
    // data field holds the message; the blank line ends the event.
    static std::string event_of(const nlohmann::json& message) {
        return "event: message\ndata: " + message.dump() + "\n\n";
    }

    void record(const httplib::Request& req) {
        RecordedMcpRequest rec{req.method, {}, req.body};
        // The library adds these four address entries to the headers itself; leaving them out
        // keeps the log to what the client sent.
        for (const auto& [name, value] : req.headers)
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT")
                rec.headers.emplace_back(name, value);
        std::lock_guard lock(mu);
        log.push_back(std::move(rec));
    }

    // Authorization and the session header: nothing when the request may go on, else the status to answer.
    std::optional<int> refuse(const httplib::Request& req, bool initializing) {
        // Checked first, so a wrong token gives 401 for initialize too and whatever the session
        // header says.
        if (options.required_bearer &&
            req.get_header_value("Authorization") != "Bearer " + *options.required_bearer)
            return 401;
        // The session id is only handed out in the answer to initialize, so none can be asked for
        // yet.
        if (initializing)
            return std::nullopt;
        if (!req.has_header("Mcp-Session-Id"))
            return 400;
        // The id is well formed but unknown here: never issued, ended by DELETE or dropped by
        // forget_sessions().
        std::lock_guard lock(mu);
        if (!sessions.count(req.get_header_value("Mcp-Session-Id")))
            return 404;
        return std::nullopt;
    }

    void post(const httplib::Request& req, httplib::Response& res) {
        // Recorded before any check, so requests that are refused or do not parse also show up in
        // requests().
        record(req);
        nlohmann::json message;
        try {
            message = nlohmann::json::parse(req.body);
        } catch (const nlohmann::json::exception&) {
            res.status = 400;
            return;
        }
        // value() throws on anything but an object, hence the test before it.
        const bool initializing =
            message.is_object() && message.value("method", std::string()) == "initialize";
        if (auto status = refuse(req, initializing)) {
            res.status = *status;
            res.set_content("refused by the fixture", "text/plain");
            return;
        }
        FixtureReply reply = handle_fixture_message(message);
        if (initializing) {
            // Every accepted initialize opens a new session, and the id is stored before the
            // response leaves, so the client's next request already finds it.
            const std::string id = base::hex_encode(base::random_bytes(16));
            {
                std::lock_guard lock(mu);
                sessions.insert(id);
            }
            res.set_header("Mcp-Session-Id", id);
        }
        // A stall has no response either and must not be taken for a notification. Past this test
        // and the next, reply.response is set.
        if (!reply.response && !reply.stall) {
            res.status = 202;
            return;
        }
        if (reply.stall) {
            hold();
            res.status = 503;
            return;
        }
        // A JSON body holds one message, so the notices in reply.before are dropped; in this mode
        // ask_back never puts its question.
        if (!options.sse) {
            res.set_content(reply.response->dump(), "application/json");
            return;
        }
        // The stream is built whole and sent as one body, notices first and the response last.
        std::string body;
        for (const auto& m : reply.before)
            body += event_of(m);
        body += event_of(*reply.response);
        res.set_content(body, "text/event-stream");
    }

    void erase(const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard lock(mu);
        // erase() returns how many ids it removed, so ending the same session twice gives 200,
        // then 404.
        res.status = sessions.erase(req.get_header_value("Mcp-Session-Id")) ? 200 : 404;
    }
};

McpFixtureHttpServer::McpFixtureHttpServer() : McpFixtureHttpServer(Options{}) {}

McpFixtureHttpServer::McpFixtureHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
    // Has to run before the listening thread and its workers exist.
    warm_http_library();
    impl_->options = std::move(options);
    // Each stalled call occupies a worker until stop(), so several are needed to go on answering
    // beside it. The server takes ownership of the queue.
    impl_->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    impl_->server.Post(
        "/mcp", [this](const httplib::Request& req, httplib::Response& res) { impl_->post(req, res); });
    impl_->server.Delete(
        "/mcp", [this](const httplib::Request& req, httplib::Response& res) { impl_->erase(req, res); });
    // The fixture offers no stream opened by the client; the attempt is still recorded.
    impl_->server.Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->record(req);
        res.status = 405;
    });
    // Binding here, not on the thread, makes the port known and lets a failure throw from the
    // constructor.
    const int bound = impl_->server.bind_to_any_port("127.0.0.1");
    if (bound <= 0)
        throw std::runtime_error("MCP fixture: cannot bind");
    impl_->port = static_cast<std::uint16_t>(bound);
    impl_->thread = std::jthread([this] { impl_->server.listen_after_bind(); });
    // The library's stop() acts only on a running server. Without this wait, a stop() right after
    // construction could miss it and then wait for the thread forever.
    while (!impl_->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

McpFixtureHttpServer::~McpFixtureHttpServer() {
    stop();
}

std::string McpFixtureHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/mcp";
}

std::vector<RecordedMcpRequest> McpFixtureHttpServer::requests() const {
    // Returns a copy made under the lock, so a test can go through it while requests still arrive.
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

void McpFixtureHttpServer::forget_sessions() {
    std::lock_guard lock(impl_->mu);
    impl_->sessions.clear();
}

void McpFixtureHttpServer::stop() {
    {
        // The lock ends with this block: woken stalls need mu to leave hold(), and joining with it
        // held would deadlock. A second call returns here, even while the first is still joining.
        std::lock_guard lock(impl_->mu);
        if (impl_->stopping)
            return;
        impl_->stopping = true;
    }
    // Comes before the join, since the listening thread ends only after its workers do, and
    // stalled ones wait for this.
    impl_->stopping_cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

// ---- the npm peer over HTTP ----

struct EverythingHttpServer::Impl {
    base::Child child;
    std::uint16_t port = 0;
};

EverythingHttpServer::EverythingHttpServer(const std::filesystem::path& script)
    : impl_(std::make_unique<Impl>()) {
    // Another process may take the port between the check and the bind; a second port is tried then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Picked anew for each attempt. Every attempt may wait 20 seconds, so a peer that never
        // listens makes the constructor take about a minute before it throws.
        const std::uint16_t port = free_port();
        base::ProcessOptions options;
        options.search_path = base::search_path_from_env();
        options.set_env.emplace_back("PORT", std::to_string(port));
        // Nobody reads the peer's output, and a pipe left unread could fill and block it.
        options.stdout_mode = base::Output::null;
        options.stderr_mode = base::Output::null;
        // A child that did not listen in time is dropped at the end of its attempt, and its
        // process group goes with it before the next one starts.
        options.kill_group_on_drop = true;
        auto child = base::Child::spawn("node", {script.string(), "streamableHttp"}, options);
        // Failing to start node has nothing to do with the port, so it is not tried again.
        if (!child)
            throw std::runtime_error("MCP peer: " + child.error().message());
        if (wait_until_listening(port, std::chrono::seconds(20))) {
            impl_->child = std::move(*child);
            impl_->port = port;
            return;
        }
    }
    throw std::runtime_error("MCP peer: server-everything did not listen");
}

// Defaulted here because unique_ptr needs the complete Impl to delete it; dropping the child ends
// the peer.
EverythingHttpServer::~EverythingHttpServer() = default;

std::string EverythingHttpServer::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/mcp";
}

}  // namespace tolm::testing::mcp
