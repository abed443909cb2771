#include "tun/helper/conflict.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>

#include "base/process.hpp"
#include "base/process_handle.hpp"
#include "base/system_command.hpp"
#include "base/test_hold.hpp"
#include "base/utf8.hpp"
#include "tun/helper/trust.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper::conflict {
namespace {

struct EditionInfo {
    Edition edition;
    const char* trust_root;
    const char* helper;
};

constexpr EditionInfo kEditions[] = {{Edition::App, "/var/lib/tolm", "tolm-helper"},
                                     {Edition::Cli, "/var/lib/tolm-cli", "tolm-cli-helper"}};

const EditionInfo& info(Edition e) {
    return kEditions[static_cast<int>(e)];
}

std::optional<std::uint32_t> parse_u32(std::string_view word) {
    if (!word.empty() && word.front() == '+')
        word.remove_prefix(1);
    if (word.empty() || word.size() > 10 || word.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const unsigned long long v = std::stoull(std::string(word));
    if (v > 0xffffffffULL)
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

base::Result<std::string, std::string> ps(const std::vector<std::string>& args) {
    base::ProcessOptions o;
    o.search_path = base::system_command_path();
    o.set_env = {{"LC_ALL", "C"}};
    auto ran = base::run("ps", args, o);
    if (!ran)
        return base::err(fmt::format("枚举进程失败：{}", ran.error().message()));
    if (!ran->status.success())
        return base::err(std::string("枚举进程失败：ps 退出状态非零"));
    return base::utf8::lossy(ran->stdout_bytes);
}

}  // namespace

const char* display_name(Edition e) {
    return e == Edition::App ? "Tolm" : "tolm-cli";
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_ps_pairs(const std::string& listing) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    std::size_t pos = 0;
    while (pos < listing.size()) {
        const std::size_t end = std::min(listing.find('\n', pos), listing.size());
        const std::string_view line = std::string_view(listing).substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string_view> words;
        for (std::size_t i = 0; i < line.size() && words.size() < 2;) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
                ++i;
            std::size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])))
                ++j;
            if (j > i)
                words.push_back(line.substr(i, j - i));
            i = j;
        }
        if (words.size() < 2)
            continue;
        auto pid = parse_u32(words[0]);
        auto ppid = parse_u32(words[1]);
        if (pid && ppid)
            out.emplace_back(*pid, *ppid);
    }
    return out;
}

bool is_kernel_path(const fs::path& path, const fs::path& trust_root) {
    auto p = path.begin();
    for (const auto& part : trust_root) {
        if (part.empty())
            continue;
        if (p == path.end() || *p != part)
            return false;
        ++p;
    }
    std::vector<std::string> rest;
    for (; p != path.end(); ++p)
        rest.push_back(p->string());
    return rest.size() == 3 && rest[0] == "runtime" && is_full_sha256(rest[1]) && rest[2] == "sing-box";
}

std::vector<std::pair<std::uint32_t, fs::path>> select_kernels(const std::vector<ProcInfo>& processes,
                                                               Edition other) {
    std::vector<std::pair<std::uint32_t, fs::path>> out;
    for (const auto& p : processes)
        if (is_kernel_path(p.exe, info(other).trust_root) && p.parent_exe &&
            p.parent_exe->filename() == info(other).helper)
            out.emplace_back(p.pid, p.exe);
    return out;
}

base::Result<std::optional<Edition>, std::string> take_over() {
    const std::string own(identity::trust_root());
    std::optional<Edition> other;
    if (own == info(Edition::App).trust_root)
        other = Edition::Cli;
    else if (own == info(Edition::Cli).trust_root)
        other = Edition::App;
    if (!other)
        return std::optional<Edition>();
    auto listing = ps({"-axo", "pid=,ppid="});
    if (!listing)
        return base::err(listing.error());
    std::vector<ProcInfo> processes;
    for (auto [pid, ppid] : parse_ps_pairs(*listing)) {
        auto exe = process_exe(pid);
        if (!exe)
            continue;
        processes.push_back(ProcInfo{*exe, process_exe(ppid), pid, ppid});
    }
    // Each held before its program is read again: the signal and the wait reach that very process, never
    // one that took its number after it ended (any user's).
    std::vector<base::ProcessHandle> victims;
    for (const auto& [pid, exe] : select_kernels(processes, *other)) {
        auto held = base::read_held(pid, [pid = pid] { return process_exe(pid); });
        if (!held || !held->reading || *held->reading != exe)
            continue;
#ifdef TOLM_HELPER_TEST_HOOKS
        base::hold_for_test("TOLM_TEST_HOLD_TAKE_OVER", std::to_string(pid));
#endif
        (void)held->process.signal(SIGTERM);
        victims.push_back(std::move(held->process));
    }
    if (victims.empty())
        return std::optional<Edition>();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (const auto& victim : victims)
        if (!victim.ended_within(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - Clock::now(), Clock::duration::zero()))))
            return base::err(fmt::format("{} 的隧道内核没有在 {} 秒内退出", display_name(*other), 5));
    return std::optional<Edition>(*other);
}

}  // namespace tolm::tun::helper::conflict
