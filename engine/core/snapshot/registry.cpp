/*
 * Hands out one shared snapshot object per workspace from a table split into shards, each with its
 * own reader-writer lock. A lookup takes the shared lock; on a miss the object is made with no
 * lock held and then offered for insertion, where the first one in wins.
 */
#include "engine/core/snapshot/registry.hpp"

#include <array>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"

namespace ostrel::core::snapshot {

namespace {

class Registry {
  public:
    std::shared_ptr<ShadowSnapshot> find(const std::string& key) {
        Shard& s = shard(key);
        std::shared_lock lock(s.mu);
        auto it = s.map.find(key);
        return it == s.map.end() ? nullptr : it->second;
    }
    // Keeps an instance another caller inserted meanwhile, so that one workspace never has two locks.
    std::shared_ptr<ShadowSnapshot> insert_if_absent(const std::string& key,
                                                     std::shared_ptr<ShadowSnapshot> made) {
        Shard& s = shard(key);
        std::unique_lock lock(s.mu);
        return s.map.try_emplace(key, std::move(made)).first->second;
    }

  private:
    struct Shard {
        std::shared_mutex mu;
        std::unordered_map<std::string, std::shared_ptr<ShadowSnapshot>> map;
    };
    // The same key gives the same shard for the life of the process, so one shard's lock is enough
    // to guard it.
    Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<ShadowSnapshot> get_or_create(const fs::path& workspace) {
    std::error_code ec;
    fs::path canonical = fs::canonical(workspace, ec);
    // If the path cannot be resolved, for example because it does not exist, the spelling given
    // becomes the key.
    const std::string key = tolm::base::utf8::lossy((ec ? workspace : canonical).native());
    if (auto found = registry().find(key))
        return found;
    // Two threads can get here for one key; the later one receives the earlier one's object below.
    auto made = ShadowSnapshot::for_session(workspace);
    if (!made)
        return nullptr;
    return registry().insert_if_absent(key, std::move(made));
}

}  // namespace ostrel::core::snapshot
