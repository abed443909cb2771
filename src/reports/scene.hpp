// The scene record "现场.json" of a problem report: a fixed list of fields copied from the live state of the
// connection at the moment of the report (never the whole runtime status), with the last error's message
// and every text passed through the report's redactor. Also ReportContext, the live state one report
// request gathers, the masking of every text inside a JSON value, and the operating system's version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tolm::reports {

class Redactor;

struct ReportContext {
    std::filesystem::path data_dir;
    std::string app_version;
    std::string platform;
    std::string arch;
    std::vector<std::string> node_protocols;
    std::vector<std::string> node_servers;
    std::vector<std::string> node_names;
    std::vector<std::string> config_names;
    std::vector<std::string> node_passwords;  // masked wherever they appear, never written
    std::optional<std::string> routing_mode;
    nlohmann::json runtime;  // the runtime status without addresses, names and traffic
    nlohmann::json checks = nlohmann::json::array();
    std::uint64_t node_count = 0;
    std::uint64_t config_count = 0;
    bool include_domains = false;
};

// The 29 members of the record (keys sorted); the redactor changes only by the last error's message.
nlohmann::json scene_json(const std::string& report_id, const ReportContext& context, Redactor& redactor,
                          bool include_domains, const nlohmann::json& log_files);

// Every text inside the value through the redactor; keys, numbers, booleans and null stay.
void redact_json(Redactor& redactor, nlohmann::json& value);

// The system's version from `sw_vers -productVersion` (5 seconds at most), trimmed; else the variable OS;
// else "unknown".
std::string os_version();

}  // namespace tolm::reports
