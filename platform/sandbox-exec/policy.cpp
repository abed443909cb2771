/*
 * Turns the command line into a bubblewrap invocation and reads back which process the sandbox
 * starts with. parse_args yields the policy text, parameters and command; confinement_of reduces
 * them to writable paths, read-only paths and a network flag; bwrap_args spells these out as
 * options. The caller runs unbindable_read_only_path before it makes placeholders, and makes those
 * before bwrap_args, which leaves out paths that do not exist. read_sandbox_pid comes last, once
 * bubblewrap is running.
 */
#include "platform/sandbox-exec/policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tolm::sandbox_exec {

namespace {

constexpr std::string_view kRootPrefix = "WRITABLE_ROOT_";
constexpr std::string_view kExcludedInfix = "_EXCLUDED_";

bool exists(const std::string& path) {
    // lstat does not follow links, so a dangling link counts as existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The number after `prefix` when `name` is prefix + digits.
std::optional<unsigned long> number_after(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size())
        return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    // Checked first because strtoul alone would also take leading blanks, a sign or trailing text.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::strtoul(std::string(digits).c_str(), nullptr, 10);
}

}  // namespace

std::optional<Invocation> parse_args(const std::vector<std::string>& args, std::string& error) {
    Invocation inv;
    bool have_policy = false;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-p") {
            if (i + 1 >= args.size()) {
                error = "option -p needs a policy";
                return std::nullopt;
            }
            inv.policy = args[++i];
            have_policy = true;
        } else if (a.starts_with("-D")) {
            // Both spellings work: -DNAME=VALUE in one argument, or -D with the definition in the
            // next.
            std::string def = a.substr(2);
            if (def.empty()) {
                if (i + 1 >= args.size()) {
                    error = "option -D needs NAME=VALUE";
                    return std::nullopt;
                }
                def = args[++i];
            }
            // Only the first equals sign splits, so A=b=c sets A to "b=c". An empty value is
            // accepted, an empty name is not.
            const auto eq = def.find('=');
            if (eq == std::string::npos || eq == 0) {
                error = "bad parameter definition: " + def;
                return std::nullopt;
            }
            inv.params[def.substr(0, eq)] = def.substr(eq + 1);
        } else if (a.starts_with("-")) {
            error = "unsupported option: " + a;
            return std::nullopt;
        } else {
            // Options end at the first plain word, so the command's own options are left for it.
            break;  // the command
        }
    }
    if (!have_policy) {
        error = "no policy given (-p)";
        return std::nullopt;
    }
    inv.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (inv.command.empty()) {
        error = "no command given";
        return std::nullopt;
    }
    return inv;
}

Confinement confinement_of(const Invocation& inv) {
    Confinement c;
    // Numeric keys put root 2 before root 10, and exclusions in order of root, then of their own
    // number.
    std::map<unsigned long, std::string> roots;
    std::map<std::pair<unsigned long, unsigned long>, std::string> excluded;
    for (const auto& [name, value] : inv.params) {
        if (auto n = number_after(name, kRootPrefix)) {
            roots[*n] = value;
            continue;
        }
        // WRITABLE_ROOT_0_EXCLUDED_1 fails the test above, as its tail is not all digits. Split at
        // the infix it gives root 0 and exclusion 1; other names are ignored.
        const auto infix = name.find(kExcludedInfix);
        if (infix == std::string::npos)
            continue;
        auto root = number_after(std::string_view(name).substr(0, infix), kRootPrefix);
        auto j = number_after(std::string_view(name).substr(infix), kExcludedInfix);
        if (root && j)
            excluded[{*root, *j}] = value;
    }
    // Writing is allowed only when the policy has a write rule at all (a read-only policy names no roots).
    if (inv.policy.find("(allow file-write*") != std::string::npos) {
        for (auto& [n, path] : roots)
            c.writable.push_back(path);
        for (auto& [key, path] : excluded)
            c.read_only.push_back(path);
    }
    c.network = inv.policy.find("(allow network-outbound)") != std::string::npos;
    return c;
}

std::vector<std::string> bwrap_args(const Confinement& c, const std::string& cwd,
                                    const std::vector<std::string>& command, BwrapFds fds) {
    // Bubblewrap applies mounts in the order given, later ones on top: the whole tree read-only,
    // then the writable roots, then the protected paths inside them. With the last two swapped, a
    // root's bind would cover its protected paths.
    std::vector<std::string> a = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
    for (const auto& root : c.writable) {
        if (exists(root))
            a.insert(a.end(), {"--bind", root, root});
    }
    for (const auto& path : c.read_only) {
        if (exists(path))
            a.insert(a.end(), {"--ro-bind", path, path});
    }
    a.emplace_back("--unshare-pid");
    if (!c.network)
        a.emplace_back("--unshare-net");
    if (fds.filter >= 0)
        a.insert(a.end(), {"--seccomp", std::to_string(fds.filter)});
    if (fds.info >= 0)
        a.insert(a.end(), {"--info-fd", std::to_string(fds.info)});
    a.insert(a.end(), {"--cap-drop", "ALL", "--die-with-parent"});
    if (!cwd.empty())
        a.insert(a.end(), {"--chdir", cwd});
    // Keeps bubblewrap from reading a command that starts with a dash as an option of its own.
    a.emplace_back("--");
    a.insert(a.end(), command.begin(), command.end());
    return a;
}

std::optional<std::string> unbindable_read_only_path(const std::vector<std::string>& read_only) {
    for (const auto& path : read_only) {
        struct stat st {};
        // Passes over absent names, which can get a placeholder, anything that is not a link, and
        // links that resolve. The failing stat is the last call made here, so errno below is its
        // own.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) == 0)
            continue;
        const int why = errno;
        // Other errors, such as a denied search, do not show that the target is missing.
        if (why != ENOENT && why != ENOTDIR && why != ELOOP)
            continue;
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        // readlink adds no terminator, so its count sets the length; on failure the message shows
        // an empty target.
        target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return "the protected name " + path + " is a dangling symbolic link (it points to " + target +
               (why == ELOOP ? ", a loop of links" : ", which does not exist") +
               "), so the sandbox cannot keep it read-only and the command was not run. Remove the link, or "
               "create what it points to, and run the command again.";
    }
    return std::nullopt;
}

pid_t read_sandbox_pid(int info_fd) {
    std::string info;
    char buf[256];
    // The report may arrive in pieces, so reading goes on to the first closing brace or the end of
    // the pipe. That end comes only when every write end is closed, so the caller must drop its
    // own first.
    while (info.find('}') == std::string::npos) {
        const ssize_t n = ::read(info_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        info.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t key = info.find("\"child-pid\"");
    const std::size_t colon = key == std::string::npos ? key : info.find(':', key);
    if (colon == std::string::npos)
        return -1;
    // strtol skips blanks and stops after the digits: "child-pid": 4242 gives 4242. Text without a
    // number gives 0, reported as -1 like a missing key.
    const long pid = std::strtol(info.c_str() + colon + 1, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

}  // namespace tolm::sandbox_exec
