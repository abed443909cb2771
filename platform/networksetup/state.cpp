#include "platform/networksetup/state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json_write.hpp"
#include "base/paths.hpp"

namespace tolm::platform::networksetup {
namespace {

constexpr base::JsonEnumName<FaultAction> kActions[] = {
    {"error_output", FaultAction::ErrorOutput},
    {"fail", FaultAction::Fail},
    {"hang", FaultAction::Hang},
};

nlohmann::ordered_json setting_json(const ProxySetting& s) {
    nlohmann::ordered_json j;
    j["enabled"] = s.enabled;
    j["server"] = s.server;
    j["port"] = s.port;
    return j;
}

template <class T>
void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<T>& value) {
    if (value)
        j[key] = *value;
}

}  // namespace

base::JsonStatus json_read(const base::JsonNode& node, ProxySetting& out) {
    return base::JsonRecord("ProxySetting")
        .required("enabled", out.enabled)
        .required("server", out.server)
        .required("port", out.port)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, AutoProxy& out) {
    return base::JsonRecord("AutoProxy").required("enabled", out.enabled).required("url", out.url).read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, Service& out) {
    auto setting = [](ProxySetting& s) { return [&s](const base::JsonNode& n) { return json_read(n, s); }; };
    return base::JsonRecord("Service")
        .required("name", out.name)
        .defaulted("enabled", out.enabled)
        .defaulted("http", setting(out.http))
        .defaulted("https", setting(out.https))
        .defaulted("socks", setting(out.socks))
        .defaulted("auto", [&](const base::JsonNode& n) { return json_read(n, out.auto_proxy); })
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, FaultAction& out) {
    return base::json_read_enum(node, out, kActions);
}

base::JsonStatus json_read(const base::JsonNode& node, Fault& out) {
    return base::JsonRecord("Fault")
        .optional("verb", out.verb)
        .optional("service", out.service)
        .optional("nth_service", out.nth_service)
        .required("action", [&](const base::JsonNode& n) { return json_read(n, out.action); })
        .optional("message", out.message)
        .defaulted("exit_code", out.exit_code)
        .optional("times", out.times)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, GnomeValues& out) {
    return base::JsonRecord("GnomeValues")
        .required("mode", out.mode)
        .required("autoconfig_url", out.autoconfig_url)
        .required("http_host", out.http_host)
        .required("http_port", out.http_port)
        .required("https_host", out.https_host)
        .required("https_port", out.https_port)
        .required("socks_host", out.socks_host)
        .required("socks_port", out.socks_port)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, State& out) {
    return base::JsonRecord("State")
        .defaulted("gsettings", out.gsettings)
        .required("services", out.services)
        .defaulted("faults", out.faults)
        .optional("gnome_seen", out.gnome_seen)
        .read(node);
}

std::string state_text(const State& state) {
    nlohmann::ordered_json doc;
    doc["gsettings"] = state.gsettings;
    auto services = nlohmann::ordered_json::array();
    for (const auto& s : state.services) {
        nlohmann::ordered_json j;
        j["name"] = s.name;
        j["enabled"] = s.enabled;
        j["http"] = setting_json(s.http);
        j["https"] = setting_json(s.https);
        j["socks"] = setting_json(s.socks);
        j["auto"] = {{"enabled", s.auto_proxy.enabled}, {"url", s.auto_proxy.url}};
        services.push_back(std::move(j));
    }
    doc["services"] = std::move(services);
    auto faults = nlohmann::ordered_json::array();
    for (const auto& f : state.faults) {
        nlohmann::ordered_json j;
        put_optional(j, "verb", f.verb);
        put_optional(j, "service", f.service);
        put_optional(j, "nth_service", f.nth_service);
        j["action"] = kActions[static_cast<int>(f.action)].name;
        put_optional(j, "message", f.message);
        j["exit_code"] = f.exit_code;
        put_optional(j, "times", f.times);
        faults.push_back(std::move(j));
    }
    doc["faults"] = std::move(faults);
    if (state.gnome_seen) {
        const auto& g = *state.gnome_seen;
        nlohmann::ordered_json j;
        j["mode"] = g.mode;
        j["autoconfig_url"] = g.autoconfig_url;
        j["http_host"] = g.http_host;
        j["http_port"] = g.http_port;
        j["https_host"] = g.https_host;
        j["https_port"] = g.https_port;
        j["socks_host"] = g.socks_host;
        j["socks_port"] = g.socks_port;
        doc["gnome_seen"] = std::move(j);
    }
    return base::to_json_text(doc, base::JsonStyle::Pretty) + "\n";
}

fs::path state_dir() {
    if (const char* dir = std::getenv(kStateDirVar); dir != nullptr && *dir != '\0')
        return dir;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/')
        return fs::path(xdg) / "tolm-platform";
    auto home = base::home_dir();
    return (home ? *home : fs::temp_directory_path()) / ".local/state/tolm-platform";
}

State fresh_state(bool follow_gnome) {
    State state;
    state.gsettings = follow_gnome;
    Service ethernet;
    ethernet.name = "Ethernet";
    state.services.push_back(std::move(ethernet));
    return state;
}

base::Result<State, std::string> load_state(const fs::path& file, bool follow_gnome_if_new) {
    auto text = base::read_file(file);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory)
            return fresh_state(follow_gnome_if_new);
        return base::err(fmt::format("cannot read {}: {}", file.string(), text.error().message()));
    }
    auto state = base::json_from_text<State>(*text);
    if (!state)
        return base::err(fmt::format("cannot read {}: {}", file.string(), state.error().to_string()));
    return std::move(*state);
}

base::Result<void, std::string> save_state(const fs::path& file, const State& state) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // Runs hold the state lock while they write, so one temporary name serves.
    const fs::path temp = file.parent_path() / fmt::format(".{}.tmp", file.filename().string());
    const std::string text = state_text(state);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return base::err(fmt::format("cannot write {}: {}", temp.string(), std::strerror(errno)));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return base::err(fmt::format("cannot write {}", file.string()));
    }
    return {};
}

}  // namespace tolm::platform::networksetup
