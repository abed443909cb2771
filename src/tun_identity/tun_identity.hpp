// The product's identity record (names, directories, addresses, pins and signing keys the TUN library and the
// helper share) and its once-only installation. The program installs it before anything else; the helper
// installs the same values.
#pragma once

#include "tun/identity/identity.hpp"

namespace tolm::tun_identity {

// The record with this build's values.
tun::identity::Identity record();

// Installs record() once per process; later calls return at once. Ends the process when another entry point
// installed an identity first.
void install();

}  // namespace tolm::tun_identity
