// Proxy-core versions (installed, available, shipped, the update check) and upgrade jobs (start, cancel,
// rollback to the shipped core, the job record). None of these touches a running connection: a newly active
// version is used from the next connect on.
#include <fmt/format.h>

#include "base/json_optional.hpp"
#include "base/log.hpp"
#include "src/runtime/manifest.hpp"
#include "src/runtime/updates_jobs.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/db.hpp"
#include "src/store/runtime.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::services {

namespace {

// Carries details over only when the update error has them, so a caller can tell "no details" from
// an empty object.
Error from_update(const runtime::UpdateError& e) {
    if (e.details)
        return svc_error_with_details(e.code, e.message, *e.details);
    return svc_error(e.code, e.message);
}

}  // namespace

// Joins two sources: the built-in manifest gives what could be installed, the store gives what is.
// A release counts as available only when both platform and architecture equal the host's and it
// is not yanked; a yanked version that is already installed still shows among the installed rows.
JsonResult WiredServices::core_list_versions() {
    auto manifest = runtime::RuntimeManifest::builtin();
    if (!manifest)
        return base::err(from_runtime(manifest.error()));
    const auto [platform, arch] = runtime::RuntimeManifest::host_platform();
    nlohmann::json available = nlohmann::json::array();
    for (const auto& r : manifest->releases) {
        if (r.platform == platform && r.arch == arch && !r.yanked)
            available.push_back(
                {{"version", r.upstream_version}, {"channel", manifest->channel}, {"license", r.license}});
    }
    // The lambda bounds the life of the store connection: it is let go as soon as the rows are
    // read, before the reply is built.
    auto rows = [&] {
        auto conn = deps_.store->conn();
        return store::runtime::list_versions(*conn);
    }();
    if (!rows)
        return base::err(from_store(rows.error()));
    // Stays JSON null when no row is in state "active". If several are, the first row in the
    // store's order wins and the others still appear in the installed list.
    nlohmann::json active_version;
    nlohmann::json installed = nlohmann::json::array();
    for (const auto& row : *rows) {
        if (active_version.is_null() && row.state == "active")
            active_version = row.version;
        installed.push_back({{"version", row.version}, {"state", row.state}});
    }
    return nlohmann::json{{"active_version", active_version},
                          {"available", available},
                          {"installed", installed},
                          {"manifest_source", "bundled"},
                          {"manifest_stale", false}};
}

// A failed read of the active runtime is not reported here: it looks the same as having none, so
// both active fields are null and restart_required is false.
JsonResult WiredServices::core_info() {
    const std::optional<std::string> bundled = impl_->shipped_version();
    std::optional<runtime::InstalledRuntime> active;
    if (auto read = impl_->installer.active(); read && *read)
        active = **read;
    // The version the manager reports as running may differ from the active one after an upgrade
    // or rollback. Active 1.2.0 with 1.1.0 running gives restart_required true; with no running
    // version it is false.
    const std::optional<std::string> running = runtime::status(deps_.runtime).upstream_version;
    return nlohmann::json{
        {"bundled_version", base::or_null(bundled)},
        {"active_version", active ? nlohmann::json(active->version) : nlohmann::json()},
        {"active_source", active ? nlohmann::json(active->source) : nlohmann::json()},
        {"restart_required", active.has_value() && running.has_value() && active->version != *running}};
}

JsonResult WiredServices::core_check_updates() {
    auto check = impl_->updates.check_updates();
    if (!check)
        return base::err(from_update(check.error()));
    // The JSON library reports its failures by throwing; catching here keeps this operation to the
    // error-result form its callers handle.
    try {
        return runtime::to_json(*check);
    } catch (const nlohmann::json::exception& e) {
        return base::err(svc_error("INTERNAL", e.what()));
    }
}

// Returns once the job has been accepted, not when it is finished; the outcome is read through
// job_get with the returned job id.
JsonResult WiredServices::core_upgrade(std::string version, std::string origin,
                                       std::optional<std::string> expected_sha256) {
    auto started = impl_->pipeline.begin(version, origin, expected_sha256);
    if (!started) {
        const runtime::UpdateError& e = started.error();
        // A busy refusal names the job in the way, so the caller can follow or cancel it. The id
        // is looked up after the refusal, so it can be null if that job has ended meanwhile.
        if (std::string_view(e.code) == runtime::update_code::BUSY) {
            return base::err(svc_error_with_details(
                e.code, e.message, {{"job_id", base::or_null(impl_->updates.active_job_id())}}));
        }
        return base::err(from_update(e));
    }
    return nlohmann::json{{"job_id", started->job_id},
                          {"current_version", started->current_version},
                          {"target_version", started->target_version}};
}

// A job that cannot be cancelled any more is no error: the reply just says false, as for a second
// cancel of the same job.
JsonResult WiredServices::core_cancel_upgrade(std::string job_id) {
    return nlohmann::json{{"cancelled", impl_->updates.cancel(job_id)}};
}

// Refuses while an upgrade job runs, since both change which runtime is active. Unlike core_info,
// a failed read of the active runtime is returned as an error.
JsonResult WiredServices::core_rollback() {
    if (impl_->updates.busy()) {
        return base::err(svc_error_with_details("BUSY", "运行库升级进行中，完成后再回滚",
                                                {{"job_id", base::or_null(impl_->updates.active_job_id())}}));
    }
    auto active = impl_->installer.active();
    if (!active)
        return base::err(from_runtime(active.error()));
    if (!*active)
        return base::err(svc_error("NOT_FOUND", "没有可回滚的运行库"));
    // Already on the shipped core: succeeds without installing again, so repeating a rollback is
    // harmless.
    if ((*active)->source == "bundled")
        return nlohmann::json{{"ok", true}};
    // The word given here becomes the recorded source, which the check above and core_info's
    // active_source read back.
    auto installed = impl_->installer.install_bundled_as("bundled");
    if (!installed)
        return base::err(from_runtime(installed.error()));
    base::log::info(kLogTarget, "已回滚到随包运行时 {}", installed->version);
    return nlohmann::json{{"ok", true}};
}

JsonResult WiredServices::job_get(std::string job_id) {
    auto job = impl_->updates.job(job_id);
    if (!job)
        return base::err(svc_error("NOT_FOUND", "任务不存在或已过期"));
    (*job)["contract_version"] = "3.63.0";
    // The job is a local wrapper and the return type differs, so without the move the JSON inside
    // would be copied.
    return std::move(*job);
}

}  // namespace tolm::services
