// The public community-node refresh as a service operation, and the rebuild of a running connection after a
// refresh changed the public nodes.
#include <nlohmann/json.hpp>

#include "src/community_nodes/community_nodes.hpp"
#include "src/community_nodes/real_seams.hpp"
#include "src/services/wired_impl.hpp"

namespace tolm::services {

namespace {

// The refresh's events, sent through the service object's emitters.
class ServiceEvents final : public community_nodes::Events {
  public:
    explicit ServiceEvents(WiredServices& services, runtime::UiEmitter* ui) : services_(services), ui_(ui) {}
    void emit(base::UiEvent name, const nlohmann::json& payload) override {
        if (ui_ != nullptr)
            ui_->emit(name, payload);
    }
    void config_updated(const std::string& config_id) override {
        if (auto profile = services_.require_config(config_id))
            services_.emit_config_changed("updated", *profile);
    }
    void node_list_changed(const std::string& reason, const std::vector<std::string>& node_ids) override {
        services_.emit_node_list_changed(reason, std::nullopt, node_ids);
    }

  private:
    WiredServices& services_;
    runtime::UiEmitter* ui_;
};

}  // namespace

JsonResult WiredServices::community_nodes_refresh() {
    std::unique_ptr<community_nodes::StoreSecrets> secrets;
    if (secrets::SecretsStore* s = impl_->secret_store())
        secrets = std::make_unique<community_nodes::StoreSecrets>(*s);
    ServiceEvents events(*this, deps_.ui.get());
    const community_nodes::Env env{deps_.store.get(), secrets.get(), &events};
    const auto outcome = community_nodes::refresh(env, community_nodes::public_fetch(deps_.import_fetch));
    if (std::holds_alternative<community_nodes::NotConsented>(outcome))
        return base::err(svc_error_with_details("PRECONDITION_FAILED",
                                                "还没有同意使用公开免费节点，需要用户先在界面确认同意",
                                                {{"reason", "consent_required"}}));
    return community_nodes::outcome_json(outcome);
}

JsonResult WiredServices::rebuild_runtime_after_community_refresh(std::vector<std::string> new_node_ids) {
    auto profile = resolve_config(std::nullopt);
    if (!profile)
        return nlohmann::json{{"reason", "config_missing"}, {"status", "skipped"}};
    auto guard = mode_switches_.try_begin(profile->id);
    if (!guard)
        return nlohmann::json{{"reason", "switch_in_progress"}, {"status", "skipped"}};
    return rebuild_running_config(RebuildReason::community_refresh(std::move(new_node_ids)), *profile);
}

}  // namespace tolm::services
