/*
 * Finishes start-up once the shell exists: it clears what an earlier run left, then starts the
 * work that lasts as long as the program. Repairs come first, next the application handle is
 * published, and only then do the update manager, the event forwarder, the refresh tick, the tray
 * and the TUN loop start. Failures that a step reports are logged and the sequence goes on. A
 * scope guard reports the end of the whole step to the gate that holds back the page's commands.
 */
#include "src/run/setup.hpp"

#include "base/guard.hpp"
#include "base/log.hpp"
#include "src/ai_services/records.hpp"
#include "src/ai_session/ai_state.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/config/validate.hpp"
#include "src/lifecycle/background.hpp"
#include "src/lifecycle/quit.hpp"
#include "src/proxy/controller.hpp"
#include "src/rules/install.hpp"
#include "src/rules/state.hpp"
#include "src/store/db.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/supervisor/pidfile.hpp"

namespace tolm::run {

namespace {

constexpr const char* kTarget = "tolm_lib";

}  // namespace

// Quotes inside the text are not escaped. An empty string gives Some(""), which keeps it distinct
// from None.
std::string debug_text(const std::optional<std::string>& text) {
    return text ? "Some(\"" + *text + "\")" : "None";
}

std::vector<shell::Submenu> application_menu() {
    using shell::MenuItem;
    using shell::PredefinedItem;
    // Quit is a custom item, not a predefined one, so that choosing it reaches `on_app_menu` by
    // its id and goes through `request_quit`.
    return {
        {"文件",
         {MenuItem::predefined_item(PredefinedItem::CloseWindow), MenuItem::separator(),
          MenuItem::custom(kAppQuitItem, "退出 Tolm", true, "CmdOrCtrl+Q")}},
        {"编辑",
         {MenuItem::predefined_item(PredefinedItem::Undo), MenuItem::predefined_item(PredefinedItem::Redo),
          MenuItem::separator(), MenuItem::predefined_item(PredefinedItem::Cut),
          MenuItem::predefined_item(PredefinedItem::Copy), MenuItem::predefined_item(PredefinedItem::Paste),
          MenuItem::predefined_item(PredefinedItem::SelectAll)}},
        {"显示", {}},
        {"窗口",
         {MenuItem::predefined_item(PredefinedItem::Minimize),
          MenuItem::predefined_item(PredefinedItem::Maximize)}},
        {"帮助", {}},
    };
}

void on_app_menu(const shell::AppHandle& app, const lifecycle::Parts& parts, const std::string& id) {
    if (id != kAppQuitItem)
        return;
    base::log::info(kTarget, "菜单退出被拦截");
    lifecycle::request_quit(app, parts, lifecycle::QuitRoute::Menu);
}

void setup(const SetupInputs& in) {
    const auto& app = in.app;
    const auto& parts = in.parts;
    // Declared first so that it covers every way out of the function. It ends one piece only: if
    // another was held, the gate's count goes from 2 to 1 and commands keep waiting.
    auto opens_gate = base::make_scope_guard([&in] {
        if (in.gate)
            in.gate->open();
    });

    ai_services::AiServices(in.store).ensure_migrated();
    ai_session::AiState::refresh_global();

    if (auto menu = app->set_app_menu(application_menu()); !menu)
        base::log::error(kTarget, "应用菜单创建失败，Cmd+Q 仍由 ExitRequested 兜底：{}", menu.error());
    app->add_menu_handler([app, parts](const std::string& id) { on_app_menu(app, parts, id); });

    // Three outcomes: an error, success with nothing to recover, and success with a report. Only
    // the last fills `report`, so the state receives an empty one for the other two.
    auto recovery = parts.controller->recover_on_startup();
    std::optional<proxy_shared::lease::RecoveryReport> report;
    if (!recovery) {
        base::log::error(kTarget, "系统代理恢复失败：{}", recovery.error().display());
    } else if (*recovery) {
        report = **recovery;
        base::log::warn(kTarget, "系统代理恢复：{} · 端点 {} · 当前 {}",
                        proxy_shared::lease::log_name(report->status), report->endpoint,
                        debug_text(report->current));
    }
    in.state->set_proxy_recovery(report);

    // The outer test is for failure, the inner one for a process found; finding none logs nothing.
    if (auto reclaimed = runtime::reclaim_stale(*parts.supervisor); !reclaimed)
        base::log::warn(kTarget, "回收遗留 sing-box 失败：{}", reclaimed.error().display());
    else if (*reclaimed)
        base::log::warn(kTarget, "启动时回收了遗留的 sing-box pid={}", **reclaimed);

    // Removes the configurations of all profiles, so it must run before this run connects; the
    // gate keeps `runtime_start` waiting until then.
    if (const auto removed = config::validate::remove_all_profile_configs(parts.config_dir); removed > 0)
        base::log::warn(kTarget, "启动时清理了 {} 个遗留的明文配置文件", removed);

    // Page events are sent through this handle, so it is set before the manager and the forwarder
    // below start.
    app_commands::app_handle::set(app);

    if (in.update_manager) {
        auto manager = in.update_manager(app, in.data_dir, parts);
        // Stored before its start-up work begins, and stored even when the factory returns null.
        in.state->set_update_manager(manager);
        if (manager)
            manager->spawn_startup();
    }

    lifecycle::spawn_runtime_event_forwarder(parts.supervisor->subscribe());

    // Dereferences the store, which must therefore not be null here.
    rules::StoreStateStore rules_store(*in.store);
    if (auto rules = rules::install_bundled(rules_store, in.data_dir, app->resource_dir()); rules)
        base::log::info(kTarget, "规则数据就绪：{} · {} 个规则集", rules->manifest.version,
                        rules->manifest.items.size());
    else
        base::log::warn(kTarget, "规则数据未就绪：{}", rules.error());

    if (in.node_refresh)
        lifecycle::spawn_node_refresh_tick(
            [supervisor = parts.supervisor] { return runtime::status(supervisor).state; }, in.node_refresh);

    if (auto tray = lifecycle::setup_tray(app, parts, in.tray_timings); !tray)
        base::log::error(kTarget, "托盘创建失败，应用继续运行：{}", tray.error());

    lifecycle::spawn_tun_data_plane_loop(parts.tun);
}

}  // namespace tolm::run
