// The real window over the TUN chain (tun_chain_test_support.hpp): the application's real program, bundled as
// the bundle's main program and driven through WebKitWebDriver on a desktop of the test's own, connected in
// Tun mode through the helper. The user turns the switch to Proxy mode and presses Disconnect while the
// switch is held: where the proxy-mode start first offers Disconnect (the core running, the system proxy
// set), so that the Disconnect certainly lands inside the switch's start, and once the switch has decided to
// reconnect but before its stop.
#include <gtest/gtest.h>

#include <thread>

#include "src/secrets/store.hpp"
#include "src/store/configs.hpp"
#include "src/store/configs_test_support.hpp"
#include "src/store/db.hpp"
#include "src/tun_service/tun_chain_test_support.hpp"
#include "testing/desktop.hpp"
#include "testing/eventually.hpp"
#include "testing/networksetup.hpp"
#include "testing/webdriver.hpp"

namespace tolm::tun_service::chain {
namespace {

constexpr auto kWindowWait = 120s;
const std::string kModes = ".switches [role=radiogroup][aria-label=接管方式] ";
constexpr const char* kPrimaryButton = "[data-testid=primary]";
constexpr const char* kStateText = "[data-testid=state-line]";

// The real program's bundled path.
std::string window_program() {
    return (fs::path(kBundle) / "Contents/MacOS" / fs::path(TOLM_PROGRAM).filename()).string();
}

// What the user had before: profile "p" in Tun mode holding the node, its password in the secret store.
void seed_tun_profile(const fs::path& data_dir, const testing::SsServer& node) {
    fs::create_directories(data_dir);
    auto secrets = secrets::SecretsStore::create(data_dir);
    ASSERT_TRUE(secrets) << secrets.error().message();
    ASSERT_TRUE((*secrets)->set("node:n1", node.password()));
    auto store = store::Store::open_file(data_dir);
    ASSERT_TRUE(store);
    auto conn = store->conn();
    store::test::add_active_profile(*conn, "p", "Home", "tun", "proxy_all");
    store::test::add_manual_node(*conn, "p", "n1", "Tunnel node", node.host(), node.port(), node.method());
}

std::string mode_stored(const fs::path& data_dir) {
    auto store = store::Store::open_file(data_dir);
    if (!store)
        return "unreadable";
    auto conn = store->conn();
    auto profile = store::configs::get(*conn, "p");
    return profile && *profile ? (*profile)->connection_mode : "missing";
}

std::string page_text(const testing::WebSession& s) {
    auto text = s.execute("return document.body.innerText");
    return text && text->is_string() ? "page text:\n" + text->get<std::string>() : "page text unreadable";
}

std::string log_of(const fs::path& data_dir) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_dir / "logs", ec))
        text += base::read_file(entry.path()).value_or("");
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
}

bool click_on(const testing::WebSession& s, const std::string& css, const std::string& exact = "") {
    auto element =
        exact.empty() ? s.wait_for(css, "", kWindowWait) : s.wait_for_exact(css, exact, kWindowWait);
    EXPECT_TRUE(element) << "nothing to click at " << css << " " << exact << "\n" << page_text(s);
    return element && s.click(*element);
}

// In Tun mode, connected; Proxy mode picked, and Disconnect pressed while the proxy-mode start is held, or
// before the switch's stop: the switch ends there. The window reads "Not connected" with Proxy mode lit,
// tolm.db holds Proxy mode, and no tunnel or core comes back, however long one waits for the window to
// settle.
TEST(TunWindowChain, ADisconnectDuringTheSwitchFromTunToProxyModeIsNotUndone) {
    if (!testing::inside_private_network())
        return run_chain_inside();
    Chain chain(kLocalResolver, TOLM_PROGRAM);
    chain.approve();
    Internet internet(*chain.remote);
    testing::Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    testing::TempHome home;
    testing::NetworksetupStandin standin;
    standin.run({"-setwebproxy", "Wi-Fi", "10.0.0.2", "3128"});
    const json before = standin.state().at("services");
    testing::TempDir holds;
    const fs::path held = holds.path() / "held";
    const std::string tools = (fs::path(kBundle) / "Contents/Resources/resources/bin").string();
    testing::ScopedEnv tool_path(base::kSystemCommandPathVar, tools.c_str());
    testing::ScopedEnv hold("TOLM_TEST_HOLD_PROXY_CONNECTED", held.c_str());
    const fs::path held_stop = holds.path() / "held-stop";
    testing::ScopedEnv stop_hold("TOLM_TEST_HOLD_MODE_SWITCH_STOP", held_stop.c_str());
    testing::ScopedEnv resolvers("TOLM_LOCAL_RESOLVERS", kLocalResolver);
    testing::ScopedEnv language("LANGUAGE", "zh_CN");
    testing::ScopedEnv echo("TOLM_IP_ECHO_HOST", "127.0.0.1:9");
    testing::ScopedEnv updates("TOLM_APP_UPDATE_HOST", "127.0.0.1:9");
    // The proxy-mode core's connectivity check asks a loopback page, which the node reaches.
    testing::ScriptedHttpServer page;
    page.on("GET", "/generate_204", testing::ScriptedResponse::text(204, ""));
    const std::string check_host = "127.0.0.1:" + std::to_string(page.port());
    testing::ScopedEnv check("TOLM_CONNECTIVITY_CHECK_HOST", check_host.c_str());
    const fs::path data_dir = home.path() / ".tolm";
    seed_tun_profile(data_dir, *internet.node);
    if (HasFatalFailure())
        return;

    testing::WebDriver driver;
    ASSERT_TRUE(driver.ready()) << driver.error();
    auto opened = driver.open(window_program(), {"--automation"});
    ASSERT_TRUE(opened) << opened.error();
    testing::WebSession& s = *opened;
    ASSERT_TRUE(s.wait_for("[data-testid=frame]", "", kWindowWait)) << "the front end never drew its frame";
    if (auto skip = s.wait_for("[data-testid=onboarding-skip], [data-testid=console]", "", kWindowWait);
        skip && s.find("[data-testid=onboarding-skip]"))
        s.click(*s.find("[data-testid=onboarding-skip]"));
    ASSERT_TRUE(s.wait_for("[data-testid=console]", "", kWindowWait)) << page_text(s);
    ASSERT_TRUE(s.wait_for_exact(kModes + "button[aria-checked=true]", "Tun 模式", kWindowWait))
        << page_text(s);

    ASSERT_TRUE(click_on(s, kPrimaryButton, "连接"));
    ASSERT_TRUE(s.wait_for(kStateText, "已连接", kWindowWait))
        << page_text(s) << log_of(data_dir) << helper_log(home.path());
    ASSERT_EQ(tun_interfaces().size(), 1u);

    const auto comes_to = [&](const fs::path& hold, const char* where) {
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(hold); }, kWindowWait, 100ms))
            << "the switch never came to " << where << "\n"
            << page_text(s) << log_of(data_dir);
    };
    for (const bool before_the_stop : {false, true}) {
        SCOPED_TRACE(before_the_stop ? "Disconnect before the switch's stop" : "Disconnect inside the start");
        if (before_the_stop) {
            ASSERT_TRUE(click_on(s, kModes + "button:nth-child(2)", "Tun 模式"));
            ASSERT_TRUE(s.wait_for_exact(kModes + "button[aria-checked=true]", "Tun 模式", kWindowWait))
                << page_text(s);
            ASSERT_TRUE(click_on(s, kPrimaryButton, "连接"));
            ASSERT_TRUE(s.wait_for(kStateText, "已连接", kWindowWait)) << page_text(s) << log_of(data_dir);
            ASSERT_EQ(tun_interfaces().size(), 1u);
        }
        ASSERT_TRUE(click_on(s, kModes + "button:nth-child(1)", "Proxy 模式"));
        comes_to(held_stop, "its stop");
        if (!before_the_stop) {
            fs::remove(held_stop);
            comes_to(held, "the hold of the proxy-mode start");
        }
        auto offered = s.wait_for_exact(kPrimaryButton, "断开连接", kWindowWait);
        ASSERT_TRUE(offered) << page_text(s);
        ASSERT_TRUE(s.click(*offered));
        ASSERT_TRUE(s.wait_for(kStateText, "未连接", kWindowWait)) << page_text(s) << log_of(data_dir);

        // The switch has ended once its buttons take clicks again (every hold it comes to let go of); a start
        // in Tun mode would have begun by then.
        ASSERT_TRUE(testing::eventually(
            [&] {
                std::error_code ignored;
                fs::remove(held_stop, ignored);
                fs::remove(held, ignored);
                return s.find(kModes + "button:not([disabled])").has_value();
            },
            kWindowWait, 100ms))
            << page_text(s);
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(s.wait_for(kStateText, "未连接", kWindowWait)) << page_text(s) << log_of(data_dir);
        EXPECT_TRUE(s.wait_for_exact(kModes + "button[aria-checked=true]", "Proxy 模式", kWindowWait))
            << page_text(s);
        EXPECT_FALSE(s.find("[data-testid=mode-note]")) << page_text(s);
        EXPECT_EQ(mode_stored(data_dir), "system_proxy");
        EXPECT_TRUE(tun_interfaces().empty()) << "Tun mode came back\n" << log_of(data_dir);
        EXPECT_EQ(standin.state().at("services"), before) << log_of(data_dir);
        const std::string log = log_of(data_dir);
        if (before_the_stop)
            EXPECT_NE(log.find("切换接管方式前连接已经断开"), std::string::npos) << log;
        else
            EXPECT_NE(log.find("启动已被新的运行期操作取代"), std::string::npos) << log;
    }
    s.close();
}

}  // namespace
}  // namespace tolm::tun_service::chain
