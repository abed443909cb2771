/*
 * Answers the service calls with fixed results: the status call logs five constant flags and
 * returns three of them, while the install call runs install_impl on a blocking task, waits for it
 * and logs the time taken. Nothing is kept between calls.
 */
#include "src/tun_service/tun_service.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"

namespace tolm::tun_service {

namespace {

constexpr const char* kTarget = "tolm_lib::tun_service";
constexpr const char* kPlatform = "linux";

}  // namespace

base::Result<nlohmann::json, nlohmann::json> install_impl(std::int64_t) {
    return base::err(nlohmann::json{{"code", "unsupported"}, {"message", "后台服务安装只在 Windows 上可用"}});
}

nlohmann::json tun_service_status() {
    constexpr bool installed = true, running = true, stale = false, binary_stale = false, pin_stale = false;
    base::log::debug(kTarget,
                     "tun_service_status: installed={} running={} stale={} binary_stale={} pin_stale={}",
                     installed, running, stale, binary_stale, pin_stale);
    return {{"installed", installed}, {"running", running}, {"stale", stale}};
}

base::Result<nlohmann::json, nlohmann::json> install_tun_service() {
    constexpr std::int64_t window_handle = 0;
    base::log::debug(kTarget, "install_tun_service: 平台={} hwnd={}", kPlatform, window_handle);
    const auto started = std::chrono::steady_clock::now();
    // The lambda can use window_handle without a capture because it is a constexpr local passed by
    // value.
    auto joined = base::spawn_blocking([] { return install_impl(window_handle); }).join();
    // Tests only whether the task itself ran; the "unsupported" error sits in the inner result and
    // reaches the caller through the last return.
    if (!joined)
        return base::err(
            nlohmann::json{{"code", "INTERNAL"}, {"message", "安装任务失败：" + joined.error().message}});
    base::log::debug(kTarget, "install_tun_service: 总耗时={}",
                     base::duration_text(std::chrono::steady_clock::now() - started));
    return std::move(*joined);
}

}  // namespace tolm::tun_service
