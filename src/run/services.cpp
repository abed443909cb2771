#include "src/run/services.hpp"

#include "base/log.hpp"
#include "src/agent/app_handle.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/dispatch.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/env.hpp"
#include "src/llm/connection_check.hpp"
#include "src/llm/records.hpp"
#include "src/run/run.hpp"
#include "src/runtime/updates_jobs.hpp"
#include "src/services/wired.hpp"

namespace tolm::run {

namespace {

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
    void emit(const std::string& name, nlohmann::json payload) override {
        agent::app_handle::emit(name, std::move(payload));
    }
};

// The saved AI services, as the assistant's listing reads them.
class AiRecords final : public services::AiServiceRecords {
  public:
    explicit AiRecords(std::shared_ptr<store::Store> store) : store_(store), ai_(std::move(store)) {}
    bool store_available() override { return store_ != nullptr; }
    void ensure_migrated() override { ai_.ensure_migrated(); }
    std::vector<services::AiServiceRecord> records() override {
        std::vector<services::AiServiceRecord> out;
        for (auto& r : ai_.records())
            out.push_back({r.provider_id, r.name, r.protocol, r.base_url, r.model});
        return out;
    }
    std::optional<std::string> active_id() override { return ai_.active_id(); }
    bool has_key(const std::string& provider_id) override { return ai_.has_key(provider_id); }
    base::Result<nlohmann::json, std::pair<std::string, std::string>> test(
        const services::AiServiceRecord& r) override {
        llm::ProviderInput input{r.name, r.protocol, r.model, r.provider_id, r.base_url, std::nullopt};
        auto tested = llm::test_connection(ai_, input);
        if (!tested)
            return base::err(std::pair(tested.error().code, tested.error().message));
        return tested->to_json();
    }

  private:
    std::shared_ptr<store::Store> store_;
    llm::AiServices ai_;
};

// This build has no TUN helper: the TUN client is the unavailable one, whose session never runs, so
// shutdown and the menu-bar icon see no tunnel.
class Wired final : public ConnectionServices {
  public:
    explicit Wired(std::shared_ptr<services::WiredServices> object) : object_(std::move(object)) {}
    std::shared_ptr<lifecycle::TunSession> tun_session() override { return tun_; }
    void install_tun_observer() override { object_->install_tun_observer(); }
    void spawn_helper_updater() override {}
    std::string helper_status() override { return "unsupported"; }
    std::shared_ptr<services::VpnToolServices> service_object() override { return object_; }

  private:
    std::shared_ptr<services::WiredServices> object_;
    std::shared_ptr<lifecycle::TunSession> tun_ = lifecycle::no_tun();
};

}  // namespace

std::shared_ptr<ConnectionServices> wired_services(const ServiceInputs& inputs) {
    auto emitter = std::make_shared<PageEmitter>();
    services::WiredDeps deps;
    deps.store = inputs.store;
    deps.runtime = inputs.supervisor;
    deps.proxy = inputs.controller;
    deps.data_dir = inputs.data_dir;
    deps.tun = services::tun::TunClient::unavailable();
    deps.installer.resources_dir = resource_dir();
    deps.catalog_base_url = inputs.catalog_base_url;
    deps.control_domains = control_plane::env::control_domain_suffixes();
    deps.account_logged_in = [] { return control_plane::auth::account_state().logged_in; };
    deps.updates.emitter = emitter;
    deps.ui = emitter;
    if (inputs.store) {
        deps.ai_services = std::make_shared<AiRecords>(inputs.store);
        deps.own_servers = services::live_own_servers(inputs.store);
    }
    return std::make_shared<Wired>(services::WiredServices::create(std::move(deps)));
}

std::shared_ptr<ConnectionServices> standin_services(const ServiceInputs&) {
    return std::make_shared<StandinServices>();
}

shell::InvokeHandler command_handler(const InvokeContext& context,
                                     std::shared_ptr<const commands::Registry> registry) {
    auto object = context.services ? context.services->service_object() : nullptr;
    return commands::shell_handler(std::move(registry),
                                   commands::Context{context.state, std::move(object), context.app});
}

shell::InvokeHandler built_command_handler(const InvokeContext& context) {
    return command_handler(context, commands::built_registry());
}

}  // namespace tolm::run
