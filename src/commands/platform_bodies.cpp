// The platform commands that do not go through the service object: the reachability probe of a server.
#include "src/commands/platform_bodies.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/commands/bodies.hpp"
#include "src/probe/reachability.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;

constexpr const char* kProbeTarget = "tolm_lib::probe";

json reachability_error(std::string_view code, std::string_view reason) {
    base::log::warn(kProbeTarget, "[node_probe_reachability] {} / {}", code, reason);
    json out = agent::errors::value(code, agent::errors::reason(reason));
    out["message"] = "";
    out["request_id"] = "";
    return out;
}

bool ip_literal(const std::string& text) {
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

template <class T>
std::string opt_text(const std::optional<T>& v) {
    if (!v)
        return "None";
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
    auto icmp_task = base::spawn_blocking([server_ip, tool] { return probe::probe_icmp(server_ip, tool); });
    auto tcp_task =
        base::spawn_blocking([server_ip, control_port] { return probe::probe_tcp(server_ip, control_port); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    auto icmp = icmp_task.join(left());
    if (!icmp && icmp.error().kind == base::TaskErrorKind::timed_out)
        return base::err(reachability_error("TIMEOUT", "timeout"));
    auto tcp = tcp_task.join(left());
    if (!tcp && tcp.error().kind == base::TaskErrorKind::timed_out)
        return base::err(reachability_error("TIMEOUT", "timeout"));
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
                    icmp->ok, opt_text(icmp->rtt_ms), icmp->loss, opt_text(icmp->error), tcp->ok,
                    opt_text(tcp->ms), opt_text(tcp->error));
    return json::parse(probe::report_json(*icmp, *tcp));
}

void bind_platform(Registry& r) {
    r.bind("node_probe_reachability", [](const json& a, const Context&) -> CommandResult {
        return node_probe_reachability(a["serverIp"].get<std::string>(),
                                       a["controlPort"].get<std::uint16_t>(), probe::PingTool{});
    });
}

}  // namespace tolm::commands
