#include "platform/networksetup/tool.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/decimal.hpp"

namespace tolm::platform::networksetup {
namespace {

constexpr std::string_view kInvalid = "** Error: The parameters were not valid.\n";

Answer invalid() {
    return Answer{std::string(kInvalid), {}, 4, false};
}

Answer not_recognized(const std::string& service) {
    return Answer{fmt::format("** Error: {} is not a recognized network service.\n", service), {}, 4, false};
}

Answer usage(std::string_view verb) {
    return Answer{{}, fmt::format("networksetup: unknown or incomplete command {}\n", verb), 1, false};
}

Service* find_service(State& state, const std::string& name) {
    for (auto& s : state.services) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

std::optional<bool> parse_switch(std::string_view text) {
    if (text == "on")
        return true;
    if (text == "off")
        return false;
    return std::nullopt;
}

// The proxy setting a verb names, by the kind words inside it.
ProxySetting* kind_of(Service& s, std::string_view kind) {
    if (kind == "webproxy")
        return &s.http;
    if (kind == "securewebproxy")
        return &s.https;
    if (kind == "socksfirewallproxy")
        return &s.socks;
    return nullptr;
}

// 1-based position of `name` among the enabled services, 0 when it is not one.
std::uint32_t enabled_position(const State& state, const std::string& name) {
    std::uint32_t n = 0;
    for (const auto& s : state.services) {
        if (!s.enabled)
            continue;
        ++n;
        if (s.name == name)
            return n;
    }
    return 0;
}

bool matches(const State& state, const Fault& f, const std::vector<std::string>& args) {
    const std::string verb = args.empty() ? std::string() : args[0];
    if (f.verb && *f.verb != verb)
        return false;
    if (!f.service && !f.nth_service)
        return true;
    if (args.size() < 2)
        return false;
    if (f.service && *f.service != args[1])
        return false;
    return !f.nth_service || enabled_position(state, args[1]) == *f.nth_service;
}

}  // namespace

std::optional<Fault> take_fault(State& state, const std::vector<std::string>& args) {
    for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
        if (!matches(state, *it, args))
            continue;
        Fault fired = *it;
        if (it->times) {
            if (*it->times <= 1)
                state.faults.erase(it);
            else
                --*it->times;
        }
        return fired;
    }
    return std::nullopt;
}

Answer fault_answer(const Fault& fault) {
    if (fault.action == FaultAction::ErrorOutput) {
        return Answer{
            fmt::format("** Error: {}\n", fault.message.value_or("The operation couldn't be completed.")),
            {},
            0,
            false};
    }
    return Answer{
        {}, fault.message.value_or("networksetup: simulated failure") + "\n", fault.exit_code, false};
}

Answer run_verb(State& state, const std::vector<std::string>& args) {
    if (args.empty())
        return usage("");
    const std::string& verb = args[0];
    if (verb == "-listallnetworkservices") {
        std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
        for (const auto& s : state.services)
            out += (s.enabled ? "" : "*") + s.name + "\n";
        return Answer{out, {}, 0, false};
    }
    if (!verb.starts_with("-get") && !verb.starts_with("-set"))
        return usage(verb);
    if (args.size() < 2)
        return invalid();
    Service* service = find_service(state, args[1]);
    if (service == nullptr)
        return not_recognized(args[1]);

    std::string_view rest = std::string_view(verb).substr(4);
    const bool is_get = verb.starts_with("-get");

    if (rest == "autoproxyurl") {
        if (is_get) {
            return Answer{fmt::format("URL: {}\nEnabled: {}\n",
                                      service->auto_proxy.url.empty() ? "(null)" : service->auto_proxy.url,
                                      service->auto_proxy.enabled ? "Yes" : "No"),
                          {},
                          0,
                          false};
        }
        if (args.size() < 3)
            return invalid();
        service->auto_proxy = AutoProxy{true, args[2]};
        return Answer{{}, {}, 0, true};
    }
    if (rest == "autoproxystate" && !is_get) {
        auto on = args.size() >= 3 ? parse_switch(args[2]) : std::nullopt;
        if (!on)
            return invalid();
        service->auto_proxy.enabled = *on;
        return Answer{{}, {}, 0, true};
    }
    if (rest == "networkserviceenabled") {
        if (is_get)
            return Answer{service->enabled ? "Enabled\n" : "Disabled\n", {}, 0, false};
        auto on = args.size() >= 3 ? parse_switch(args[2]) : std::nullopt;
        if (!on)
            return invalid();
        service->enabled = *on;
        return Answer{{}, {}, 0, true};
    }

    const bool is_state = rest.ends_with("state");
    if (is_state)
        rest.remove_suffix(5);
    ProxySetting* setting = kind_of(*service, rest);
    if (setting == nullptr)
        return usage(verb);
    if (is_get) {
        if (is_state)
            return usage(verb);
        return Answer{fmt::format("Enabled: {}\nServer: {}\nPort: {}\nAuthenticated Proxy Enabled: 0\n",
                                  setting->enabled ? "Yes" : "No", setting->server, setting->port),
                      {},
                      0,
                      false};
    }
    if (is_state) {
        auto on = args.size() >= 3 ? parse_switch(args[2]) : std::nullopt;
        if (!on)
            return invalid();
        setting->enabled = *on;
        return Answer{{}, {}, 0, true};
    }
    // -set...proxy <service> <server> <port> [authenticated user password]: setting an address turns the
    // proxy on, as the system tool does.
    auto port = args.size() >= 4 ? base::parse_decimal_u16(args[3]) : std::nullopt;
    if (!port)
        return invalid();
    *setting = ProxySetting{true, args[2], *port};
    return Answer{{}, {}, 0, true};
}

Answer run_batch(State& state, const std::vector<std::string>& args) {
    if (args.size() != 2)
        return invalid();
    const auto commands = nlohmann::json::parse(args[1], nullptr, false);
    if (!commands.is_array())
        return invalid();
    std::vector<std::vector<std::string>> list;
    for (const auto& command : commands) {
        if (!command.is_array() || command.empty())
            return invalid();
        auto& argv = list.emplace_back();
        for (const auto& arg : command) {
            if (!arg.is_string())
                return invalid();
            argv.push_back(arg.get<std::string>());
        }
    }
    Answer total;
    auto results = nlohmann::json::array();
    for (const auto& argv : list) {
        Answer one;
        if (auto fault = take_fault(state, argv)) {
            total.faults_used = total.faults_used || fault->times.has_value();
            if (fault->action == FaultAction::Hang) {
                total.hang = true;
                return total;
            }
            one = fault_answer(*fault);
        } else {
            one = run_verb(state, argv);
        }
        total.changed = total.changed || one.changed;
        results.push_back({{"status", one.status}, {"out", one.out}, {"err", one.err}});
        if (one.status != 0 || one.out.starts_with("** Error"))
            break;
    }
    total.out = results.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return total;
}

}  // namespace tolm::platform::networksetup
