// The GTK host on a real display (Xvfb) and a private session bus: the window and its size limits, the
// page's command channel in both directions and the plugin gate, with a page served from the asset seam.
#include "platform/shell/gtk_shell.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/shell/assets.hpp"
#include "platform/shell/context.hpp"
#include "testing/desktop.hpp"

namespace tolm::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title><script src="/test.js"></script></head>
<body><p>shell test page</p></body></html>
)";

constexpr const char* kScript = R"JS(
(async function () {
  const ipc = window.__TOLM_IPC__;
  const out = {};
  const caught = async (p) => { try { return { ok: await p }; } catch (e) { return { error: e }; } };
  out.platform = await caught(ipc.invoke('os_platform'));
  out.dialog = await caught(ipc.invoke('plugin:dialog|message', { message: 'x' }));
  out.unknown = await caught(ipc.invoke('no_such_command'));
  out.version = await caught(ipc.invoke('plugin:app|version'));
  let heard;
  const event = new Promise((r) => { heard = r; });
  await ipc.listen('ping', (e) => heard(e.payload));
  await ipc.invoke('ready');
  out.event = await event;
  await ipc.invoke('report', out);
})();
)JS";

ShellContext test_context() {
    ShellContext context;
    context.config.product_name = "Tolm";
    context.config.version = "1.2.3";
    context.config.identifier = "io.github.tarnwick.tolm.test";
    WindowConfig window;
    window.label = kMainWindow;
    window.title = "Shell Test Window";
    window.width = 1200;
    window.height = 800;
    window.min_width = 900;
    window.min_height = 600;
    context.config.windows.push_back(window);
    context.config.csp = "default-src 'self'; script-src 'self'";
    ResolvedEntry main_window;
    main_window.window_patterns = {kMainWindow};
    for (const char* key : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten"})
        context.authority.allowed[key] = {main_window};
    context.assets = std::make_shared<MemoryAssets>(
        std::map<std::string, std::string>{{"/index.html", kPage}, {"/test.js", kScript}});
    return context;
}

TEST(GtkShell, ShowsTheWindowAndCarriesCommandsAndEvents) {
    testing::Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();

    GtkShellOptions options;
    options.app_id = "io.github.tarnwick.tolm.shelltest";
    auto shell = make_gtk_shell(options);
    auto role = shell->claim_single_instance();
    ASSERT_TRUE(role) << role.error();
    EXPECT_EQ(*role, InstanceRole::Primary);

    std::promise<nlohmann::json> report;
    auto reported = report.get_future();
    const nlohmann::json ping = {{"text", "</script>\"'\\ \u2603"}};
    shell->set_invoke_handler([&](Invocation call) {
        if (call.command == "os_platform") {
            call.responder.resolve("linux");
        } else if (call.command == "ready") {
            EXPECT_TRUE(shell->emit("ping", ping));
            call.responder.resolve(nullptr);
        } else if (call.command == "report") {
            report.set_value(call.args);
            call.responder.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    });
    bool setup_ran = false;
    shell->on_setup([&] { setup_ran = true; });

    // The checks that need the running loop happen on a thread of their own; it ends the loop.
    std::optional<std::pair<int, int>> size;
    std::optional<std::string> hints;
    std::optional<nlohmann::json> page;
    std::jthread checker([&] {
        const auto ids = desktop.wait_for_window("^Shell Test Window$", 60s);
        if (!ids.empty()) {
            size = desktop.window_size(ids.front());
            hints = desktop.size_hints(ids.front());
        }
        if (reported.wait_for(90s) == std::future_status::ready)
            page = reported.get();
        shell->exit(0);
    });
    const int code = shell->run(test_context());
    checker.join();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(setup_ran);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(1200, 800));
    ASSERT_TRUE(hints);
    EXPECT_NE(hints->find("minimum size: 900 by 600"), std::string::npos) << *hints;
    ASSERT_TRUE(page) << "the page never reported";
    EXPECT_EQ((*page)["platform"], (nlohmann::json{{"ok", "linux"}}));
    EXPECT_EQ((*page)["dialog"],
              (nlohmann::json{{"error", "Command plugin:dialog|message not allowed by ACL"}}));
    EXPECT_EQ((*page)["unknown"], (nlohmann::json{{"error", "Command no_such_command not found"}}));
    EXPECT_EQ((*page)["version"], (nlohmann::json{{"ok", "1.2.3"}}));
    EXPECT_EQ((*page)["event"], ping);
}

}  // namespace
}  // namespace tolm::shell
