/*
 * Turns a termination signal into ordinary work on a thread, where locks and logging are allowed.
 * install_signal_cleanup makes a pipe, publishes its write end and sets the handlers; the detached
 * clean-up thread sleeps in read until forward_signal writes. The first byte starts the
 * restoration, and the process ends from that thread or from the watchdog, whichever is first.
 */
#include "src/lifecycle/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "src/lifecycle/shutdown.hpp"
#include "src/lifecycle/state.hpp"
#include "src/proxy/controller.hpp"

namespace tolm::lifecycle {

std::atomic<int> SIGNAL_WRITE_FD{-1};

void forward_signal(int) {
    const int fd = SIGNAL_WRITE_FD.load();
    if (fd >= 0) {
        const char byte = 1;
        const auto written = ::write(fd, &byte, 1);
        (void)written;
    }
}

namespace {

void watchdog() {
    std::this_thread::sleep_for(kSignalWatchdog);
    base::log::error(kTarget, "信号清理超时（2 秒），强制退出");
    exit_process(0);
}

void cleanup_thread(std::shared_ptr<proxy::ProxyController> controller, int read_fd) {
    char byte = 0;
    while (true) {
        const auto got = ::read(read_fd, &byte, 1);
        if (got == 1)
            break;
        // End of file: no write end is open any more, so no signal can arrive this way.
        if (got == 0)
            return;
        if (errno == EINTR)
            continue;
        base::log::error(kTarget, "信号清理：读 self-pipe 失败：{}", std::strerror(errno));
        return;
    }
    try {
        std::thread(watchdog).detach();
    } catch (const std::exception& e) {
        // Without a watchdog the clean-up still runs; it is the only thing between here and the exit.
        base::log::error(kTarget, "信号清理：看门狗线程启动失败：{}", e.what());
    }
    auto report = controller->recover_on_signal();
    if (!report)
        base::log::error(kTarget, "信号清理失败（交给下次启动）：{}", report.error().display());
    else if (*report)
        base::log::warn(kTarget, "信号清理已完成：{}", proxy_shared::lease::log_name((*report)->status));
    else
        base::log::info(kTarget, "信号清理：没有需要恢复的代理");
    exit_process(0);
}

}  // namespace

void install_signal_cleanup(std::shared_ptr<proxy::ProxyController> controller) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        base::log::error(kTarget, "信号清理：创建 self-pipe 失败：{}", std::strerror(errno));
        return;
    }
    // Non-blocking because the thread reads just one byte: repeated signals could fill the pipe,
    // and a blocking write would then hang the handler.
    const int flags = ::fcntl(fds[1], F_GETFL);
    if (flags >= 0)
        ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    // Published before the handlers are set, so the first signal already finds a valid descriptor.
    SIGNAL_WRITE_FD.exchange(fds[1]);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        std::signal(sig, forward_signal);
    std::thread(cleanup_thread, std::move(controller), fds[0]).detach();
}

}  // namespace tolm::lifecycle
