#include "src/net_reset/parse.hpp"

#include <algorithm>

#include "base/lines.hpp"
#include "base/utf8.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::net_reset {

namespace {

namespace utf8 = base::utf8;

bool starts_with_space(std::string_view text) {
    return !text.empty() && utf8::whitespace_at(text, 0) != 0;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<ProcessEntry> parse_ps(std::string_view text) {
    std::vector<ProcessEntry> out;
    for (std::string_view line : base::lines_of(text)) {
        line = utf8::trim_start(line);
        std::size_t i = 0;
        std::size_t space = 0;
        while (i < line.size() && (space = utf8::whitespace_at(line, i)) == 0)
            i += utf8::decode_at(line, i).length;
        if (i >= line.size())
            continue;
        const std::string_view command = utf8::trim_start(line.substr(i + space));
        if (command.empty())
            continue;
        if (auto pid = parse_pid(line.substr(0, i)))
            out.push_back({*pid, std::string(command)});
    }
    return out;
}

bool is_our_sing_box(std::string_view command, const std::filesystem::path& root) {
    const std::string prefix = root.string() + "/runtime/";
    if (!command.starts_with(prefix))
        return false;
    const std::string_view rest = command.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return false;
    const std::string_view program = rest.substr(slash + 1);
    constexpr std::string_view kName = "sing-box";
    if (!program.starts_with(kName))
        return false;
    return program.size() == kName.size() || program[kName.size()] == ' ';
}

bool is_helper_runtime(std::string_view command) {
    return is_our_sing_box(command, std::filesystem::path(tun::identity::trust_root()));
}

std::vector<std::reference_wrapper<const ProcessEntry>> find_sing_box_processes(
    const std::vector<ProcessEntry>& entries, const std::vector<std::filesystem::path>& roots) {
    std::vector<std::reference_wrapper<const ProcessEntry>> out;
    for (const auto& e : entries) {
        if (std::any_of(roots.begin(), roots.end(),
                        [&](const auto& r) { return is_our_sing_box(e.command, r); }))
            out.emplace_back(e);
    }
    return out;
}

std::vector<SplitRoute> parse_split_default_routes(std::string_view text) {
    std::vector<SplitRoute> out;
    for (const std::string_view line : base::lines_of(text)) {
        const auto cols = utf8::split_whitespace(line);
        if (cols.size() < 4)
            continue;
        const std::string_view dest = cols[0];
        if (dest == "0/1" || dest == "128/1" || dest == "0.0.0.0/1" || dest == "128.0.0.0/1")
            out.push_back({std::string(dest), std::string(cols[3])});
    }
    return out;
}

std::vector<std::string> parse_interface_names(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string_view line : base::lines_of(text)) {
        if (line.empty() || starts_with_space(line))
            continue;
        const std::string_view name = utf8::trim(line.substr(0, line.find(':')));
        if (!name.empty())
            out.emplace_back(name);
    }
    return out;
}

std::vector<SplitRoute> stale_split_routes(std::vector<SplitRoute> routes,
                                           const std::vector<std::string>& live) {
    std::erase_if(routes, [&](const SplitRoute& r) {
        return !r.interface.starts_with("utun") ||
               std::find(live.begin(), live.end(), r.interface) != live.end();
    });
    return routes;
}

}  // namespace tolm::net_reset
