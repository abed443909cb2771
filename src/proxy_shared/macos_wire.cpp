/*
 * Drives networksetup to read, set and put back the HTTP, HTTPS and SOCKS proxies of the enabled
 * network services. Commands go out as one batch where the tool answers it and one by one
 * otherwise; both ways stop at the first failure, so the number of outputs is the index of the
 * failed command. survey puts changes, the service listing and the readings into one run by
 * guessing the services from the last listing. capture turns the readings into a JSON snapshot,
 * from which restore and withdraw derive their commands. The time limit, the refused-batch flag
 * and the remembered services are shared by the whole process.
 */
#include "src/proxy_shared/macos_wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"

namespace tolm::proxy_shared::macos_wire {
namespace {

// Filled by position: the verbs that read, set and toggle come first, and the last text is the one
// shown in warnings.
constexpr KindVerbs kHttp{"-getwebproxy", "-setwebproxy", "-setwebproxystate", "http", "HTTP 代理"};
constexpr KindVerbs kHttps{"-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate", "https",
                           "HTTPS 代理"};
constexpr KindVerbs kSocks{"-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate",
                           "socks", "SOCKS 代理"};

std::atomic<std::int64_t> g_timeout_ms{kDefaultRunTimeout.count()};

// Lines split at line feeds, a carriage return before the feed dropped, each trimmed.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    // Runs the callback at least once: an empty text gives one empty line, and a final line feed
    // gives an empty last line. Callbacks therefore have to cope with empty lines.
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
    // Keeps fractions: 1500 ms is shown as 1.5.
    return fmt::format("{}", static_cast<double>(ms.count()) / 1000.0);
}

std::optional<std::string> enabled_endpoint(const Setting& s) {
    // A proxy that is switched on but has no port is not counted as an endpoint; parse_setting
    // yields port 0 for a missing or unreadable one.
    if (s.enabled && s.port != 0)
        return endpoint_text(s.server, s.port);
    return std::nullopt;
}

// What one run of the tool came to, its output and error text trimmed.
struct Ran {
    bool exited_zero = false;
    std::string out;
    std::string err;
};

// A step of a batch's answer.
struct Step {
    int status = 0;
    std::string out;
    std::string err;
};

base::JsonStatus json_read(const base::JsonNode& node, Step& out) {
    return base::JsonRecord("BatchStep")
        .required("status", out.status)
        .required("out", out.out)
        .required("err", out.err)
        .read(node);
}

// Set once a batch came back as something else than a batch's answer: the tool has no such verb.
std::atomic<bool> g_batch_refused{false};

// The services the last listing named, in its order: which services to read in the listing's own run.
std::mutex g_seen_mu;
std::vector<std::string> g_seen;

// Returns a copy, so the lock is not held while networksetup runs.
std::vector<std::string> services_seen() {
    std::lock_guard lock(g_seen_mu);
    return g_seen;
}

void remember_services(const std::vector<std::string>& names) {
    std::lock_guard lock(g_seen_mu);
    g_seen = names;
}

std::string verb_of(const std::vector<std::string>& args) {
    // front() on an empty list would be undefined, hence the check.
    return args.empty() ? std::string() : args.front();
}

// Fails only when the tool could not be started or run to its end. A non-zero exit is a normal
// result here, left to judge or to run_batch.
WireResult<Ran> invoke(const std::vector<std::string>& args) {
    const std::string verb = verb_of(args);
    // Read once, so the error text names the limit that was really used even if set_run_timeout is
    // called during the run.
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
    // Bytes that are not valid UTF-8 are converted first, so what follows can treat both streams
    // as text.
    return Ran{ran->status.success(), std::string(base::utf8::trim(base::utf8::lossy(ran->stdout_bytes))),
               std::string(base::utf8::trim(base::utf8::lossy(ran->stderr_bytes)))};
}

// networksetup can report a failure on standard output while exiting with status 0.
bool succeeded(bool exited_zero, std::string_view out) {
    return exited_zero && !out.starts_with("** Error");
}

WireResult<std::string> judge(const std::string& verb, Ran ran) {
    if (succeeded(ran.exited_zero, ran.out))
        return std::move(ran.out);
    // Error output comes first. When it is empty the detail is on standard output, as with a "**
    // Error" line printed with status 0.
    const std::string& detail = ran.err.empty() ? ran.out : ran.err;
    // The lower-case copy serves the search alone; the message keeps the tool's own spelling.
    const std::string lower = base::utf8::to_ascii_lower(detail);
    if (lower.find("not authorized") != std::string::npos ||
        lower.find("must be root") != std::string::npos ||
        lower.find("operation not permitted") != std::string::npos) {
        return base::err(fmt::format("networksetup {} needs administrator rights: {}", verb, detail));
    }
    return base::err(fmt::format("networksetup {} failed: {}", verb, detail));
}

// Each command is a process of its own with the full time limit, so a long list can take many
// times that limit. It stops at the first error, which leaves outputs and error in the same shape
// as a batch.
Batch one_by_one(const std::vector<std::vector<std::string>>& commands) {
    Batch b;
    for (const auto& command : commands) {
        auto out = run(command);
        if (!out) {
            b.error = std::move(out).error();
            break;
        }
        b.outputs.push_back(std::move(*out));
    }
    return b;
}

// The settings of every enabled service, in the listing's order, read in the same run as `before` where the
// tool takes a batch: the services listed last time are read after the listing, and a service the listing
// adds costs a second run.
struct Survey {
    std::optional<Error> before_error;  // a command of `before` failed: nothing was read
    std::size_t before_done = 0;        // the commands of `before` that succeeded
    std::optional<Error> read_error;    // the listing or a reading failed
    std::vector<ServiceState> states;
};

// Needs three outputs from `first` on, in the order of kKinds. reads_of issues its commands in
// that same order, which is what ties an output to its kind.
void read_into(ServiceState& state, const std::vector<std::string>& outputs, std::size_t first) {
    for (std::size_t k = 0; k < 3; ++k)
        state.get(kKinds[k]) = parse_setting(outputs[first + k]);
}

std::vector<std::vector<std::string>> reads_of(const std::vector<std::string>& services) {
    std::vector<std::vector<std::string>> commands;
    for (const auto& service : services) {
        for (ProxyKind kind : kKinds)
            commands.push_back({std::string(verbs(kind).read), service});
    }
    return commands;
}

// The run is laid out as: the commands of `before`, then the listing, then three readings per
// guessed service. With two commands before and the guess Wi-Fi, Ethernet, the listing is output
// 2, Wi-Fi has 3 to 5 and Ethernet 6 to 8. The checks below find out from the number of outputs
// how far the run came.
Survey survey(std::vector<std::vector<std::string>> before) {
    Survey s;
    const std::size_t listing = before.size();
    const std::vector<std::string> guess = services_seen();
    auto commands = std::move(before);
    commands.push_back({"-listallnetworkservices"});
    for (auto& read : reads_of(guess))
        commands.push_back(std::move(read));
    Batch b = run_batch(commands);
    // Capped, since the outputs also count the listing and the readings.
    s.before_done = std::min(b.outputs.size(), listing);
    // Fewer outputs than commands in `before` means that one of those failed and the listing was
    // not reached.
    if (b.outputs.size() < listing) {
        s.before_error = std::move(b.error);
        return s;
    }
    // Exactly as many outputs means that the listing itself failed.
    if (b.outputs.size() == listing) {
        s.read_error = std::move(b.error);
        return s;
    }
    const std::vector<std::string> names = parse_service_list(b.outputs[listing]);
    if (names.empty()) {
        s.read_error = "networksetup reported no enabled network services";
        return s;
    }
    // Stored before the readings are judged, so the next survey guesses from this listing even if
    // a reading failed.
    remember_services(names);
    std::map<std::string, ServiceState> read;
    // Takes complete groups of three only. In the layout above with 7 outputs, Wi-Fi ends at 6 and
    // is read, while Ethernet would need 9 and is left out.
    for (std::size_t g = 0, first = listing + 1; g < guess.size() && first + 3 <= b.outputs.size();
         ++g, first += 3) {
        ServiceState state{guess[g], {}, {}, {}};
        read_into(state, b.outputs, first);
        read.insert_or_assign(guess[g], std::move(state));
    }
    // A failed reading speaks for the listing only when it read a listed service.
    if (b.error) {
        // The first command without an output is the failed one, and its last argument is the
        // service. An error comes only with fewer outputs than commands, so the index is valid.
        // With 7 outputs that is command 7, a reading of Ethernet; if Ethernet is no longer
        // listed, its failure is dropped.
        const std::string& failed = commands[b.outputs.size()].back();
        if (std::find(names.begin(), names.end(), failed) != names.end()) {
            s.read_error = std::move(b.error);
            return s;
        }
    }
    // Two sorts end up here: services new in the listing, and guessed ones whose reading was cut
    // off when a vanished service stopped the run.
    std::vector<std::string> unread;
    for (const auto& name : names) {
        if (read.count(name) == 0)
            unread.push_back(name);
    }
    if (!unread.empty()) {
        Batch more = run_batch(reads_of(unread));
        if (more.error) {
            s.read_error = std::move(more.error);
            return s;
        }
        // Without an error there is one output per command, so service u has its three at 3 * u
        // and the two after it.
        for (std::size_t u = 0; u < unread.size(); ++u) {
            ServiceState state{unread[u], {}, {}, {}};
            read_into(state, more.outputs, 3 * u);
            read.insert_or_assign(unread[u], std::move(state));
        }
    }
    // Goes by the listing and not by the map, which sorts by name. Guessed services that are no
    // longer listed are dropped here, and at() finds each name because it was read in one of the
    // two runs.
    for (const auto& name : names)
        s.states.push_back(read.at(name));
    return s;
}

// The commands that put a snapshot back, and the warnings due once the command at each index succeeded.
struct RestorePlan {
    std::vector<std::vector<std::string>> commands;
    std::vector<std::pair<std::size_t, std::string>> warnings;
};

// Adds two commands, the address and then the switch. The order matters: setting an address with
// networksetup also turns the proxy on, so a saved "off" must come last to hold.
void plan_restore_one(RestorePlan& plan, const std::string& service, ProxyKind kind, const Setting& saved) {
    const auto& v = verbs(kind);
    if (!saved.server.empty() && saved.port != 0) {
        plan.commands.push_back({std::string(v.set), service, saved.server, std::to_string(saved.port)});
    } else {
        // An incomplete saved address is cleared with an empty server and port 0, so the address
        // in place now does not survive the restore.
        plan.commands.push_back({std::string(v.set), service, "", "0"});
        if (saved.enabled) {
            // The warning is tied to the clearing command just added, before the toggle is. If one
            // complete setting came first (commands 0 and 1), the index is 2, and the warning is
            // due once at least 3 commands have succeeded.
            plan.warnings.emplace_back(
                plan.commands.size() - 1,
                fmt::format("{} 的 {} 备份状态不完整（Enabled: Yes 但无地址），已按原状态保持开启；该服务的"
                            "代理仍处于「开启但无地址」状态，如不需要请在系统设置中关闭",
                            service, v.display));
        }
    }
    plan.commands.push_back({std::string(v.toggle), service, saved.enabled ? "on" : "off"});
}

// The whole snapshot is parsed before a command is planned, so one that does not read leaves the
// system settings untouched.
WireResult<RestorePlan> plan_restore(const nlohmann::json& payload) {
    auto parsed = payload_from_json(payload);
    if (!parsed)
        return base::err(fmt::format("parse macOS proxy backup: {}", parsed.error().to_string()));
    RestorePlan plan;
    for (const auto& state : parsed->services) {
        for (ProxyKind kind : kKinds)
            plan_restore_one(plan, state.service, kind, state.get(kind));
    }
    return plan;
}

// Logs the warnings of the steps that ran.
void warn_for(const RestorePlan& plan, std::size_t succeeded) {
    for (const auto& [index, text] : plan.warnings) {
        if (index < succeeded)
            base::log::warn(kLogTarget, "{}", text);
    }
}

WireResult<void> run_plan(const RestorePlan& plan) {
    Batch b = run_batch(plan.commands);
    // Comes before the error check, so the steps that did succeed get their warnings even when a
    // later one failed.
    warn_for(plan, b.outputs.size());
    if (b.error)
        return base::err(std::move(*b.error));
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

// Must choose the same member as the const overload: readings are stored through this one and read
// back through either.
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
                          // Only a state that read completely is added; the result goes back to
                          // the list reader, which learns of a bad entry that way.
                          if (r)
                              out.services.push_back(std::move(state));
                          return r;
                      });
                  })
        .read(node);
}

// The keys here must match those the json_read overloads require, or a stored snapshot could not
// be restored.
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

// The limit holds for one run of the tool, so a whole batch shares it.
std::chrono::milliseconds run_timeout() {
    return std::chrono::milliseconds(g_timeout_ms.load());
}

WireResult<std::string> run(const std::vector<std::string>& args) {
    auto ran = invoke(args);
    if (!ran)
        return base::err(std::move(ran).error());
    return judge(verb_of(args), std::move(*ran));
}

// Keeps one rule that callers index by: without an error there is exactly one output per command,
// and with one the outputs are those of the commands before the failure.
Batch run_batch(const std::vector<std::vector<std::string>>& commands) {
    if (commands.empty())
        return {};
    if (g_batch_refused)
        return one_by_one(commands);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& command : commands)
        list.push_back(command);
    // Compact text in one argument. By default dump throws on invalid UTF-8, which a service name
    // could contain; here such bytes are replaced.
    auto ran = invoke({"-batch", list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    // A run that did not start or timed out is not taken for a refusal: the flag stays clear and
    // the commands are not repeated one by one, since some may already have taken effect.
    if (!ran)
        return Batch{{}, std::move(ran).error()};
    auto steps = base::json_from_text<std::vector<Step>>(ran->out);
    // A non-zero exit, text that is not a list of steps, an empty list or more steps than commands
    // all mean that the tool did not treat this as a batch. From then on every call goes one by
    // one until forget_tool.
    if (!ran->exited_zero || !steps || steps->empty() || steps->size() > commands.size()) {
        g_batch_refused = true;
        return one_by_one(commands);
    }
    Batch b;
    for (std::size_t i = 0; i < steps->size(); ++i) {
        Step& step = (*steps)[i];
        // Steps are judged by the same rule as single runs, so a step with status 0 whose output
        // starts with "** Error" still fails.
        auto out = judge(verb_of(commands[i]), Ran{step.status == 0, std::string(base::utf8::trim(step.out)),
                                                   std::string(base::utf8::trim(step.err))});
        if (!out) {
            b.error = std::move(out).error();
            return b;
        }
        b.outputs.push_back(std::move(*out));
    }
    // An answer that is too short without a failed step becomes an error, for example "answered 3
    // of 5 commands"; otherwise a caller would index outputs that do not exist.
    if (b.outputs.size() < commands.size())
        b.error = fmt::format("networksetup -batch failed: answered {} of {} commands", b.outputs.size(),
                              commands.size());
    return b;
}

// The next batch is tried as a batch again, and the next survey starts without a guess, which
// costs it a second run for the readings.
void forget_tool() {
    g_batch_refused = false;
    remember_services({});
}

// Seeds the guess from a snapshot, so that the first survey can read the services in the listing's
// run. A payload that does not parse is ignored, since a missing guess costs only time.
void expect_services(const nlohmann::json& payload) {
    auto parsed = payload_from_json(payload);
    if (!parsed)
        return;
    std::lock_guard lock(g_seen_mu);
    // Names from a real listing take precedence. Check and fill happen under one lock, so a
    // listing stored by another thread in between is not mixed with these.
    if (!g_seen.empty())
        return;
    for (const auto& state : parsed->services)
        g_seen.push_back(state.service);
}

std::vector<std::string> parse_service_list(std::string_view output) {
    std::vector<std::string> names;
    for_each_line(output, [&](std::string_view line) {
        // Drops the heading that explains the asterisk and the disabled services marked with it.
        // From the lines "*Thunderbolt Bridge" and "Wi-Fi" only "Wi-Fi" remains.
        if (line.empty() || line.front() == '*' ||
            line.find("denotes that a network service is disabled") != std::string_view::npos) {
            return;
        }
        names.emplace_back(line);
    });
    return names;
}

// Lines are matched at their start, so "Authenticated Proxy Enabled: 0" is not mistaken for
// "Enabled:". The numbers 8, 7 and 5 are the lengths of the labels. Labels that do not appear
// leave the defaults in place.
Setting parse_setting(std::string_view output) {
    Setting s;
    for_each_line(output, [&](std::string_view line) {
        if (line.starts_with("Enabled:")) {
            s.enabled = base::utf8::equals_ignore_ascii_case(base::utf8::trim(line.substr(8)), "yes");
        } else if (line.starts_with("Server:")) {
            s.server = std::string(base::utf8::trim(line.substr(7)));
        } else if (line.starts_with("Port:")) {
            // A port that does not parse becomes 0, which the rest of the code treats as no
            // address.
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
    // Reached only with a usable listing, so a failed or empty one leaves the earlier guess as it
    // was.
    remember_services(names);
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

// Goes through the same plan as a full restore, so an incomplete saved setting gets the same
// commands and the same warning.
WireResult<void> restore_one(const std::string& service, ProxyKind kind, const Setting& saved) {
    RestorePlan plan;
    plan_restore_one(plan, service, kind, saved);
    return run_plan(plan);
}

WireResult<nlohmann::json> capture() {
    // With nothing to run before the listing, before_error cannot be set, so read_error is the
    // only failure to look at.
    Survey read = survey({});
    if (read.read_error)
        return base::err(std::move(*read.read_error));
    try {
        return to_json(MacPayload{std::move(read.states)});
    } catch (const nlohmann::json::exception& e) {
        return base::err(fmt::format("serialize macOS proxy backup: {}", e.what()));
    }
}

WireResult<void> apply(std::uint16_t port) {
    // Listed anew, never guessed: a guessed service that is no longer enabled would be changed.
    auto services = list_services();
    if (!services)
        return base::err(std::move(services).error());
    std::vector<std::vector<std::string>> commands;
    for (const auto& service : *services) {
        for (ProxyKind kind : kKinds) {
            // Address first, then the switch, for each kind: two services make twelve commands.
            // The batch ends at the first failure, and what was set before it stays set, so a
            // snapshot for restore has to be captured beforehand.
            commands.push_back({std::string(verbs(kind).set), service, "127.0.0.1", std::to_string(port)});
            commands.push_back({std::string(verbs(kind).toggle), service, "on"});
        }
    }
    Batch b = run_batch(commands);
    if (b.error)
        return base::err(std::move(*b.error));
    return {};
}

WireResult<void> restore(const nlohmann::json& payload) {
    auto plan = plan_restore(payload);
    if (!plan)
        return base::err(std::move(plan).error());
    return run_plan(*plan);
}

// Restores and then reads back in the same run where possible. restore_error means that the
// snapshot did not parse or a restoring command failed; read_error means that all of them
// succeeded but the state afterwards is unknown. `active` is filled only when neither is set.
Withdrawal withdraw(const nlohmann::json& payload) {
    Withdrawal w;
    auto plan = plan_restore(payload);
    if (!plan) {
        w.restore_error = std::move(plan).error();
        return w;
    }
    // The commands are copied into the survey, and the plan keeps its warnings for the next line.
    Survey read = survey(plan->commands);
    // Runs ahead of both error checks, so warnings for the commands that succeeded are logged
    // whatever happened later.
    warn_for(*plan, read.before_done);
    if (read.before_error) {
        w.restore_error = std::move(read.before_error);
        return w;
    }
    if (read.read_error) {
        w.read_error = std::move(read.read_error);
        return w;
    }
    for (const auto& state : read.states) {
        for (ProxyKind kind : kKinds) {
            if (auto e = enabled_endpoint(state.get(kind)))
                w.active.push_back(std::move(*e));
        }
    }
    return w;
}

// The first enabled endpoint wins, by service in the listing's order and then by kind. An empty
// optional means that everything was read and nothing is on.
WireResult<std::optional<std::string>> current() {
    Survey read = survey({});
    if (read.read_error)
        return base::err(std::move(*read.read_error));
    for (const auto& state : read.states) {
        for (ProxyKind kind : kKinds) {
            if (auto e = enabled_endpoint(state.get(kind)))
                return std::optional<std::string>(std::move(*e));
        }
    }
    return std::optional<std::string>{};
}

// Duplicates are kept: two services with all three kinds set to one address give six equal
// entries.
WireResult<std::vector<std::string>> active_endpoints() {
    Survey read = survey({});
    if (read.read_error)
        return base::err(std::move(*read.read_error));
    std::vector<std::string> endpoints;
    for (const auto& state : read.states) {
        for (ProxyKind kind : kKinds) {
            if (auto e = enabled_endpoint(state.get(kind)))
                endpoints.push_back(std::move(*e));
        }
    }
    return endpoints;
}

// An unreadable snapshot and one without an enabled proxy give the same empty answer, so callers
// cannot tell the two apart.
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

// Resets the settings in a snapshot that point at one of the given endpoints, so that a later
// restore does not bring those addresses back.
nlohmann::json forget_endpoints(const nlohmann::json& payload, const std::vector<std::string>& endpoints) {
    auto parsed = payload_from_json(payload);
    if (!parsed)
        return payload;
    bool changed = false;
    for (auto& state : parsed->services) {
        for (ProxyKind kind : kKinds) {
            Setting& s = state.get(kind);
            // The switch is not looked at, so an address that was saved while turned off is
            // cleared too.
            const std::string text = endpoint_text(s.server, s.port);
            if (std::find(endpoints.begin(), endpoints.end(), text) == endpoints.end())
                continue;
            s = Setting{};
            changed = true;
        }
    }
    // An untouched snapshot is returned as it came, including keys this code does not know; a
    // changed one is rebuilt from the parsed fields alone.
    return changed ? to_json(*parsed) : payload;
}

}  // namespace tolm::proxy_shared::macos_wire
