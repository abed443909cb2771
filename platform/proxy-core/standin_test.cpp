// The `sing-box` program end to end: its command line, real Shadowsocks servers behind it, curl in front of
// it, and its Clash API over HTTP.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/process.hpp"
#include "platform/proxy-core/crypto/aes.hpp"
#include "platform/proxy-core/kept_answer_test_support.hpp"
#include "platform/ruleset/ruleset.hpp"
#include "testing/http_server.hpp"
#include "testing/ports.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"

namespace tolm::proxycore {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBinary = TOLM_SINGBOX_PATH;

json ss_outbound(const std::string& tag, const testing::SsServer& s) {
    return {{"type", "shadowsocks"},   {"tag", tag},           {"server", s.host()},
            {"server_port", s.port()}, {"method", s.method()}, {"password", s.password()}};
}

// A configuration with the given node outbounds behind the selector "proxy", routed by default through it.
json document(std::uint16_t mixed, std::uint16_t api, const std::vector<json>& nodes) {
    json outbounds = json::array();
    json tags = json::array();
    for (const auto& n : nodes) {
        outbounds.push_back(n);
        tags.push_back(n["tag"]);
    }
    outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", tags}, {"default", tags[0]}});
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    return {
        {"log", {{"level", "debug"}, {"timestamp", true}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}}},
        {"outbounds", outbounds},
        {"route", {{"final", "proxy"}, {"rules", json::array()}}},
        {"experimental",
         {{"clash_api", {{"external_controller", fmt::format("127.0.0.1:{}", api)}, {"secret", "t0p"}}}}}};
}

// One running `sing-box run`, its configuration and log in a temporary directory.
class Core {
  public:
    explicit Core(const json& doc, std::vector<std::pair<std::string, std::string>> env = {}) {
        config_ = dir_.path() / "config.json";
        log_ = dir_.path() / "core.log";
        std::ofstream(config_) << doc.dump(2);
        base::ProcessOptions o;
        o.set_env = std::move(env);
        o.stdout_mode = base::Output::file;
        o.stderr_mode = base::Output::file;
        o.stdout_path = log_.string();
        o.stderr_path = log_.string();
        child_ = std::move(base::Child::spawn(kBinary, {"run", "-c", config_.string()}, o).value());
    }
    base::Child& child() { return child_; }
    std::string log() const { return tolm::base::read_file(log_).value_or(""); }
    // Waits for the process to end on its own.
    std::optional<base::ExitStatus> wait_exit(std::chrono::milliseconds limit = 10s) {
        auto r = child_.wait(limit);
        if (!r)
            return std::nullopt;
        return *r;
    }

  private:
    testing::TempDir dir_;
    std::filesystem::path config_;
    std::filesystem::path log_;
    base::Child child_;
};

struct Fetch {
    int exit_code = -1;
    std::string body;
};

// curl through the mixed port: "http" proxies plain HTTP, "connect" tunnels it, "socks" uses SOCKS5.
// `max_seconds` bounds a fetch that is expected to fail by hanging (ss-server keeps a connection with a bad
// password open instead of closing it, so that probes learn nothing).
Fetch fetch(std::uint16_t mixed, const std::string& mode, const std::string& url, int max_seconds = 30) {
    std::vector<std::string> args = {"-sS", "--max-time", std::to_string(max_seconds), "--noproxy", ""};
    if (mode == "socks") {
        args.insert(args.end(), {"--socks5-hostname", fmt::format("127.0.0.1:{}", mixed)});
    } else {
        args.insert(args.end(), {"-x", fmt::format("http://127.0.0.1:{}", mixed)});
        if (mode == "connect")
            args.push_back("-p");
    }
    args.push_back("-f");
    args.push_back(url);
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    o.timeout = 60s;
    auto r = base::run("curl", args, o);
    if (!r)
        return {};
    return {r->status.exited ? r->status.code : -1, r->stdout_bytes};
}

std::string expected_body(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = testing::generated_byte(i);
    return s;
}

class Api {
  public:
    Api(std::uint16_t port, std::string secret) : client_("127.0.0.1", port) {
        testing::warm_http_library();
        client_.set_connection_timeout(5);
        client_.set_read_timeout(15);
        if (!secret.empty())
            client_.set_bearer_token_auth(secret);
    }
    httplib::Result get(const std::string& path) { return client_.Get(path); }
    httplib::Result put(const std::string& path, const json& body) { return put_text(path, body.dump()); }
    httplib::Result put_text(const std::string& path, const std::string& body) {
        return client_.Put(path, body, "application/json");
    }
    httplib::Result del(const std::string& path) { return client_.Delete(path); }

  private:
    httplib::Client client_;
};

// Up once its API answers.
void wait_ready(std::uint16_t api_port) {
    ASSERT_TRUE(testing::wait_until_listening(api_port, 15s));
}

TEST(StandinCommandLine, ReportsItsVersionAndChecksConfigurations) {
    auto v = base::run(kBinary, {"version"}).value();
    EXPECT_TRUE(v.status.success());
    EXPECT_EQ(v.stdout_bytes.substr(0, v.stdout_bytes.find('\n')), "sing-box version " TOLM_STANDIN_VERSION);

    testing::TempDir dir;
    auto good = dir.path() / "good.json";
    std::ofstream(good) << document(7890, 9090, {{{"type", "direct"}, {"tag", "node-1"}}}).dump();
    auto ok = base::run(kBinary, {"check", "-c", good.string()}).value();
    EXPECT_TRUE(ok.status.success()) << ok.stderr_bytes;

    auto bad = dir.path() / "bad.json";
    json doc = document(7890, 9090, {{{"type", "direct"}, {"tag", "node-1"}}});
    doc["route"]["rule_set"] = {
        {{"type", "local"}, {"tag", "geoip-cn"}, {"format", "binary"}, {"path", "/nope"}}};
    std::ofstream(bad) << doc.dump();
    auto refused = base::run(kBinary, {"check", "-c", bad.string()}).value();
    EXPECT_FALSE(refused.status.success());
    EXPECT_NE(refused.stderr_bytes.find("parse rule-set geoip-cn"), std::string::npos)
        << refused.stderr_bytes;
    EXPECT_EQ(std::count(refused.stderr_bytes.begin(), refused.stderr_bytes.end(), '\n'), 1);

    EXPECT_FALSE(base::run(kBinary, {"check"}).value().status.success());
    EXPECT_FALSE(base::run(kBinary, {"serve"}).value().status.success());
}

// A node whose method this core cannot dial is refused by the check and by run alike, in one line that names
// the method, and nothing starts listening.
TEST(StandinCommandLine, RefusesMethodsItCannotDialBeforeStarting) {
    testing::TempDir dir;
    json node = {{"type", "shadowsocks"},
                 {"tag", "node-1"},
                 {"server", "127.0.0.1"},
                 {"server_port", 8388},
                 {"method", "2022-blake3-aes-256-gcm"},
                 {"password", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
    std::uint16_t mixed = testing::free_port(), api = testing::free_port();
    auto path = dir.path() / "ss2022.json";
    std::ofstream(path) << document(mixed, api, {node}).dump();
    const std::string reason = "shadowsocks method 2022-blake3-aes-256-gcm is not supported by this build";
    auto checked = base::run(kBinary, {"check", "-c", path.string()}).value();
    EXPECT_EQ(checked.status.code, 1);
    EXPECT_NE(checked.stderr_bytes.find("outbounds[0].method: " + reason), std::string::npos)
        << checked.stderr_bytes;
    EXPECT_EQ(std::count(checked.stderr_bytes.begin(), checked.stderr_bytes.end(), '\n'), 1);

    Core refused(document(mixed, api, {node}));
    auto exit = refused.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 1);
    EXPECT_NE(refused.log().find(reason), std::string::npos) << refused.log();
    EXPECT_EQ(refused.log().find("started"), std::string::npos) << refused.log();
}

TEST(StandinCommandLine, RefusesToRunOnABusyPort) {
    testing::ScriptedHttpServer occupant;  // holds a loopback port
    Core busy(document(occupant.port(), testing::free_port(), {{{"type", "direct"}, {"tag", "node-1"}}}));
    auto busy_exit = busy.wait_exit();
    ASSERT_TRUE(busy_exit.has_value());
    EXPECT_EQ(busy_exit->code, 1);
    EXPECT_NE(busy.log().find("address already in use"), std::string::npos) << busy.log();

    Core busy_api(document(testing::free_port(), occupant.port(), {{{"type", "direct"}, {"tag", "node-1"}}}));
    auto busy_api_exit = busy_api.wait_exit();
    ASSERT_TRUE(busy_api_exit.has_value());
    EXPECT_EQ(busy_api_exit->code, 1);
    EXPECT_NE(busy_api.log().find("start clash api: listen tcp 127.0.0.1:" + std::to_string(occupant.port()) +
                                  ": bind: address already in use"),
              std::string::npos)
        << busy_api.log();
}

// Each method against Debian's ss-server, through all three ways into the mixed port.
class StandinInterop : public ::testing::TestWithParam<const char*> {};
// A wrong password shows only where the method authenticates: a stream cipher's server would read a garbled
// address and might try to reach it.
class StandinAeadInterop : public StandinInterop {};

TEST_P(StandinInterop, FetchesThroughSsServerByteExact) {
    testing::SsServer node(GetParam(), "interop-pass");
    testing::ScriptedHttpServer web;
    constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
    web.on("GET", "/blob", testing::ScriptedResponse::generated(kSize));
    std::uint16_t mixed = testing::free_port(), api = testing::free_port();
    Core core(document(mixed, api, {ss_outbound("node-1", node)}));
    wait_ready(api);
    for (const char* mode : {"http", "connect", "socks"}) {
        Fetch f = fetch(mixed, mode, web.url("/blob"));
        EXPECT_EQ(f.exit_code, 0) << mode << "\n" << core.log();
        EXPECT_TRUE(f.body == expected_body(kSize)) << mode << ": " << f.body.size() << " bytes";
    }
    EXPECT_EQ(web.request_count(), 3u);
}

TEST_P(StandinAeadInterop, WrongPasswordFetchesNothing) {
    testing::SsServer node(GetParam(), "the-real-one");
    testing::ScriptedHttpServer web;
    web.on("GET", "/page", testing::ScriptedResponse::text(200, "hello"));
    json outbound = ss_outbound("node-1", node);
    outbound["password"] = "a-wrong-one";
    std::uint16_t mixed = testing::free_port(), api = testing::free_port();
    Core core(document(mixed, api, {outbound}));
    wait_ready(api);
    for (const char* mode : {"http", "socks"}) {
        Fetch f = fetch(mixed, mode, web.url("/page"), 2);
        EXPECT_NE(f.exit_code, 0) << mode;
        EXPECT_EQ(f.body.find("hello"), std::string::npos);
    }
    EXPECT_EQ(web.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Methods, StandinInterop,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "aes-128-ctr",
                                           "aes-192-ctr", "aes-256-ctr"));
INSTANTIATE_TEST_SUITE_P(Methods, StandinAeadInterop,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"));

// libsodium seals the ChaCha methods, the processor's AES instructions the AES ones, and the key derivations
// are the core's own: a core that carried traffic through a node of any method has never opened the crypto
// library, whose code and tables would stay resident.
TEST(StandinLifecycle, NodesOfNoMethodOpenTheCryptoLibrary) {
    testing::ScriptedHttpServer web;
    web.on("GET", "/page", testing::ScriptedResponse::text(200, "hello"));
    for (const char* method : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                               "xchacha20-ietf-poly1305", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr"}) {
        if (std::string_view(method).starts_with("aes") && !crypto::aes_instructions())
            continue;  // the crypto library serves them there
        testing::SsServer node(method, "lean-pass");
        std::uint16_t mixed = testing::free_port(), api = testing::free_port();
        Core core(document(mixed, api, {ss_outbound("node-1", node)}));
        wait_ready(api);
        Fetch f = fetch(mixed, "socks", web.url("/page"));
        ASSERT_EQ(f.body, "hello") << method << "\n" << core.log();
        const std::string maps =
            base::read_file(fmt::format("/proc/{}/maps", core.child().pid().value())).value_or("");
        ASSERT_NE(maps.find("sing-box"), std::string::npos) << method;
        EXPECT_EQ(maps.find("libcrypto"), std::string::npos) << method;
    }
}

TEST(StandinClashApi, SelectorSwitchDecidesWhichServerCarriesTheNextRequest) {
    auto a = std::make_unique<testing::SsServer>("aes-256-gcm", "pass-a");
    testing::SsServer b("chacha20-ietf-poly1305", "pass-b");
    testing::ScriptedHttpServer web;
    web.on("GET", "/page", testing::ScriptedResponse::text(200, "hello"));
    std::uint16_t mixed = testing::free_port(), api_port = testing::free_port();
    Core core(document(mixed, api_port, {ss_outbound("node-a", *a), ss_outbound("node-b", b)}));
    wait_ready(api_port);
    Api api(api_port, "t0p");

    auto sel = api.get("/proxies/proxy");
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->status, 200);
    json s = json::parse(sel->body);
    EXPECT_EQ(s["now"], "node-a");
    EXPECT_EQ(s["all"], json::array({"node-a", "node-b"}));
    EXPECT_EQ(s["type"], "Selector");
    EXPECT_EQ(json::parse(api.get("/proxies")->body)["proxies"]["node-b"]["type"], "Shadowsocks");

    EXPECT_EQ(fetch(mixed, "http", web.url("/page")).body, "hello");
    a.reset();  // node A goes away: the selector still points at it
    EXPECT_NE(fetch(mixed, "http", web.url("/page")).exit_code, 0);

    EXPECT_EQ(api.put("/proxies/proxy", {{"name", "node-b"}})->status, 204);
    EXPECT_EQ(json::parse(api.get("/proxies/proxy")->body)["now"], "node-b");
    EXPECT_EQ(fetch(mixed, "socks", web.url("/page")).body, "hello");

    struct Bad {
        const char* path;
        json body;
        int status;
    };
    const Bad bad[] = {
        {"/proxies/nothing", {{"name", "node-a"}}, 404},
        {"/proxies/proxy", {{"name", "node-z"}}, 404},
        {"/proxies/node-a", {{"name", "node-b"}}, 404},  // not a selector
        {"/proxies/proxy", {{"nom", "node-a"}}, 400},
    };
    for (const auto& c : bad)
        EXPECT_EQ(api.put(c.path, c.body)->status, c.status) << c.path << c.body;
    // A body nested without end (within the size cap) is no body the API takes.
    const std::string deep =
        R"({"name": "node-a", "x": )" + std::string(20000, '[') + std::string(20000, ']') + "}";
    EXPECT_EQ(api.put_text("/proxies/proxy", deep)->status, 400);
    EXPECT_EQ(json::parse(api.get("/proxies/proxy")->body)["now"], "node-b");
}

TEST(StandinClashApi, DelayMeasuresLiveNodesAndFailsDeadOnes) {
    testing::SsServer live("aes-128-gcm", "pw");
    testing::ScriptedHttpServer web;
    web.on("GET", "/generate_204", testing::ScriptedResponse::text(204, ""));
    web.on("GET", "/slow", [](const testing::RecordedRequest&) {
        auto r = testing::ScriptedResponse::stall();
        return r;
    });
    json dead = {{"type", "shadowsocks"},   {"tag", "node-dead"},
                 {"server", "127.0.0.1"},   {"server_port", testing::free_port()},
                 {"method", "aes-128-gcm"}, {"password", "pw"}};
    json vless = {{"type", "vless"},
                  {"tag", "node-vless"},
                  {"server", "127.0.0.1"},
                  {"server_port", 1},
                  {"uuid", "00000000-0000-0000-0000-000000000000"}};
    std::uint16_t mixed = testing::free_port(), api_port = testing::free_port();
    Core core(document(mixed, api_port, {ss_outbound("node-live", live), dead, vless}));
    wait_ready(api_port);
    Api api(api_port, "t0p");
    std::string q = "/delay?timeout=3000&url=" + web.url("/generate_204");

    auto ok = api.get("/proxies/node-live" + q);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    json d = json::parse(ok->body);
    ASSERT_TRUE(d["delay"].is_number_unsigned()) << ok->body;
    EXPECT_EQ(web.request_count(), 1u);
    EXPECT_EQ(api.get("/proxies/proxy" + q)->status, 200);  // a selector measures its current member

    for (const char* name : {"node-dead", "node-vless"}) {
        auto r = api.get(std::string("/proxies/") + name + q);
        ASSERT_TRUE(r);
        EXPECT_GE(r->status, 500) << name;
        EXPECT_FALSE(json::parse(r->body).contains("delay"));
    }
    EXPECT_NE(core.log().find("vless outbound is not supported"), std::string::npos);

    auto slow = api.get("/proxies/node-live/delay?timeout=500&url=" + web.url("/slow"));
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 504);
    EXPECT_EQ(api.get("/proxies/nothing" + q)->status, 404);
}

// The API serves every request on the core's event loop, so delay tests do not queue behind each other:
// the target holds each request until all 32 have arrived, which only happens if all run at once.
TEST(StandinClashApi, ThirtyTwoDelayTestsRunAtOnce) {
    constexpr std::size_t kTests = 32;
    testing::SsServer node("chacha20-ietf-poly1305", "pw");
    std::mutex mutex;
    std::condition_variable all_in;
    std::size_t in_flight = 0, most = 0;
    testing::ScriptedHttpServer web;
    web.on("GET", "/generate_204", [&](const testing::RecordedRequest&) {
        std::unique_lock lock(mutex);
        most = std::max(most, ++in_flight);
        all_in.notify_all();
        all_in.wait_for(lock, 20s, [&] { return most == kTests; });
        --in_flight;
        return testing::ScriptedResponse::text(204, "");
    });
    std::uint16_t mixed = testing::free_port(), api_port = testing::free_port();
    Core core(document(mixed, api_port, {ss_outbound("node-1", node)}));
    wait_ready(api_port);

    std::vector<int> status(kTests, 0);
    std::vector<json> body(kTests);
    std::vector<std::jthread> clients;
    for (std::size_t i = 0; i < kTests; ++i) {
        clients.emplace_back([&, i] {
            Api api(api_port, "t0p");
            auto r = api.get("/proxies/node-1/delay?timeout=30000&url=" + web.url("/generate_204"));
            if (r) {
                status[i] = r->status;
                body[i] = json::parse(r->body, nullptr, false);
            }
        });
    }
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(most, kTests) << "delay tests were served in smaller batches";
    for (std::size_t i = 0; i < kTests; ++i) {
        EXPECT_EQ(status[i], 200) << i;
        EXPECT_TRUE(body[i].contains("delay")) << body[i];
    }
    EXPECT_EQ(Api(api_port, "t0p").get("/version")->status, 200);
}

TEST(StandinClashApi, SecretIsRequiredOnEveryRoute) {
    std::uint16_t mixed = testing::free_port(), api_port = testing::free_port();
    Core core(document(mixed, api_port, {{{"type", "direct"}, {"tag", "node-1"}}}));
    wait_ready(api_port);
    for (const char* path : {"/version", "/proxies", "/proxies/proxy", "/connections"}) {
        EXPECT_EQ(Api(api_port, "").get(path)->status, 401) << path;
        EXPECT_EQ(Api(api_port, "t0q").get(path)->status, 401) << path;
        EXPECT_EQ(Api(api_port, "t0p").get(path)->status, 200) << path;
    }
    EXPECT_EQ(Api(api_port, "").put("/proxies/proxy", {{"name", "node-1"}})->status, 401);
    EXPECT_EQ(Api(api_port, "").del("/connections")->status, 401);
    json v = json::parse(Api(api_port, "t0p").get("/version")->body);
    EXPECT_EQ(v["version"], "sing-box " TOLM_STANDIN_VERSION);
}

TEST(StandinClashApi, ConnectionsAreListedCountedAndClosed) {
    testing::SsServer node("aes-256-gcm", "pw");
    testing::ScriptedHttpServer web;
    web.on("GET", "/page", testing::ScriptedResponse::text(200, std::string(5000, 'z')));
    web.on("GET", "/stall", testing::ScriptedResponse::stall());
    std::uint16_t mixed = testing::free_port(), api_port = testing::free_port();
    Core core(document(mixed, api_port, {ss_outbound("node-1", node)}));
    wait_ready(api_port);
    Api api(api_port, "t0p");

    ASSERT_EQ(fetch(mixed, "http", web.url("/page")).body.size(), 5000u);
    json totals = json::parse(api.get("/connections")->body);
    EXPECT_GE(totals["downloadTotal"].get<std::uint64_t>(), 5000u);
    EXPECT_GT(totals["uploadTotal"].get<std::uint64_t>(), 0u);

    // A request that never gets its answer keeps one connection open until the API closes it.
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    auto curl = base::Child::spawn(
        "curl",
        {"-s", "--max-time", "60", "-x", fmt::format("http://127.0.0.1:{}", mixed), web.url("/stall")}, o);
    ASSERT_TRUE(curl.ok());
    ASSERT_TRUE(web.wait_for_requests(2, 15s));
    json open;
    for (int i = 0; i < 100; ++i) {  // the request reaches the server a moment before it is listed
        open = json::parse(api.get("/connections")->body);
        if (!open["connections"].empty())
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(open["connections"].size(), 1u);
    EXPECT_EQ(open["connections"][0]["chains"], json::array({"node-1", "proxy"}));
    EXPECT_EQ(open["connections"][0]["metadata"]["host"], "127.0.0.1");

    EXPECT_EQ(api.del("/connections")->status, 204);
    auto ended = curl->wait(15s);
    ASSERT_TRUE(ended.ok()) << "curl still waiting after the connections were closed";
    EXPECT_TRUE(json::parse(api.get("/connections")->body)["connections"].empty());
}

TEST(StandinLifecycle, RuleSetFileRoutesAndBlocks) {
    testing::TempDir dir;
    ruleset::RuleSet set;
    set.domain_suffix = {"blocked.test"};
    set.ip_cidr = {ruleset::parse_cidr("127.0.0.0/8").value()};
    auto bytes = ruleset::encode(set);
    std::ofstream(dir.path() / "block.srs", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    testing::ScriptedHttpServer web;
    web.on("GET", "/page", testing::ScriptedResponse::text(200, "hello"));
    std::uint16_t mixed = testing::free_port(), api_port = testing::free_port();
    json doc = document(mixed, api_port, {{{"type", "direct"}, {"tag", "node-1"}}});
    doc["outbounds"].push_back({{"type", "block"}, {"tag", "block"}});
    doc["route"]["rule_set"] = {{{"type", "local"},
                                 {"tag", "bl"},
                                 {"format", "binary"},
                                 {"path", (dir.path() / "block.srs").string()}}};
    doc["route"]["rules"] = {{{"rule_set", json::array({"bl"})}, {"outbound", "block"}}};
    {
        Core core(doc);
        wait_ready(api_port);
        EXPECT_NE(fetch(mixed, "http", web.url("/page")).exit_code, 0);  // 127.0.0.1 is in the blocked set
        EXPECT_EQ(web.request_count(), 0u);
    }
    doc["route"]["rules"] = {{{"ip_is_private", true}, {"outbound", "direct"}},
                             {{"rule_set", json::array({"bl"})}, {"outbound", "block"}}};
    Core core(doc);
    wait_ready(api_port);
    EXPECT_EQ(fetch(mixed, "http", web.url("/page")).body, "hello");  // the earlier rule wins
}

// Rule sets as they are published for the outside proxy core (platform/ruleset/testdata/published) route
// by name and by looked-up address. Every name is decided by its name or answered from the test hosts, so
// that whatever the outcome nothing is looked up outside the machine.
TEST(StandinLifecycle, PublishedRuleSetsRouteByNameAndByAddress) {
    const std::filesystem::path published = TOLM_PUBLISHED_RULE_SETS;
    testing::ScriptedHttpServer web;
    web.on("GET", "/page", testing::ScriptedResponse::text(200, "hello"));
    const std::uint16_t mixed = testing::free_port(), api_port = testing::free_port();
    // A node nobody listens for: what goes there fails at the dial, which the log names.
    json doc = document(mixed, api_port,
                        {{{"type", "shadowsocks"},
                          {"tag", "node-1"},
                          {"server", "127.0.0.1"},
                          {"server_port", testing::free_port()},
                          {"method", "aes-256-gcm"},
                          {"password", "unused"}}});
    doc["outbounds"].push_back({{"type", "block"}, {"tag", "block"}});
    doc["route"]["rule_set"] = json::array();
    for (const char* tag : {"geosite-google", "geoip-jp"}) {
        doc["route"]["rule_set"].push_back({{"type", "local"},
                                            {"tag", tag},
                                            {"format", "binary"},
                                            {"path", (published / (std::string(tag) + ".srs")).string()}});
    }
    doc["route"]["rules"] = {{{"rule_set", {"geosite-google"}}, {"outbound", "proxy"}},
                             {{"action", "resolve"}},
                             {{"rule_set", {"geoip-jp"}}, {"outbound", "direct"}}};
    doc["route"]["final"] = "block";
    Core core(doc, {{"TOLM_STANDIN_HOSTS",
                     "localhost=133.1.1.1,www.google.com=192.0.2.1,www.baidu.com=192.0.2.2"}});
    wait_ready(api_port);

    // 133.1.1.1 is in geoip-jp: direct, to the page.
    EXPECT_EQ(fetch(mixed, "http", fmt::format("http://localhost:{}/page", web.port())).body, "hello");
    // 127.0.0.1 is not: the final block.
    EXPECT_NE(fetch(mixed, "http", web.url("/page")).exit_code, 0);
    EXPECT_EQ(web.request_count(), 1u);
    // A name of geosite-google goes to the node; another name, looked up outside Japan, to the final block.
    EXPECT_NE(fetch(mixed, "http", "http://www.google.com/").exit_code, 0);
    EXPECT_NE(fetch(mixed, "http", "http://www.baidu.com/").exit_code, 0);
    const std::string log = core.log();
    EXPECT_NE(log.find("outbound/shadowsocks[node-1]: connection to www.google.com:80"), std::string::npos)
        << log;
    EXPECT_NE(log.find("outbound/block[block]: connection to www.baidu.com:80"), std::string::npos) << log;
}

TEST(StandinLifecycle, StopsCleanlyOnSigtermWithConnectionsOpen) {
    testing::ScriptedHttpServer web;
    web.on("GET", "/stall", testing::ScriptedResponse::stall());
    std::uint16_t mixed = testing::free_port(), api_port = testing::free_port();
    Core core(document(mixed, api_port, {{{"type", "direct"}, {"tag", "node-1"}}}));
    wait_ready(api_port);
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    auto curl = base::Child::spawn(
        "curl",
        {"-s", "--max-time", "60", "-x", fmt::format("http://127.0.0.1:{}", mixed), web.url("/stall")}, o);
    ASSERT_TRUE(curl.ok());
    ASSERT_TRUE(web.wait_for_requests(1, 15s));
    core.child().signal(SIGTERM);
    auto status = core.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->text() << "\n" << core.log();
    EXPECT_NE(core.log().find("sing-box closed"), std::string::npos);
    EXPECT_TRUE(curl->wait(15s).ok()) << "the client's connection was left open";
}

// A raw client connection to the mixed port.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives before the peer closes or `limit` passes; nullopt when the connection is still open then.
    std::optional<std::string> read_until_closed(std::chrono::milliseconds limit) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[512];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return got;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }
    // Reads exactly n bytes (or fails) within `limit`.
    std::string read_exactly(std::size_t n, std::chrono::milliseconds limit) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[512];
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// A loopback server that serves one connection at a time with `serve`, which gets the connection's socket
// (closed afterwards).
class LoopbackServer {
  public:
    explicit LoopbackServer(std::function<void(int)> serve) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this, serve = std::move(serve)] {
            while (true) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                serve(c);
                ::close(c);
            }
        });
    }
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::jthread thread_;
};

// A loopback server whose side speaks first (a mail or FTP server's way): each connection gets a banner at
// once, then one line back for the line it sends, and is closed.
class BannerServer : public LoopbackServer {
  public:
    BannerServer() : LoopbackServer(serve) {}

  private:
    static void serve(int c) {
        const std::string banner = "220 ready\r\n";
        if (::send(c, banner.data(), banner.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(banner.size()))
            return;
        std::string line;
        char ch = 0;
        while (line.find('\n') == std::string::npos && ::recv(c, &ch, 1, 0) == 1)
            line.push_back(ch);
        std::string answer = "250 " + line;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
};

// Through a Shadowsocks node, a client that waits for the server to speak first is greeted: the node learns
// where to connect without any bytes of the client's. Both ways of asking for a tunnel, every method.
TEST_P(StandinInterop, ServerFirstProtocolsAreGreetedThroughTheNode) {
    testing::SsServer node(GetParam(), "banner-pass");
    BannerServer target;
    std::uint16_t mixed = testing::free_port(), api = testing::free_port();
    Core core(document(mixed, api, {ss_outbound("node-1", node)}));
    wait_ready(api);
    std::uint16_t port = target.port();
    const std::string socks = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                              std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    const std::string connect =
        fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port, port);
    struct Case {
        const char* name;
        std::string request;
        std::size_t answer_len;  // the proxy's own answer, before the tunnel's bytes
    };
    for (const Case& k : {Case{"socks", socks, 12}, Case{"connect", connect, 39}}) {
        RawClient c(mixed);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(k.request));
        EXPECT_EQ(c.read_exactly(k.answer_len, 15s).size(), k.answer_len) << k.name;
        EXPECT_EQ(c.read_exactly(11, 15s), "220 ready\r\n") << k.name << "\n" << core.log();
        ASSERT_TRUE(c.send("HELO tolm\n"));
        EXPECT_EQ(c.read_until_closed(15s), std::optional<std::string>("250 HELO tolm\n")) << k.name;
    }
}

// Echoes every connection's bytes back as they come, one connection at a time, and ends its side once the
// client has ended its own.
class EchoServer : public LoopbackServer {
  public:
    EchoServer() : LoopbackServer(serve) {}

  private:
    static void serve(int c) {
        std::vector<char> buf(64 * 1024);
        ssize_t n = 0;
        while ((n = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::send(c, buf.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                done += w;
            }
        }
        ::shutdown(c, SHUT_WR);
    }
};

// Sends `total` patterned bytes through the mixed port's SOCKS5 to `target` while reading their echo back
// slowly, so that both directions fill the proxy's sockets and go on only as the other side drains them.
// With `half_close` the client ends its side after its last byte and expects the echo to end after the last
// one; otherwise it closes once every byte is back. An empty string when the echo came back whole.
std::string echo_through(std::uint16_t mixed, std::uint16_t target, std::size_t total, bool half_close) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(mixed);
    // A small receive buffer keeps the client the slow end of the chain.
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval patience{30, 0};  // only a hang runs into it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "connect failed";
    }
    const std::string request = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                                std::string{static_cast<char>(target >> 8), static_cast<char>(target & 0xff)};
    char answer[12];
    std::size_t got_answer = 0;
    bool handshake =
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    while (handshake && got_answer < sizeof answer) {
        ssize_t n = ::recv(fd, answer + got_answer, sizeof answer - got_answer, 0);
        handshake = n > 0;
        got_answer += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    }
    if (!handshake || answer[3] != 0) {
        ::close(fd);
        return "SOCKS5 handshake failed";
    }
    auto pattern = [](std::size_t i) { return static_cast<char>((i * 31 + i / 4093) & 0xff); };
    std::jthread writer([&] {
        std::vector<char> chunk(48 * 1024);
        for (std::size_t sent = 0; sent < total;) {
            std::size_t n = std::min(chunk.size(), total - sent);
            for (std::size_t i = 0; i < n; ++i)
                chunk[i] = pattern(sent + i);
            for (std::size_t done = 0; done < n;) {
                ssize_t w = ::send(fd, chunk.data() + done, n - done, MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                done += static_cast<std::size_t>(w);
            }
            sent += n;
        }
        if (half_close)
            ::shutdown(fd, SHUT_WR);
    });
    std::string problem;
    std::size_t received = 0;
    char buf[4096];
    while (problem.empty()) {
        if (!half_close && received == total)
            break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            problem = fmt::format("read failed after {} of {} bytes", received, total);
            break;
        }
        if (n == 0) {
            if (received != total)
                problem = fmt::format("the echo ended after {} of {} bytes", received, total);
            break;
        }
        for (ssize_t i = 0; i < n && problem.empty(); ++i) {
            if (buf[i] != pattern(received + static_cast<std::size_t>(i)))
                problem = fmt::format("byte {} differs", received + static_cast<std::size_t>(i));
        }
        received += static_cast<std::size_t>(n);
        if (received % (256 * 1024) < sizeof buf)
            std::this_thread::sleep_for(2ms);  // now and then the reader falls behind
    }
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    return problem;
}

TEST_P(StandinInterop, EchoesBothWaysAtOnceThroughFullSockets) {
    testing::SsServer node(GetParam(), "echo-pass");
    EchoServer target;
    std::uint16_t mixed = testing::free_port(), api = testing::free_port();
    Core core(document(mixed, api, {ss_outbound("node-1", node)}));
    wait_ready(api);
    EXPECT_EQ(echo_through(mixed, target.port(), 6 * 1024 * 1024 + 5, false), "") << core.log();
}

// Sends a download of kBulk bytes, a moment later a short tail, and keeps the connection open until the
// client closes it: a transfer that pauses without ending, as a keep-alive answer does.
class BulkThenPauseServer : public LoopbackServer {
  public:
    static constexpr std::size_t kBulk = 4 * 1024 * 1024;
    static constexpr std::size_t kTail = 1000;
    BulkThenPauseServer() : LoopbackServer(serve) {}

  private:
    static void serve(int c) {
        timeval patience{30, 0};  // only a hang runs into it
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        auto send_all = [c](const std::string& bytes) {
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t w = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (w <= 0)
                    return false;
                done += static_cast<std::size_t>(w);
            }
            return true;
        };
        if (!send_all(std::string(kBulk, 'b')))
            return;
        std::this_thread::sleep_for(100ms);  // the proxy has relayed the bulk and waits for more
        if (!send_all(std::string(kTail, 't')))
            return;
        char ch = 0;
        while (::recv(c, &ch, 1, 0) > 0) {
        }
    }
};

// Everything a download's source sent before it paused reaches the client while the connection stays open,
// relayed through `node`: the last bytes of a bulk transfer are not left waiting for more to gather.
void expect_paused_download_whole(const json& node) {
    BulkThenPauseServer target;
    std::uint16_t mixed = testing::free_port(), api = testing::free_port();
    Core core(document(mixed, api, {node}));
    wait_ready(api);
    RawClient c(mixed);
    const std::uint16_t port = target.port();
    const std::string request = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                                std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    ASSERT_TRUE(c.connected() && c.send(request) && c.read_exactly(12, 15s).size() == 12) << core.log();
    // Read as fast as the bytes come, so that the proxy is left waiting for the source, not for the client.
    const std::size_t total = BulkThenPauseServer::kBulk + BulkThenPauseServer::kTail;
    std::vector<char> buf(256 * 1024);
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // only a hang runs into it
    while (got < total && std::chrono::steady_clock::now() < deadline) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, total) << core.log();
}

TEST_P(StandinInterop, ADownloadThatPausesWithoutEndingArrivesWhole) {
    testing::SsServer node(GetParam(), "tail-pass");
    expect_paused_download_whole(ss_outbound("node-1", node));
}

TEST(StandinLifecycle, ADirectDownloadThatPausesWithoutEndingArrivesWhole) {
    expect_paused_download_whole({{"type", "direct"}, {"tag", "node-1"}});
}

// Answers that come in two steps over one kept connection (kept_answer_test_support.hpp), relayed through
// `node` from a server on loopback, in each of the three ways into the mixed port: every byte of a step
// reaches the client while the server waits for the client's word, and at the end of each step none of the
// core's sockets of the connection is left to hold the end of an answer until the client acknowledges what
// came before it, or to gather reads.
void expect_two_step_answers_unheld(const json& node, const std::string& upstream) {
    std::uint16_t port = 0;
    TwoStepServer target(two_step_listener("127.0.0.1", port), two_step_answers());
    std::uint16_t mixed = testing::free_port(), api = testing::free_port();
    Core core(document(mixed, api, {node}));
    wait_ready(api);
    const std::string far_end = upstream.empty() ? fmt::format("127.0.0.1:{}", port) : upstream;
    const std::string word = "GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (const std::string mode : {"socks", "connect", "http"}) {
        SCOPED_TRACE(mode);
        RawClient c(mixed);
        ASSERT_TRUE(c.connected());
        std::string first_word = word;
        if (mode == "socks") {
            const std::string request =
                std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
            ASSERT_TRUE(c.send(request) && c.read_exactly(12, 15s).size() == 12) << core.log();
        } else if (mode == "connect") {
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            ASSERT_TRUE(c.send(
                fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port, port)));
            ASSERT_EQ(c.read_exactly(established.size(), 15s), established) << core.log();
        } else {
            first_word = fmt::format("GET http://127.0.0.1:{}/next HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                     port, port);
        }
        sockaddr_in own{};
        socklen_t len = sizeof own;
        ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&own), &len);
        const std::string client = endpoint_text(own);
        EXPECT_EQ(
            two_step_exchange(c.fd(), *core.child().pid(), two_step_answers(), first_word, word,
                              [&](const HeldSocket& s) { return s.peer == client || s.peer == far_end; }),
            "")
            << core.log();
    }
}

TEST_P(StandinInterop, KeptConnectionAnswersReachTheClientWithNothingHeldBack) {
    // The node sends without Nagle's algorithm, so that any wait is the core's own.
    testing::SsServer node(GetParam(), "kept-pass", false, {}, "127.0.0.1", true);
    expect_two_step_answers_unheld(ss_outbound("node-1", node), fmt::format("127.0.0.1:{}", node.port()));
}

TEST(StandinLifecycle, DirectKeptConnectionAnswersReachTheClientWithNothingHeldBack) {
    expect_two_step_answers_unheld({{"type", "direct"}, {"tag", "node-1"}}, "");
}

// Without a node the client's end goes through to the target, whose end then comes back after its last byte.
TEST(StandinLifecycle, DirectEchoCarriesBothWaysAndTheHalfClose) {
    EchoServer target;
    std::uint16_t mixed = testing::free_port(), api = testing::free_port();
    Core core(document(mixed, api, {{{"type", "direct"}, {"tag", "node-1"}}}));
    wait_ready(api);
    EXPECT_EQ(echo_through(mixed, target.port(), 6 * 1024 * 1024 + 5, true), "") << core.log();
}

// Clients that connect at once mostly wait in the listener's backlog together by the time the core looks at
// it; each is accepted and relayed whole, its last bytes (which usually arrive with its end) coming back
// before the echo's end. As many as the target's backlog holds, since it serves one connection at a time.
TEST(StandinLifecycle, ClientsConnectingAtOnceAreAllServed) {
    EchoServer target;
    std::uint16_t mixed = testing::free_port(), api = testing::free_port();
    Core core(document(mixed, api, {{{"type", "direct"}, {"tag", "node-1"}}}));
    wait_ready(api);
    constexpr int kClients = 8;
    std::vector<std::string> problems(kClients);
    std::latch start(1);
    std::vector<std::jthread> clients;
    {
        // Opened once all are started, or as soon as one cannot be, so that those started end.
        const auto open = base::make_scope_guard([&] { start.count_down(); });
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                start.wait();
                problems[static_cast<std::size_t>(i)] =
                    echo_through(mixed, target.port(), 1000 + static_cast<std::size_t>(i), true);
            });
        }
    }
    for (auto& c : clients)
        c.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(problems[static_cast<std::size_t>(i)], "") << "client " << i << "\n" << core.log();
}

// Clients that start a greeting or a request and go silent are closed after the handshake time-out (shortened
// here to 300 ms); a client that finished its handshake may stay silent far longer.
TEST(StandinLifecycle, SilentHandshakesAreClosedAfterTheTimeOut) {
    testing::ScriptedHttpServer web;
    web.on("GET", "/page", testing::ScriptedResponse::text(200, "hello"));
    std::uint16_t mixed = testing::free_port(), api_port = testing::free_port();
    Core core(document(mixed, api_port, {{{"type", "direct"}, {"tag", "node-1"}}}),
              {{"TOLM_STANDIN_HANDSHAKE_TIMEOUT_MS", "300"}});
    wait_ready(api_port);

    const std::string greeting("\x05\x01\x00", 3);
    const std::string partial[] = {
        std::string("\x05", 1),                             // one byte of a SOCKS5 greeting
        greeting + std::string("\x05\x01\x00\x01\x7f", 5),  // a greeting and part of the request
        "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHost:",           // part of an HTTP request head
        "",                                                 // nothing at all
    };
    for (const auto& bytes : partial) {
        RawClient c(mixed);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(bytes));
        auto answer = c.read_until_closed(15s);
        ASSERT_TRUE(answer.has_value()) << "still open: " << ::testing::PrintToString(bytes);
        EXPECT_EQ(*answer, bytes.size() >= 3 && bytes[0] == 5 ? std::string("\x05\x00", 2) : std::string())
            << ::testing::PrintToString(bytes);
    }

    // Handshake done (SOCKS5 CONNECT to the web server), then quiet for several time-outs: still served.
    RawClient c(mixed);
    ASSERT_TRUE(c.connected());
    std::uint16_t port = web.port();
    std::string request = greeting + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                          std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    ASSERT_TRUE(c.send(request));
    EXPECT_EQ(c.read_exactly(12, 15s).substr(2, 2), std::string("\x05\x00", 2));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(c.send("GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto page = c.read_until_closed(15s);
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find("hello"), std::string::npos) << *page;
}

TEST(StandinLifecycle, FaultSwitchesMisbehaveOnRequest) {
    testing::ScriptedHttpServer web;
    web.on("GET", "/page", testing::ScriptedResponse::text(200, "hello"));
    auto doc = [](std::uint16_t mixed, std::uint16_t api) {
        return document(mixed, api, {{{"type", "direct"}, {"tag", "node-1"}}});
    };
    {
        Core core(doc(testing::free_port(), testing::free_port()), {{"TOLM_STANDIN_EXIT_CODE", "3"}});
        auto s = core.wait_exit();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->code, 3);
    }
    {
        std::uint16_t mixed = testing::free_port(), api = testing::free_port();
        Core core(doc(mixed, api), {{"TOLM_STANDIN_NO_API", "1"}});
        ASSERT_TRUE(testing::wait_until_listening(mixed, 15s));
        EXPECT_EQ(fetch(mixed, "http", web.url("/page")).body, "hello");
        EXPECT_FALSE(testing::wait_until_listening(api, 300ms));
    }
    {
        std::uint16_t api = testing::free_port();
        Core core(doc(testing::free_port(), api), {{"TOLM_STANDIN_API_500", "1"}});
        wait_ready(api);
        EXPECT_EQ(Api(api, "t0p").get("/version")->status, 500);
    }
    {
        std::uint16_t api = testing::free_port();
        Core core(doc(testing::free_port(), api), {{"TOLM_STANDIN_IGNORE_SIGTERM", "1"}});
        wait_ready(api);
        core.child().signal(SIGTERM);
        EXPECT_FALSE(core.wait_exit(500ms).has_value());
        EXPECT_EQ(Api(api, "t0p").get("/version")->status, 200);
        core.child().signal(SIGINT);
        auto s = core.wait_exit();
        ASSERT_TRUE(s.has_value());
        EXPECT_TRUE(s->success());
    }
    {
        std::uint16_t api = testing::free_port();
        Core core(doc(testing::free_port(), api), {{"TOLM_STANDIN_START_DELAY_MS", "300"}});
        wait_ready(api);  // late, but it does come up
        EXPECT_EQ(Api(api, "t0p").get("/version")->status, 200);
    }
}

}  // namespace
}  // namespace tolm::proxycore
