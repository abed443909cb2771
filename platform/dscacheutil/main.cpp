// The dscacheutil stand-in: "-flushcache" empties the resolver cache where systemd-resolved keeps one (and
// has nothing to do elsewhere); "-q host -a name NAME" prints the addresses the system resolver gives, as
// "ip_address:" and "ipv6_address:" lines. Faults from "dscacheutil.json" in the platform state directory.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "platform/standin/standin.hpp"

namespace standin = tolm::platform::standin;

namespace {

standin::Answer flush_cache() {
    // With the error code, exists() doesn't throw; a path that can't be examined reads as absent,
    // and there is nothing to flush.
    std::error_code ec;
    if (!std::filesystem::exists("/run/systemd/resolve", ec))
        return {};
    tolm::base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    o.timeout = std::chrono::seconds(10);
    auto ran = tolm::base::run("resolvectl", {"flush-caches"}, o);
    // A program that could not be run is told apart from one that ran and failed, whose own error
    // output is passed on below.
    if (!ran)
        return standin::Answer{"", "dscacheutil: " + ran.error().message() + "\n", 1};
    if (!ran->status.success())
        return standin::Answer{"", "dscacheutil: " + ran->stderr_bytes, 1};
    return {};
}

// A name that doesn't resolve gives an empty answer without an error text.
standin::Answer query_host(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo() may list each address once per type, and the blocks
    // would repeat.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    standin::Answer answer;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return answer;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Large enough for either family, as the IPv6 text form is the longer one.
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text,
                        sizeof text);
            answer.out += "name: " + name + "\nip_address: " + text + "\n\n";
        } else if (a->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                        sizeof text);
            answer.out += "name: " + name + "\nipv6_address: " + text + "\n\n";
        }
    }
    ::freeaddrinfo(found);
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    // Skips the program name; without arguments the verb is empty and the usage text follows.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string verb = args.empty() ? std::string() : args.front();
    return standin::run_tool("dscacheutil", verb, [&](standin::StateFile&, bool sticks) -> standin::Answer {
        // The flush is carried out only when "sticks" is true; otherwise the answer is the same
        // empty one that a successful flush gives.
        if (args == std::vector<std::string>{"-flushcache"})
            return sticks ? flush_cache() : standin::Answer{};
        // The size test comes first, since it makes the indexing valid.
        if (args.size() == 5 && args[0] == "-q" && args[1] == "host" && args[2] == "-a" && args[3] == "name")
            return query_host(args[4]);
        return standin::Answer{"", "Usage: dscacheutil -flushcache | -q host -a name NAME\n", 64};
    });
}
