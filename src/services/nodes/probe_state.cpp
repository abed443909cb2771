/*
 * Guards the batch, the stored results and the idle instance with short critical sections, and
 * hands decisions back to callers: nothing here starts or stops a core. A batch goes through
 * start, record and finish, matched by run id; an idle instance goes through begin_idle_probe,
 * note_idle and expire_idle, matched by a generation number that each begin, note and cancel
 * raises. Where locks nest, the order is fixed: the batch lock before the forgotten lock or a
 * batch's own lock, and the idle lock before the idle cancel lock.
 */
#include "src/services/nodes/probe_state.hpp"

#include "base/time.hpp"
#include "src/config/ports.hpp"

namespace tolm::services {

// Returns a copy made under the lock, since the batch's thread may replace the text while a
// snapshot reads it. The other text accessors work the same way.
std::string BatchMeta::phase() const {
    std::lock_guard lock(mu_);
    return phase_;
}

void BatchMeta::set_phase(std::string phase) {
    std::lock_guard lock(mu_);
    phase_ = std::move(phase);
}

std::string BatchMeta::method() const {
    std::lock_guard lock(mu_);
    return method_;
}

void BatchMeta::set_method(std::string method) {
    std::lock_guard lock(mu_);
    method_ = std::move(method);
}

std::optional<std::string> BatchMeta::reason() const {
    std::lock_guard lock(mu_);
    return reason_;
}

void BatchMeta::set_reason(std::string reason) {
    std::lock_guard lock(mu_);
    reason_ = std::move(reason);
}

ProbeBatchState::BatchStart ProbeBatchState::start(const std::string& config_id, std::uint64_t total,
                                                   const std::string& method) {
    std::lock_guard lock(batch_mu_);
    // A cancelled batch no longer blocks a new one, even if its run is still winding down; it is
    // simply replaced.
    if (batch_ && !batch_->cancel.is_cancelled())
        return AlreadyRunning{batch_->run_id};
    {
        // Marks last until the next batch starts. If they stayed, record would go on dropping the
        // results of a node edited once.
        std::lock_guard f(forgotten_mu_);
        forgotten_.clear();
    }
    auto meta = std::make_shared<BatchMeta>();
    meta->run_id = "probe_" + config::ports::random_secret();
    meta->config_id = config_id;
    meta->total = total;
    meta->started_at = std::max<std::int64_t>(0, base::SystemClock::instance().now_ms());
    meta->method_ = method;
    batch_ = meta;
    return Started{meta->run_id, meta, total};
}

bool ProbeBatchState::cancel(const std::string& run_id) {
    std::lock_guard lock(batch_mu_);
    if (!batch_ || batch_->run_id != run_id)
        return false;
    batch_->cancel.cancel();
    return true;
}

// The id check keeps a cancelled run that ends late from clearing the batch that replaced it.
void ProbeBatchState::finish(const std::string& run_id) {
    std::lock_guard lock(batch_mu_);
    if (batch_ && batch_->run_id == run_id)
        batch_.reset();
}

bool ProbeBatchState::has_running_batch() const {
    std::lock_guard lock(batch_mu_);
    return batch_ && !batch_->cancel.is_cancelled();
}

void ProbeBatchState::cancel_for_connection() {
    connection_cancels_.fetch_add(1);
    cancel_idle();
    std::lock_guard lock(batch_mu_);
    if (batch_) {
        // The reason is stored before the token trips, so a run that notices the cancellation at
        // once already finds it.
        batch_->set_reason("connected");
        batch_->cancel.cancel();
    }
}

void ProbeBatchState::record(const nlohmann::json& result) {
    const auto it = result.find("node_id");
    if (it == result.end() || !it->is_string())
        return;
    const std::string id = it->get<std::string>();
    {
        // A forgotten node's result may have been measured with its old settings, so it must not
        // come back into the store.
        std::lock_guard lock(forgotten_mu_);
        if (forgotten_.count(id))
            return;
    }
    std::lock_guard lock(results_mu_);
    results_[id] = result;
}

// Results and batch are read under separate locks, so they may be moments apart. For ids a, b, c
// with results for a and c, the list is a, c.
std::pair<std::vector<nlohmann::json>, std::optional<nlohmann::json>> ProbeBatchState::snapshot(
    const std::string& config_id, const std::vector<std::string>& node_ids) const {
    std::vector<nlohmann::json> results;
    {
        std::lock_guard lock(results_mu_);
        for (const auto& id : node_ids)
            if (const auto it = results_.find(id); it != results_.end())
                results.push_back(it->second);
    }
    std::optional<nlohmann::json> run;
    std::lock_guard lock(batch_mu_);
    if (batch_ && batch_->config_id == config_id)
        run = nlohmann::json{{"done", batch_->done.load()},      {"method", batch_->method()},
                             {"phase", batch_->phase()},         {"run_id", batch_->run_id},
                             {"started_at", batch_->started_at}, {"total", batch_->total}};
    return {std::move(results), std::move(run)};
}

void ProbeBatchState::forget_node(const std::string& node_id) {
    {
        std::lock_guard lock(results_mu_);
        results_.erase(node_id);
    }
    {
        std::lock_guard lock(forgotten_mu_);
        forgotten_.insert(node_id);
    }
    cancel_idle();
}

// Claims a new generation and drops the noted instance. If the counter stood at 4 the caller gets
// 5; a cancel_idle during its start makes it 6, and note_idle then refuses 5.
std::pair<std::uint64_t, base::CancellationToken> ProbeBatchState::begin_idle_probe() {
    const std::uint64_t generation = idle_generation_.fetch_add(1) + 1;
    {
        std::lock_guard lock(idle_mu_);
        idle_.reset();
    }
    base::CancellationToken token;
    std::lock_guard lock(idle_cancel_mu_);
    idle_cancel_ = token;
    return {generation, token};
}

std::optional<std::uint64_t> ProbeBatchState::note_idle(const std::string& config_id, ProbeEndpoint endpoint,
                                                        bool only_if_current, std::uint64_t generation) {
    std::lock_guard lock(idle_mu_);
    if (only_if_current && generation != idle_generation_.load())
        return std::nullopt;
    // A new number on each note makes expiry timers of earlier notes miss, which is how reuse
    // prolongs the keep time.
    const std::uint64_t next = idle_generation_.fetch_add(1) + 1;
    idle_ = IdleProbe{config_id, std::move(endpoint), Clock::now() + idle_keep_, next};
    std::lock_guard c(idle_cancel_mu_);
    idle_cancel_.reset();
    return next;
}

std::optional<ProbeEndpoint> ProbeBatchState::idle_target(const std::string& config_id) {
    std::lock_guard lock(idle_mu_);
    if (!idle_ || idle_->config_id != config_id)
        return std::nullopt;
    if (Clock::now() < idle_->expires_at)
        return idle_->endpoint;
    idle_.reset();
    return std::nullopt;
}

// True tells the caller that the entry was still the one it waited for and that stopping the
// instance now falls to it.
bool ProbeBatchState::expire_idle(std::uint64_t generation) {
    std::lock_guard lock(idle_mu_);
    if (!idle_ || idle_->generation != generation)
        return false;
    idle_.reset();
    return true;
}

void ProbeBatchState::cancel_idle() {
    // Raised before the slot is cleared: a checked note_idle that compared earlier has its entry
    // erased below, and one that compares later is refused.
    idle_generation_.fetch_add(1);
    {
        std::lock_guard lock(idle_mu_);
        idle_.reset();
    }
    std::lock_guard lock(idle_cancel_mu_);
    if (idle_cancel_) {
        idle_cancel_->cancel();
        idle_cancel_.reset();
    }
}

}  // namespace tolm::services
