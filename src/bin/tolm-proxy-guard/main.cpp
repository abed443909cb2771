// tolm-proxy-guard: restores the system proxy from the lease when the application that set it is gone.
// Takes no arguments. It ends through _exit so that nothing runs after the restore but the exit itself.
#include <unistd.h>

#include "base/log.hpp"
#include "src/bin/tolm-proxy-guard/run.hpp"

int main() {
    tolm::proxy_guard::run();
    tolm::base::log::flush();
    ::_exit(0);
}
