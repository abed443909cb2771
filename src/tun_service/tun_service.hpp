// Installing the helper as a background service is done on another platform; here the helper is a systemd
// unit registered apart from the application, so the install always answers "unsupported" and the status is a
// fixed one.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"

namespace tolm::tun_service {

// Success and failure are both JSON values; here always {"code": "unsupported", "message": …}.
base::Result<nlohmann::json, nlohmann::json> install_impl(std::int64_t window_handle);

// {"installed": true, "running": true, "stale": false}, whatever the helper's real state.
nlohmann::json tun_service_status();

// The body of "install_tun_service": install_impl on the blocking pool, with its debug lines; a failed pool
// task answers {"code": "INTERNAL", "message": "安装任务失败：…"}.
base::Result<nlohmann::json, nlohmann::json> install_tun_service();

}  // namespace tolm::tun_service
