// tolm-launchd: the service manager. Runs as root until SIGTERM or SIGINT; see launchd.hpp.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "core_signing_keys.hpp"
#include "platform/launchd/launchd.hpp"

namespace {

std::atomic<bool> stopping{false};

void on_signal(int) {
    stopping = true;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fputs("tolm-launchd: 必须以 root 运行\n", stderr);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    tolm::launchd::LaunchdConfig config;
    config.trust.trusted_keys = TOLM_CORE_SIGNING_KEYS_BUILTIN;
    tolm::launchd::Launchd launchd(config);
    if (auto started = launchd.start(); !started) {
        std::fprintf(stderr, "tolm-launchd: %s\n", started.error().c_str());
        return 1;
    }
    launchd.run(stopping);
    return 0;
}
