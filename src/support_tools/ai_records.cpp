// The saved AI services as the assistant's listing reads them: the records, the active one, whether a key is
// stored, and the connection test of one record with its stored key.
#include "src/ai_services/connection_check.hpp"
#include "src/ai_services/records.hpp"
#include "src/services/listings/listings.hpp"
#include "src/support_tools/support_tools.hpp"

namespace tolm::support_tools {

namespace {

class SavedAiServices final : public services::AiServiceRecords {
  public:
    explicit SavedAiServices(std::shared_ptr<store::Store> store) : store_(store), ai_(std::move(store)) {}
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
        ai_services::ProviderInput input{r.name,        r.protocol, r.model,
                                         r.provider_id, r.base_url, std::nullopt};
        auto tested = ai_services::test_connection(ai_, input);
        if (!tested)
            return base::err(std::pair(tested.error().code, tested.error().message));
        return tested->to_json();
    }

  private:
    std::shared_ptr<store::Store> store_;
    ai_services::AiServices ai_;
};

}  // namespace

std::shared_ptr<services::AiServiceRecords> saved_ai_services(std::shared_ptr<store::Store> store) {
    return std::make_shared<SavedAiServices>(std::move(store));
}

}  // namespace tolm::support_tools
