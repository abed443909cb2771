#include "src/config/core_run.hpp"

#include "base/process.hpp"

namespace tolm::config::detail {

CoreRun run_core(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout, const base::CancellationToken& cancel) {
    base::ProcessOptions opts;
    opts.timeout = timeout;
    opts.cancel = cancel;
    opts.stdout_cap = 1 << 20;
    opts.stderr_cap = 1 << 20;
    // The child leads its own process group, so a time-out also ends whatever it started.
    opts.new_process_group = true;
    CoreRun run;
    // A bare name would be looked up somewhere (the search path, or the working directory); the core we
    // check with is always the one file the caller named.
    if (program.find('/') == std::string::npos) {
        run.error = "the executable must be named by its path";
        return run;
    }
    auto out = base::run(program, args, opts);
    if (!out) {
        const auto& e = out.error();
        run.outcome = e.kind == base::ProcessErrorKind::timed_out ? CoreRun::Outcome::TimedOut
                                                                  : CoreRun::Outcome::NotStarted;
        run.error = e.detail.empty() ? e.message() : e.detail;
        return run;
    }
    run.outcome = CoreRun::Outcome::Exited;
    run.success = out->status.success();
    run.stdout_bytes = std::move(out->stdout_bytes);
    run.stderr_bytes = std::move(out->stderr_bytes);
    return run;
}

}  // namespace tolm::config::detail
