// The identity record the TUN library's own tests install: the names and addresses the product's record
// gives, so that they read as the programs run, without linking the product's record (which lies above).
#pragma once

#include "tun/identity/identity.hpp"

namespace tolm::tun::identity {

// Installs the record once per process; a record installed earlier stays.
inline void install_for_tests() {
    Identity id;
    id.product_name = "Tolm";
    id.helper_binary_name = "tolm-helper";
    id.mach_service = "com.tolm.helper";
    id.launchd_plist_name = "com.tolm.helper.plist";
    id.data_dir_name = ".tolm";
    id.dns_forwarder_ip = "127.0.0.1";
    id.trust_root = "/var/lib/tolm";
    id.tun_address_macos = "172.19.0.1/30";
    id.tun_address_other = "198.18.0.1/15";
    id.tun_interface_name = "tolm-tun";
    (void)install(id);
}

}  // namespace tolm::tun::identity
