/*
 * Starts the helper and keeps it running until a signal or idleness ends it. run prepares the
 * trust root, consults the record of recent starts to break a crash loop, sweeps what earlier runs
 * left, and then serves on the calling thread. Detached threads stage the rules, warm up the
 * runtime, wait for a shutdown request and watch for idleness; they share one Supervisor through a
 * shared_ptr, each holding its own reference.
 */
#include "tun/helper/run.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/fs.hpp"
#include "base/process_hold.hpp"
#include "base/time.hpp"
#include "tun/helper/service.hpp"
#include "tun/helper/trust.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> shutdown_requested{false};

// A signal handler may do very little, so it only sets the flag; the thread that polls it in run
// does the stopping.
void on_signal(int) {
    shutdown_requested.exchange(true);
}

}  // namespace

base::Result<void, std::string> prepare_trust_root(const fs::path& root) {
    if (!root.has_parent_path() || root.parent_path() == root)
        return base::err(std::string("信任根没有父目录"));
    const fs::path library(kLibraryRoot);
    // The parent is checked before anything is created in it, and the root itself again once it
    // exists, whether new or found.
    if (auto ok = verify_chain_from(library, root.parent_path(), 0); !ok)
        return base::err(ok.error().display());
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        if (::mkdir(root.c_str(), 0777) != 0)
            return base::err(fmt::format("创建信任根失败：{}", std::strerror(errno)));
        // The mode given to mkdir is cut by the umask; chmod sets it exactly.
        if (::chmod(root.c_str(), 0755) != 0)
            return base::err(fmt::format("设置权限失败：{}", std::strerror(errno)));
    }
    if (auto ok = verify_chain_from(library, root, 0); !ok)
        return base::err(ok.error().display());
    for (const char* name : {"runtime", "tun", "rules"}) {
        // The subdirectories are closed to all but their owner (0700), while the root stays
        // readable (0755). Modes are set only on creation; one that already exists just has to
        // pass the check.
        const fs::path p = root / name;
        if (!fs::exists(p, ec)) {
            if (::mkdir(p.c_str(), 0777) != 0)
                return base::err(fmt::format("创建 {} 失败：{}", name, std::strerror(errno)));
            if (::chmod(p.c_str(), 0700) != 0)
                return base::err(fmt::format("设置权限失败：{}", std::strerror(errno)));
        }
        if (auto ok = verify_chain_from(library, p, 0); !ok)
            return base::err(ok.error().display());
    }
    return {};
}

// Times are in seconds. With entries 1000 and 1300 and now 1500, all three lie within 600 seconds,
// so the guard trips and keeps 1000 and 1300. Leaving out the refused start lets the loop expire:
// at 1601 the entry 1000 is too old, two remain, and the start goes ahead.
CrashLoop crash_loop_guard(std::vector<std::uint64_t> entries, std::uint64_t now) {
    entries.push_back(now);
    CrashLoop out;
    for (auto t : entries)
        if ((t > now ? 0 : now - t) <= 600)
            out.kept.push_back(t);
    if (out.kept.size() >= 3) {
        out.tripped = true;
        out.kept.pop_back();
    }
    return out;
}

void run() {
    if (::geteuid() != 0) {
        say("必须以 root 运行");
        // _exit does not flush stdio, so the message is pushed out first.
        std::fflush(stderr);
        ::_exit(1);
    }
    // Writing to a connection whose other end has closed then fails with EPIPE instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::atexit([] { restore_dns_at_exit(); });
#ifdef TOLM_HELPER_TEST_HOOKS
    // A test slows the listing of its peers' threads (base/process_hold.hpp) by this many microseconds.
    if (const char* pause = std::getenv("TOLM_TEST_SLOW_THREAD_LISTING"))
        base::slow_thread_listings_for_test(std::chrono::microseconds(std::atol(pause)));
#endif
    const fs::path root(identity::trust_root());
    if (auto prepared = prepare_trust_root(root); !prepared) {
        say(fmt::format("信任根校验失败：{}", prepared.error()));
        exit_helper(2);
    }

    const std::int64_t now_ms = base::now_ms();
    const auto guard =
        crash_loop_guard(read_start_record(root), now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms / 1000));
    std::string record;
    for (std::size_t i = 0; i < guard.kept.size(); ++i)
        record += (i ? "\n" : "") + std::to_string(guard.kept[i]);
    // Written before the guard is acted on, so that every start reaching this point leaves the
    // updated record behind. A failed write is reported but does not stop the start.
    if (auto written = base::write_file_atomic(root / "helper-starts", record); !written)
        say(fmt::format("写启动记录失败：{}", written.error().code.message()));
    if (guard.tripped) {
        say("10 分钟内第 3 次启动，正常退出以打断崩溃循环");
        exit_helper(0);
    }

    if (auto self = own_executable()) {
        auto digest = base::sha256_file(*self);
        set_helper_build(digest ? *digest : std::string());
    }
    auto s = std::make_shared<Supervisor>(root);
    const auto sweep_began = Clock::now();
    // Finishes before any thread starts and before the first request is served, so it does not run
    // alongside new work.
    s->sweep_stale();
    s->note(fmt::format("启动 sweep={}ms", elapsed_ms(sweep_began)));

    // Runs in the background so that serving need not wait for the unpacking; the result is
    // published through record_rules.
    std::thread([s] {
        const auto began = Clock::now();
        auto outcome = s->ensure_rules_staged();
        s->record_rules(outcome, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began));
    }).detach();
    std::thread([s] {
        const auto began = Clock::now();
        auto resolved = s->resolve_runtime();
        if (resolved)
            s->note(fmt::format("运行时预热完成 耗时={}ms", elapsed_ms(began)));
        else
            s->note(fmt::format("运行时预热失败（连接时会重新校验）：{}", resolved.error().message));
    }).detach();

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // Polls every 200 ms. The start record is cleared because an orderly stop must not count
    // towards the crash loop.
    std::thread([s] {
        while (!shutdown_requested.load())
            std::this_thread::sleep_for(200ms);
        s->stop_requested = true;
        s->stop_child("external");
        clear_start_record(s->trust_root);
        exit_helper(0);
    }).detach();
    std::thread([s] {
        while (true) {
            std::this_thread::sleep_for(30s);
            const bool child = s->status().has_value();
            const std::size_t leases = s->lease_count();
            const std::uint64_t in_flight = s->requests_in_flight.load();
            Clock::time_point last;
            {
                // Held only to copy the time, not while the decision is made.
                std::lock_guard lock(s->activity_lock);
                last = s->last_activity;
            }
            // All four conditions must hold at once. As the check runs every 30 seconds, the exit
            // comes up to about half a minute after the 600 seconds are over.
            if (!child && leases == 0 && in_flight == 0 && Clock::now() - last >= 600s) {
                s->note("空闲退出：无连接、无租约、10 分钟无请求");
                clear_start_record(s->trust_root);
                exit_helper(0);
            }
        }
    }).detach();
    serve(s);
}

}  // namespace tolm::tun::helper
