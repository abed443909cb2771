/*
 * Sets the process-wide SIGPIPE action to "ignore"; repeating the call changes nothing.
 */
#include "base/startup.hpp"

#include <csignal>

namespace tolm::base {

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void startup() {
    ignore_sigpipe();
}

}  // namespace tolm::base
