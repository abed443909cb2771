// The connect as a desktop browser sees it: the networksetup stand-in writes GNOME's proxy settings (a
// keyfile under the temporary home), and headless Chromium, which reads them, loads a page through the mixed
// port and a real ss-server. The test runs itself again in network and mount namespaces of its own: only
// loopback exists there, so nothing Chromium sends on its own can leave the machine, and /etc/hosts names the
// page's host, which ss-server resolves.
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/private_network.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::services {
namespace {

using test::World;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPageHost = "page.tolm.test";

base::Result<base::ProcessOutput, std::string> run(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::seconds timeout = 120s) {
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    o.timeout = timeout;
    auto ran = base::run(program, args, o);
    if (!ran)
        return base::err(ran.error().message());
    return std::move(*ran);
}

std::string gsettings_get(const std::string& schema, const std::string& key) {
    auto ran = run("gsettings", {"get", schema, key});
    return ran && ran->status.success() ? ran->stdout_bytes : std::string();
}

TEST(DesktopProxy, ChromiumFollowsGnomeSettingsThroughTheNode) {
    if (!testing::inside_private_network()) {
        testing::run_inside_private_network({kPageHost});
        return;
    }
    testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
    testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    // The core routes the page's host by a public address, so the proxy-all plan sends it to the node.
    testing::ScopedEnv core_hosts("TOLM_STANDIN_HOSTS", (std::string(kPageHost) + "=192.0.2.10").c_str());
    testing::SsServer node{"chacha20-ietf-poly1305", "desktop-password", true};
    testing::ScriptedHttpServer page;
    page.on("GET", "/hello",
            testing::ScriptedResponse::text(200, "<html><body><p>hello through the node</p></body></html>",
                                            "text/html"));
    test::WorldOptions options;
    options.network_services = {"Wired"};
    World w(options);
    w.standin().follow_gnome();
    const std::string before = gsettings_get("org.gnome.system.proxy", "mode");
    w.add_profile("p", "system_proxy", "proxy_all", true);
    w.add_node("p", "n1", node.host(), node.port(), node.method(), node.password());

    auto connected = w.services->runtime_start("p");
    ASSERT_TRUE(connected) << connected.error().display();
    const int mixed = (*connected)["mixed_port"].get<int>();
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'\n");
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "port"), std::to_string(mixed) + "\n");

    const std::string url = "http://" + std::string(kPageHost) + ":" + std::to_string(page.port()) + "/hello";
    testing::TempDir profile;
    auto browsed = run("chromium", {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                    "--disable-background-networking", "--disable-component-update",
                                    "--user-data-dir=" + profile.path().string(), "--dump-dom", url});
    ASSERT_TRUE(browsed) << browsed.error();
    EXPECT_NE(browsed->stdout_bytes.find("hello through the node"), std::string::npos)
        << browsed->stdout_bytes << browsed->stderr_bytes.substr(0, 4000);
    EXPECT_NE(node.log().find("connect to " + std::string(kPageHost) + ":" + std::to_string(page.port())),
              std::string::npos)
        << node.log();

    ASSERT_TRUE(w.services->runtime_stop());
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), before);
}

}  // namespace
}  // namespace tolm::services
