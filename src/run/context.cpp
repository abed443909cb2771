/*
 * Assembles the shell context from the constants and tables here, on a separate thread with a
 * large stack. inner starts that thread and waits for it; the thread runs build_context, which
 * joins app_config, command_authority, the window icon and the caller's assets. A ThreadResult on
 * inner's stack carries the assets in and the context or a failure text out. A literal that does
 * not parse throws, and the thread body catches this so that inner can print it and exit.
 */
#include "src/run/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/shell/web_policy.hpp"
#include "src/app_commands/commands.hpp"
#include "src/lifecycle/shutdown.hpp"
#include "src/run/panic.hpp"
#include "src/run/window_icon.hpp"

#ifndef TOLM_APP_UPDATE_HOST
// This value and the two below may be set by the build; the definitions here apply only when it
// gives none.
#define TOLM_APP_UPDATE_HOST "updates.tolm.app"
#endif
#ifndef TOLM_APP_UPDATE_PUBKEY
#define TOLM_APP_UPDATE_PUBKEY ""
#endif
#ifndef TOLM_DEV_SERVER
#define TOLM_DEV_SERVER 0
#endif

namespace tolm::run {

namespace {

// Used as text in the configuration and parsed for the package information, so it must remain a
// valid semantic version or the start fails.
constexpr const char* kVersion = "1.1.5";
constexpr const char* kDevUrl = "http://localhost:1430/";

// The plugin commands of the main window, by plugin: the core modules' default sets, "open" and "save" of
// the dialogs and "open_url" of the opener (under scope 1).
struct Granted {
    // An initializer_list does not own its elements; they last here because the table has static
    // storage.
    const char* plugin;
    std::initializer_list<const char*> commands;
};

// Each name listed becomes a key such as plugin:dialog|open in command_authority, and so a command
// the page may run. A name repeated under one plugin still gives one key.
const Granted kGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"dialog", {"open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

// Links the open_url entry to its URL scope; both places in command_authority must use the same
// number.
constexpr std::uint64_t kOpenerScope = 1;

// Literals that must parse; a failure is a programming error and ends the context thread.
void require(bool ok, const char* what) {
    if (!ok)
        throw std::logic_error(what);
}

// Needs no lock: inner touches it only before the thread is created and after it is joined.
struct ThreadResult {
    std::shared_ptr<const shell::AssetSource> assets;
    std::optional<shell::ShellContext> context;
    std::string failure;
};

// An exception that left a thread's start function would end the process through std::terminate,
// so it is turned into text here. An empty `context` then tells inner that building failed.
void* context_thread(void* arg) {
    auto* result = static_cast<ThreadResult*>(arg);
    try {
        result->context = build_context(std::move(result->assets));
    } catch (const std::exception& e) {
        result->failure = e.what();
    } catch (...) {
        result->failure = "unknown exception";
    }
    return nullptr;
}

}  // namespace

shell::AppConfig app_config() {
    shell::AppConfig config;
    config.product_name = "Tolm";
    config.version = kVersion;
    config.identifier = "io.github.tarnwick.tolm";
    shell::WindowConfig main;
    main.label = shell::kMainWindow;
    main.title = "Tolm";
    main.content = "index.html";
    main.width = 1200;
    main.height = 800;
    main.min_width = 900;
    main.min_height = 600;
    config.windows.push_back(main);
    config.dev_url = kDevUrl;
    require(shell::url_origin(config.dev_url).has_value(), "the development address does not parse");
    config.frontend_dist = "../dist";
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
    // The ordered variant keeps the keys as inserted, endpoints before pubkey; plain
    // nlohmann::json would sort them by name.
    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    updater["endpoints"] =
        nlohmann::ordered_json::array({std::string("https://") + TOLM_APP_UPDATE_HOST + "/v1/update/latest"});
    updater["pubkey"] = TOLM_APP_UPDATE_PUBKEY;
    config.plugins["updater"] = std::move(updater);
    // The page comes only from the program itself: its own scripts (by digest too), inline styles, images
    // from itself or data URLs, no plug-ins, no frames or connections elsewhere.
    config.csp =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "object-src 'none'";
    return config;
}

shell::CommandAuthority command_authority() {
    shell::CommandAuthority authority;
    for (const auto& granted : kGranted) {
        for (const char* command : granted.commands) {
            const std::string key = std::string("plugin:") + granted.plugin + "|" + command;
            shell::ResolvedEntry entry;
            entry.local = true;
            entry.window_patterns = {shell::kMainWindow};
            // Compared with the finished key, so renaming the plugin or the command in the table
            // without changing this text would leave the entry without its scope.
            if (key == "plugin:opener|open_url")
                entry.scope_id = kOpenerScope;
            authority.allowed[key] = {std::move(entry)};
        }
    }
    shell::ScopeRecord scope;
    scope.allow.push_back(
        nlohmann::json{{"url", std::string(app_commands::commands::deepseek_platform_origin()) + "/*"}});
    authority.scopes[kOpenerScope] = std::move(scope);
    // `allowed` holds plugin keys only; the application's own commands have no entries in it.
    authority.check_app_commands = false;
    return authority;
}

shell::ShellContext build_context(std::shared_ptr<const shell::AssetSource> assets) {
    shell::ShellContext context;
    // Set first, because the package name below is taken from it.
    context.config = app_config();
    context.package.name = context.config.product_name;
    const auto version = shell::parse_semantic_version(kVersion);
    require(version.has_value(), "the version does not parse");
    context.package.version = *version;
    context.package.authors = "";
    context.package.description = "ORVEN — 用对话操作 VPN 的桌面客户端";
    context.package.package_name = "tolm";
    context.default_icon = window_icon();
    context.authority = command_authority();
    context.assets = std::move(assets);
    // The development address is in the configuration either way; only this flag depends on the
    // build setting.
    context.dev = TOLM_DEV_SERVER != 0;
    return context;
}

shell::ShellContext inner(std::shared_ptr<const shell::AssetSource> assets) {
    ThreadResult result;
    result.assets = std::move(assets);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The failure text below spells out 8MiB by itself and must be changed together with this
    // constant.
    pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, context_thread, &result);
    pthread_attr_destroy(&attr);
    // The pthread functions return the error number instead of setting errno, so `rc` goes to
    // strerror.
    if (rc != 0)
        panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    // Must come before the join, after which the thread id is no longer valid. Linux allows 15
    // characters for the name; this one has 11.
    pthread_setname_np(thread, "gen-context");
    // The thread writes to `result` on this stack, so inner must not return before it has ended.
    pthread_join(thread, nullptr);
    if (!result.context) {
        std::fprintf(stderr, "tolm: the generated context panicked during creation: %s\n",
                     result.failure.c_str());
        lifecycle::exit_process(101);
    }
    return std::move(*result.context);
}

}  // namespace tolm::run
