#include "src/supervisor/manager_probe.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "src/supervisor/health.hpp"
#include "src/supervisor/manager_stop.hpp"
#include "src/supervisor/pidfile.hpp"
#include "src/supervisor/process.hpp"

namespace tolm::runtime {

namespace fs = std::filesystem;

namespace {

// Ends the instance and removes what it leaves: its configuration (plaintext), the companion, its log and
// the pid record.
void end_instance(RuntimeManager& manager, ProbeProcess& instance) {
    process::terminate(instance.child, manager.config.stop_grace);
    std::error_code ec;
    fs::remove(instance.plan.config, ec);
    fs::path companion = instance.plan.config;
    companion.replace_extension("meta.json");
    fs::remove(companion, ec);
    fs::remove(instance.plan.log, ec);
    clear_probe_pid(manager);
}

}  // namespace

base::Result<void, RuntimeError> start_probe(const std::shared_ptr<RuntimeManager>& manager, StartPlan plan) {
    std::error_code ec;
    if (!fs::is_regular_file(plan.binary, ec))
        return base::err(RuntimeError::not_installed());
    if (manager->closed.load())
        return base::err(closed_error());

    stop_probe(manager);

    auto child = process::spawn(process::LaunchSpec{plan.binary, plan.config, plan.work_dir, plan.log});
    if (!child)
        return base::err(std::move(child).error());
    if (auto pid = child->pid())
        record_probe_pid(*manager, plan, static_cast<std::uint32_t>(*pid));

    std::optional<ProbeProcess> replaced;
    {
        auto slot = manager->probe.lock();
        // Under the lock a closing stop takes after setting the flag: an instance installed before it is
        // ended by that stop, and one that comes later is ended here.
        if (manager->closed.load()) {
            slot.unlock();
            ProbeProcess refused{std::move(plan), std::move(child).value()};
            end_instance(*manager, refused);
            return base::err(closed_error());
        }
        // A start that overlapped ours installed its instance first: ours wins and theirs goes.
        replaced = std::move(*slot);
        *slot = ProbeProcess{std::move(plan), std::move(child).value()};
    }
    // Dropping the handle kills the replaced instance; done outside the lock.
    replaced.reset();
    return {};
}

void stop_probe(const std::shared_ptr<RuntimeManager>& manager) {
    auto slot = manager->probe.lock();
    if (!slot->has_value())
        return;
    ProbeProcess instance = std::move(**slot);
    slot->reset();
    end_instance(*manager, instance);
}

bool probe_healthy(const std::shared_ptr<RuntimeManager>& manager, const base::CancellationToken& cancel) {
    std::string controller;
    std::string secret;
    {
        auto slot = manager->probe.lock();
        if (!slot->has_value())
            return false;
        controller = (*slot)->plan.controller;
        secret = (*slot)->plan.secret;
    }
    return ClashApi(std::move(controller), std::move(secret), manager->config.connectivity_check_url)
        .healthy(cancel);
}

}  // namespace tolm::runtime
