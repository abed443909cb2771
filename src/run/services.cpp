#include "src/run/services.hpp"

#include "base/log.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/dispatch.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/env.hpp"
#include "src/run/run.hpp"
#include "src/runtime/updates_jobs.hpp"
#include "src/seed/refresh.hpp"
#include "src/services/nodes/free_nodes.hpp"
#include "src/services/wired.hpp"
#include "src/support_tools/support_tools.hpp"
#include "src/tun_service/tun_client.hpp"
#include "tun/helper_update/updater.hpp"

namespace tolm::run {

namespace {

// The empty overrides let a caller go through the same start-up calls without testing which
// implementation it holds.
class StandinServices final : public ConnectionServices {
  public:
    std::shared_ptr<lifecycle::TunSession> tun_session() override { return tun_; }
    void install_tun_observer() override {}
    void spawn_helper_updater() override {}
    std::string helper_status() override { return "unsupported"; }
    std::shared_ptr<services::VpnToolServices> service_object() override { return nullptr; }

  private:
    std::shared_ptr<lifecycle::TunSession> tun_ = lifecycle::no_tun();
};

// The services' events ("config-changed", the upgrade jobs) go to the page.
class PageEmitter final : public runtime::UiEmitter {
  public:
    void emit(base::UiEvent name, nlohmann::json payload) override {
        app_commands::app_handle::emit(name, std::move(payload));
    }
};

// The service object with the TUN client: the shell's shutdown, menu-bar icon and data-plane probe share its
// session, and the helper updater runs beside it.
class Wired final : public ConnectionServices {
  public:
    Wired(std::shared_ptr<services::WiredServices> object, tun_service::TunParts tun)
        : object_(std::move(object)), tun_(std::move(tun)) {}
    std::shared_ptr<lifecycle::TunSession> tun_session() override { return tun_.shell_session; }
    void install_tun_observer() override { object_->install_tun_observer(); }
    void spawn_helper_updater() override { tun_.updater->spawn_background(tun_.updater); }
    std::string helper_status() override { return tun_.helper_status(); }
    std::shared_ptr<services::VpnToolServices> service_object() override { return object_; }

  private:
    std::shared_ptr<services::WiredServices> object_;
    // Keeps the updater, the session and the helper-status call available after `wired_services`
    // returns; the service object got its client from these same parts.
    tun_service::TunParts tun_;
};

}  // namespace

std::shared_ptr<ConnectionServices> wired_services(const ServiceInputs& inputs) {
    auto emitter = std::make_shared<PageEmitter>();
    services::WiredDeps deps;
    deps.store = inputs.store;
    deps.runtime = inputs.supervisor;
    deps.proxy = inputs.controller;
    deps.data_dir = inputs.data_dir;
    // The probe host is the default that `WiredDeps` carries, as nothing above sets it. The client
    // is copied into `deps` on the next line, before `tun` itself is moved into the wrapper at the
    // end.
    tun_service::TunParts tun = tun_service::tun_parts(deps.network_probes.dns_probe_host);
    deps.tun = tun.client;
    deps.installer.resources_dir = resource_dir();
    deps.catalog_base_url = inputs.catalog_base_url;
    deps.control_domains = control_plane::env::control_domain_suffixes();
    deps.account_logged_in = [] { return control_plane::auth::account_state().logged_in; };
    deps.updates.emitter = emitter;
    deps.ui = emitter;
    // With a null store these four fields keep the defaults of `WiredDeps`.
    if (inputs.store) {
        deps.ai_services = support_tools::saved_ai_services(inputs.store);
        deps.own_servers = services::live_own_servers(inputs.store);
        deps.free_nodes = services::seed_free_nodes();
        // The store comes in as an argument, so the callback captures nothing. A null store makes
        // it a no-op, and the refresh result is dropped on purpose.
        deps.free_node_refetch = [](const std::shared_ptr<store::Store>& store) {
            if (store)
                (void)seed::refresh(seed::process_env(*store), false, true);
        };
    }
    return std::make_shared<Wired>(services::WiredServices::create(std::move(deps)), std::move(tun));
}

std::shared_ptr<ConnectionServices> standin_services(const ServiceInputs&) {
    return std::make_shared<StandinServices>();
}

shell::InvokeHandler command_handler(const InvokeContext& context,
                                     std::shared_ptr<const commands::Registry> registry) {
    // Missing services and services without an object both end as a null object in the command
    // context.
    auto object = context.services ? context.services->service_object() : nullptr;
    return commands::shell_handler(std::move(registry),
                                   commands::Context{context.state, std::move(object), context.app});
}

shell::InvokeHandler built_command_handler(const InvokeContext& context) {
    return command_handler(context, commands::built_registry());
}

}  // namespace tolm::run
