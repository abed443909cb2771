/*
 * Decides which sandbox mode applies to shell commands and words that decision for the system
 * prompt. A configured mode other than Off holds only if seatbelt_launcher finds a launcher whose
 * trial run succeeds; otherwise the result is Off. The outcome of the trial is cached under a
 * mutex together with the search path it was made for, so the queries built on it rarely start a
 * process.
 */
#include "engine/core/sandbox_mode.hpp"

#include <mutex>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"

namespace ostrel::core {

namespace {

constexpr const char* kTarget = "ostrel_core::sandbox";

// Read-only, no network: the launcher must be able to set that up for the trial run to succeed.
constexpr const char* kTrialPolicy =
    "(version 1)\n(deny default)\n(allow process-exec)\n(allow process-fork)\n(allow file-read*)";

struct LauncherCache {
    std::mutex mu;
    // Stays empty until the first check, so even an empty search path differs from it and triggers
    // one.
    std::optional<std::vector<std::string>> checked_for;  // the search path of the last check
    std::optional<std::filesystem::path> launcher;
};

LauncherCache& cache() {
    static LauncherCache c;
    return c;
}

std::optional<std::filesystem::path> find_working_launcher(const std::vector<std::string>& dirs) {
    auto path = tolm::base::find_program("sandbox-exec", dirs);
    if (!path)
        return std::nullopt;
    tolm::base::ProcessOptions o;
    o.stdout_mode = tolm::base::Output::null;
    o.stderr_mode = tolm::base::Output::pipe;
    o.stderr_cap = 4096;
    o.timeout = std::chrono::seconds(15);
    // Two separate failures follow: no result means the launcher could not be run, while an
    // unsuccessful status means it ran but the trial command did not succeed under the policy.
    auto r = tolm::base::run(*path, {"-p", kTrialPolicy, "--", "true"}, o);
    if (!r) {
        tolm::base::log::warn(kTarget, "sandbox launcher {} cannot run: {}; shell commands run unsandboxed",
                              *path, r.error().message());
        return std::nullopt;
    }
    if (!r->status.success()) {
        tolm::base::log::warn(kTarget, "sandbox launcher {} cannot confine commands here ({}): {}", *path,
                              r->status.text(), r->stderr_bytes);
        return std::nullopt;
    }
    return std::filesystem::path(*path);
}

}  // namespace

std::optional<std::filesystem::path> seatbelt_launcher() {
    auto dirs = tolm::base::system_command_path();
    auto& c = cache();
    std::lock_guard lock(c.mu);
    // The mutex stays held during the trial, so simultaneous first callers share one run but may
    // wait out its timeout. A failed search is cached as well and is repeated only when the search
    // path changes.
    if (c.checked_for != dirs) {
        c.launcher = find_working_launcher(dirs);
        c.checked_for = std::move(dirs);
    }
    return c.launcher;
}

SandboxMode effective_mode(const SandboxSettings& settings) {
    // Off returns before the launcher is looked up, so a disabled sandbox never costs a trial run.
    if (settings.mode == SandboxMode::Off)
        return SandboxMode::Off;
    return seatbelt_available() ? settings.mode : SandboxMode::Off;
}

std::optional<std::string> sandbox_state_text(SandboxMode mode, bool network) {
    if (mode == SandboxMode::Off)
        return std::nullopt;
    const std::string writes =
        mode == SandboxMode::ReadOnly
            ? "cannot write files"
            : "can write only inside the workspace, --add-dir directories and the temp directories (.git and "
              ".ostrel stay read-only)";
    std::string failure = "\"Operation not permitted\"";
    if (!network)
        failure += ", or for network access with resolver or connection errors (\"Could not resolve host\")";
    return "# Sandbox\nBash commands run in a bubblewrap sandbox (" + std::string(to_string(mode)) +
           "): they can read any file but " + writes + "; network access is " + (network ? "on" : "off") +
           ". A command the sandbox blocks fails with " + failure +
           "; say so instead of working around it, so the user can approve a rerun outside the sandbox.";
}

std::optional<std::string> render_sandbox_state(const SandboxSettings& settings) {
    // Goes through effective_mode, so a configured ReadOnly yields no section when the launcher is
    // unavailable.
    return sandbox_state_text(effective_mode(settings), settings.network);
}

}  // namespace ostrel::core
