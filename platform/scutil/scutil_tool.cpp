/*
 * Answers scutil commands from a JSON model instead of a live system configuration. run_scutil
 * builds a Store over the caller's state and the routes, then prints the DNS report, interprets a
 * script line by line, or returns the usage text. The Store picks the primary service once, from
 * the default route, and derives the global keys from it. Edits go straight into the caller's JSON
 * and, for a system-backed state, the primary service's DNS also goes to the resolver file. The
 * state must already be a JSON object, and the caller learns from Answer::changed that it was
 * edited.
 */
#include "platform/scutil/scutil_tool.hpp"

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/standin/routes.hpp"

namespace tolm::platform::scutil {

namespace {

using nlohmann::json;

// A key made of this prefix, a service id and the suffix below addresses the "dns" member of that
// service. The two global keys are computed on each read.
constexpr std::string_view kServicePrefix = "State:/Network/Service/";
constexpr std::string_view kDnsSuffix = "/DNS";
constexpr const char* kGlobalIpv4 = "State:/Network/Global/IPv4";
constexpr const char* kGlobalDns = "State:/Network/Global/DNS";
constexpr const char* kNoSuchKey = "  No such key\n";

// Splits at runs of blanks and tabs. The words are views into `line`, so the text must outlive
// them.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        // Blanks at the end of the line leave an empty stretch here, which must not count as a
        // word.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Replaces a missing or wrongly typed member with an empty array, so callers can iterate without
// checking. This means that even a read may alter the state.
json& services_of(json& state) {
    if (!state.contains("services") || !state["services"].is_array())
        state["services"] = json::array();
    return state["services"];
}

// Home of the keys that belong to no known service. fresh_state does not create the member, so it
// appears on first use.
json& others_of(json& state) {
    if (!state.contains("other") || !state["other"].is_object())
        state["other"] = json::object();
    return state["other"];
}

// The state can name another file under "resolv_conf", which keeps a run away from the default
// one.
std::string resolv_path(const json& state) {
    return state.value("resolv_conf", std::string(kResolvConf));
}

// When true, the resolver file and not the stored dictionaries decides which DNS configuration is
// in force.
bool system_backed(const json& state) {
    return state.value("system", false);
}

// The DNS dictionary of a resolv.conf: ServerAddresses, and SearchDomains when it names any.
json read_resolv_conf(const std::string& path) {
    // A file that cannot be opened yields no lines and so gives the same empty dictionary as a
    // file without servers.
    std::ifstream in(path);
    json servers = json::array();
    json domains = json::array();
    std::string line;
    while (std::getline(in, line)) {
        const auto words = words_of(line);
        if (words.size() < 2)
            continue;
        if (words[0] == "nameserver") {
            servers.push_back(std::string(words[1]));
        } else if (words[0] == "search" || words[0] == "domain") {
            // Each search or domain line replaces the one before it: "search a b" followed by
            // "domain c" leaves just c.
            domains = json::array();
            for (std::size_t i = 1; i < words.size(); ++i)
                domains.push_back(std::string(words[i]));
        }
    }
    json dict = json::object();
    // Without a server the dictionary stays empty even if search domains were found, and get()
    // treats an empty one as no such key.
    if (servers.empty())
        return dict;
    dict["ServerAddresses"] = servers;
    if (!domains.empty())
        dict["SearchDomains"] = domains;
    return dict;
}

// Rewrites the file in place: it may be a mount point, which a rename could not replace.
bool write_resolv_conf(const std::string& path, const json& dict) {
    // The whole file is rebuilt from the dictionary, so other lines it held, such as options, are
    // lost. Domains [a, b] become the single line "search a b", while each server gets a line of
    // its own.
    std::string text = "# written by the scutil stand-in\n";
    if (auto d = dict.find("SearchDomains"); d != dict.end() && d->is_array() && !d->empty()) {
        text += "search";
        for (const auto& v : *d)
            text += " " + (v.is_string() ? v.get<std::string>() : v.dump());
        text += "\n";
    }
    if (auto s = dict.find("ServerAddresses"); s != dict.end() && s->is_array()) {
        for (const auto& v : *s)
            text += "nameserver " + (v.is_string() ? v.get<std::string>() : v.dump()) + "\n";
    }
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // The flush comes before the test so that a failure of the buffered write is seen too. A file
    // that could not be opened also ends up false here.
    return static_cast<bool>(out.flush());
}

class Store {
  public:
    // The first service on the default route's interface becomes the primary. With no default
    // route or no matching service, primary_ stays empty and the global IPv4 key does not exist.
    // The choice holds for the life of the Store, which keeps a reference to `state`.
    Store(json& state, const json& routes_state) : state_(state) {
        default_ = standin::default_route(routes_state);
        if (default_) {
            for (const auto& s : services_of(state_)) {
                if (s.value("interface", "") == default_->interface) {
                    primary_ = s.value("id", "");
                    break;
                }
            }
        }
    }

    // The dictionary at `key`; nothing when there is no such key.
    std::optional<json> get(const std::string& key) {
        if (key == kGlobalIpv4) {
            if (!primary_)
                return std::nullopt;
            // primary_ is set only when default_ is, so default_ can be read here without a test
            // of its own.
            json d = {{"PrimaryInterface", default_->interface}, {"PrimaryService", *primary_}};
            if (default_->gateway)
                d["Router"] = *default_->gateway;
            return d;
        }
        if (key == kGlobalDns) {
            json d = dns_in_force();
            return d.empty() ? std::nullopt : std::optional<json>(d);
        }
        if (auto id = service_id(key)) {
            if (json* s = service(*id)) {
                // A stored dictionary takes precedence over the resolver file, even when the state
                // is system-backed.
                if (s->contains("dns") && (*s)["dns"].is_object())
                    return (*s)["dns"];
                // The resolver file describes the machine as a whole, so it stands in for the
                // primary service alone; other services without a dictionary have no key.
                if (system_backed(state_) && primary_ == *id) {
                    json d = read_resolv_conf(resolv_path(state_));
                    return d.empty() ? std::nullopt : std::optional<json>(d);
                }
                return std::nullopt;
            }
        }
        // A service-style key whose id is unknown also ends up here, matching set(), which stores
        // such a key among the others.
        json& others = others_of(state_);
        if (others.contains(key))
            return others[key];
        return std::nullopt;
    }

    // Lists the global keys first, then services in state order, then the rest. Global and service
    // keys are passed through get(), so one without a value is left out.
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const char* key : {kGlobalIpv4, kGlobalDns}) {
            if (get(key))
                out.push_back(key);
        }
        for (const auto& s : services_of(state_)) {
            const std::string key = fmt::format("{}{}{}", kServicePrefix, s.value("id", ""), kDnsSuffix);
            if (get(key))
                out.push_back(key);
        }
        for (const auto& [key, value] : others_of(state_).items())
            out.push_back(key);
        return out;
    }

    // Stores a dictionary (nothing kept when `sticks` is false); false when the system file cannot be
    // written.
    bool set(const std::string& key, const json& dict, bool sticks) {
        // Reports success although nothing was stored: this is how a fault makes an edit look
        // accepted and yet have no effect.
        if (!sticks)
            return true;
        if (auto id = service_id(key); id && service(*id)) {
            (*service(*id))["dns"] = dict;
            // The resolver file follows the primary service alone; changing the DNS of another
            // service must not alter what the machine resolves with.
            if (system_backed(state_) && primary_ == *id)
                return write_resolv_conf(resolv_path(state_), dict);
            return true;
        }
        others_of(state_)[key] = dict;
        return true;
    }

    void remove(const std::string& key, bool sticks) {
        if (!sticks)
            return;
        if (auto id = service_id(key); id && service(*id)) {
            // The service itself stays, since its interface is still needed to find the primary.
            // Erasing an absent member does nothing. On a system-backed state the file is not
            // touched, so the primary's key is then answered from it.
            service(*id)->erase("dns");
            return;
        }
        others_of(state_).erase(key);
    }

    // The resolver configuration in force.
    json dns_in_force() {
        // The file is read whether or not a primary service was found, so a system-backed state
        // reports DNS even without a default route.
        if (system_backed(state_))
            return read_resolv_conf(resolv_path(state_));
        if (primary_) {
            json* s = service(*primary_);
            if (s != nullptr && s->contains("dns") && (*s)["dns"].is_object())
                return (*s)["dns"];
        }
        return json::object();
    }

  private:
    static std::optional<std::string> service_id(std::string_view key) {
        if (!key.starts_with(kServicePrefix) || !key.ends_with(kDnsSuffix))
            return std::nullopt;
        key.remove_prefix(kServicePrefix.size());
        key.remove_suffix(kDnsSuffix.size());
        // An id may not contain a slash: ".../Service/AB/DNS" gives AB, while
        // ".../Service/AB/x/DNS" is treated as an ordinary key.
        if (key.empty() || key.find('/') != std::string_view::npos)
            return std::nullopt;
        return std::string(key);
    }

    // The pointer leads into the state's array and would dangle if services were added or removed;
    // no method of the Store does that. With duplicate ids the first wins.
    json* service(const std::string& id) {
        for (auto& s : services_of(state_)) {
            if (s.value("id", "") == id)
                return &s;
        }
        return nullptr;
    }

    json& state_;
    std::optional<standin::DefaultRoute> default_;
    std::optional<std::string> primary_;
};

// dump() would put quotes around a string, so strings are taken as they are; a number 5 prints as
// 5.
std::string item_text(const json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Members come out sorted by name, as the JSON library orders an object's keys, not in the order
// they were added. An empty dictionary still prints both its braces.
std::string show_dict(const json& dict) {
    std::string out = "<dictionary> {\n";
    for (const auto& [key, value] : dict.items()) {
        if (value.is_array()) {
            out += fmt::format("  {} : <array> {{\n", key);
            for (std::size_t i = 0; i < value.size(); ++i)
                out += fmt::format("    {} : {}\n", i, item_text(value[i]));
            out += "  }\n";
        } else {
            out += fmt::format("  {} : {}\n", key, item_text(value));
        }
    }
    return out + "}\n";
}

std::string dns_report(const json& dict) {
    const json servers = dict.value("ServerAddresses", json::array());
    // Search domains alone do not make a resolver: without servers the report says that there is
    // no configuration.
    if (servers.empty())
        return "DNS configuration\n\nNo DNS configuration available\n";
    std::string out = "DNS configuration\n\nresolver #1\n";
    const json domains = dict.value("SearchDomains", json::array());
    for (std::size_t i = 0; i < domains.size(); ++i)
        out += fmt::format("  search domain[{}] : {}\n", i, item_text(domains[i]));
    for (std::size_t i = 0; i < servers.size(); ++i)
        out += fmt::format("  nameserver[{}] : {}\n", i, item_text(servers[i]));
    out +=
        "  flags    : Request A records\n  reach    : 0x00000002 (Reachable)\n\n"
        "DNS configuration (for scoped queries)\n\n";
    return out;
}

// Returns the text after the first `words` words with its inner spacing intact, which joining
// split words would lose: "d.add K a  b" with 2 gives "a  b", both blanks kept. When the line has
// no more words the result is empty.
std::string rest_after(std::string_view line, std::size_t words) {
    std::size_t i = 0;
    for (std::size_t w = 0; w < words; ++w) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return std::string(line.substr(i));
}

// Runs the script against one working dictionary, which the d. commands build up and "set" stores
// under a key. Errors in single lines are collected in the answer and the script goes on; a Fail
// fault or "quit" ends it early.
standin::Answer run_script(Store& store, std::string_view input, const LineFault& fault) {
    standin::Answer answer;
    json working = json::object();
    std::istringstream lines{std::string(input)};
    std::string raw;
    while (std::getline(lines, raw)) {
        // Input with CRLF line ends would otherwise leave the carriage return attached to the last
        // word, and so to a key or value.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        const auto words = words_of(raw);
        if (words.empty())
            continue;
        const std::string verb(words[0]);
        bool sticks = true;
        if (fault) {
            // Asked once for each line that has words, before the verb is checked, so even an
            // unsupported verb can be given a fault.
            if (auto f = fault(verb)) {
                if (f->action == standin::FaultAction::Fail) {
                    standin::Answer failed = standin::fault_answer(*f);
                    // Output and edits from the lines before the fault still count. Without
                    // `changed`, the caller would not learn that the state had been altered.
                    failed.out = answer.out;
                    failed.changed = answer.changed;
                    return failed;
                }
                // A fault other than Fail lets the line run, but "set" and "remove" then keep
                // nothing and report no error.
                sticks = false;
            }
        }
        // Stays empty when the line has a single word; verbs that need a key then fall through to
        // the unsupported-command message.
        const std::string key = words.size() > 1 ? std::string(words[1]) : std::string();
        if (verb == "open" || verb == "close") {
            continue;
        } else if (verb == "quit" || verb == "q") {
            break;
        } else if (verb == "show" && !key.empty()) {
            auto dict = store.get(key);
            answer.out += dict ? show_dict(*dict) : kNoSuchKey;
        } else if (verb == "list") {
            const std::string pattern = key.empty() ? ".*" : key;
            std::regex re;
            try {
                re = std::regex(pattern, std::regex::extended);
            } catch (const std::regex_error&) {
                answer.err += fmt::format("scutil: bad pattern {}\n", pattern);
                continue;
            }
            std::size_t n = 0;
            for (const auto& k : store.keys()) {
                // The pattern must match the whole key: "State:/Network/Global/.*" finds the
                // global keys, "Global" alone finds nothing. Matches are numbered from 0 without
                // gaps.
                if (std::regex_match(k, re))
                    answer.out += fmt::format("  subKey [{}] = {}\n", n++, k);
            }
            if (n == 0)
                answer.out += "  no keys.\n";
        } else if (verb == "d.init") {
            working = json::object();
        } else if (verb == "d.show") {
            answer.out += show_dict(working);
        } else if (verb == "d.add" && !key.empty()) {
            // "*" makes an array of the remaining words: "d.add K * a b" stores [a, b], and "d.add
            // K *" an empty array.
            if (words.size() > 2 && words[2] == "*") {
                json items = json::array();
                for (std::size_t i = 3; i < words.size(); ++i)
                    items.push_back(std::string(words[i]));
                working[key] = items;
            } else if (words.size() > 3 && (words[2] == "#" || words[2] == "?")) {
                // The type mark is dropped and the value kept as text, so "d.add K # 5" stores the
                // string 5. With nothing after it the mark itself is the value.
                working[key] = rest_after(raw, 3);
            } else {
                working[key] = rest_after(raw, 2);
            }
        } else if (verb == "set" && !key.empty()) {
            // The working dictionary is not cleared, so a second "set" can store the same content
            // under another key. Scripts start afresh with d.init.
            if (!store.set(key, working, sticks))
                answer.err += "scutil: cannot write the system's resolver settings\n";
            answer.changed = answer.changed || sticks;
        } else if (verb == "remove" && !key.empty()) {
            store.remove(key, sticks);
            answer.changed = answer.changed || sticks;
        } else {
            answer.err += fmt::format("scutil: unsupported command: {}\n", raw);
        }
    }
    return answer;
}

}  // namespace

json fresh_state(bool system, const std::string& interface) {
    // One service on the given interface is enough for the Store to find a primary when the
    // default route uses that interface. It has no "dns" member, so its DNS key has no value until
    // a script sets one or a system-backed state supplies the file's.
    return json{{"system", system},
                {"services", json::array({json{{"id", "3E1A0B57-0000-4000-8000-000000000001"},
                                               {"name", "Ethernet"},
                                               {"interface", interface}}})},
                {"faults", json::array()}};
}

standin::Answer run_scutil(json& state, const json& routes_state, const std::vector<std::string>& args,
                           std::string_view input, const LineFault& fault) {
    Store store(state, routes_state);
    // The option counts only as the sole argument; "--dns" with anything after it gets the usage
    // text and status 64.
    if (args == std::vector<std::string>{"--dns"})
        return standin::Answer{dns_report(store.dns_in_force()), "", 0};
    if (args.empty())
        return run_script(store, input, fault);
    return standin::Answer{"", "usage: scutil [--dns] (or a script on standard input)\n", 64};
}

}  // namespace tolm::platform::scutil
