#include "src/bin/tolm-proxy-guard/run.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "src/bin/tolm-proxy-guard/check.hpp"
#include "src/bin/tolm-proxy-guard/file_logger.hpp"
#include "src/proxy_shared/lease.hpp"
#include "src/proxy_shared/macos_wire.hpp"

namespace tolm::proxy_guard {
namespace {

namespace lease = proxy_shared::lease;

void on_terminate(int) {
    ::_exit(0);
}

// Logs what ended the program the way a crash report would name it; the log sink writes through at once.
void on_fatal() {
    std::string what = "unknown";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    base::log::error(kRunTarget, "panic: {}", what);
    std::abort();
}

std::string debug_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", base::debug_quote(*text)) : std::string("None");
}

// The wait between two checks while the application holds the lease lock: a second, cut short when the
// program that wrote the lease ends (the operating system has released its lock by then), so that the
// system proxy comes back at once after a crash rather than at the next tick. A pid that a pidfd cannot
// follow, or one already seen gone while the lock is still held (by someone else), waits the whole second.
class OwnerWatch {
  public:
    OwnerWatch() = default;
    OwnerWatch(const OwnerWatch&) = delete;
    OwnerWatch& operator=(const OwnerWatch&) = delete;
    ~OwnerWatch() { close_fd(); }

    void wait(const std::filesystem::path& lease_path, std::chrono::milliseconds limit) {
        auto read = lease::read_lease(lease_path);
        const pid_t pid = read && *read ? static_cast<pid_t>((*read)->owner.pid) : 0;
        if (read && *read) {
            // The restore reads the services the lease saved: the same run can read them with the listing.
            proxy_shared::macos_wire::expect_services((*read)->payload);
        }
        if (pid != pid_) {
            close_fd();
            pid_ = pid;
            ended_ = false;
            if (pid > 0) {
                fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                if (fd_ < 0 && errno == ESRCH) {
                    ended_ = true;
                    return;
                }
            }
        }
        if (fd_ >= 0 && !ended_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
                ended_ = true;
                close_fd();
            }
            return;
        }
        std::this_thread::sleep_for(limit);
    }

  private:
    void close_fd() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    pid_t pid_ = 0;
    int fd_ = -1;
    bool ended_ = false;
};

}  // namespace

void run() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        std::fputs("tolm-proxy-guard: HOME 未设置，无法定位数据目录（.tolm 或 .tolm-dev）\n", stderr);
        return;
    }
    const std::filesystem::path data_dir = std::filesystem::path(home) / ".tolm";
    base::log::exchange_sink(std::make_shared<FileLogger>(data_dir / "logs" / "proxy-guard.log"));
    base::log::set_max_level(base::log::LevelFilter::Info);
    std::set_terminate(on_fatal);

    struct sigaction action {};
    action.sa_handler = on_terminate;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(sig, &action, nullptr);

    auto single = lease::FileLock::try_exclusive(data_dir / lease::kGuardLockFile);
    if (!single) {
        base::log::error(kRunTarget, "获取看门狗单实例锁失败：{}", single.error().display());
        return;
    }
    if (!*single) {
        base::log::info(kRunTarget, "另一个看门狗已在运行，退出");
        return;
    }

    MacBackend backend;
    OwnerWatch owner;
    int empty_checks = 0;
    while (true) {
        CheckOutcome outcome = check_once(data_dir, backend);
        if (outcome.kind == CheckOutcome::Kind::NoLease) {
            if (empty_checks == 2)
                break;
            ++empty_checks;
        } else if (outcome.kind == CheckOutcome::Kind::Skipped) {
            empty_checks = 0;
            owner.wait(data_dir / lease::kLeaseFile, std::chrono::seconds(1));
            continue;
        } else {
            base::log::info(kRunTarget, "处理完成：{}（当前 {}）", lease::log_name(outcome.report->status),
                            debug_text(outcome.report->current));
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace tolm::proxy_guard
