/*
 * Keeps one process-wide Identity record behind a mutex and an atomic flag. install() fills it at
 * most once, and every field accessor reaches it through installed(), which tests the flag and
 * aborts the process while it is unset. The two pin accessors also pass their text through
 * sha256_pin(), so a malformed pin reads as absent.
 */
#include "tun/identity/identity.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tolm::tun::identity {

namespace {

std::mutex install_mu;
Identity stored;
std::atomic<bool> present{false};

[[noreturn]] void not_installed() {
    std::fputs(
        "tolm-tun: Identity 尚未注入。每个二进制都必须在任何 TUN/身份访问之前调用 tolm_tun::install(...)"
        "（主客户端：tolm_lib::run()；helper：run() 首句；service：main() 首句）。\n",
        stderr);
    std::abort();
}

}  // namespace

base::Result<void, AlreadyInstalled> install(const Identity& record) {
    std::lock_guard lock(install_mu);
    if (present.load(std::memory_order_acquire))
        return base::err(AlreadyInstalled{});
    // Copies views, not characters: the texts behind them must outlive every later accessor call.
    stored = record;
    // Published only after the copy, so a reader whose acquire load sees true also sees the
    // complete record.
    present.store(true, std::memory_order_release);
    return {};
}

bool is_installed() {
    return present.load(std::memory_order_acquire);
}

// Read without a lock: the record is written once, before `present` is published, and never again.
const Identity& installed() {
    if (!is_installed())
        not_installed();
    return stored;
}

std::string_view team_id() {
    return installed().team_id;
}
std::string_view helper_binary_name() {
    return installed().helper_binary_name;
}
std::string_view dns_forwarder_ip() {
    return installed().dns_forwarder_ip;
}
std::string_view mach_service() {
    return installed().mach_service;
}
std::string_view trust_root() {
    return installed().trust_root;
}
std::string_view tun_address_macos() {
    return installed().tun_address_macos;
}
std::string_view signing_keys() {
    return installed().signing_keys;
}

std::optional<std::string_view> sha256_pin(std::string_view text) {
    if (text.size() != 64)
        return std::nullopt;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return std::nullopt;
    }
    // Returned as given, with upper-case digits kept, so a comparison has to allow for either
    // case.
    return text;
}

std::optional<std::string_view> runtime_sha256() {
    return sha256_pin(installed().runtime_sha256_pin);
}
std::optional<std::string_view> rules_archive_sha256() {
    return sha256_pin(installed().rules_archive_sha256_pin);
}

}  // namespace tolm::tun::identity
