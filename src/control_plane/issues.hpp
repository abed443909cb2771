// What the public issue wall needs of this build: the client description that travels with every post, and
// the request path of a list query. The operating-system version comes from a reader the problem-report
// module installs; until it does, "unknown".
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace tolm::control_plane::issues {

struct ClientInfo {
    std::string app_version;
    std::string build;
    std::string platform;
    std::string os_version;
    std::string arch;
    std::string locale;

    // This build ("1.1.5", "linux", "x64") with the operating-system version read now and `locale` as given.
    static ClientInfo current(std::string locale);
    // Exactly the six members, each a string.
    nlohmann::json to_json() const;
    // All six present as strings, else nothing; other members ignored.
    static std::optional<ClientInfo> from_json(const nlohmann::json& value);

    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// Answers the operating-system version text.
using OsVersionReader = std::function<std::string()>;
// Installs the reader ClientInfo::current asks on every call (empty: back to "unknown").
void install_os_version_reader(OsVersionReader reader);

struct IssueQuery {
    std::optional<std::string> q;
    std::optional<std::string> platform;
    std::optional<std::string> stage;
    std::uint32_t limit = 0;
    std::optional<std::string> issue_id;  // not part of the list path
};

// "/v1/issues?limit={limit}" then "q" (trimmed, when not blank), "platform" and "stage" (as given, when
// given), each name and value form-encoded.
std::string list_path(const IssueQuery& query);

}  // namespace tolm::control_plane::issues
