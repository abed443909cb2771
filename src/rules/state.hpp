// What the rules code needs of the local store: the single row of the rules-state table and one setting.
// Each call takes the store's lock for its own statement only. StoreStateStore is the real one over the
// application's database; MemoryStateStore keeps the same in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/store/rules_state.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::rules {

using RulesState = store::rules_state::RulesState;

// Errors are the store's display texts.
class StateStore {
  public:
    virtual ~StateStore() = default;
    virtual base::Result<std::optional<RulesState>, std::string> load_rules_state() = 0;
    // Inserts row 1 or replaces all its values.
    virtual base::Result<void, std::string> save_rules_state(const RulesState& state) = 0;
    virtual base::Result<std::optional<std::string>, std::string> get_setting(std::string_view key) = 0;
};

// The application's store. It must outlive this object.
class StoreStateStore final : public StateStore {
  public:
    explicit StoreStateStore(const store::Store& db) : db_(db) {}
    base::Result<std::optional<RulesState>, std::string> load_rules_state() override;
    base::Result<void, std::string> save_rules_state(const RulesState& state) override;
    base::Result<std::optional<std::string>, std::string> get_setting(std::string_view key) override;

  private:
    const store::Store& db_;
};

}  // namespace tolm::rules
