// tolm-helper: the privileged helper daemon. The service manager starts it as root with its socket; it
// installs the identity record first, then runs (tun/helper/run.hpp).
#include "src/tun_identity/tun_identity.hpp"
#include "tun/helper/run.hpp"

int main() {
    tolm::tun_identity::install();
    tolm::tun::helper::run();
}
