// One credential rotation of an own server on loopback, as the tool's live backend runs it (a ticket from the
// control plane over HTTPS, then one MCP session with the node agent over HTTPS under the certificate pin:
// initialize, the initialized notice, two pages of the tool list, the rotation, the end of the session),
// against the same seven requests made by plain curl with one easy handle per server and the JSON read with
// the same parser. Both sides make the agent restart its ss-server on a new port, which costs the same on
// each. The goal: the backend within 2x of curl.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/control_plane/client.hpp"
#include "src/control_plane/control_plane_test_support.hpp"
#include "src/node_agent/driver.hpp"
#include "src/node_agent/session.hpp"
#include "src/node_agent/ticket.hpp"
#include "testing/http_server.hpp"
#include "testing/node_agent.hpp"
#include "testing/test_ca.hpp"

namespace {

using nlohmann::json;

// The control plane that hands out the agent's ticket, and the agent itself, for the whole run.
struct RotationWorld {
    // Declared first because control and agent are built from it; members are destroyed in reverse
    // order, so it also outlives them.
    tolm::testing::TestCa ca;
    tolm::testing::ScriptedHttpServer control{ca};
    tolm::testing::FakeNodeAgent agent{ca, "agent-token"};

    // The ticket reply is rendered once, here. "tok" is both the session set for the live backend
    // and the bearer token that rotate_by_curl sends itself.
    RotationWorld() {
        control.on("POST", "/v1/servers/srv_bench/agent-token",
                   tolm::testing::ScriptedResponse::json(200, agent.ticket().dump()));
        tolm::control_plane::configure({control.base_url(), ca.ca_file().string()});
        tolm::control_plane::test::use_session("tok");
    }
};

// Built on the first call and shared by both benchmarks. Call it before using the live backend,
// since the constructor is what points the control-plane client at the loopback server.
RotationWorld& world() {
    static RotationWorld w;
    return w;
}

void BM_RotationByLiveBackend(benchmark::State& state) {
    auto& w = world();
    tolm::node_agent::ControlPlaneTickets tickets;
    tolm::node_agent::HttpMcpRunner runner;
    for (auto _ : state) {
        auto report = tolm::node_agent::with_ticket<tolm::node_agent::RotateReport>(
            tickets, "srv_bench", "node_rotate", tolm::node_agent::kAgentWait,
            [&runner](const tolm::node_agent::AgentTicket& t, bool pin, tolm::base::Deadline d) {
                return runner.rotate(t, pin, d);
            });
        if (!report) {
            state.SkipWithError(report.error().text.c_str());
            break;
        }
        benchmark::DoNotOptimize(report->port);
    }
    // The agent is shared and nothing here resets its count, so the figure can include rotations
    // of earlier runs.
    state.counters["rotations"] = static_cast<double>(w.agent.rotations());
}

// libcurl may deliver a body in several pieces, none null-terminated, hence the append with an
// explicit length. Returning a count other than the one received would make it abort the transfer.
size_t bench_collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line. "Mcp-Session-Id: abc" matches on its first 15
// characters in lower case, as header names ignore case, and leaves "abc" after trimming. Other
// lines are passed over but still reported as consumed.
size_t bench_session_header(char* data, size_t size, size_t count, void* user) {
    const std::string line(data, size * count);
    constexpr std::string_view kName = "mcp-session-id:";
    if (line.size() > kName.size()) {
        std::string lower = line.substr(0, kName.size());
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == kName) {
            std::string value = line.substr(kName.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                value.pop_back();
            *static_cast<std::string*>(user) = value;
        }
    }
    return size * count;
}

// One request on `easy`; the body, or nothing when the transfer failed.
std::optional<std::string> curl_call(CURL* easy, const char* method, const std::string& url,
                                     const std::vector<std::string>& headers, const std::string& body,
                                     std::string* session = nullptr) {
    curl_slist* list = nullptr;
    for (const auto& h : headers)
        list = curl_slist_append(list, h.c_str());
    std::string answer;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Setting a body below makes libcurl send a POST; this replaces just the method word, so the
    // closing DELETE can use the same code with an empty body.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    // libcurl keeps pointers to the header list and the body, not copies, so both must stay alive
    // until curl_easy_perform returns.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench_collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    // Options stay on a reused handle, so the header callback is set or cleared on each call;
    // otherwise later requests would still write through the pointer from the initialize call.
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, session ? &bench_session_header : nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, session);
    const CURLcode rc = curl_easy_perform(easy);
    curl_slist_free_all(list);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 3xx status counts as a failure. A success with no body
    // gives an empty string, which is distinct from nothing.
    if (rc != CURLE_OK || status >= 300)
        return std::nullopt;
    return answer;
}

CURL* bench_handle(const std::string& ca_file) {
    CURL* easy = curl_easy_init();
    // An empty proxy overrides proxy variables in the environment, so requests go straight to
    // loopback. The caller must clean up the handle.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    return easy;
}

json rpc(int id, const char* method, json params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The rotation's requests by curl; false when one of them failed.
bool rotate_by_curl(RotationWorld& w) {
    const std::string ca_file = w.ca.ca_file().string();
    CURL* control = bench_handle(ca_file);
    CURL* agent = bench_handle(ca_file);
    // Every return below goes through finish, so both handles are released on each path.
    const auto finish = [&](bool ok) {
        curl_easy_cleanup(control);
        curl_easy_cleanup(agent);
        return ok;
    };
    const auto ticket_text =
        curl_call(control, "POST", w.control.base_url() + "/v1/servers/srv_bench/agent-token",
                  {"Authorization: Bearer tok", "Content-Type: application/json"}, "{}");
    if (!ticket_text)
        return finish(false);
    const json ticket = json::parse(*ticket_text, nullptr, false);
    if (!ticket.is_object())
        return finish(false);
    const std::string endpoint = ticket.value("endpoint", "");
    std::vector<std::string> headers = {"Authorization: Bearer " + ticket.value("token", ""),
                                        "Content-Type: application/json",
                                        "Accept: application/json, text/event-stream"};
    std::string session;
    const json init = rpc(1, "initialize",
                          {{"protocolVersion", "2025-11-25"},
                           {"capabilities", json::object()},
                           {"clientInfo", {{"name", "tolm"}, {"version", "bench"}}}});
    // The session id arrives in a response header, so the body is not read, and an answer without
    // the id is a failure.
    if (!curl_call(agent, "POST", endpoint, headers, init.dump(), &session) || session.empty())
        return finish(false);
    headers.push_back("Mcp-Session-Id: " + session);
    // A notification carries no id, so rpc() cannot build it.
    const json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    if (!curl_call(agent, "POST", endpoint, headers, initialized.dump()))
        return finish(false);
    // A null cursor sends empty params, which asks for the first page. A string nextCursor leads
    // to another request; a reply without one, or an unreadable one, sets null and ends the loop.
    // Initialize used id 1, so two pages take 2 and 3 and the tool call gets 4.
    json cursor;
    int id = 2;
    do {
        const json params = cursor.is_string() ? json{{"cursor", cursor}} : json::object();
        const auto page = curl_call(agent, "POST", endpoint, headers, rpc(id++, "tools/list", params).dump());
        if (!page)
            return finish(false);
        const json listed = json::parse(*page, nullptr, false);
        cursor = listed.is_object() && listed.contains("result")
                     ? listed["result"].value("nextCursor", json())
                     : json();
    } while (cursor.is_string());
    const auto called = curl_call(
        agent, "POST", endpoint, headers,
        rpc(id, "tools/call", {{"name", "rotate_credentials"}, {"arguments", {{"reason", "user"}}}}).dump());
    if (!called)
        return finish(false);
    const json answer = json::parse(*called, nullptr, false);
    // JSON-RPC can report an error under HTTP status 200, so the body must hold a result. The
    // session is ended either way before the outcome is returned.
    const bool rotated = answer.is_object() && answer.contains("result");
    const bool ended = curl_call(agent, "DELETE", endpoint, headers, "").has_value();
    return finish(rotated && ended);
}

void BM_RotationByCurl(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        if (!rotate_by_curl(w)) {
            state.SkipWithError("a request of the rotation failed");
            break;
        }
    }
    state.counters["rotations"] = static_cast<double>(w.agent.rotations());
}

// Wall time counts the waits on the servers, which CPU time would leave out.
BENCHMARK(BM_RotationByLiveBackend)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RotationByCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
