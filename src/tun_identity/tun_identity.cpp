#include "src/tun_identity/tun_identity.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "src/runtime/signature.hpp"
#include "src/tun_identity/pins.hpp"

namespace tolm::tun_identity {

tun::identity::Identity record() {
    tun::identity::Identity r;
    r.app_bundle_id = "io.github.tarnwick.tolm";
    r.team_id = TOLM_TEAM_ID;
    r.helper_binary_name = "tolm-helper";
    r.helper_version = "1.1.5";
    r.product_name = "Tolm";
    r.data_dir_name = ".tolm";
    r.dns_forwarder_ip = "127.0.0.1";
    r.windows_pipe_name = "\\\\.\\pipe\\tolm-helper";
    r.windows_service_name = "TolmService";
    r.windows_service_display_name = "Tolm Privileged Service";
    r.windows_product_name = "Tolm";
    r.mach_service = "com.tolm.helper";
    r.launchd_plist_name = "com.tolm.helper.plist";
    r.trust_root = "/var/lib/tolm";
    r.tun_address_macos = "172.19.0.1/30";
    r.tun_address_other = "198.18.0.1/15";
    r.tun_interface_name = "tolm-tun";
    r.runtime_sha256_pin = built_runtime_pin();
    r.rules_archive_sha256_pin = built_rules_archive_pin();
    r.third_sha256_pin = TOLM_THIRD_SHA256_PIN;
    r.signing_keys = runtime::signature::builtin_core_signing_keys();
    return r;
}

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!tun::install(record())) {
            std::fputs("tolm-tun: 身份只能注入一次，重复注入说明有第二个入口点在装它\n", stderr);
            std::abort();
        }
    });
}

}  // namespace tolm::tun_identity
