// The build-time identity of the product, which the TUN library reads instead of holding product names of its
// own: every program hands one record to install() before its first TUN or identity access; it is kept
// process-wide and never replaced. An accessor called before installation ends the process.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace tolm::tun::identity {

// Constant texts that live as long as the process.
struct Identity {
    std::string_view app_bundle_id;
    std::string_view team_id;
    std::string_view helper_binary_name;
    std::string_view helper_version;
    std::string_view product_name;
    std::string_view data_dir_name;
    std::string_view dns_forwarder_ip;
    std::string_view windows_pipe_name;
    std::string_view windows_service_name;
    std::string_view windows_service_display_name;
    std::string_view windows_product_name;
    std::string_view mach_service;
    std::string_view launchd_plist_name;
    std::string_view trust_root;
    std::string_view tun_address_macos;
    std::string_view tun_address_other;
    std::string_view tun_interface_name;
    std::string_view runtime_sha256_pin;
    std::string_view rules_archive_sha256_pin;
    std::string_view third_sha256_pin;
    // Who signs the programs the helper trusts (the proxy core, the application, the helper itself):
    // 64-hex-digit Ed25519 public keys, comma-separated, as base/detached_signature.hpp reads them.
    std::string_view signing_keys;
    std::optional<std::string_view> reserved_1;
    std::optional<std::string_view> reserved_2;
    std::optional<std::string_view> reserved_3;
};

// A record was already installed; it stays.
struct AlreadyInstalled {};

// Stores the record for the whole process. Safe from several threads: exactly one call succeeds.
[[nodiscard]] base::Result<void, AlreadyInstalled> install(const Identity& record);
[[nodiscard]] bool is_installed();

// The installed record and its fields; each ends the process with a fatal message when none is installed.
const Identity& installed();
std::string_view team_id();
std::string_view helper_binary_name();
std::string_view dns_forwarder_ip();
std::string_view mach_service();
std::string_view trust_root();
std::string_view tun_address_macos();
std::string_view signing_keys();

// The helper's pins of the files it stages: the pin only when it is 64 hexadecimal digits, else nothing.
std::optional<std::string_view> sha256_pin(std::string_view text);
std::optional<std::string_view> runtime_sha256();
std::optional<std::string_view> rules_archive_sha256();

}  // namespace tolm::tun::identity

namespace tolm::tun {
using identity::install;
}
