#include "src/proxy_shared/macos_wire.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"

namespace tolm::proxy_shared::macos_wire {
namespace {

constexpr KindVerbs kHttp{"-getwebproxy", "-setwebproxy", "-setwebproxystate", "http", "HTTP 代理"};
constexpr KindVerbs kHttps{"-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate", "https",
                           "HTTPS 代理"};
constexpr KindVerbs kSocks{"-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate",
                           "socks", "SOCKS 代理"};

std::atomic<std::int64_t> g_timeout_ms{kDefaultRunTimeout.count()};

// Lines split at line feeds, a carriage return before the feed dropped, each trimmed.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (true) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        fn(base::utf8::trim(line));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
}

std::string seconds_text(std::chrono::milliseconds ms) {
    return fmt::format("{}", static_cast<double>(ms.count()) / 1000.0);
}

std::optional<std::string> enabled_endpoint(const Setting& s) {
    if (s.enabled && s.port != 0)
        return endpoint_text(s.server, s.port);
    return std::nullopt;
}

// Reads every enabled service and hands each setting to `visit` in service then kind order; `visit` returns
// false to stop reading.
template <class Fn>
WireResult<void> walk_settings(Fn&& visit) {
    auto services = list_services();
    if (!services)
        return base::err(std::move(services).error());
    for (const auto& service : *services) {
        for (ProxyKind kind : kKinds) {
            auto setting = read(service, kind);
            if (!setting)
                return base::err(std::move(setting).error());
            if (!visit(*setting))
                return {};
        }
    }
    return {};
}

}  // namespace

const KindVerbs& verbs(ProxyKind kind) {
    switch (kind) {
        case ProxyKind::Http:
            return kHttp;
        case ProxyKind::Https:
            return kHttps;
        case ProxyKind::Socks:
            break;
    }
    return kSocks;
}

const Setting& ServiceState::get(ProxyKind kind) const {
    return kind == ProxyKind::Http ? http : kind == ProxyKind::Https ? https : socks;
}

Setting& ServiceState::get(ProxyKind kind) {
    return kind == ProxyKind::Http ? http : kind == ProxyKind::Https ? https : socks;
}

base::JsonStatus json_read(const base::JsonNode& node, Setting& out) {
    return base::JsonRecord("Setting")
        .required("enabled", out.enabled)
        .required("server", out.server)
        .required("port", out.port)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, ServiceState& out) {
    return base::JsonRecord("ServiceState")
        .required("service", out.service)
        .required("http", [&](const base::JsonNode& n) { return json_read(n, out.http); })
        .required("https", [&](const base::JsonNode& n) { return json_read(n, out.https); })
        .required("socks", [&](const base::JsonNode& n) { return json_read(n, out.socks); })
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, MacPayload& out) {
    return base::JsonRecord("MacPayload")
        .required("services",
                  [&](const base::JsonNode& n) {
                      return base::json_read_list(n, [&](const base::JsonNode& item) -> base::JsonStatus {
                          ServiceState state;
                          auto r = json_read(item, state);
                          if (r)
                              out.services.push_back(std::move(state));
                          return r;
                      });
                  })
        .read(node);
}

nlohmann::json to_json(const MacPayload& payload) {
    auto setting = [](const Setting& s) {
        return nlohmann::json{{"enabled", s.enabled}, {"server", s.server}, {"port", s.port}};
    };
    nlohmann::json services = nlohmann::json::array();
    for (const auto& st : payload.services) {
        services.push_back({{"service", st.service},
                            {"http", setting(st.http)},
                            {"https", setting(st.https)},
                            {"socks", setting(st.socks)}});
    }
    return nlohmann::json{{"services", std::move(services)}};
}

base::Result<MacPayload, base::JsonError> payload_from_json(const nlohmann::json& value) {
    return base::json_from_value<MacPayload>(value);
}

std::string endpoint_text(std::string_view server, std::uint16_t port) {
    return fmt::format("{}:{}", server, port);
}

void set_run_timeout(std::chrono::milliseconds timeout) {
    g_timeout_ms = timeout.count();
}

std::chrono::milliseconds run_timeout() {
    return std::chrono::milliseconds(g_timeout_ms.load());
}

WireResult<std::string> run(const std::vector<std::string>& args) {
    const std::string verb = args.empty() ? std::string() : args.front();
    const auto timeout = run_timeout();
    auto ran = base::run_system_command("networksetup", args, timeout);
    if (!ran) {
        const auto& e = ran.error();
        switch (e.kind) {
            case base::ProcessErrorKind::not_found:
            case base::ProcessErrorKind::spawn_failed:
                return base::err(fmt::format("failed to run networksetup: {}",
                                             e.sys_errno != 0 ? std::strerror(e.sys_errno) : e.message()));
            case base::ProcessErrorKind::timed_out:
                return base::err(
                    fmt::format("networksetup {} failed: timed out after {} s", verb, seconds_text(timeout)));
            default:
                return base::err(fmt::format("networksetup {} failed: {}", verb, e.message()));
        }
    }
    const std::string out(base::utf8::trim(base::utf8::lossy(ran->stdout_bytes)));
    const std::string err_text(base::utf8::trim(base::utf8::lossy(ran->stderr_bytes)));
    if (ran->status.success() && !out.starts_with("** Error"))
        return out;
    const std::string& detail = err_text.empty() ? out : err_text;
    const std::string lower = base::utf8::to_ascii_lower(detail);
    if (lower.find("not authorized") != std::string::npos ||
        lower.find("must be root") != std::string::npos ||
        lower.find("operation not permitted") != std::string::npos) {
        return base::err(fmt::format("networksetup {} needs administrator rights: {}", verb, detail));
    }
    return base::err(fmt::format("networksetup {} failed: {}", verb, detail));
}

std::vector<std::string> parse_service_list(std::string_view output) {
    std::vector<std::string> names;
    for_each_line(output, [&](std::string_view line) {
        if (line.empty() || line.front() == '*' ||
            line.find("denotes that a network service is disabled") != std::string_view::npos) {
            return;
        }
        names.emplace_back(line);
    });
    return names;
}

Setting parse_setting(std::string_view output) {
    Setting s;
    for_each_line(output, [&](std::string_view line) {
        if (line.starts_with("Enabled:")) {
            s.enabled = base::utf8::equals_ignore_ascii_case(base::utf8::trim(line.substr(8)), "yes");
        } else if (line.starts_with("Server:")) {
            s.server = std::string(base::utf8::trim(line.substr(7)));
        } else if (line.starts_with("Port:")) {
            s.port = base::parse_decimal_u16(base::utf8::trim(line.substr(5))).value_or(0);
        }
    });
    return s;
}

WireResult<std::vector<std::string>> list_services() {
    auto out = run({"-listallnetworkservices"});
    if (!out)
        return base::err(std::move(out).error());
    auto names = parse_service_list(*out);
    if (names.empty())
        return base::err(std::string("networksetup reported no enabled network services"));
    return names;
}

WireResult<Setting> read(const std::string& service, ProxyKind kind) {
    auto out = run({std::string(verbs(kind).read), service});
    if (!out)
        return base::err(std::move(out).error());
    return parse_setting(*out);
}

WireResult<void> set_endpoint(const std::string& service, ProxyKind kind, const std::string& server,
                              std::uint16_t port) {
    auto out = run({std::string(verbs(kind).set), service, server, std::to_string(port)});
    if (!out)
        return base::err(std::move(out).error());
    return {};
}

WireResult<void> restore_one(const std::string& service, ProxyKind kind, const Setting& saved) {
    const auto& v = verbs(kind);
    if (!saved.server.empty() && saved.port != 0) {
        if (auto r = set_endpoint(service, kind, saved.server, saved.port); !r)
            return r;
    } else {
        if (auto r = set_endpoint(service, kind, "", 0); !r)
            return r;
        if (saved.enabled) {
            base::log::warn(
                kLogTarget,
                "{} 的 {} 备份状态不完整（Enabled: Yes 但无地址），已按原状态保持开启；该服务的代理仍处于"
                "「开启但无地址」状态，如不需要请在系统设置中关闭",
                service, v.display);
        }
    }
    auto out = run({std::string(v.toggle), service, saved.enabled ? "on" : "off"});
    if (!out)
        return base::err(std::move(out).error());
    return {};
}

WireResult<nlohmann::json> capture() {
    auto services = list_services();
    if (!services)
        return base::err(std::move(services).error());
    MacPayload payload;
    for (const auto& name : *services) {
        ServiceState state;
        state.service = name;
        for (ProxyKind kind : kKinds) {
            auto setting = read(name, kind);
            if (!setting)
                return base::err(std::move(setting).error());
            state.get(kind) = std::move(*setting);
        }
        payload.services.push_back(std::move(state));
    }
    try {
        return to_json(payload);
    } catch (const nlohmann::json::exception& e) {
        return base::err(fmt::format("serialize macOS proxy backup: {}", e.what()));
    }
}

WireResult<void> apply(std::uint16_t port) {
    auto services = list_services();
    if (!services)
        return base::err(std::move(services).error());
    for (const auto& service : *services) {
        for (ProxyKind kind : kKinds) {
            if (auto r = set_endpoint(service, kind, "127.0.0.1", port); !r)
                return r;
            if (auto r = run({std::string(verbs(kind).toggle), service, "on"}); !r)
                return base::err(std::move(r).error());
        }
    }
    return {};
}

WireResult<void> restore(const nlohmann::json& payload) {
    auto parsed = payload_from_json(payload);
    if (!parsed)
        return base::err(fmt::format("parse macOS proxy backup: {}", parsed.error().to_string()));
    for (const auto& state : parsed->services) {
        for (ProxyKind kind : kKinds) {
            if (auto r = restore_one(state.service, kind, state.get(kind)); !r)
                return r;
        }
    }
    return {};
}

WireResult<std::optional<std::string>> current() {
    std::optional<std::string> found;
    auto walked = walk_settings([&](const Setting& s) {
        found = enabled_endpoint(s);
        return !found;
    });
    if (!walked)
        return base::err(std::move(walked).error());
    return found;
}

WireResult<std::vector<std::string>> active_endpoints() {
    std::vector<std::string> endpoints;
    auto walked = walk_settings([&](const Setting& s) {
        if (auto e = enabled_endpoint(s))
            endpoints.push_back(std::move(*e));
        return true;
    });
    if (!walked)
        return base::err(std::move(walked).error());
    return endpoints;
}

std::optional<std::string> original_endpoint(const nlohmann::json& payload) {
    auto parsed = payload_from_json(payload);
    if (!parsed)
        return std::nullopt;
    for (const auto& state : parsed->services) {
        for (ProxyKind kind : kKinds) {
            if (auto e = enabled_endpoint(state.get(kind)))
                return e;
        }
    }
    return std::nullopt;
}

}  // namespace tolm::proxy_shared::macos_wire
