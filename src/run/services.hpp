// The seams between start-up and the parts of the backend that other modules build: the connection
// services object (built over the store, the supervisor, the system-proxy controller, the catalog address and
// the data directory) and the handler of the page's named commands. The program uses the real ones below;
// tests put fakes in their place.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/shell.hpp"
#include "src/app_commands/state.hpp"
#include "src/lifecycle/state.hpp"

namespace tolm::commands {
class Registry;
}
namespace tolm::services {
class VpnToolServices;
}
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
    // The service object the page's commands and the assistant's tools act through; null answers every
    // service-backed command with not_built.
    virtual std::shared_ptr<services::VpnToolServices> service_object() = 0;
};

using ServicesFactory = std::function<std::shared_ptr<ConnectionServices>(const ServiceInputs&)>;

// The connection services of this build: the one service object over the inputs, without TUN mode (the TUN
// session never runs, the helper is "unsupported"); its events go to the page.
std::shared_ptr<ConnectionServices> wired_services(const ServiceInputs& inputs);

// A stand-in without a service object: no TUN, no helper ("unsupported").
std::shared_ptr<ConnectionServices> standin_services(const ServiceInputs& inputs);

// What the command handler may use.
struct InvokeContext {
    shell::AppHandle app;
    std::shared_ptr<ConnectionServices> services;
    std::shared_ptr<app_commands::AppState> state;
    lifecycle::Parts parts;
    std::filesystem::path data_dir;
};

using InvokeFactory = std::function<shell::InvokeHandler(const InvokeContext&)>;

// The page's command handler: the command table `registry` dispatched over the shared state, the services'
// service object and the application handle.
shell::InvokeHandler command_handler(const InvokeContext& context,
                                     std::shared_ptr<const commands::Registry> registry);
// command_handler over the table with every body of the backend bound.
shell::InvokeHandler built_command_handler(const InvokeContext& context);

}  // namespace tolm::run
