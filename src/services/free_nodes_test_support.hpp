// FakeFreeNodes: an in-memory free-node list for tests of the service object. It keeps a cached list with
// its times, answers the refresh cadence and lock as the real refresh does (a waiting caller waits, a
// give-up caller gets Busy), and takes what a network check finds from the test. It records every refresh
// request, network check and merge. A test may hold network checks until it releases them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/hash.hpp"
#include "src/services/nodes/free_nodes.hpp"
#include "src/store/db.hpp"

namespace tolm::services::test {

class FakeFreeNodes final : public FreeNodes {
  public:
    // What a network check finds: a list, or a failure with its reason and text.
    struct Failure {
        seed::OfflineReason reason = seed::OfflineReason::Offline;
        std::string error = "network unreachable";
    };
    using Network = std::variant<std::vector<nodes::ParsedNode>, Failure>;

    // Caches `list` as if it had been applied and checked at `checked_at_ms`.
    void set_cached(std::vector<nodes::ParsedNode> list,
                    std::optional<std::string> version = std::string("7"),
                    std::int64_t checked_at_ms = store::now_ms()) {
        std::lock_guard lock(mu_);
        cache_ = Cache{std::move(list), std::move(version), checked_at_ms, checked_at_ms};
    }
    void clear_cached() {
        std::lock_guard lock(mu_);
        cache_.reset();
    }
    void set_network(Network found) {
        std::lock_guard lock(mu_);
        network_ = std::move(found);
    }
    // While held, a network check waits inside the refresh lock until release_network().
    void hold_network() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void release_network() {
        {
            std::lock_guard lock(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Blocks until `n` refreshes have asked for the refresh lock and one of them is in its network check.
    void wait_until_checking_with_waiters(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return in_network_ && static_cast<int>(requests_.size()) >= n; });
    }

    std::vector<SeedRefreshRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    int network_checks() const {
        std::lock_guard lock(mu_);
        return network_checks_;
    }
    int merges() const {
        std::lock_guard lock(mu_);
        return merges_;
    }

    std::optional<std::vector<nodes::ParsedNode>> load_nodes_with(store::Conn&) override {
        std::lock_guard lock(mu_);
        if (!cache_)
            return std::nullopt;
        return cache_->nodes;
    }

    nlohmann::json status(store::Store&) override {
        std::lock_guard lock(mu_);
        nlohmann::json out = seed::no_cache_status();
        if (!cache_)
            return out;
        out["version"] = cache_->version ? nlohmann::json(*cache_->version) : nlohmann::json(nullptr);
        out["content_sha256"] = content_sha256(cache_->nodes);
        out["node_count"] = cache_->nodes.size();
        out["applied_at"] = cache_->applied_at;
        out["checked_at"] = cache_->checked_at;
        return out;
    }

    seed::RefreshOutcome refresh_with_cadence(const SeedRefreshRequest& request, store::Store&) override {
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        cv_.notify_all();
        std::unique_lock refresh(refresh_mu_, std::defer_lock);
        if (request.give_up_when_busy) {
            if (!refresh.try_lock())
                return seed::Busy{};
        } else {
            refresh.lock();
        }
        std::unique_lock lock(mu_);
        const std::int64_t now = store::now_ms();
        const auto interval_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(request.min_interval).count();
        if (cache_ && !request.force && now - cache_->checked_at < interval_ms) {
            last_failure_.reset();
            return seed::Unchanged{static_cast<std::int64_t>(cache_->nodes.size())};
        }
        ++network_checks_;
        in_network_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        in_network_ = false;
        last_failure_.reset();
        if (const auto* failure = std::get_if<Failure>(&network_)) {
            last_failure_ = failure->reason;
            return seed::Offline{cache_.has_value(), failure->error, failure->reason};
        }
        const auto& found = std::get<std::vector<nodes::ParsedNode>>(network_);
        if (cache_ && cache_->nodes == found) {
            cache_->checked_at = now;
            return seed::Unchanged{static_cast<std::int64_t>(found.size())};
        }
        std::int64_t added = 0;
        std::int64_t removed = 0;
        const std::vector<nodes::ParsedNode> before =
            cache_ ? cache_->nodes : std::vector<nodes::ParsedNode>{};
        for (const auto& n : found)
            added += std::find(before.begin(), before.end(), n) == before.end() ? 1 : 0;
        for (const auto& n : before)
            removed += std::find(found.begin(), found.end(), n) == found.end() ? 1 : 0;
        const std::optional<std::string> version = cache_ ? cache_->version : std::nullopt;
        cache_ = Cache{found, version, now, now};
        return seed::Updated{static_cast<std::int64_t>(found.size()), added, removed, std::nullopt,
                             std::nullopt};
    }

    std::optional<seed::OfflineReason> last_failure() override {
        std::lock_guard lock(mu_);
        return last_failure_;
    }

    void merge_after_refresh(store::Store&) override {
        std::lock_guard lock(mu_);
        ++merges_;
    }

  private:
    struct Cache {
        std::vector<nodes::ParsedNode> nodes;
        std::optional<std::string> version;
        std::int64_t applied_at = 0;
        std::int64_t checked_at = 0;
    };

    static std::string content_sha256(const std::vector<nodes::ParsedNode>& list) {
        std::string text;
        for (const auto& n : list)
            text += n.name + '\n' + n.server + '\n' + std::to_string(n.port) + '\n' + n.method + '\n';
        return base::sha256_hex(text);
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::mutex refresh_mu_;
    std::optional<Cache> cache_;
    Network network_ = Failure{};
    bool held_ = false;
    bool in_network_ = false;
    std::optional<seed::OfflineReason> last_failure_;
    std::vector<SeedRefreshRequest> requests_;
    int network_checks_ = 0;
    int merges_ = 0;
};

}  // namespace tolm::services::test
