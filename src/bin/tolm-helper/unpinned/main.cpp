// A helper for tests only: this build's helper with the identity record's pin of the core left empty, as a
// build that ships no core would carry it. Installed in a test's bundle in place of tolm-helper.
#include "src/tun_identity/tun_identity.hpp"
#include "tun/helper/run.hpp"

int main() {
    auto record = tolm::tun_identity::record();
    record.runtime_sha256_pin = {};
    if (!tolm::tun::install(record))
        return 1;
    tolm::tun::helper::run();
}
