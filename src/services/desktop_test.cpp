// The connect as a desktop browser sees it: the networksetup stand-in writes GNOME's proxy settings (a
// keyfile under the temporary home), and headless Chromium, which reads them, loads a page through the mixed
// port and a real ss-server. The test runs itself again in network and mount namespaces of its own: only
// loopback exists there, so nothing Chromium sends on its own can leave the machine, and /etc/hosts names the
// page's host, which ss-server resolves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/process.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/shadowsocks.hpp"

namespace tolm::services {
namespace {

using test::World;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kInside = "TOLM_SERVICES_PRIVATE_NETWORK";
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

// Runs this test again alone inside fresh network and mount namespaces, with loopback up and /etc/hosts
// replaced by one that maps the page's host to 127.0.0.1.
void run_inside_private_network() {
    testing::TempDir dir;
    const fs::path hosts = dir.path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 " << kPageHost << "\n::1 localhost\n";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string("--gtest_filter=") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                               "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    testing::ScopedEnv inside(kInside, "1");
    auto ran = run("unshare",
                   {"--net", "--mount", "sh", "-c",
                    "mount --bind \"$1\" /etc/hosts && ip link set lo up && exec \"$2\" \"$3\"", "sh",
                    hosts.string(), self, filter},
                   600s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->status.success()) << ran->stdout_bytes << ran->stderr_bytes;
    EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_bytes;
}

TEST(DesktopProxy, ChromiumFollowsGnomeSettingsThroughTheNode) {
    if (std::getenv(kInside) == nullptr) {
        run_inside_private_network();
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
