// Routing by a rule set as it is published for the outside proxy core, end to end: the active rules data
// holds the real geoip-jp file (platform/ruleset/testdata/published), the page's command starts the
// connection in smart mode for Japan, and the stand-in core routes by that file: an address inside it goes
// direct, one outside it through the node (a real ss-server). Names of a published domain set are routed in
// the stand-in's own tests: the plan routes a domain set only towards "direct", which would look a
// published name up outside the machine.
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "src/commands/commands_test_support.hpp"
#include "src/rules/install.hpp"
#include "src/rules/state.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using services::test::curl_through;
using services::test::World;
using namespace std::chrono_literals;

const fs::path kPublished = TOLM_PUBLISHED_RULE_SETS;

// A version directory holding the published file, made the active set.
void activate_published_set(World& w) {
    const fs::path dir = w.data_dir / "rules" / "published";
    fs::create_directories(dir / "rules");
    fs::copy_file(kPublished / "geoip-jp.srs", dir / "rules/geoip-jp.srs");
    const std::string bytes = base::read_file(dir / "rules/geoip-jp.srs").value();
    const json item = {{"id", "geoip-jp"},
                       {"kind", "geoip"},
                       {"file", "rules/geoip-jp.srs"},
                       {"sha256", rules::sha256_hex(bytes)},
                       {"bytes", bytes.size()}};
    const std::string manifest =
        json{{"schema", 1}, {"version", "published"}, {"source", json::object()}, {"items", {item}}}.dump();
    ASSERT_TRUE(base::write_file_atomic(dir / "manifest.json", manifest));
    ASSERT_TRUE(
        base::write_file_atomic(dir / "categories.json", R"({"schema":1,"version":"1","categories":[]})"));
    ASSERT_TRUE(base::write_file_atomic(dir / "direct-exceptions.json", "{}"));
    rules::StoreStateStore state(*w.db);
    ASSERT_TRUE(state.save_rules_state(
        rules::RulesState{"published", rules::sha256_hex(manifest), "published", {}, {}, 1, 0, 0, {}}));
}

class PublishedRuleSets : public ::testing::Test {
  protected:
    void SetUp() override {
        page.on("GET", "/hello", testing::ScriptedResponse::text(200, "hello"));
        w.add_profile("p", "system_proxy", "direct", true);
        w.add_node("p", "n1", node.host(), node.port(), node.method(), node.password());
        activate_published_set(w);
    }

    json invoke(const std::string& name, json args) {
        return test::invoke_ok(w.services, name, std::move(args));
    }
    std::string proxy() { return "http://127.0.0.1:" + std::to_string(mixed); }
    std::optional<std::string> fetch(const std::string& host) {
        return curl_through(proxy(), "http://" + host + ":" + std::to_string(page.port()) + "/hello");
    }
    // How often ss-server reached the page.
    std::size_t node_visits() const { return node.connects_to("localhost", page.port()); }
    void start() {
        const json started = invoke("runtime_start", json{{"configId", "p"}});
        mixed = started.value("mixed_port", std::uint16_t{0});
        ASSERT_NE(mixed, 0) << started;
    }

    testing::ScopedEnv region{"TOLM_REGION", "jp"};
    testing::ScopedEnv log_level{"TOLM_SINGBOX_LOG", "info"};
    std::optional<testing::ScopedEnv> hosts;
    testing::SsServer node{"chacha20-ietf-poly1305", "published-password", true};
    testing::ScriptedHttpServer page;
    World w;
    std::uint16_t mixed = 0;
};

TEST_F(PublishedRuleSets, AddressesInsideGeoipJpGoDirectAndOthersThroughTheNode) {
    // Smart mode in Japan: the stand-in looks "localhost" up as 133.1.1.1, inside geoip-jp, which goes
    // through "route-local" and so direct; as 8.8.8.8, outside it, through the node.
    hosts.emplace("TOLM_STANDIN_HOSTS", "localhost=133.1.1.1");
    start();
    EXPECT_EQ(fetch("localhost"), "hello");
    EXPECT_EQ(node_visits(), 0u) << node.log();
    invoke("runtime_stop", json::object());

    hosts.emplace("TOLM_STANDIN_HOSTS", "localhost=8.8.8.8");
    start();
    EXPECT_EQ(fetch("localhost"), "hello");
    EXPECT_EQ(node_visits(), 1u) << node.log();

    EXPECT_EQ(page.request_count(), 2u);
    invoke("runtime_stop", json::object());
}

}  // namespace
}  // namespace tolm::commands
