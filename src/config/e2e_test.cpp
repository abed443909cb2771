// The whole connect chain against real peers: the rules data installed from an archive, the routing plan,
// the configuration document, the stand-in's own check, then the stand-in running it with a real ss-server as
// the node, and requests through its mixed port to a loopback HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/http.hpp"
#include "base/process.hpp"
#include "platform/ruleset/ruleset.hpp"
#include "src/config/builder.hpp"
#include "src/config/ports.hpp"
#include "src/config/validate.hpp"
#include "src/rules/install.hpp"
#include "src/rules/memory_state_store.hpp"
#include "src/rules/plan.hpp"
#include "testing/build_tree.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"
#include "testing/temp_home.hpp"

namespace tolm::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path standin() {
    return tolm::testing::standin_core();
}

bool port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A version directory whose mainland-China domain set names "localhost", the one test name that resolves to
// loopback everywhere; the plan routes it through "route-local". Japan's address set holds 127.0.0.0/8.
void write_rules(const fs::path& dir) {
    fs::create_directories(dir / "rules");
    ruleset::RuleSet site;
    site.domain = {"localhost"};
    ruleset::RuleSet ip;
    ip.ip_cidr = {*ruleset::parse_cidr("1.0.1.0/24")};
    ruleset::RuleSet jp;
    jp.ip_cidr = {*ruleset::parse_cidr("127.0.0.0/8")};
    nlohmann::json items = nlohmann::json::array();
    for (auto& [id, kind, set] : {std::tuple{"geosite-cn", "geosite", site},
                                  std::tuple{"geoip-cn", "geoip", ip}, std::tuple{"geoip-jp", "geoip", jp}}) {
        auto bytes = ruleset::encode(set);
        std::string data(bytes.begin(), bytes.end());
        std::ofstream(dir / "rules" / (std::string(id) + ".srs"), std::ios::binary) << data;
        items.push_back({{"id", id},
                         {"kind", kind},
                         {"file", std::string("rules/") + id + ".srs"},
                         {"sha256", rules::sha256_hex(data)},
                         {"bytes", data.size()}});
    }
    std::ofstream(dir / "manifest.json") << nlohmann::json{
        {"schema", 1}, {"version", "e2e"}, {"source", nlohmann::json::object()}, {"items", items}};
    std::ofstream(dir / "categories.json") << R"({"schema":1,"version":"1","categories":[]})";
    std::ofstream(dir / "direct-exceptions.json") << "{}";
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(standin()))
            GTEST_SKIP() << "proxy-core stand-in not built at " << standin();
        write_rules(data / "rules" / "e2e");
        store.row = rules::RulesState{"e2e", "", "e2e", {}, {}, 3, 0, 0, {}};
        http.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello"));
    }

    // Builds and checks the configuration for `mode`, runs the stand-in on it and waits for its mixed port.
    // With `log`, the stand-in writes its info lines there.
    std::optional<base::Child> start(const std::string& mode, const builder::NodeDescriptor& desc,
                                     const rules::Region& region = rules::Region::cn(),
                                     const std::optional<fs::path>& log = std::nullopt) {
        auto installed = rules::load_active(store, data);
        EXPECT_TRUE(installed);
        if (!installed)
            return std::nullopt;
        const std::vector<std::string> none;
        auto plan = rules::plan::build({mode, region, none, *installed, none});
        EXPECT_TRUE(plan);
        if (!plan)
            return std::nullopt;

        mixed = *ports::pick_free_port_excluding({});
        auto clash = *ports::pick_free_port_excluding({mixed});
        auto in = builder::BuildInput::create(desc, mixed, clash, ports::random_secret());
        auto doc = builder::build_routed_multi(in, {desc}, "n1", *plan);
        EXPECT_TRUE(doc) << doc.error().display();
        if (!doc)
            return std::nullopt;
        if (log)
            (*doc)["log"] = {{"level", "info"}, {"output", log->string()}};
        auto path = validate::install_profile(standin(), data / "config", "p1", *doc, std::nullopt);
        EXPECT_TRUE(path) << path.error().display();
        if (!path)
            return std::nullopt;

        base::ProcessOptions opts;
        opts.stdout_mode = base::Output::null;
        opts.stderr_mode = base::Output::null;
        auto child = base::Child::spawn(standin().string(), {"run", "-c", path->string()}, opts);
        EXPECT_TRUE(child);
        if (!child)
            return std::nullopt;
        for (int i = 0; i < 200 && !port_accepts(mixed); ++i)
            base::sleep_for(base::CancellationToken::none(), 50ms);
        return std::move(*child);
    }

    base::Result<base::HttpResponse, base::HttpError> get_localhost() { return get_through("localhost"); }

    base::Result<base::HttpResponse, base::HttpError> get_through(const std::string& host) {
        base::HttpClientOptions opts;
        opts.proxy = base::HttpProxy{base::HttpProxy::Kind::http, "127.0.0.1", mixed, true};
        opts.total_timeout = 10s;
        base::HttpClient client(opts);
        base::HttpRequest req;
        req.url = "http://" + host + ":" + std::to_string(http.port()) + "/hello";
        return client.send(req);
    }

    tolm::testing::TempDir tmp;
    fs::path data = tmp.path() / "data";
    rules::MemoryStateStore store;
    testing::ScriptedHttpServer http;
    std::uint16_t mixed = 0;
};

TEST_F(EndToEnd, GlobalModeGoesThroughTheNodeSmartModeGoesDirect) {
    auto node = std::make_unique<testing::SsServer>();
    builder::NodeDescriptor desc{"n1", "ss", node->host(), node->port(),
                                 builder::Shadowsocks{node->password(), node->method()}};
    {
        auto core = start("proxy_all", desc);
        ASSERT_TRUE(core);
        auto through = get_localhost();
        ASSERT_TRUE(through) << through.error().message();
        EXPECT_EQ(through->status, 200);
        EXPECT_EQ(through->body, "hello");

        // With the node gone the same request fails: it really went through ss-server.
        node.reset();
        auto without_node = get_localhost();
        EXPECT_TRUE(!without_node || without_node->status != 200);
        core->terminate(5s);
    }
    // Smart mode with the node still down: the "local" name goes direct and works.
    {
        auto core = start("direct", desc);
        ASSERT_TRUE(core);
        auto direct = get_localhost();
        ASSERT_TRUE(direct) << direct.error().message();
        EXPECT_EQ(direct->status, 200);
        EXPECT_EQ(direct->body, "hello");
        core->terminate(5s);
    }
    EXPECT_EQ(http.request_count(), 2u);
}

// Proxy mode looks a name up before the address conditions. With Japan's address set holding 127.0.0.0/8
// and the node down, a name that resolves there goes direct (and the request works), while a name that
// resolves elsewhere goes to the node (and fails there). The stand-in answers "far.test" from its test hosts
// list, so nothing leaves the machine.
TEST_F(EndToEnd, NamesThatResolveToTheRegionsAddressesGoDirect) {
    auto node = std::make_unique<testing::SsServer>();
    builder::NodeDescriptor desc{"n1", "ss", node->host(), node->port(),
                                 builder::Shadowsocks{node->password(), node->method()}};
    node.reset();
    testing::ScopedEnv hosts("TOLM_STANDIN_HOSTS", "far.test=192.0.2.10");
    const fs::path log = tmp.path() / "core.log";
    auto core = start("direct", desc, rules::Region::from_code("JP"), log);
    ASSERT_TRUE(core);

    auto near = get_through("localhost");
    ASSERT_TRUE(near) << near.error().message();
    EXPECT_EQ(near->status, 200);
    EXPECT_EQ(near->body, "hello");
    auto far = get_through("far.test");
    EXPECT_TRUE(!far || far->status != 200);
    core->terminate(5s);

    std::ifstream in(log);
    const std::string lines{std::istreambuf_iterator<char>(in), {}};
    const std::string port = std::to_string(http.port());
    EXPECT_NE(lines.find("connection to localhost:" + port + " via outbound/direct[direct]"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("outbound/shadowsocks[node-n1]: connection to far.test:" + port), std::string::npos)
        << lines;
    EXPECT_EQ(http.request_count(), 1u);
}

}  // namespace
}  // namespace tolm::config
