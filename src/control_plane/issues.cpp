#include "src/control_plane/issues.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/auth.hpp"

namespace tolm::control_plane::issues {

namespace {

using nlohmann::json;

std::mutex g_reader_mu;
std::shared_ptr<const OsVersionReader> g_reader;

std::string read_os_version() {
    std::shared_ptr<const OsVersionReader> reader;
    {
        std::lock_guard lock(g_reader_mu);
        reader = g_reader;
    }
    return reader ? (*reader)() : std::string("unknown");
}

void add_pair(std::string& path, std::string_view name, std::string_view value) {
    path += '&';
    path += base::form_urlencode(name);
    path += '=';
    path += base::form_urlencode(value);
}

}  // namespace

ClientInfo ClientInfo::current(std::string locale) {
    const std::string version(auth::kAppVersion);
    return ClientInfo{version,           version, std::string(auth::kPlatform),
                      read_os_version(), "x64",   std::move(locale)};
}

json ClientInfo::to_json() const {
    return json{{"app_version", app_version}, {"build", build}, {"platform", platform},
                {"os_version", os_version},   {"arch", arch},   {"locale", locale}};
}

std::optional<ClientInfo> ClientInfo::from_json(const json& value) {
    if (!value.is_object())
        return std::nullopt;
    ClientInfo info;
    for (auto [key, field] :
         {std::pair{"app_version", &info.app_version}, std::pair{"build", &info.build},
          std::pair{"platform", &info.platform}, std::pair{"os_version", &info.os_version},
          std::pair{"arch", &info.arch}, std::pair{"locale", &info.locale}}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string())
            return std::nullopt;
        *field = it->get<std::string>();
    }
    return info;
}

void install_os_version_reader(OsVersionReader reader) {
    auto next = reader ? std::make_shared<const OsVersionReader>(std::move(reader)) : nullptr;
    std::lock_guard lock(g_reader_mu);
    g_reader = std::move(next);
}

std::string list_path(const IssueQuery& query) {
    std::string path = "/v1/issues?limit=" + std::to_string(query.limit);
    if (query.q)
        if (const std::string_view q = base::utf8::trim(*query.q); !q.empty())
            add_pair(path, "q", q);
    if (query.platform)
        add_pair(path, "platform", *query.platform);
    if (query.stage)
        add_pair(path, "stage", *query.stage);
    return path;
}

}  // namespace tolm::control_plane::issues
