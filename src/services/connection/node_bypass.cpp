#include "src/services/connection/node_bypass.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/runtime.hpp"
#include "base/utf8.hpp"

namespace tolm::services {

namespace {

using Clock = std::chrono::steady_clock;

// At most this many addresses of one name become routes.
constexpr std::size_t kAddressesPerName = 16;

struct Address {
    std::string text;  // the standard form
    bool v4 = false;
};

std::optional<Address> parse_ip(const std::string& text) {
    unsigned char raw[16];
    char out[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, text.c_str(), raw) == 1 && ::inet_ntop(AF_INET, raw, out, sizeof out) != nullptr)
        return Address{out, true};
    if (::inet_pton(AF_INET6, text.c_str(), raw) == 1 &&
        ::inet_ntop(AF_INET6, raw, out, sizeof out) != nullptr)
        return Address{out, false};
    return std::nullopt;
}

void add_route(NodeBypass& plan, const Address& a) {
    std::string route = a.text + (a.v4 ? "/32" : "/128");
    if (std::find(plan.cidrs.begin(), plan.cidrs.end(), route) == plan.cidrs.end())
        plan.cidrs.push_back(std::move(route));
}

struct Finished {
    std::string name;
    std::optional<std::vector<std::string>> addresses;  // nothing: failed, late or thrown
};

// Where the lookups leave their answers, in the order they finish. Shared with lookups that outlive the plan.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Finished> done;
};

}  // namespace

NodeBypass node_bypass_plan_with(base::Runtime& tasks,
                                 const std::vector<config::builder::NodeDescriptor>& nodes,
                                 const BypassResolver& resolve, const BypassLimits& limits) {
    NodeBypass plan;
    std::vector<std::string> names;
    for (const auto& n : nodes) {
        std::string server(base::utf8::trim(n.server));
        if (auto literal = parse_ip(server))
            add_route(plan, *literal);
        else if (std::find(names.begin(), names.end(), server) == names.end())
            names.push_back(std::move(server));
    }
    if (names.empty())
        return plan;

    auto inbox = std::make_shared<Inbox>();
    Clock::time_point last_start;
    for (const auto& name : names) {
        last_start = Clock::now();
        // A lookup that outlives its limit keeps running on the blocking pool; its answer counts as none.
        (void)tasks.spawn_blocking([inbox, resolve, name, per_name = limits.per_name] {
            const auto started = Clock::now();
            std::optional<std::vector<std::string>> found;
            try {
                found = resolve(name);
            } catch (...) {
                found.reset();
            }
            if (Clock::now() - started > per_name)
                found.reset();
            {
                std::lock_guard lock(inbox->mu);
                inbox->done.push_back({name, std::move(found)});
            }
            inbox->cv.notify_all();
        });
    }

    const auto deadline = last_start + limits.overall;
    std::unique_lock lock(inbox->mu);
    for (std::size_t answered = 0; answered < names.size(); ++answered) {
        if (!inbox->cv.wait_until(lock, deadline, [&] { return !inbox->done.empty(); }))
            break;
        Finished f = std::move(inbox->done.front());
        inbox->done.pop_front();
        if (!f.addresses)
            continue;
        std::optional<Address> chosen;
        std::size_t considered = 0;
        for (const auto& text : *f.addresses) {
            if (considered == kAddressesPerName)
                break;
            ++considered;
            auto a = parse_ip(text);
            if (!a)
                continue;
            add_route(plan, *a);
            if (!chosen || (a->v4 && !chosen->v4))
                chosen = *a;
        }
        if (chosen)
            plan.resolved[f.name] = chosen->text;
    }
    return plan;
}

std::optional<std::vector<std::string>> system_resolve(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), "0", &hints, &found) != 0)
        return std::nullopt;
    std::vector<std::string> out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (a->ai_family == AF_INET)
            raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (raw != nullptr && ::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr)
            out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
}

NodeBypass node_bypass_plan(base::Runtime& tasks, const std::vector<config::builder::NodeDescriptor>& nodes,
                            const BypassLimits& limits) {
    return node_bypass_plan_with(tasks, nodes, system_resolve, limits);
}

}  // namespace tolm::services
