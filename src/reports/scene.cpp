#include "src/reports/scene.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "base/system_command.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/reports/redact.hpp"

namespace tolm::reports {

namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kSwVersWait{5'000};

json member(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

// "+08:00", "-03:30", "+00:00"; seconds only when the offset has some.
std::string offset_text(std::int32_t offset) {
    const char sign = offset < 0 ? '-' : '+';
    const std::int32_t a = offset < 0 ? -offset : offset;
    std::string out = fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
    if (a % 60 != 0)
        out += fmt::format(":{:02}", a % 60);
    return out;
}

json last_error_of(const json& runtime, Redactor& redactor) {
    const json error = member(runtime, "last_error");
    if (error.is_null())
        return nullptr;
    const json message = member(error, "message");
    return json{{"code", member(error, "code")},
                {"message", message.is_string() ? redactor.redact_text(message.get<std::string>()) : ""},
                {"reason", member(member(error, "details"), "reason")}};
}

}  // namespace

json scene_json(const std::string& report_id, const ReportContext& context, Redactor& redactor,
                bool include_domains, const json& log_files) {
    const json& runtime = context.runtime;
    const json health = member(runtime, "health");
    json last_error = last_error_of(runtime, redactor);
    const auto now = base::SystemClock::instance().now_ms();
    const char* lang = std::getenv("LANG");
    json record = json::object();
    record["schema_version"] = 1;
    record["report_id"] = report_id;
    record["generated_at"] = base::format_rfc3339(now);
    record["tool_version"] = "3.63.0";
    record["app_version"] = context.app_version;
    record["platform"] = context.platform;
    record["os_version"] = os_version();
    record["arch"] = context.arch;
    record["locale"] =
        lang != nullptr && base::utf8::is_valid(lang) ? std::string(lang) : std::string("unknown");
    record["timezone"] = offset_text(base::SystemClock::instance().local_offset_seconds(now));
    record["mode"] = member(runtime, "mode");
    record["state"] = member(runtime, "state");
    record["routing_mode"] = context.routing_mode ? json(*context.routing_mode) : json(nullptr);
    record["mixed_port"] = member(runtime, "mixed_port");
    record["port_fallback"] = member(runtime, "port_fallback");
    json health_copy = json::object();
    for (const char* key : {"checked_at", "clash_api", "consecutive_failures", "data_plane", "process"})
        health_copy[key] = member(health, key);
    record["health"] = std::move(health_copy);
    record["system_dns"] = member(runtime, "system_dns");
    record["connected_since"] = member(runtime, "connected_since");
    record["uptime_seconds"] = member(runtime, "uptime_seconds");
    record["node_count"] = context.node_count;
    record["config_count"] = context.config_count;
    record["node_protocols"] = context.node_protocols;
    record["runtime_version"] = member(runtime, "upstream_version");
    record["runtime_source"] = member(runtime, "runtime_source");
    record["last_error"] = std::move(last_error);
    record["log_files"] = log_files.is_array() ? log_files : json::array();
    record["redaction_marker"] = "***";
    record["redactions"] = counts_json(redactor.counts(), include_domains ? "detailed" : "minimal");
    record["domains_included"] = include_domains;
    return record;
}

void redact_json(Redactor& redactor, json& value) {
    if (value.is_string()) {
        value = redactor.redact_text(value.get_ref<const std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value)
            redact_json(redactor, item);
    }
}

std::string os_version() {
    auto ran = base::run_system_command("sw_vers", {"-productVersion"}, kSwVersWait);
    if (ran && ran->status.success())
        return std::string(base::utf8::trim(base::utf8::lossy(ran->stdout_bytes)));
    if (const char* os = std::getenv("OS"); os != nullptr && base::utf8::is_valid(os))
        return os;
    return "unknown";
}

}  // namespace tolm::reports
