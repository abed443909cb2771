// What the network force reset reads from system command output: the process list ("ps -axww -o
// pid=,command="), the split default routes of the IPv4 routing table ("netstat -rn -f inet") and the
// interface names ("ifconfig -a"), and the rules that tell the application's own proxy-core processes and the
// routes left behind by a vanished tunnel. Pure functions over text: they run nothing and never fail; a line
// that does not fit is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::net_reset {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string command;  // the whole command line with its arguments
    bool operator==(const ProcessEntry&) const = default;
};

struct SplitRoute {
    std::string destination;  // "0/1", "128/1", "0.0.0.0/1" or "128.0.0.0/1", as printed
    std::string interface;
    bool operator==(const SplitRoute&) const = default;
};

std::vector<ProcessEntry> parse_ps(std::string_view text);

// Whether the command line runs "{root}/runtime/{version}/sing-box", alone or followed by a space and more.
bool is_our_sing_box(std::string_view command, const std::filesystem::path& root);
// is_our_sing_box under the helper's trust root (the installed identity's).
bool is_helper_runtime(std::string_view command);
// The entries that are proxy-core processes under any of the roots, each once, in entry order.
std::vector<std::reference_wrapper<const ProcessEntry>> find_sing_box_processes(
    const std::vector<ProcessEntry>& entries, const std::vector<std::filesystem::path>& roots);

std::vector<SplitRoute> parse_split_default_routes(std::string_view text);
std::vector<std::string> parse_interface_names(std::string_view text);
// The routes on a "utun" interface that is not among the live names, in input order.
std::vector<SplitRoute> stale_split_routes(std::vector<SplitRoute> routes,
                                           const std::vector<std::string>& live);

}  // namespace tolm::net_reset
