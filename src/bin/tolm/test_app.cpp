#include "src/bin/tolm/test_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/shell/assets.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_commands/update_manager.hpp"
#include "src/bin/tolm/program.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/credentials.hpp"
#include "src/proxy/controller.hpp"
#include "src/services/not_built_services.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::test_app {

namespace {

// A variable that is set but empty counts as unset: TOLM_TEST_PROXY_PORT="" still yields "7890".
// Callers that pass "" as the fallback can therefore test for absence with empty() alone.
std::string env_or(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Escapes text for a double-quoted attribute in one pass over the input, so the ampersands of the
// entities it writes are not escaped again. The greater-than sign and the apostrophe pass through,
// as neither ends such an attribute.
std::string attribute(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"')
            out += "&quot;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else
            out += c;
    }
    return out;
}

// The order of main() matters. Silent mode returns before the first invoke. The event listeners
// are in place before test_emit fires, and the policy-violation listener before the inline script
// is appended, so neither signal is missed. check() turns a rejected call into a report with ok
// false, and the checks after it still run. The emitted payload holds quotes and a closing script
// tag to show that it arrives as data. With a foreign address, "still_here" and "ready" are
// reported only if the page survives the attempt to navigate away.
constexpr const char* kScript = R"JS(
const settings = (name) => document.querySelector('meta[name="' + name + '"]').content;
const ipc = window.__TOLM_IPC__;
const report = (name, value) => ipc.invoke('test_report', { name, value });
const text = (e) => (typeof e === 'string' ? e : JSON.stringify(e));

async function check(name, run) {
  try {
    await report(name, { ok: true, value: await run() });
  } catch (e) {
    await report(name, { ok: false, error: e });
  }
}

async function main() {
  document.getElementById('state').textContent = 'page loaded; ipc ' + (ipc ? 'present' : 'missing');
  if (settings('tolm-mode') === 'silent') return;
  await check('os_platform', () => ipc.invoke('os_platform', {}));
  await check('dialog_message', () => ipc.invoke('plugin:dialog|message', { message: 'hello' }));
  await check('window_close', () => ipc.invoke('plugin:window|close', {}));
  await check('app_version', () => ipc.invoke('plugin:app|version', {}));
  await check('window_title', () => ipc.invoke('plugin:window|title', {}));
  await check('open_url_refused', () => ipc.invoke('plugin:opener|open_url', { url: 'https://example.com/' }));
  await check('not_built', () => ipc.invoke('core_info', {}));
  await check('proxy_port', () => ipc.invoke('proxy_port_get', {}));
  await check('bad_args', () => ipc.invoke('quit_decision', {}));
  if (settings('tolm-start') === '1') await check('runtime_start', () => ipc.invoke('runtime_start', {}));
  const answer = settings('tolm-quit-answer');
  await ipc.listen('quit-requested', () => {
    report('quit_requested', answer).then(() => ipc.invoke('quit_decision', { action: answer }));
  });
  await ipc.listen('quit-dismissed', () => report('quit_dismissed', true));
  await ipc.listen('runtime-state-changed', (m) => report('runtime_event', m));
  const id = await ipc.listen('stage-select', (m) => report('event', m));
  await ipc.invoke('test_emit', { event: 'stage-select', payload: { n: 1, text: '"); alert(1); ("</script>' } });
  document.addEventListener('securitypolicyviolation', (e) =>
    report('csp_violation', { directive: e.violatedDirective, blocked: e.blockedURI }));
  const inline = document.createElement('script');
  inline.textContent = "window.__inlineRan = true;";
  document.body.appendChild(inline);
  await check('inline_script_ran', async () => window.__inlineRan === true);
  const foreign = settings('tolm-foreign');
  if (foreign) {
    const frame = document.createElement('iframe');
    frame.src = foreign + 'framed';
    document.body.appendChild(frame);
    await new Promise((r) => setTimeout(r, 500));
    location.href = foreign + 'navigated';
    await new Promise((r) => setTimeout(r, 1500));
    await report('still_here', location.href);
  }
  await report('ready', { listener: id });
}

main().catch((e) => report('page_error', text(e)));
)JS";

// The service object of the test program: "runtime_start" points the system proxy at the test port through
// the real controller (no core runs); every other operation is not built.
class TestServiceObject final : public services::NotBuiltServices {
  public:
    TestServiceObject(std::shared_ptr<proxy::ProxyController> controller,
                      std::shared_ptr<runtime::RuntimeManager> supervisor, std::uint16_t port)
        : controller_(std::move(controller)), supervisor_(std::move(supervisor)), port_(port) {}

    // The string argument is ignored. A failed enable comes back to the page as an INTERNAL error
    // carrying the controller's own text.
    services::JsonResult runtime_start(std::optional<std::string>) override {
        if (auto enabled = controller_->enable(port_); !enabled)
            return base::err(services::svc_error("INTERNAL", enabled.error().display()));
        // Reached only after enable succeeded, so a failure leaves the supervisor's flag as it
        // was.
        runtime::set_system_proxy_enabled(supervisor_, true);
        return nlohmann::json{{"state", "running"}, {"system_proxy_enabled", true}, {"mixed_port", port_}};
    }

  private:
    std::shared_ptr<proxy::ProxyController> controller_;
    std::shared_ptr<runtime::RuntimeManager> supervisor_;
    std::uint16_t port_;
};

// The stand-in connection services (no TUN, no helper) with the test service object.
class TestServices final : public run::ConnectionServices {
  public:
    TestServices(std::shared_ptr<run::ConnectionServices> standin, std::shared_ptr<TestServiceObject> object)
        : standin_(std::move(standin)), object_(std::move(object)) {}
    std::shared_ptr<lifecycle::TunSession> tun_session() override { return standin_->tun_session(); }
    void install_tun_observer() override { standin_->install_tun_observer(); }
    void spawn_helper_updater() override { standin_->spawn_helper_updater(); }
    std::string helper_status() override { return standin_->helper_status(); }
    std::shared_ptr<services::VpnToolServices> service_object() override { return object_; }

  private:
    std::shared_ptr<run::ConnectionServices> standin_;
    std::shared_ptr<TestServiceObject> object_;
};

}  // namespace

// Each member is assigned here, so the fallbacks below decide the result, not the initialisers in
// PageSettings; change both together.
PageSettings settings_from_environment() {
    PageSettings s;
    s.mode = env_or("TOLM_TEST_PAGE", "normal");
    s.quit_answer = env_or("TOLM_TEST_QUIT_ANSWER", "background");
    s.foreign_url = env_or("TOLM_TEST_FOREIGN_URL", "");
    // Only the exact text "1" turns this on; "true" or "yes" leave it false.
    s.start = env_or("TOLM_TEST_START", "") == "1";
    return s;
}

// The keys are the paths the page is requested by, so "/assets/test.js" has to match the script's
// src in the markup.
std::map<std::string, std::string> page_files(const PageSettings& settings) {
    // The script reads its settings from these meta elements and would throw on a missing one, so
    // each is written even when its value is empty. As a module it runs after the document is
    // parsed, which is why it can sit in the head and still find the state paragraph.
    std::string html = R"(<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="UTF-8" />
    <meta name="tolm-mode" content=")" +
                       attribute(settings.mode) +
                       R"(" />
    <meta name="tolm-quit-answer" content=")" +
                       attribute(settings.quit_answer) + R"(" />
    <meta name="tolm-foreign" content=")" +
                       attribute(settings.foreign_url) +
                       R"(" />
    <meta name="tolm-start" content=")" +
                       (settings.start ? "1" : "0") + R"(" />
    <title>Tolm</title>
    <script type="module" crossorigin src="/assets/test.js"></script>
    <style>body { font: 32px sans-serif; background: #e8f4f2; }</style>
  </head>
  <body>
    <h1>Tolm 测试页</h1>
    <p id="state">loading</p>
  </body>
</html>
)";
    return {{"/index.html", html}, {"/assets/test.js", kScript}};
}

// One line of the program's reports on its standard output: "REPORT " and the JSON {name, value}.
void print_report(const nlohmann::json& report) {
    // Compact output escapes newlines inside strings, which keeps a report on one line. The
    // replace handler substitutes invalid UTF-8, where the default one would throw.
    std::printf("REPORT %s\n", report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    // Output to a pipe is normally block-buffered; without the flush a reader waiting for a report
    // could wait until the buffer fills or the program exits.
    std::fflush(stdout);
}

// The self-update manager's stand-in: reports the data directory it was made with when its start-up task is
// started.
class ReportingUpdateManager final : public app_commands::UpdateManager {
  public:
    explicit ReportingUpdateManager(std::string data_dir) : data_dir_(std::move(data_dir)) {}
    void spawn_startup() override {
        print_report({{"name", "update_startup"}, {"value", {{"data_dir", data_dir_}}}});
    }

  private:
    std::string data_dir_;
};

run::Options options(std::vector<std::string> argv) {
    const auto settings = settings_from_environment();
    run::Options o;
    // The page is rendered once, here; later changes to the environment do not reach it.
    o.assets = std::make_shared<shell::MemoryAssets>(page_files(settings));
    o.argv = std::move(argv);
    o.allow_automation = true;
    o.services = [](const run::ServiceInputs& inputs) -> std::shared_ptr<run::ConnectionServices> {
        // Read when the factory is called, not when options() runs.
        const auto port = static_cast<std::uint16_t>(std::stoi(env_or("TOLM_TEST_PROXY_PORT", "7890")));
        // The test object shares the controller and supervisor from the inputs, so runtime_start
        // acts on those rather than on copies of its own.
        return std::make_shared<TestServices>(
            run::standin_services(inputs),
            std::make_shared<TestServiceObject>(inputs.controller, inputs.supervisor, port));
    };
    o.update_manager = [](const shell::AppHandle&, const std::filesystem::path& data_dir,
                          const lifecycle::Parts&) -> std::shared_ptr<app_commands::UpdateManager> {
        return std::make_shared<ReportingUpdateManager>(data_dir.string());
    };
    // Each scheduled refresh reports the flag it got (the first comes at once, the next a minute later).
    o.node_refresh = [](bool core_running) {
        print_report({{"name", "node_refresh"}, {"value", {{"core_running", core_running}}}});
    };
    // The one command table, with the test page's own commands in front of it.
    o.invoke = [](const run::InvokeContext& context) -> shell::InvokeHandler {
        // Built once per context and captured by the returned handler, which tries its two names
        // first and passes the rest on.
        auto commands = run::built_command_handler(context);
        return [commands](shell::Invocation call) -> bool {
            if (call.command == "test_report") {
                print_report(call.args);
                call.responder.resolve(nullptr);
                return true;
            }
            if (call.command == "test_emit") {
                const auto event = base::find_ui_event(call.args.value("event", std::string()));
                // An unknown or absent event name is rejected, yet the handler returns true,
                // because the call has already been answered.
                if (!event) {
                    call.responder.reject("test_emit: not an event of the page");
                    return true;
                }
                // Emitted before the call is resolved; a missing payload is sent as null.
                app_commands::app_handle::emit(*event, call.args.value("payload", nlohmann::json()));
                call.responder.resolve(nullptr);
                return true;
            }
            // The invocation is moved only here, after both name comparisons have read it.
            return commands(std::move(call));
        };
    };
    return o;
}

run::Options program_options(std::vector<std::string> argv,
                             std::shared_ptr<const shell::AssetSource> assets) {
    control_plane::ClientSettings client;
    // Without a value the client keeps its default origin; the same goes for the certificate file
    // below.
    if (const auto url = env_or("TOLM_TEST_CONTROL_PLANE_URL", ""); !url.empty())
        client.base_url = url;
    if (const auto ca = env_or("TOLM_TEST_CONTROL_PLANE_CA", ""); !ca.empty())
        client.ca_file = ca;
    control_plane::configure(std::move(client));
    const auto key = env_or("TOLM_TEST_SIGNING_KEY", "");
    // Splits at the first colon: "k1:abc" gives the id "k1" and the key "abc", and further colons
    // stay in the key. Text without a colon installs nothing.
    if (const auto colon = key.find(':'); colon != std::string::npos)
        control_plane::credentials::install_keys_for_testing({{key.substr(0, colon), key.substr(colon + 1)}});
    auto o = program::program_options(std::move(argv), std::move(assets));
    o.allow_automation = true;
    return o;
}

}  // namespace tolm::test_app
