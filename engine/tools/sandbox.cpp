#include "engine/tools/sandbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/sandbox_mode.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;

namespace {

constexpr std::array<std::string_view, 5> kProtectedFolders = {".git", ".ostrel", ".ssh", ".aws", ".gnupg"};

constexpr std::array<std::string_view, 18> kWrapperPrograms = {
    "sh",   "zsh",  "env",  "bash", "dash",  "fish",  "sudo",   "exec",    "eval",
    "time", "node", "perl", "ruby", "xargs", "nohup", "python", "command", "python3"};

constexpr std::array<std::string_view, 43> kSysctlNames = {"hw.activecpu",
                                                           "hw.busfrequency_compat",
                                                           "hw.byteorder",
                                                           "hw.cacheconfig",
                                                           "hw.cachelinesize_compat",
                                                           "hw.cpufamily",
                                                           "hw.cpufrequency_compat",
                                                           "hw.cputype",
                                                           "hw.l1dcachesize_compat",
                                                           "hw.l1icachesize_compat",
                                                           "hw.l2cachesize_compat",
                                                           "hw.l3cachesize_compat",
                                                           "hw.logicalcpu_max",
                                                           "hw.machine",
                                                           "hw.model",
                                                           "hw.memsize",
                                                           "hw.ncpu",
                                                           "hw.nperflevels",
                                                           "hw.packages",
                                                           "hw.pagesize_compat",
                                                           "hw.pagesize",
                                                           "hw.physicalcpu",
                                                           "hw.physicalcpu_max",
                                                           "hw.logicalcpu",
                                                           "hw.cpufrequency",
                                                           "hw.tbfrequency_compat",
                                                           "hw.vectorunit",
                                                           "machdep.cpu.brand_string",
                                                           "kern.argmax",
                                                           "kern.hostname",
                                                           "kern.maxfilesperproc",
                                                           "kern.maxproc",
                                                           "kern.osproductversion",
                                                           "kern.osrelease",
                                                           "kern.ostype",
                                                           "kern.osvariant_status",
                                                           "kern.osversion",
                                                           "kern.secure_kernel",
                                                           "kern.sysv.semmns",
                                                           "kern.usrstack64",
                                                           "kern.version",
                                                           "sysctl.proc_cputype",
                                                           "vm.loadavg"};
constexpr std::array<std::string_view, 6> kSysctlPrefixes = {"hw.optional.arm.", "hw.optional.armv8_",
                                                             "hw.perflevel",     "kern.proc.pgrp.",
                                                             "kern.proc.pid.",   "net.routetable."};

constexpr std::array<std::string_view, 8> kNetworkServices = {
    "com.apple.bsd.dirhelper",
    "com.apple.system.opendirectoryd.membership",
    "com.apple.SecurityServer",
    "com.apple.networkd",
    "com.apple.ocspd",
    "com.apple.trustd.agent",
    "com.apple.SystemConfiguration.DNSConfiguration",
    "com.apple.SystemConfiguration.configd"};

std::string base_policy() {
    std::string p =
        "(version 1)\n"
        "(deny default)\n"
        "(allow process-exec)\n"
        "(allow process-fork)\n"
        "(allow signal (target same-sandbox))\n"
        "(allow process-info* (target same-sandbox))\n"
        "(allow file-write-data\n  (require-all\n    (path \"/dev/null\")\n    (vnode-type "
        "CHARACTER-DEVICE)))\n"
        "(allow sysctl-read";
    for (auto name : kSysctlNames)
        p += fmt::format("\n  (sysctl-name \"{}\")", name);
    for (auto prefix : kSysctlPrefixes)
        p += fmt::format("\n  (sysctl-name-prefix \"{}\")", prefix);
    p += ")\n";
    p += "(allow sysctl-write (sysctl-name \"kern.grade_cputype\"))\n"
         "(allow iokit-open (iokit-registry-entry-class \"RootDomainUserClient\"))\n"
         "(allow mach-lookup\n  (global-name \"com.apple.system.opendirectoryd.libinfo\")\n"
         "  (global-name \"com.apple.PowerManagement.control\"))\n"
         "(allow ipc-posix-sem)\n"
         "(allow ipc-posix-shm-read-data ipc-posix-shm-write-create ipc-posix-shm-write-unlink\n"
         "  (ipc-posix-name-regex #\"^/__KMP_REGISTERED_LIB_[0-9]+$\"))\n"
         "(allow pseudo-tty)\n"
         "(allow file-read* file-write* file-ioctl (literal \"/dev/ptmx\"))\n"
         "(allow file-read* file-write*\n  (require-all\n    (regex #\"^/dev/ttys[0-9]+\")\n"
         "    (extension \"com.apple.sandbox.pty\")))\n"
         "(allow file-ioctl (regex #\"^/dev/ttys[0-9]+\"))";
    return p;
}

std::string network_policy() {
    std::string p =
        "(allow system-socket (require-all (socket-domain AF_SYSTEM) (socket-protocol 2)))\n"
        "(allow mach-lookup";
    for (auto name : kNetworkServices)
        p += fmt::format("\n  (global-name \"{}\")", name);
    p += ")\n(allow sysctl-read (sysctl-name-regex #\"^net.routetable\"))\n";
    return p;
}

constexpr std::string_view kTrustRule =
    "(allow mach-lookup (global-name \"com.apple.TrustEvaluationAgent\"))";

constexpr std::string_view kPreferencesPolicy =
    "(allow ipc-posix-shm-read* (ipc-posix-name-prefix \"apple.cfprefs.\"))\n"
    "(allow mach-lookup\n  (global-name \"com.apple.cfprefsd.daemon\")\n  (global-name "
    "\"com.apple.cfprefsd.agent\")\n"
    "  (local-name \"com.apple.cfprefsd.agent\"))\n"
    "(allow user-preference-read)";

bool same_components(const fs::path& a, const fs::path& b) {
    return is_within(a, b) && is_within(b, a);
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& p) {
    return std::any_of(list.begin(), list.end(), [&](const fs::path& q) { return same_components(q, p); });
}

}  // namespace

SeatbeltProfile SeatbeltProfile::make(const std::vector<fs::path>& writable_roots,
                                      const std::vector<fs::path>& read_only_paths, bool network) {
    SeatbeltProfile profile;
    std::vector<std::string> parts;
    parts.push_back(base_policy());
    parts.push_back("; allow read-only file operations\n(allow file-read*)");
    if (!writable_roots.empty()) {
        std::vector<std::string> entries;
        std::vector<std::string> guards;
        for (std::size_t i = 0; i < writable_roots.size(); ++i) {
            const fs::path& root = writable_roots[i];
            const std::string name = fmt::format("WRITABLE_ROOT_{}", i);
            profile.params.emplace_back(name, root);
            guards.push_back(fmt::format(
                "(deny file-write-unlink (require-all (literal (param \"{}\")) (vnode-type DIRECTORY)))",
                name));
            std::vector<std::string> clauses{fmt::format("(subpath (param \"{}\"))", name)};
            std::size_t j = 0;
            for (const auto& ro : read_only_paths) {
                if (!is_within(ro, root) || same_components(ro, root))
                    continue;
                const std::string excluded = fmt::format("{}_EXCLUDED_{}", name, j++);
                profile.params.emplace_back(excluded, ro);
                clauses.push_back(fmt::format("(require-not (literal (param \"{}\")))", excluded));
                clauses.push_back(fmt::format("(require-not (subpath (param \"{}\")))", excluded));
            }
            if (clauses.size() == 1)
                entries.push_back(clauses[0]);
            else
                entries.push_back(fmt::format("(require-all {} )", fmt::join(clauses, " ")));
        }
        std::string write_rule = fmt::format("(allow file-write*\n{}\n)", fmt::join(entries, " "));
        for (const auto& g : guards)
            write_rule += "\n" + g;
        parts.push_back(std::move(write_rule));
    }
    if (network)
        parts.push_back(fmt::format("(allow network-outbound)\n(allow network-inbound)\n{}{}",
                                    network_policy(), kTrustRule));
    parts.emplace_back(kPreferencesPolicy);
    parts.emplace_back("(deny mach-lookup (xpc-service-name-prefix \"\"))");
    parts.emplace_back("(deny system-fcntl (fcntl-command 80 110))");
    profile.policy = fmt::format("{}", fmt::join(parts, "\n"));
    return profile;
}

std::vector<std::string> SeatbeltProfile::args() const {
    std::vector<std::string> out{"-p", policy};
    for (const auto& [name, path] : params)
        out.push_back("-D" + name + "=" + path.native());
    out.emplace_back("--");
    return out;
}

std::vector<fs::path> protected_paths(const std::vector<fs::path>& writable_roots) {
    std::vector<fs::path> out;
    for (const auto& root : writable_roots) {
        for (auto name : kProtectedFolders) {
            const fs::path joined = root / name;
            std::error_code ec;
            const fs::path canonical = fs::canonical(joined, ec);
            if (!ec && !same_components(canonical, joined) && !contains_path(out, canonical))
                out.push_back(canonical);
            if (!contains_path(out, joined))
                out.push_back(joined);
        }
    }
    return out;
}

std::optional<SeatbeltProfile> profile_for(const ToolContext& ctx, std::string_view command) {
    const auto& settings = ctx.config.sandbox;
    if (auto word = unsandboxed_prefix(command)) {
        const auto& allowed = settings.unsandboxed_prefixes;
        if (std::find(allowed.begin(), allowed.end(), *word) != allowed.end())
            return std::nullopt;
    }
    const core::SandboxMode mode = core::effective_mode(settings);
    if (mode == core::SandboxMode::Off)
        return std::nullopt;
    std::vector<fs::path> roots;
    if (mode == core::SandboxMode::WorkspaceWrite) {
        std::error_code ec;
        const fs::path temp = fs::temp_directory_path(ec);
        std::vector<fs::path> candidates;
        if (!ec)
            candidates.push_back(tolm::base::canonical_or_given(temp));
        candidates.push_back(tolm::base::canonical_or_given("/tmp"));
        for (auto& r : ctx.workspace_roots())
            candidates.push_back(std::move(r));
        for (auto& c : candidates) {
            if (!contains_path(roots, c))
                roots.push_back(std::move(c));
        }
    }
    return SeatbeltProfile::make(roots, protected_paths(roots), settings.network);
}

fs::path sandbox_launcher() {
    return core::seatbelt_launcher().value_or("/usr/bin/sandbox-exec");
}

std::optional<std::string> unsandboxed_prefix(std::string_view command) {
    const std::string_view t = utf8::trim(command);
    if (t.find_first_of("\n&;<>`|") != std::string_view::npos || t.find("$(") != std::string_view::npos)
        return std::nullopt;
    const std::size_t start = t.find_first_not_of(" \t\r\f\v");
    if (start == std::string_view::npos)
        return std::nullopt;
    const std::size_t end = t.find_first_of(" \t\r\f\v", start);
    const std::string_view word =
        t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (word.find('=') != std::string_view::npos)
        return std::nullopt;
    const std::size_t slash = word.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
    if (std::find(kWrapperPrograms.begin(), kWrapperPrograms.end(), base) != kWrapperPrograms.end())
        return std::nullopt;
    return std::string(word);
}

bool is_likely_sandbox_denied(int exit_code, std::string_view output, bool network_allowed) {
    if (exit_code == 0 || exit_code == 2 || exit_code == 126 || exit_code == 127)
        return false;
    const std::string lower = utf8::lower_for_match(output);
    auto has = [&](std::string_view n) { return lower.find(n) != std::string::npos; };
    for (auto n : {"operation not permitted", "permission denied", "read-only file system", "seccomp",
                   "sandbox", "landlock", "failed to write file"}) {
        if (has(n))
            return true;
    }
    if (!network_allowed) {
        for (auto n : {"could not resolve host", "couldn't connect to server", "network is unreachable"}) {
            if (has(n))
                return true;
        }
    }
    return false;
}

}  // namespace ostrel::tools
