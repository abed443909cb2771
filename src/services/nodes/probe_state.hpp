// The one shared record through which node probing is coordinated: the batch probe in progress (at most one),
// the last result of every probed node, and the idle probe instance a single probe keeps for its profile.
// Every operation is short and never waits for the network; each member has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.hpp"

namespace tolm::services {

// One batch, shared between the state and its run.
struct BatchMeta {
    std::string run_id;  // "probe_" + a random secret
    std::string config_id;
    base::CancellationToken cancel;
    std::uint64_t total = 0;
    std::atomic<std::uint64_t> done{0};
    std::int64_t started_at = 0;

    std::string phase() const;
    void set_phase(std::string phase);
    std::string method() const;
    void set_method(std::string method);
    std::optional<std::string> reason() const;
    void set_reason(std::string reason);

  private:
    mutable std::mutex mu_;
    std::string phase_ = "preparing";
    std::string method_;
    std::optional<std::string> reason_;

    friend class ProbeBatchState;
};

// Where a probe instance's Clash API is.
struct ProbeEndpoint {
    std::string api;
    std::string secret;
    bool operator==(const ProbeEndpoint&) const = default;
};

class ProbeBatchState {
  public:
    using Clock = std::chrono::steady_clock;

    struct Started {
        std::string run_id;
        std::shared_ptr<BatchMeta> meta;
        std::uint64_t total = 0;
    };
    struct AlreadyRunning {
        std::string run_id;
    };
    using BatchStart = std::variant<Started, AlreadyRunning>;

    // How long a noted idle probe is kept; tests shorten it.
    explicit ProbeBatchState(std::chrono::milliseconds idle_keep = std::chrono::seconds(60))
        : idle_keep_(idle_keep) {}

    BatchStart start(const std::string& config_id, std::uint64_t total, const std::string& method);
    bool cancel(const std::string& run_id);
    void finish(const std::string& run_id);
    bool has_running_batch() const;
    // A connection starts: cancels the idle probe's start and the batch (its reason becomes "connected").
    void cancel_for_connection();
    // How many times a connection cancelled probes.
    std::uint64_t connection_cancels() const { return connection_cancels_.load(); }
    void record(const nlohmann::json& result);
    // The stored results of `node_ids` (in that order, unprobed ones skipped) and the batch of the profile.
    std::pair<std::vector<nlohmann::json>, std::optional<nlohmann::json>> snapshot(
        const std::string& config_id, const std::vector<std::string>& node_ids) const;
    // A node's settings changed: its result goes, results of the running batch for it are dropped, and the
    // idle probe being started is cancelled.
    void forget_node(const std::string& node_id);

    // ---- the idle single-probe instance, kept per profile ----
    std::pair<std::uint64_t, base::CancellationToken> begin_idle_probe();
    // The new generation, or nothing when `only_if_current` and another idle operation came in between.
    std::optional<std::uint64_t> note_idle(const std::string& config_id, ProbeEndpoint endpoint,
                                           bool only_if_current, std::uint64_t generation);
    // The idle instance of this profile while it has not expired (an expired one is forgotten).
    std::optional<ProbeEndpoint> idle_target(const std::string& config_id);
    bool expire_idle(std::uint64_t generation);
    void cancel_idle();
    std::chrono::milliseconds idle_keep() const { return idle_keep_; }

  private:
    struct IdleProbe {
        std::string config_id;
        ProbeEndpoint endpoint;
        Clock::time_point expires_at;
        std::uint64_t generation = 0;
    };

    std::chrono::milliseconds idle_keep_;
    mutable std::mutex batch_mu_;
    std::shared_ptr<BatchMeta> batch_;
    mutable std::mutex results_mu_;
    std::unordered_map<std::string, nlohmann::json> results_;
    mutable std::mutex forgotten_mu_;
    std::unordered_set<std::string> forgotten_;
    std::mutex idle_mu_;
    std::optional<IdleProbe> idle_;
    std::mutex idle_cancel_mu_;
    std::optional<base::CancellationToken> idle_cancel_;
    std::atomic<std::uint64_t> idle_generation_{0};
    std::atomic<std::uint64_t> connection_cancels_{0};
};

}  // namespace tolm::services
