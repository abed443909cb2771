// The platform commands that do not go through the service object: the reachability probe of a server and
// the helper's background-service commands.
#include "src/commands/platform_bodies.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/commands/bodies.hpp"
#include "src/probe/reachability.hpp"
#include "src/tun_service/tun_service.hpp"
#include "tun/privilege/privilege.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;

// Two kinds of command meet here: thin handlers over the tunnel service and its helper, and a
// probe that runs its ICMP and TCP checks side by side on blocking threads. The probe refuses bad
// input first, then waits for both checks under one time limit and turns their results into a JSON
// report. Failures share one error shape, and the details that shape leaves out go to the log.
constexpr const char* kProbeTarget = "tolm_lib::probe";

// The error object of these commands: the code and the reason alone say what happened.
json platform_error(std::string_view code, std::string_view reason) {
    // The builder's message and request id are overwritten with empty strings, so both fields stay
    // present in the object.
    json out = app_commands::errors::value(code, app_commands::errors::reason(reason));
    out["message"] = "";
    out["request_id"] = "";
    return out;
}

json reachability_error(std::string_view code, std::string_view reason) {
    base::log::warn(kProbeTarget, "[node_probe_reachability] {} / {}", code, reason);
    return platform_error(code, reason);
}

bool ip_literal(const std::string& text) {
    // Sixteen bytes hold the larger of the two forms, an IPv6 address. A host name such as
    // "localhost" parses as neither and is refused, so no name lookup takes place.
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// For the log line only: an absent value prints as None, the number 12 as Some(12), and a string
// inside quotes.
template <class T>
std::string optional_text(const std::optional<T>& v) {
    if (!v)
        return "None";
    // The choice must be made at compile time, because std::to_string has no overload for a
    // string.
    if constexpr (std::is_same_v<T, std::string>)
        return "Some(\"" + *v + "\")";
    else
        return "Some(" + std::to_string(*v) + ")";
}

}  // namespace

CommandResult node_probe_reachability(const std::string& server_ip, std::uint16_t control_port,
                                      const probe::PingTool& tool) {
    if (!ip_literal(server_ip))
        return base::err(reachability_error("INVALID_ARGUMENT", "invalid_ip"));
    if (control_port == 0)
        return base::err(reachability_error("INVALID_ARGUMENT", "invalid_port"));
    // Both tasks start before either is joined, so the waits overlap. They capture copies because
    // a task can outlast this call after a timeout, when the caller's references may be gone.
    auto icmp_task = base::spawn_blocking([server_ip, tool] { return probe::probe_icmp(server_ip, tool); });
    auto tcp_task =
        base::spawn_blocking([server_ip, control_port] { return probe::probe_tcp(server_ip, control_port); });
    // One deadline covers both joins: if ICMP takes 7 seconds, TCP has about 3 left, not a fresh
    // 10.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto left = [&] {
        // Clamped at zero, since the difference turns negative once the deadline has passed.
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    auto icmp = icmp_task.join(left());
    // Only a timeout returns at once; another ICMP task error waits until TCP is joined, so that
    // both failures can be logged.
    if (!icmp && icmp.error().kind == base::TaskErrorKind::timed_out)
        return base::err(reachability_error("TIMEOUT", "timeout"));
    auto tcp = tcp_task.join(left());
    if (!tcp && tcp.error().kind == base::TaskErrorKind::timed_out)
        return base::err(reachability_error("TIMEOUT", "timeout"));
    // This is about a task that broke down. A probe that ran and found the server unreachable has
    // a result and goes into the report below.
    if (!icmp || !tcp) {
        if (!icmp)
            base::log::warn(kProbeTarget, "[node_probe_reachability] ICMP 探测线程失败：{}",
                            icmp.error().message);
        if (!tcp)
            base::log::warn(kProbeTarget, "[node_probe_reachability] TCP 探测线程失败：{}",
                            tcp.error().message);
        return base::err(reachability_error("INTERNAL", "internal"));
    }
    base::log::info(kProbeTarget,
                    "[node_probe_reachability] icmp ok={} rtt={} loss={} error={} tcp ok={} ms={} error={}",
                    icmp->ok, optional_text(icmp->rtt_ms), icmp->loss, optional_text(icmp->error), tcp->ok,
                    optional_text(tcp->ms), optional_text(tcp->error));
    // The report arrives as JSON text and is parsed so that the command answers with an object.
    return json::parse(probe::report_json(*icmp, *tcp));
}

CommandResult tun_helper_uninstall() {
    auto unregistered = tun::privilege::unregister_helper();
    if (unregistered)
        return json{{"ok", true}};
    const tun::privilege::PrivilegeError& e = unregistered.error();
    base::log::warn("tolm_lib::agent::commands", "卸载后台助手失败：{} {}", e.message, e.detail.value_or(""));
    // The caller gets the helper's own code with a general reason; the message and detail stay in
    // the log.
    return base::err(platform_error(e.code, "internal"));
}

void bind_platform(Registry& r) {
    r.bind("tun_service_status",
           [](const json&, const Context&) -> CommandResult { return tun_service::tun_service_status(); });
    r.bind("install_tun_service",
           [](const json&, const Context&) -> CommandResult { return tun_service::install_tun_service(); });
    r.bind("tun_helper_uninstall", [](const json&, const Context&) { return tun_helper_uninstall(); });
    r.bind("tun_helper_open_settings", [](const json&, const Context&) -> CommandResult {
        tun::privilege::open_login_items();
        return json{{"opened", true}};
    });
    r.bind("node_probe_reachability", [](const json& a, const Context&) -> CommandResult {
        // The probe takes its ping tool as a parameter, so another can be passed in; the command
        // uses the default one.
        return node_probe_reachability(a["serverIp"].get<std::string>(),
                                       a["controlPort"].get<std::uint16_t>(), probe::PingTool{});
    });
}

}  // namespace tolm::commands
