// The Clash API client and the probes against the real proxy-core stand-in (a shadowsocks node served by
// Debian's ss-server behind it) and against scripted loopback servers for the answers a healthy core never
// gives.
#include "src/supervisor/health.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stdexcept>

#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/process.hpp"
#include "src/supervisor/manager.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime {
namespace {

using nlohmann::json;
using testing::ScriptedHttpServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

constexpr const char* kSecret = "health-secret";

// Checks the error's kind and code before handing back its text, so every message comparison made
// through it also pins the error class. The checks are EXPECTs because a fatal ASSERT cannot be
// used in a function that returns a value.
std::string clash_text(const RuntimeError& e) {
    EXPECT_EQ(e.kind, RuntimeErrorKind::Clash);
    EXPECT_STREQ(e.code(), "RUNTIME_CLASH_UPSTREAM_ERROR");
    return e.display();
}

// Searching backwards from position 0 can only match at the start, so this neither scans the whole
// text nor fails on a text shorter than the prefix. It serves messages whose tail comes from
// elsewhere, such as a transport or JSON parser's wording.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// One `sing-box run` with a mixed inbound and the Clash API on free loopback ports. Outbounds: "node-ss"
// (the ss-server node, which also carries all routed traffic), "node-dead" (a shadowsocks node on a port
// nobody listens on) and "direct".
class StandinCore {
  public:
    // Returns only once the expected ports accept connections and throws otherwise, so a test body
    // can use the core at once without a check. `env` goes to the process and also decides which
    // ports are waited for.
    explicit StandinCore(const testing::SsServer& node,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
        // With the API switched off its port never opens. Waiting for it would use up 15 s in each
        // of the five attempts and then fail, although the core is running.
        const bool api_expected = std::none_of(
            env.begin(), env.end(), [](const auto& kv) { return kv.first == "TOLM_STANDIN_NO_API"; });
        // A port picked by the kernel may be taken by someone else before the core binds it: try again then.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Both ports are drawn again on every attempt and the configuration is rewritten after
            // them, because document() reads these two members. Changing the order would start the
            // core on stale ports.
            mixed_port_ = testing::free_port();
            api_port_ = testing::free_port();
            auto config = dir_.path() / "config.json";
            // The stream is a temporary that is destroyed at the end of this statement, so the
            // file is flushed and closed before the core is spawned to read it.
            std::ofstream(config) << document(node).dump(2);
            base::ProcessOptions o;
            o.set_env = env;
            // Both streams go to one log file, so nothing has to keep reading a pipe while the
            // core runs; a pipe that nobody drains can fill up and block the process.
            o.stdout_mode = base::Output::file;
            o.stderr_mode = base::Output::file;
            o.stdout_path = (dir_.path() / "core.log").string();
            o.stderr_path = o.stdout_path;
            auto child =
                base::Child::spawn(testing::standin_core().string(), {"run", "-c", config.string()}, o);
            if (!child)
                throw std::runtime_error("cannot start the proxy-core stand-in");
            // Kept in the member before the wait below, so the failure path can still stop the
            // process.
            child_ = std::move(child).value();
            // The ports are awaited one after the other, so one attempt can take up to 30 s. When
            // the mixed port never opens, the API port is not waited for at all.
            bool up = testing::wait_until_listening(mixed_port_, 15s) &&
                      (!api_expected || testing::wait_until_listening(api_port_, 15s));
            if (up)
                return;
            // The old process is killed and given up to 5 s to end before the next attempt
            // rewrites the same config.json and sends its output to the same core.log.
            child_.kill();
            (void)child_.wait(5s);
        }
        throw std::runtime_error("the proxy-core stand-in did not come up");
    }

    std::uint16_t mixed_port() const { return mixed_port_; }
    // Must stay the same address that document() writes into the configuration, or the clients
    // would talk to a port the core does not serve.
    std::string controller() const { return "127.0.0.1:" + std::to_string(api_port_); }

  private:
    // Reads mixed_port_ and api_port_, so both must be set before the call.
    json document(const testing::SsServer& node) const {
        json ss = {{"type", "shadowsocks"},      {"tag", "node-ss"},        {"server", node.host()},
                   {"server_port", node.port()}, {"method", node.method()}, {"password", node.password()}};
        // The dead node is a copy of the working one with only the tag and the port changed. A
        // failure of "node-dead" therefore comes from the closed port and not from a wrong method
        // or password.
        json dead = ss;
        dead["tag"] = "node-dead";
        dead["server_port"] = testing::free_port();
        return testing::standin_config(mixed_port_, "127.0.0.1:" + std::to_string(api_port_), kSecret,
                                       {ss, dead, {{"type", "direct"}, {"tag", "direct"}}});
    }

    // Members are destroyed in reverse order, so child_ goes first, while the directory with its
    // configuration and log still exists.
    testing::TempDir dir_;
    std::uint16_t mixed_port_ = 0;
    std::uint16_t api_port_ = 0;
    base::Child child_;
};

// The core counts relayed bytes once it has passed them on, which may be a moment after the client has its
// answer: sample until the totals show traffic (or give up after a generous wait).
base::Result<std::optional<ConnectionSample>, RuntimeError> sample_with_traffic(const ClashApi& api) {
    // A steady clock keeps the deadline right even if the system time is changed during the wait.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        auto sample = api.connection_sample();
        // The result, then the optional, then the totals are tested in this order; each step
        // guards the dereference in the next. Both directions must have counted, since one total
        // may move before the other.
        bool counted =
            sample && sample->has_value() && (*sample)->upload_total > 0 && (*sample)->download_total > 0;
        // At the deadline the last answer is returned as it is, be it an error, an empty sample or
        // zero totals. Callers must check all three layers themselves.
        if (counted || std::chrono::steady_clock::now() > give_up)
            return sample;
        base::sleep_for(base::CancellationToken::none(), 20ms);
    }
}

// The public endpoints, played on loopback: a 204 page and an IP echo.
struct PublicEndpoints {
    ScriptedHttpServer web;
    // The IP answer ends in a line break, as echo pages often do, so the probes have to trim it
    // before they can report the bare address.
    PublicEndpoints() {
        web.on("GET", "/generate_204", ScriptedResponse::text(204, ""));
        web.on("GET", "/ip", ScriptedResponse::text(200, "203.0.113.7\n"));
    }
    std::string check_url() const { return web.url("/generate_204"); }
    std::string ip_url() const { return web.url("/ip"); }
};

// GoogleTest builds a new fixture for each test, so the request counts of the web server start at
// zero every time. The StandinCore is a local of the test body and is gone before the node and the
// pages it uses.
class HealthWithCore : public ::testing::Test {
  protected:
    testing::SsServer node_;
    PublicEndpoints public_;
};

TEST_F(HealthWithCore, ApiAnswersVersionDelayAndConnectionsOfARunningCore) {
    StandinCore core(node_);
    // The third argument is the page the core itself fetches for a delay test, so those fetches
    // show up in the request count of public_.web.
    ClashApi api(core.controller(), kSecret, public_.check_url());
    EXPECT_EQ(api.base(), "http://" + core.controller());
    EXPECT_EQ(api.timeout(), 1000ms);

    auto version = api.version();
    ASSERT_TRUE(version) << version.error().display();
    EXPECT_TRUE(starts_with(version->version, "sing-box ")) << version->version;
    EXPECT_TRUE(api.healthy());

    // The core fetched the 204 page through the ss-server node to measure the delay.
    auto delay = api.delay("node-ss");
    ASSERT_TRUE(delay) << delay.error().display();
    EXPECT_LT(*delay, 3000u);
    // A lower bound is enough: it proves that the measurement reached the page, without fixing how
    // many fetches one measurement takes.
    EXPECT_GE(public_.web.request_count(), 1u);

    auto missing = api.delay("node-gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DelayErrorKind::NotFound);
    EXPECT_EQ(missing.error().display(), "proxy not found in the running config");
    // A tag with a slash stays one path segment: it names no outbound, rather than another endpoint.
    auto slashed = api.delay("node-ss/delay");
    ASSERT_FALSE(slashed);
    EXPECT_EQ(slashed.error().kind, DelayErrorKind::NotFound);

    // The tag exists, so this is not NotFound: the core answers with a 5xx status because it could
    // not reach the page through the dead node, and the status goes into the message.
    auto dead = api.delay("node-dead");
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().kind, DelayErrorKind::Other);
    EXPECT_TRUE(starts_with(dead.error().display(), "GET /proxies/node-dead/delay returned HTTP 5"))
        << dead.error().display();

    // This fetch gives the core relayed traffic in both directions, which sample_with_traffic then
    // waits to see in the totals.
    auto probe = DataPlaneProbe::create(public_.check_url(), core.mixed_port());
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->ok());
    auto sample = sample_with_traffic(api);
    ASSERT_TRUE(sample) << sample.error().display();
    ASSERT_TRUE(sample->has_value());
    EXPECT_TRUE((*sample)->connections.has_value());
    EXPECT_GT((*sample)->upload_total, 0u);
    EXPECT_GT((*sample)->download_total, 0u);

    // The same core and address with a wrong secret: the refusal is an HTTP answer, so the message
    // names the status, and healthy() is false although the API is up.
    ClashApi intruder(core.controller(), "not-the-secret", public_.check_url());
    EXPECT_FALSE(intruder.healthy());
    EXPECT_EQ(clash_text(intruder.version().error()),
              "clash api error: GET /version returned HTTP 401 Unauthorized");
    EXPECT_EQ(clash_text(intruder.connection_sample().error()),
              "clash api error: GET /connections returned HTTP 401 Unauthorized");
}

// Two independent signs show that the exit lookup took the proxy path: the core's totals grow and
// the page sees the request. The direct lookup then adds one more request to the same page.
TEST_F(HealthWithCore, ProbesGoThroughTheMixedPortAndTheNode) {
    StandinCore core(node_);
    auto exit_probe = ExitIpProbe::create(public_.ip_url(), core.mixed_port());
    ASSERT_TRUE(exit_probe);
    auto exit_ip = exit_probe->check();
    ASSERT_TRUE(exit_ip) << exit_ip.error().display();
    EXPECT_EQ(*exit_ip, std::optional<std::string>("203.0.113.7"));

    // The lookup really passed through the core.
    ClashApi api(core.controller(), kSecret, public_.check_url());
    auto sample = sample_with_traffic(api);
    ASSERT_TRUE(sample && sample->has_value());
    EXPECT_GT((*sample)->download_total, 0u);
    // The exact count holds because this test runs no delay test, which would make the core fetch
    // from the same server and raise it.
    EXPECT_EQ(public_.web.request_count(), 1u);

    auto direct = DirectIpProbe::create(public_.ip_url());
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->check().value(), std::optional<std::string>("203.0.113.7"));
    EXPECT_EQ(public_.web.request_count(), 2u);

    // Statuses through the core: any final status from 200 to 399 means the data plane works.
    public_.web.on("GET", "/moved", ScriptedResponse::redirect(302, public_.check_url()));
    public_.web.on("GET", "/ok", ScriptedResponse::text(200, "fine"));
    public_.web.on("GET", "/broken", ScriptedResponse::text(500, "no"));
    // "/missing" has no registered answer and must fail. "/moved" leads to the 204 page; both 302
    // and 204 lie in the accepted range, so this row does not tell whether the redirect was
    // followed.
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"/generate_204", true}, {"/ok", true}, {"/moved", true}, {"/missing", false}, {"/broken", false}};
    for (const auto& c : cases) {
        // Each path is tried through the mixed port and then directly; both kinds of probe must
        // reach the same verdict from the same status.
        auto probe = DataPlaneProbe::create(public_.web.url(c.path), core.mixed_port());
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->ok(), c.ok) << c.path;
        auto direct_probe = DataPlaneProbe::direct(public_.web.url(c.path));
        ASSERT_TRUE(direct_probe);
        EXPECT_EQ(direct_probe->ok(), c.ok) << c.path << " (direct)";
    }
}

TEST_F(HealthWithCore, CoreWhoseApiFailsOrIsMissing) {
    {
        // Here the API is reachable but answers 500, so the errors take the "returned HTTP" form.
        // The next block has no API at all and gets the transport form, with a colon straight
        // after the path.
        StandinCore core(node_, {{"TOLM_STANDIN_API_500", "1"}});
        ClashApi api(core.controller(), kSecret, public_.check_url());
        EXPECT_FALSE(api.healthy());
        EXPECT_EQ(clash_text(api.version().error()),
                  "clash api error: GET /version returned HTTP 500 Internal Server Error");
        EXPECT_EQ(clash_text(api.connection_sample().error()),
                  "clash api error: GET /connections returned HTTP 500 Internal Server Error");
        // Unlike the version and connections errors, the delay error also quotes the answer's body
        // after the status, which keeps the core's own reason.
        auto delay = api.delay("node-ss");
        ASSERT_FALSE(delay);
        EXPECT_EQ(
            delay.error().display(),
            R"(GET /proxies/node-ss/delay returned HTTP 500 Internal Server Error: {"message":"internal error"})");
    }
    {
        // The constructor sees this variable and waits for the mixed port only; the controller
        // address still names a port, but the core does not open it.
        StandinCore core(node_, {{"TOLM_STANDIN_NO_API", "1"}});
        ClashApi api(core.controller(), kSecret, public_.check_url());
        EXPECT_FALSE(api.healthy());
        EXPECT_TRUE(starts_with(clash_text(api.version().error()), "clash api error: GET /version: "));
        EXPECT_TRUE(
            starts_with(clash_text(api.connection_sample().error()), "clash api error: GET /connections: "));
        auto delay = api.delay("node-ss");
        ASSERT_FALSE(delay);
        EXPECT_TRUE(starts_with(delay.error().display(), "GET /proxies/node-ss/delay: "))
            << delay.error().display();
        // The proxy itself still carries traffic.
        auto probe = DataPlaneProbe::create(public_.check_url(), core.mixed_port());
        ASSERT_TRUE(probe);
        EXPECT_TRUE(probe->ok());
    }
}

// ---- answers a healthy core never gives -------------------------------------------------------------------

class ScriptedApi : public ::testing::Test {
  protected:
    // Must be declared before api_, whose initializer asks it for the port.
    ScriptedHttpServer server_;
    // The page address is only passed along as text in the query of a delay test. The scripted
    // server plays the core, so nothing in these tests fetches it.
    ClashApi api_{"127.0.0.1:" + std::to_string(server_.port()), "k3y", "http://198.51.100.1/generate_204"};
};

TEST_F(ScriptedApi, RequestsCarryTheBearerSecretAndAnEncodedTag) {
    // The wildcard is registered first, yet "/version" below gets its own answer, so an exact path
    // wins. The delay request falls through to this 404.
    server_.on("GET", "*", ScriptedResponse::json(404, R"({"message":"Resource not found"})"));
    server_.on("GET", "/version",
               ScriptedResponse::json(200, R"({"version":"x","premium":true,"extra":[1]})"));
    auto v = api_.version();
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->version, "x");
    EXPECT_TRUE(v->premium);
    EXPECT_FALSE(v->meta);

    // The tag holds a space and every character that could end a path segment or start a query. It
    // must arrive as one segment, and the 404 must read as NotFound even though its body speaks of
    // a resource.
    auto d = api_.delay("node-a b/c?d=1&e");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, DelayErrorKind::NotFound);

    auto requests = server_.requests();
    // Exactly one request per call: nothing is retried after the 404. The order is the order of
    // the calls, so index 1 below is the delay request.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer k3y"));
    }
    // In the tag, space becomes %20, "/" %2F, "?" %3F, "=" %3D and "&" %26. The page address is
    // encoded the same way, or its own characters could be read as part of the query. The core's
    // limit of 3000 ms is shorter than the 6 s of the request, which leaves the core time to
    // report its own time-out.
    EXPECT_EQ(requests[1].target,
              "/proxies/node-a%20b%2Fc%3Fd%3D1%26e/"
              "delay?timeout=3000&url=http%3A%2F%2F198.51.100.1%2Fgenerate_204");
}

TEST_F(ScriptedApi, VersionFailures) {
    // A redirect is an answer, not something to follow.
    server_.on("GET", "/version", ScriptedResponse::redirect(302, server_.url("/elsewhere")));
    EXPECT_EQ(clash_text(api_.version().error()), "clash api error: GET /version returned HTTP 302 Found");
    // One request in total proves that the target of the redirect was not fetched.
    EXPECT_EQ(server_.request_count(), 1u);

    // The keys may be absent, but a key that is present must have the right type, so a text in
    // `meta` fails the whole answer even though callers mostly care about the version.
    struct Case {
        const char* body;
        const char* message_start;
    } cases[] = {
        {"not json", "clash api error: GET /version body: "},
        {R"(["version"])", "clash api error: GET /version body: invalid type: array"},
        {R"({"version":7})", "clash api error: GET /version body: invalid type for `version`"},
        {R"({"meta":"yes"})", "clash api error: GET /version body: invalid type for `meta`"},
    };
    for (const auto& c : cases) {
        // Registering the same path again replaces its answer, which lets one server and one
        // client serve every row.
        server_.on("GET", "/version", ScriptedResponse::json(200, c.body));
        auto v = api_.version();
        ASSERT_FALSE(v) << c.body;
        EXPECT_TRUE(starts_with(clash_text(v.error()), c.message_start)) << v.error().display();
        EXPECT_FALSE(api_.healthy());
    }
    // An empty object is a valid answer with every field at its default, so liveness does not
    // depend on a version text being there.
    server_.on("GET", "/version", ScriptedResponse::json(200, "{}"));
    EXPECT_TRUE(api_.healthy());
}

TEST_F(ScriptedApi, DelayAnswers) {
    // Only a non-negative integer counts as a delay; 12.5, -1, "5" and null all read as a missing
    // one. Valid JSON of another shape, such as an array around the object, gives the same text,
    // while "pong" is reported as invalid JSON. In the 404 row the status wins over a usable delay
    // in the body.
    struct Case {
        int status;
        std::string body;
        std::optional<std::uint64_t> ms;
        std::string message;  // for failures; NotFound shows its own text
    } cases[] = {
        {200, R"({"delay":0})", 0, ""},
        {200, R"({"delay":187,"meanDelay":190})", 187, ""},
        {200, R"({"delay":12.5})", std::nullopt, "delay response missing delay"},
        {200, R"({"delay":-1})", std::nullopt, "delay response missing delay"},
        {200, R"({"delay":"5"})", std::nullopt, "delay response missing delay"},
        {200, R"({"delay":null})", std::nullopt, "delay response missing delay"},
        {200, R"([{"delay":5}])", std::nullopt, "delay response missing delay"},
        {200, "pong", std::nullopt, "delay response is not valid JSON"},
        {404, R"({"delay":5})", std::nullopt, "proxy not found in the running config"},
        {504, R"({"message":"Timeout"})", std::nullopt,
         R"(GET /proxies/node-1/delay returned HTTP 504 Gateway Timeout: {"message":"Timeout"})"},
    };
    for (const auto& c : cases) {
        server_.on("GET", "/proxies/node-1/delay", ScriptedResponse::json(c.status, c.body));
        auto d = api_.delay("node-1");
        // Tests whether a value is present, not whether it is non-zero, so the row with a delay of
        // 0 is checked as a success.
        if (c.ms) {
            ASSERT_TRUE(d) << c.body << ": " << d.error().display();
            EXPECT_EQ(*d, *c.ms);
        } else {
            ASSERT_FALSE(d) << c.body;
            EXPECT_EQ(d.error().display(), c.message) << c.body;
            // NotFound goes with status 404 and nothing else, so a malformed 200 answer can never
            // pass for a missing outbound.
            EXPECT_EQ(d.error().kind == DelayErrorKind::NotFound, c.status == 404);
        }
    }

    // At most 200 characters of the body, counted as characters.
    std::string long_body;
    // The body has 150 + 100 = 250 characters in 400 bytes. A cut at 200 characters keeps all 150
    // two-byte letters and 50 of the x's; a cut at 200 bytes would keep only 100 letters and no x.
    for (int i = 0; i < 150; ++i)
        long_body += "é";  // two bytes each
    long_body += std::string(100, 'x');
    server_.on("GET", "/proxies/node-1/delay", ScriptedResponse::text(503, long_body));
    std::string expected = "GET /proxies/node-1/delay returned HTTP 503 Service Unavailable: ";
    for (int i = 0; i < 150; ++i)
        expected += "é";
    expected += std::string(50, 'x');
    EXPECT_EQ(api_.delay("node-1").error().display(), expected);
}

TEST_F(ScriptedApi, ConnectionsAnswers) {
    // A row has one of three outcomes: an error when error_start is set, a successful call without
    // a sample when `sample` is false, or a sample with the given count. A missing or null total
    // is the second, a total of the wrong type the first.
    struct Case {
        std::string body;
        bool sample;
        std::optional<std::uint32_t> count;
        std::string error_start;
    } cases[] = {
        {R"({"uploadTotal":10,"downloadTotal":20})", true, std::nullopt, ""},
        {R"({"uploadTotal":10,"downloadTotal":20,"connections":[{},{"id":"b"},3],"memory":9})", true, 3u, ""},
        {R"({"uploadTotal":10,"downloadTotal":20,"connections":null})", true, std::nullopt, ""},
        {R"({"downloadTotal":20,"connections":[]})", false, std::nullopt, ""},
        {R"({"uploadTotal":null,"downloadTotal":20})", false, std::nullopt, ""},
        {R"({"uploadTotal":-1,"downloadTotal":20})", false, std::nullopt,
         "clash api error: GET /connections body: invalid type for `uploadTotal`"},
        {R"({"uploadTotal":1.5,"downloadTotal":20})", false, std::nullopt,
         "clash api error: GET /connections body: invalid type for `uploadTotal`"},
        {R"({"uploadTotal":1,"downloadTotal":2,"connections":{}})", false, std::nullopt,
         "clash api error: GET /connections body: invalid type for `connections`"},
        {"[]", false, std::nullopt, "clash api error: GET /connections body: invalid type: array"},
        {"{", false, std::nullopt, "clash api error: GET /connections body: "},
    };
    for (const auto& c : cases) {
        server_.on("GET", "/connections", ScriptedResponse::json(200, c.body));
        auto s = api_.connection_sample();
        // The error rows have to be recognised first, because their `sample` is false as well and
        // they would otherwise be taken for an answer without totals.
        if (!c.error_start.empty()) {
            ASSERT_FALSE(s) << c.body;
            EXPECT_TRUE(starts_with(clash_text(s.error()), c.error_start)) << s.error().display();
            continue;
        }
        ASSERT_TRUE(s) << c.body << ": " << s.error().display();
        ASSERT_EQ(s->has_value(), c.sample) << c.body;
        if (c.sample) {
            // Every row that yields a sample uses the totals 10 and 20, so the rows differ only in
            // the count. The count is the array's length whatever the elements are:
            // [{},{"id":"b"},3] gives 3. An absent array gives no count rather than 0.
            EXPECT_EQ((*s)->upload_total, 10u);
            EXPECT_EQ((*s)->download_total, 20u);
            EXPECT_EQ((*s)->connections, c.count) << c.body;
        }
    }
    // The body "{}" would parse and give an empty success, so this error shows that the status is
    // looked at before the body.
    server_.on("GET", "/connections", ScriptedResponse::json(503, "{}"));
    EXPECT_EQ(clash_text(api_.connection_sample().error()),
              "clash api error: GET /connections returned HTTP 503 Service Unavailable");
}

// Every request gives up at its own time-out when the other side never answers.
TEST(HealthTimeouts, SilentPeersEndEachRequestAtItsTimeOut) {
    // The server takes the requests and never answers, so each call can end only through its own
    // time-out.
    ScriptedHttpServer silent;
    silent.on("GET", "*", ScriptedResponse::stall());
    ClashApi api("127.0.0.1:" + std::to_string(silent.port()), "k", silent.url("/generate_204"));
    // The five calls run at the same time, so the test lasts about as long as the slowest one, 6
    // s, instead of the sum of 1 + 6 + 2 + 5 + 5 = 19 s. The lambdas use `api` and `silent` by
    // reference; that holds even when an ASSERT returns early, because a future from std::async
    // waits for its task when destroyed, and the futures are destroyed before those two.
    auto version = std::async(std::launch::async, [&] { return api.version(); });
    auto delay = std::async(std::launch::async, [&] { return api.delay("node-1"); });
    auto connections = std::async(std::launch::async, [&] { return api.connection_sample(); });
    auto data_plane =
        std::async(std::launch::async, [&] { return DataPlaneProbe::direct(silent.url("/x"))->ok(); });
    auto direct_ip =
        std::async(std::launch::async, [&] { return DirectIpProbe::create(silent.url("/ip"))->check(); });

    auto v = version.get();
    ASSERT_FALSE(v);
    // A time-out has no status to report, so it shows up in the transport form of the message,
    // like a refused connection.
    EXPECT_TRUE(starts_with(clash_text(v.error()), "clash api error: GET /version: ")) << v.error().display();
    auto d = delay.get();
    ASSERT_FALSE(d);
    EXPECT_TRUE(starts_with(d.error().display(), "GET /proxies/node-1/delay: ")) << d.error().display();
    auto c = connections.get();
    ASSERT_FALSE(c);
    EXPECT_TRUE(starts_with(clash_text(c.error()), "clash api error: GET /connections: "))
        << c.error().display();
    // The data plane probe has no error to show; a time-out is simply false.
    EXPECT_FALSE(data_plane.get());
    auto ip = direct_ip.get();
    ASSERT_FALSE(ip);
    EXPECT_TRUE(starts_with(clash_text(ip.error()), "clash api error: direct ip probe: "))
        << ip.error().display();
}

TEST(HealthProbes, IpLookupAnswersAndFailures) {
    ScriptedHttpServer echo;
    auto probe = DirectIpProbe::create(echo.url("/ip")).value();
    // An empty `error` means the call succeeds. With no `ip` either, the page answered but not
    // with an address, which is a result and not an error; a status such as 429 is an error.
    struct Case {
        ScriptedResponse answer;
        std::optional<std::string> ip;
        std::string error;
    } cases[] = {
        {ScriptedResponse::text(200, "198.51.100.23\n"), "198.51.100.23", ""},
        {ScriptedResponse::text(200, " \t2001:DB8:0:0:0:0:0:1 \r\n"), "2001:db8::1", ""},
        {ScriptedResponse::text(200, "<html>rate limited</html>"), std::nullopt, ""},
        {ScriptedResponse::text(429, "slow down"), std::nullopt,
         "clash api error: direct ip probe returned HTTP 429 Too Many Requests"},
    };
    for (const auto& c : cases) {
        echo.on("GET", "/ip", c.answer);
        auto r = probe.check();
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, c.ip);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(clash_text(r.error()), c.error);
        }
    }

    // A redirect is followed to the page that answers.
    echo.on("GET", "/old-ip", ScriptedResponse::redirect(301, echo.url("/ip")));
    // Replaces the last answer of the loop, the 429, so that the redirect leads to a page with an
    // address.
    echo.on("GET", "/ip", ScriptedResponse::text(200, "192.0.2.1"));
    EXPECT_EQ(DirectIpProbe::create(echo.url("/old-ip"))->check().value(),
              std::optional<std::string>("192.0.2.1"));

    // A body cut short is a body failure, not an empty answer.
    ScriptedResponse cut = ScriptedResponse::chunks({{"192.0.2", 0ms}});
    // Announces 100 bytes and sends the 7 of "192.0.2". That fragment is no address, so a reader
    // that accepted the short body would report "no address" and hide the broken transfer.
    cut.chunked = false;
    cut.declared_length = 100;
    echo.on("GET", "/ip", cut);
    auto r = probe.check();
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(clash_text(r.error()), "clash api error: direct ip probe body: "))
        << r.error().display();
}

// Port 0 is refused by create() before any request is made. A port that is valid but closed passes
// create() and fails only when the probe runs.
TEST(HealthProbes, ProxiedProbesNeedAUsableMixedPort) {
    EXPECT_TRUE(starts_with(clash_text(DataPlaneProbe::create("http://127.0.0.1/generate_204", 0).error()),
                            "clash api error: invalid probe proxy: "));
    EXPECT_TRUE(starts_with(clash_text(ExitIpProbe::create("https://127.0.0.1/ip", 0).error()),
                            "clash api error: invalid exit ip proxy: "));

    // Nothing listens on the mixed port: the probe fails, it never goes around the proxy.
    ScriptedHttpServer web;
    web.on("GET", "/generate_204", ScriptedResponse::text(204, ""));
    web.on("GET", "/ip", ScriptedResponse::text(200, "192.0.2.1"));
    // Was free a moment ago, so a connection to it is refused. The web server is up and would
    // answer both paths, so a probe that bypassed the proxy would succeed here.
    const std::uint16_t closed = testing::free_port();
    EXPECT_FALSE(DataPlaneProbe::create(web.url("/generate_204"), closed)->ok());
    auto exit_ip = ExitIpProbe::create(web.url("/ip"), closed)->check();
    ASSERT_FALSE(exit_ip);
    EXPECT_TRUE(starts_with(clash_text(exit_ip.error()), "clash api error: exit ip probe: "))
        << exit_ip.error().display();
    // The strongest check of the three: a failed result alone would not show that no request
    // slipped past the proxy.
    EXPECT_EQ(web.request_count(), 0u);
}

TEST(HealthProbes, ParseExitIp) {
    // Compression takes the longest run of zero groups, and the first one on a tie:
    // 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3, while 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. A
    // leading zero as in "07" is refused. The row with the NUL byte passes its length, 11 + 1 + 4
    // = 16, because without it the string would end at the NUL and hold a valid address.
    struct Case {
        std::string body;
        std::optional<std::string> ip;
    } cases[] = {
        {"203.0.113.7\n", "203.0.113.7"},
        {"  2001:db8::1  ", "2001:db8::1"},
        {"\u3000\u00a0198.51.100.1\u2028", "198.51.100.1"},  // Unicode white space on both ends
        {"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
        {"::ffff:192.0.2.128", "::ffff:192.0.2.128"},
        {"::", "::"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"example.com", std::nullopt},
        {"203.0.113.7:8080", std::nullopt},
        {"[2001:db8::1]", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"203.0.113.07", std::nullopt},
        {"203.0.113", std::nullopt},
        {"203.0.113.7 203.0.113.8", std::nullopt},
        {std::string("203.0.113.7\0junk", 16), std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_exit_ip(c.body), c.ip) << c.body;
}

// ---- node latency and health events of the supervisor -----------------------------------------------------

class ManagerFigures : public ::testing::Test {
  protected:
    // The members are initialised in the order of their declaration, so the directory exists
    // before the manager and the manager before the subscription. Subscribing here means that
    // events_ sees whatever a test publishes later. No core is started; the tests set the state by
    // hand.
    ManagerFigures()
        : manager_(RuntimeManager::make(RuntimeConfig::make(dir_.path()))), events_(manager_->subscribe()) {}

    // A running launch of generation 7 on node "n1" whose Clash API is the scripted server.
    StartPlan plan() const {
        // The tag asked for is "node-" plus the node id, so "n1" leads to /proxies/node-n1/delay
        // on the scripted server.
        StartPlan p;
        p.controller = "127.0.0.1:" + std::to_string(api_.port());
        p.secret = "s";
        p.node_id = "n1";
        p.mixed_port = 7890;
        return p;
    }
    // The lock is held until the function returns and is free again before a test calls
    // probe_latency, which has to take it to store its result.
    void enter_running() {
        auto inner = manager_->inner.lock();
        inner->state = RuntimeState::Running;
        // The tests pass the same 7 to probe_latency; a measurement counts only while the two
        // match.
        inner->generation = 7;
        inner->plan = plan();
        // A marker that no scripted answer uses, so a test can tell an untouched value (999) from
        // a stored one (42) and from a cleared one.
        inner->node_latency_ms = 999;
    }
    // Copies the value out under the lock, so the comparison in the test runs without holding it.
    std::optional<std::uint64_t> stored() {
        auto inner = manager_->inner.lock();
        return inner->node_latency_ms;
    }
    // Empties the queue without waiting and returns the health events since the last call. Events
    // of other kinds are taken out and dropped. The payloads are copied because each event lives
    // for one turn of the loop only.
    std::vector<RuntimeHealthChangedPayload> drain() {
        std::vector<RuntimeHealthChangedPayload> out;
        while (auto e = events_.try_recv()) {
            if (const auto* h = e->as_health_changed())
                out.push_back(*h);
        }
        return out;
    }

    testing::TempDir dir_;
    ScriptedHttpServer api_;
    std::shared_ptr<RuntimeManager> manager_;
    RuntimeEventReceiver events_;
};

TEST_F(ManagerFigures, ProbeLatencyStoresTheNodeDelayOfTheCurrentLaunch) {
    api_.on("GET", "/proxies/node-n1/delay", ScriptedResponse::json(200, R"({"delay":42})"));
    enter_running();
    // Called directly, so the request, the store and the event are all finished when it returns
    // and need no waiting.
    probe_latency(manager_, plan(), 7);
    EXPECT_EQ(stored(), std::optional<std::uint64_t>(42));
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].node_latency_ms, std::optional<std::uint64_t>(42));
    auto request = api_.requests().at(0);
    EXPECT_EQ(request.header("Authorization"), std::optional<std::string>("Bearer s"));
    // The core is asked to fetch the configured connectivity-check page.
    EXPECT_NE(request.target.find("url=" + base::percent_encode(*manager_->config.connectivity_check_url)),
              std::string::npos)
        << request.target;

    // A failure clears the earlier value, says why at debug level, and is published too.
    api_.on("GET", "/proxies/node-n1/delay", ScriptedResponse::json(404, "{}"));
    // Installed just before the failing call. The expected line reads "node latency test failed
    // (node-n1): ..." in Chinese and ends with DelayError::display(), so a change to either
    // wording breaks this test.
    base::log::ScopedCapture capture;
    probe_latency(manager_, plan(), 7);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_TRUE(capture.contains("节点延迟测试失败（node-n1）：proxy not found in the running config"));
    // The failure is published as well, so listeners drop the old figure instead of showing a
    // stale one.
    events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].node_latency_ms, std::nullopt);
}

TEST_F(ManagerFigures, ProbeLatencyDropsAnswersThatArriveTooLate) {
    // Each case changes the launch while the request is in flight, as a restart, a node switch or a stop
    // would.
    struct Case {
        const char* what;
        // Works on the state that the manager's lock guards, so it may run only while the lock is
        // held, as the handler below does.
        std::function<void(Inner&)> change;
    } cases[] = {
        {"restarted", [](Inner& i) { i.generation += 1; }},
        {"node switched", [](Inner& i) { i.plan->node_id = "n2"; }},
        {"stopping", [](Inner& i) { i.state = RuntimeState::Stopping; }},
        {"plan gone", [](Inner& i) { i.plan.reset(); }},
    };
    for (const auto& c : cases) {
        // Restores generation, node, state and marker, since the case before has changed one of
        // them.
        enter_running();
        // The handler runs after the request has arrived and before the answer leaves, which
        // places the change exactly in the measurement's window without any sleeping.
        api_.on("GET", "/proxies/node-n1/delay", [&](const testing::RecordedRequest&) {
            // Taking the lock here works only because probe_latency holds none during its request;
            // if it did, both sides would wait for each other. The guard ends with the handler,
            // before the answer is sent.
            auto inner = manager_->inner.lock();
            c.change(*inner);
            return ScriptedResponse::json(200, R"({"delay":42})");
        });
        probe_latency(manager_, plan(), 7);
        // A late answer must neither store its 42 nor clear the value, because the marker now
        // belongs to another launch or to one that is ending.
        EXPECT_EQ(stored(), std::optional<std::uint64_t>(999)) << c.what;
        EXPECT_TRUE(drain().empty()) << c.what;
    }

    // A plan without a node measures nothing.
    enter_running();
    // Compared with the count so far, since the four cases above have already sent requests to
    // this server.
    const std::size_t asked = api_.request_count();
    StartPlan no_node = plan();
    no_node.node_id.reset();
    probe_latency(manager_, no_node, 7);
    EXPECT_EQ(api_.request_count(), asked);
    EXPECT_EQ(stored(), std::optional<std::uint64_t>(999));
    EXPECT_TRUE(drain().empty());
}

TEST_F(ManagerFigures, EmitHealthSendsFiguresOnlyWhileServing) {
    {
        // All figures are set while the manager is still idle, so their absence from the first
        // event comes from the state and not from missing data. The block releases the lock before
        // emit_health reads them.
        auto inner = manager_->inner.lock();
        inner->traffic = json{{"up", 1}};
        inner->connections = 3;
        inner->latency_ms = 120;
        inner->node_latency_ms = 80;
        inner->health.exit_ip = "203.0.113.7";
    }
    emit_health(*manager_);  // idle
    {
        auto inner = manager_->inner.lock();
        inner->state = RuntimeState::Running;
    }
    emit_health(*manager_);
    {
        auto inner = manager_->inner.lock();
        // Only the exit address is removed; both latencies stay stored, so the third event shows
        // what is held back at sending time.
        inner->health.exit_ip.reset();
    }
    emit_health(*manager_);

    // Each of the three calls publishes one event and they are drained in that order: idle,
    // running, running without an exit address.
    auto events = drain();
    ASSERT_EQ(events.size(), 3u);
    // Converts the payload to JSON so that the first event is checked in the form listeners
    // receive, with its key names and nulls.
    json idle = events[0];
    EXPECT_EQ(idle["contract_version"], "2.32.0");
    EXPECT_TRUE(idle["traffic"].is_null());
    EXPECT_TRUE(idle["connections"].is_null());
    EXPECT_TRUE(idle["latency_ms"].is_null());
    EXPECT_TRUE(idle["node_latency_ms"].is_null());
    // The health part is sent in every state; being idle blanks the figures next to it, not the
    // snapshot itself.
    EXPECT_EQ(idle["health"]["exit_ip"], "203.0.113.7");
    const std::string at = idle["emitted_at"];
    // A UTC time with milliseconds, YYYY-MM-DDTHH:MM:SS.mmmZ, has 10 + 1 + 12 + 1 = 24 characters,
    // so a missing or longer fraction would fail here.
    EXPECT_EQ(at.size(), 24u) << at;
    EXPECT_EQ(at.back(), 'Z');

    // The same stored figures as in the first event; the change to Running alone makes them
    // visible.
    EXPECT_EQ(events[1].traffic, std::optional<json>(json{{"up", 1}}));
    EXPECT_EQ(events[1].connections, std::optional<std::uint32_t>(3));
    EXPECT_EQ(events[1].latency_ms, std::optional<std::uint64_t>(120));
    EXPECT_EQ(events[1].node_latency_ms, std::optional<std::uint64_t>(80));

    // Without a known exit address the exit latency means nothing; the node latency still does.
    EXPECT_EQ(events[2].latency_ms, std::nullopt);
    EXPECT_EQ(events[2].node_latency_ms, std::optional<std::uint64_t>(80));
}

}  // namespace
}  // namespace tolm::runtime
