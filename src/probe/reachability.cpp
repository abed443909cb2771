/*
 * Runs the system's ping tool and reads its text output, times a non-blocking TCP connect, and
 * turns the two results into JSON. probe_icmp takes success from the tool's exit status, while the
 * reply count and the round-trip times come from output lines that hold "ttl" in either case. The
 * two probes share no state and need no order between them; report_json only formats what they
 * return.
 */
#include "src/probe/reachability.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace tolm::probe {

namespace {

constexpr const char* kTarget = "tolm_lib::probe";

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return base::utf8::ascii_lower(c); });
    return out;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives "a" and "b", while "a\n\nb" gives an empty line in the middle.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The same word goes to the log and into `error`, and loss is 100 because no usable run took
// place.
IcmpReachability icmp_failure(std::string word) {
    base::log::warn(kTarget, "[node_probe_reachability] ICMP 未执行：{}", word);
    return IcmpReachability{false, std::nullopt, 100.0f, std::move(word)};
}

}  // namespace

// Reads the number that stands right before the first "ms" of the line. For "time=10.123 ms" it
// cuts at "ms", drops the space, then walks back over digits and dots to the "=", leaving
// "10.123". A sign is not part of the walk, so a result is never negative.
std::optional<double> parse_rtt_ms(std::string_view line) {
    const std::string l = lower(line);
    const auto at = l.find("ms");
    if (at == std::string::npos)
        return std::nullopt;
    std::string_view before = std::string_view(l).substr(0, at);
    while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back())))
        before.remove_suffix(1);
    std::size_t start = before.size();
    while (start > 0 &&
           (std::isdigit(static_cast<unsigned char>(before[start - 1])) || before[start - 1] == '.'))
        --start;
    const std::string tail(before.substr(start));
    if (tail.empty())
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(tail.c_str(), &end);
    // strtod stops where the number ends: of "1.2.3" it reads "1.2", and the leftover makes the
    // line count as having no time. A digit run too long for a double becomes infinite and is
    // refused too.
    if (end != tail.c_str() + tail.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// A reply line whose time cannot be read is left out, so there may be fewer samples than replies;
// probe_icmp counts the replies separately for that reason.
std::vector<double> parse_rtt_samples(std::string_view output) {
    std::vector<double> out;
    for (auto line : lines_of(output))
        if (lower(line).find("ttl") != std::string::npos)
            if (auto ms = parse_rtt_ms(line))
                out.push_back(*ms);
    return out;
}

IcmpReachability probe_icmp(const std::string& ip, const PingTool& tool) {
    // A colon occurs in every IPv6 literal and in no dotted IPv4 one, so it is enough to choose
    // the arguments.
    const bool v6 = ip.find(':') != std::string::npos;
    std::vector<std::string> args;
    if (v6)
        args = {"-6", "-c", "3", ip};
    else
        args = {"-c", "3", "-W", "2", ip};
    base::ProcessOptions o;
    o.search_path = tool.search_path;
    o.stderr_mode = base::Output::null;
    // Bounds the whole run of the tool, not a single reply; running past it is reported as
    // "timeout".
    o.timeout = std::chrono::seconds(8);
    auto ran = base::run(tool.program, args, o);
    // Only a tool that could not be run to its end sets `error`. A ping that ran and got no answer
    // has ok false and an empty error.
    if (!ran) {
        switch (ran.error().kind) {
            case base::ProcessErrorKind::not_found:
            case base::ProcessErrorKind::spawn_failed:
                return icmp_failure("spawn_failed");
            case base::ProcessErrorKind::timed_out:
                return icmp_failure("timeout");
            default:
                return icmp_failure("io_error");
        }
    }
    const std::string output = base::utf8::lossy(ran->stdout_bytes);
    IcmpReachability out;
    out.ok = ran->status.success();
    std::size_t replies = 0;
    for (auto line : lines_of(output))
        if (lower(line).find("ttl") != std::string::npos)
            ++replies;
    const auto samples = parse_rtt_samples(output);
    if (!samples.empty()) {
        double sum = 0;
        for (double s : samples)
            sum += s;
        // The mean is rounded to whole milliseconds, so 10 and 20 give 15 and a lone 0.05 gives 0.
        // The clamp comes before the cast because converting a double outside the 32-bit range is
        // undefined.
        const double mean = std::round(sum / static_cast<double>(samples.size()));
        out.rtt_ms = static_cast<std::uint32_t>(
            std::clamp(mean, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
    }
    // With two replies the loss is (3 - 2) / 3 * 100, about 33.3. Capping replies at 3 keeps the
    // unsigned subtraction from wrapping when duplicate replies are printed. A successful run with
    // no "ttl" lines counts as no loss, and a failed run is 100 whatever replies it printed.
    if (out.ok)
        out.loss =
            replies == 0 ? 0.0f : static_cast<float>(3 - std::min<std::size_t>(replies, 3)) / 3.0f * 100.0f;
    else
        out.loss = 100.0f;
    out.error.reset();
    return out;
}

// `fail` is the answer wherever no more precise word applies. Text that is not an IP literal also
// ends there, before a socket is opened, since no name lookup is done.
TcpReachability probe_tcp(const std::string& ip, std::uint16_t port,
                          std::chrono::milliseconds connect_timeout) {
    TcpReachability fail{false, std::nullopt, std::string("unreachable")};
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
    if (auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
               inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        family = AF_INET6;
        len = sizeof(sockaddr_in6);
    } else {
        return fail;
    }
    const auto started = std::chrono::steady_clock::now();
    // Non-blocking, so that connect returns at once with EINPROGRESS and connect_timeout, not the
    // kernel's own limit, decides how long to wait.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    int error = rc == 0 ? 0 : errno;
    if (rc != 0 && error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        // A signal that interrupts poll says nothing about the connection, so the wait is started
        // again.
        do {
            ready = ::poll(&p, 1, static_cast<int>(connect_timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            ::close(fd);
            return {false, std::nullopt, std::string("timeout")};
        }
        // Readiness only means that the attempt has ended, well or badly; SO_ERROR holds the
        // outcome, with 0 for connected. A failing poll or getsockopt is turned into an error that
        // ends as "unreachable".
        socklen_t elen = sizeof(error);
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen) != 0)
            error = EHOSTUNREACH;
    }
    ::close(fd);
    if (error == 0) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const auto clamped = std::min<std::int64_t>(ms.count(), std::numeric_limits<std::uint32_t>::max());
        return {true, static_cast<std::uint32_t>(clamped), std::nullopt};
    }
    if (error == ECONNREFUSED)
        return {false, std::nullopt, std::string("refused")};
    // Here the kernel gave up by itself before connect_timeout ran out; it gets the same word as
    // an expired poll.
    if (error == ETIMEDOUT)
        return {false, std::nullopt, std::string("timeout")};
    return fail;
}

std::string report_json(const IcmpReachability& icmp, const TcpReachability& tcp) {
    // An empty optional becomes null, so the report has the same keys whatever happened.
    // ordered_json writes them in the order of the assignments below.
    auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
    nlohmann::ordered_json out;
    out["icmp"]["ok"] = icmp.ok;
    out["icmp"]["rtt_ms"] = opt(icmp.rtt_ms);
    // The shortest text that reads back as the same 32-bit value (33.333336, not 33.33333587646484).
    out["icmp"]["loss"] = std::stod(fmt::format("{}", icmp.loss));
    out["icmp"]["error"] = opt(icmp.error);
    out["tcp"]["ok"] = tcp.ok;
    out["tcp"]["ms"] = opt(tcp.ms);
    out["tcp"]["error"] = opt(tcp.error);
    return out.dump();
}

}  // namespace tolm::probe
