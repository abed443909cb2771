#include "src/run/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/startup.hpp"
#include "base/system_command.hpp"
#include "base/ui_event.hpp"
#include "base/utf8.hpp"
#include "engine/core/log_mask.hpp"
#include "engine/core/token_key.hpp"
#include "engine/query/engine_tools.hpp"
#include "platform/shell/fatal_log.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "src/ai_services/records.hpp"
#include "src/ai_session/prompts.hpp"
#include "src/ai_session/session.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_tools/audit_redaction.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/env.hpp"
#include "src/lifecycle/ending.hpp"
#include "src/lifecycle/quit.hpp"
#include "src/lifecycle/shutdown.hpp"
#include "src/lifecycle/signals.hpp"
#include "src/logging/log_paths.hpp"
#include "src/logging/logger.hpp"
#include "src/logging/redact.hpp"
#include "src/net_tools/install.hpp"
#include "src/node_tools/install.hpp"
#include "src/proxy/backup.hpp"
#include "src/proxy/controller.hpp"
#include "src/proxy/platform.hpp"
#include "src/run/context.hpp"
#include "src/run/panic.hpp"
#include "src/run/setup.hpp"
#include "src/runtime/data_dir.hpp"
#include "src/runtime/install.hpp"
#include "src/secrets/engine_token_key.hpp"
#include "src/secrets/store.hpp"
#include "src/store/db.hpp"
#include "src/store/seed_cache.hpp"
#include "src/store/settings.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/support_tools/support_tools.hpp"
#include "src/tun_identity/tun_identity.hpp"

#ifndef TOLM_RESOURCES_FALLBACK_DIR
#define TOLM_RESOURCES_FALLBACK_DIR ""
#endif

namespace tolm::run {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tolm_lib";

fs::path resolve_program() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

// The platform stand-ins shipped with the program (networksetup, open) are found before the system's tools
// of the same name, unless the environment names the search path itself.
void use_shipped_tools(const std::optional<fs::path>& resources) {
    const char* set = std::getenv(base::kSystemCommandPathVar);
    if ((set != nullptr && *set != '\0') || !resources)
        return;
    base::set_system_command_path({(*resources / "bin").string()});
}

fs::path guard_program(const std::optional<fs::path>& resources) {
    const fs::path beside = resolve_program().parent_path() / proxy::kGuardProgram;
    std::error_code ec;
    if (fs::exists(beside, ec) || !resources)
        return beside;
    return *resources / "bin" / proxy::kGuardProgram;
}

}  // namespace

std::string catalog_base_url(const std::optional<std::string>& setting) {
    if (setting && !base::utf8::trim(*setting).empty())
        return *setting;
    return "http://127.0.0.1:18090/v1";
}

std::optional<fs::path> resource_dir() {
    std::error_code ec;
    const fs::path program_dir = resolve_program().parent_path();
    const fs::path beside = program_dir / "resources";
    if (fs::is_directory(beside, ec))
        return beside;
    // Inside an application bundle (…/Contents/MacOS/tolm) they lie in Contents/Resources/resources.
    const fs::path bundled = program_dir.parent_path() / "Resources" / "resources";
    if (program_dir.filename() == "MacOS" && fs::is_directory(bundled, ec))
        return bundled;
    const fs::path fallback = TOLM_RESOURCES_FALLBACK_DIR;
    if (!fallback.empty() && fs::is_directory(fallback, ec))
        return fallback;
    return std::nullopt;
}

void run(Options options) {
    // The TUN library's identity comes before anything else, files and logging included.
    tun_identity::install();
    base::startup();
    lifecycle::set_restart_target(resolve_program(), options.argv);
    const auto resources = resource_dir();
    use_shipped_tools(resources);

    // A second launch hands over to the running instance before anything here touches a file.
    shell::GtkShellOptions shell_options;
    shell_options.app_id = kAppId;
    shell_options.resource_dir = resources;
    // The page's own storage (the dragged pane widths, its flags) lasts across restarts. Only the path is
    // named here: the web context is made after the single-instance hand-over.
    shell_options.web_data_dir = runtime::default_app_data_dir() / "webview";
    shell_options.allow_automation = options.allow_automation;
    for (const auto& arg : options.argv)
        shell_options.automation_session |= options.allow_automation && arg == "--automation";
    // Read from the store each time: the page may have switched the language since the window opened.
    shell_options.language = [] { return ai_session::current_language(); };
    auto app = shell::make_gtk_shell(shell_options);
    auto role = app->claim_single_instance();
    if (!role)
        panic("Tolm 启动失败：" + role.error());
    if (*role == shell::InstanceRole::HandedOver) {
        std::fprintf(stderr, "tolm: 已在运行，已切换到正在运行的窗口\n");
        lifecycle::exit_process(0);
    }

    const fs::path data_dir = runtime::default_app_data_dir();
    if (auto failed = runtime::prepare_app_data_dir(data_dir))
        std::fprintf(stderr, "tolm: 准备数据目录失败：%s\n", failed.message().c_str());
    const auto log_file = logging::init(data_dir);
    (void)ai_session::prompts::install(data_dir);
    install_panic_hook();
    // GLib ends the process right after a fatal message (the window's own: a web process that cannot be
    // started): the network goes back first.
    shell::on_fatal_glib_message([](const std::string& message) {
        lifecycle::give_back_before_end("窗口出现致命错误：" + message, 1);
    });
    secrets::install(data_dir);
    // The agent engine masks what it logs as the application does, and seals its token files with the key
    // kept in the secret store.
    ostrel::core::set_log_masker([](std::string_view text) { return logging::mask_secret_like(text); });
    ostrel::core::set_token_key_provider(secrets::engine_token_key_provider());
    ostrel::query::install_engine_tools();
    auto store = store::Store::open(data_dir);

    auto supervisor = runtime::RuntimeManager::make(runtime::RuntimeConfig::make(data_dir));
    proxy::ControllerOptions controller_options;
    controller_options.data_dir = data_dir;
    controller_options.launch_guard = true;
    controller_options.guard.program = guard_program(resources);
    controller_options.guard.data_dir = data_dir;
    auto controller = std::make_shared<proxy::ProxyController>(
        controller_options, std::make_unique<proxy::SqliteBackupStore>(store),
        std::make_shared<proxy::MacProxy>());
    supervisor->set_terminal_failure_hook([controller, weak = std::weak_ptr(supervisor)] {
        if (auto disabled = controller->disable(); !disabled)
            base::log::warn(kTarget, "运行时失败后解除系统代理失败：{}", disabled.error().display());
        else if (auto manager = weak.lock())
            runtime::set_system_proxy_enabled(manager, false);
    });
    const fs::path config_dir = data_dir / "config";

    std::optional<std::string> catalog_setting;
    {
        auto conn = store->conn();
        if (auto read = store::settings::get(*conn, "catalog_base_url"); read)
            catalog_setting = *read;
    }
    ServiceInputs inputs{store, supervisor, controller, catalog_base_url(catalog_setting), data_dir};
    auto services = options.services(inputs);
    services->install_tun_observer();

    lifecycle::Parts parts{config_dir, controller, supervisor, services->tun_session()};
    lifecycle::set_ending_parts(parts);
    lifecycle::install_signal_cleanup(controller);
    net_tools::install();
    node_tools::install({[] { return control_plane::auth::account_state().logged_in; }});
    support_tools::install();
    app_tools::audit::redact_stored_calls(*store, services->service_object());

    auto state = app_commands::AppState::make();
    app_commands::set_app_state(state);
    // Modules below the shell send their events through the one emitter, which the handle serves once set.
    base::install_ui_emitter(app_commands::app_handle::emit);

    base::log::info(kTarget, "启动 data_dir={}", logging::short_path(data_dir));
    const auto control_plane_env = control_plane::env::current();
    base::log::info(kTarget, "控制面：{}（{}）", control_plane::env::debug_text(control_plane_env.env),
                    control_plane_env.base_url);
    base::log::info(kTarget, "启动 日志={}",
                    log_file ? logging::short_path(*log_file) : std::string("未启用"));
    base::log::info(kTarget, "启动 数据库={}", logging::short_path(data_dir / "tolm.db"));

    if (base::log::level_enabled(base::log::Level::Info)) {
        std::int64_t seeds = 0;
        {
            auto conn = store->conn();
            if (auto row = store::seed_cache::load(*conn); row && *row)
                seeds = (*row)->node_count;
        }
        base::log::info(kTarget, "启动 种子节点={}", seeds);
        const ai_services::AiServices ai(store);
        base::log::info(kTarget, "启动 AI provider={} 可用={}", debug_text(ai.active_id()),
                        ai.has_any_usable() ? "true" : "false");
        base::log::info(kTarget, "启动 TUN helper={}", services->helper_status());
    }

    // The setup step's repairs of what an earlier run left behind would take apart a connection made before
    // it: the commands that change one wait for it, and for the proxy-core selection.
    auto gate = std::make_shared<SetupGate>();
    // The proxy core is checked (its whole program hashed against its signature) once the window is on the
    // screen, beside the setup step, rather than before the window: the commands that would use or change
    // it wait at the gate until it is done.
    gate->hold();
    auto select_core = [data_dir, resources, gate] {
        auto opens_gate = base::make_scope_guard([&gate] { gate->open(); });
        runtime::install::InstallerSettings installer_settings;
        installer_settings.resources_dir = resources;
        runtime::install::Installer installer(data_dir, installer_settings);
        installer.cleanup_staging();
        if (auto core = installer.select_runtime(); core)
            base::log::info(kTarget, "启动 运行时={}（{}） · {}", core->version,
                            core->source == "bundled" ? "随包" : "已安装", logging::short_path(core->binary));
        else
            base::log::warn(kTarget, "启动 运行时不可用：{}", core.error().display());
    };
    SetupInputs setup_inputs{app,
                             store,
                             state,
                             data_dir,
                             parts,
                             options.tray_timings,
                             options.update_manager,
                             options.node_refresh,
                             gate};
    // The helper updater's thread (the helper's presence lease, its version check) starts once the window
    // is up too: on a busy machine it took the cores the window was being made on.
    app->on_setup([setup_inputs, select_core, services] {
        base::spawn_blocking(select_core);
        services->spawn_helper_updater();
        setup(setup_inputs);
    });
    app->on_close_requested([app](const std::string& label) {
        if (label != shell::kMainWindow)
            return false;
        lifecycle::hide_main_window(app);
        return true;
    });
    InvokeContext invoke_context{app, services, state, parts, data_dir};
    app->set_invoke_handler(hold_until_setup(options.invoke(invoke_context), gate));
    app->on_exit_requested([app, parts](int) {
        if (lifecycle::QUITTING.load())
            return false;
        lifecycle::on_exit_requested(app, parts);
        return true;
    });
    app->on_second_instance([app] { lifecycle::show_main_window(app); });

    auto context = inner(options.assets);
    const int code = app->run(std::move(context));
    if (!lifecycle::QUITTING.load())
        lifecycle::end_on_own("窗口的事件循环没有经过退出流程就结束了（退出码 " + std::to_string(code) + "）",
                              code);
    lifecycle::exit_process(code);
}

}  // namespace tolm::run
