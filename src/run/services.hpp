// The seams between start-up and the parts of the backend that other modules build: the connection
// services object (built over the store, the supervisor, the system-proxy controller, the catalog address and
// the data directory) and the handler of the page's named commands. Until those modules exist the program
// uses the stand-ins below; tests put fakes in their place.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/shell.hpp"
#include "src/agent/state.hpp"
#include "src/lifecycle/state.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::run {

struct ServiceInputs {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<runtime::RuntimeManager> supervisor;
    std::shared_ptr<proxy::ProxyController> controller;
    std::string catalog_base_url;
    std::filesystem::path data_dir;
};

// What start-up needs of the connection services object.
class ConnectionServices {
  public:
    virtual ~ConnectionServices() = default;
    // The TUN session the shutdown, the menu-bar icon and the TUN probe share.
    virtual std::shared_ptr<lifecycle::TunSession> tun_session() = 0;
    // Publishes each TUN state change to the page.
    virtual void install_tun_observer() = 0;
    // Starts the helper updater on a thread of its own.
    virtual void spawn_helper_updater() = 0;
    // The helper registration: "not_registered", "requires_approval", "enabled", "not_found", "unsupported".
    virtual std::string helper_status() = 0;
};

using ServicesFactory = std::function<std::shared_ptr<ConnectionServices>(const ServiceInputs&)>;

// The stand-in until the connection services land: no TUN (never runs), no helper ("unsupported").
std::shared_ptr<ConnectionServices> standin_services(const ServiceInputs& inputs);

// What the command handler may use.
struct InvokeContext {
    shell::AppHandle app;
    std::shared_ptr<ConnectionServices> services;
    std::shared_ptr<agent::AppState> state;
    lifecycle::Parts parts;
    std::filesystem::path data_dir;
};

using InvokeFactory = std::function<shell::InvokeHandler(const InvokeContext&)>;

// The stand-in of the command dispatcher's handle_invoke: it sets FRONTEND_ALIVE on every call, answers the
// commands of the shell's own area ("os_platform", "app_language_get", "app_language_set", "open_log_dir",
// "open_external", "quit_decision") and every other name with INTERNAL {"reason": "not_built"}.
shell::InvokeHandler standin_invoke_handler(const InvokeContext& context);

// "invalid args `{key}` for command `{command}`: command {command} missing required key {key}" and the
// other decoding texts of the dispatcher.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string wrong_type_text(std::string_view command, std::string_view key, std::string_view expected);

}  // namespace tolm::run
