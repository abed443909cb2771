// An in-memory StateStore: for tests, benchmarks and tools that run without the database.
#pragma once

#include <map>
#include <mutex>

#include "src/rules/state.hpp"

namespace tolm::rules {

// The methods lock `mu_`, but the public fields are open to direct access without it, so touch
// those only while no other thread is using the store.
class MemoryStateStore final : public StateStore {
  public:
    base::Result<std::optional<RulesState>, std::string> load_rules_state() override {
        std::lock_guard lock(mu_);
        // Counted before the failure check, so failed reads are included.
        ++loads;
        if (fail_reads)
            return base::err(std::string("sqlite error: disk I/O error"));
        // No row yet is an empty optional, not an error.
        return row;
    }
    base::Result<void, std::string> save_rules_state(const RulesState& state) override {
        std::lock_guard lock(mu_);
        // Saving ignores `fail_reads`, so it works even while reads fail.
        ++saves;
        row = state;
        return {};
    }
    base::Result<std::optional<std::string>, std::string> get_setting(std::string_view key) override {
        std::lock_guard lock(mu_);
        if (fail_reads)
            return base::err(std::string("sqlite error: disk I/O error"));
        auto it = settings.find(std::string(key));
        if (it == settings.end())
            return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }

    std::optional<RulesState> row;
    std::map<std::string, std::string> settings;
    // Makes load_rules_state and get_setting return an error.
    bool fail_reads = false;
    int loads = 0;
    int saves = 0;

  private:
    std::mutex mu_;
};

}  // namespace tolm::rules
