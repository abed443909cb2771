#include "tun/helper/peer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/detached_signature.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/json.hpp"

namespace tolm::tun::helper {
namespace {

namespace fs = std::filesystem;

// A process's environment is at most a few hundred kilobytes (the kernel caps arguments and environment
// together); more is no process we serve.
constexpr std::size_t kMaxEnvironBytes = 4 * 1024 * 1024;

// Variables that make the dynamic loader run code the program does not carry.
constexpr std::array<std::string_view, 3> kLoaderOverrides = {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"};

// A file of /proc/<pid>, read through the directory handle; nothing once the process is gone.
std::optional<std::string> read_proc(int dir, const char* name, std::size_t cap) {
    base::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string out;
    char chunk[8192];
    while (out.size() <= cap) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return out;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// The value of "TracerPid:" in a status file; nothing when it cannot be told.
std::optional<long> tracer_of(const std::string& status) {
    const auto at = status.find("\nTracerPid:");
    if (at == std::string::npos)
        return std::nullopt;
    try {
        return std::stol(status.substr(at + 11));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The first loader override the environment sets to something; nothing when none.
std::optional<std::string_view> loader_override(std::string_view environ) {
    while (!environ.empty()) {
        const auto end = std::min(environ.find('\0'), environ.size());
        const std::string_view entry = environ.substr(0, end);
        for (const auto name : kLoaderOverrides)
            if (entry.size() > name.size() + 1 && entry.starts_with(name) && entry[name.size()] == '=')
                return name;
        environ.remove_prefix(std::min(end + 1, environ.size()));
    }
    return std::nullopt;
}

}  // namespace

base::Result<fs::path, std::string> application_program(const fs::path& helper_program,
                                                        std::string_view bundle_id) {
    const fs::path contents = helper_program.parent_path().parent_path();
    if (helper_program.parent_path().filename() != "MacOS" || contents.filename() != "Contents")
        return base::err(fmt::format("{} 不在应用程序包里", helper_program.string()));
    const fs::path info = contents / "Info.plist";
    auto text = base::read_file(info);
    if (!text)
        return base::err(fmt::format("读不到 {}：{}", info.string(), text.error().message()));
    auto doc = base::parse_json(*text);
    const std::string* id = doc ? base::json_text_member(*doc, "CFBundleIdentifier") : nullptr;
    const std::string* exe = doc ? base::json_text_member(*doc, "CFBundleExecutable") : nullptr;
    if (id == nullptr || exe == nullptr || exe->empty() || exe->find('/') != std::string::npos ||
        *exe == "." || *exe == "..")
        return base::err(fmt::format("{} 不是有效的属性列表", info.string()));
    if (*id != bundle_id)
        return base::err(fmt::format("{} 属于 {}，不是 {}", info.string(), *id, bundle_id));
    return contents / "MacOS" / *exe;
}

base::Result<void, std::string> check_peer(pid_t pid, const PeerPolicy& policy) {
    if (policy.application.empty())
        return base::err(std::string("找不到应用的主程序"));
    if (pid <= 0)
        return base::err(std::string("读不到对端身份"));
    const std::string proc = fmt::format("/proc/{}", pid);
    // Every later read goes through this handle: once the process is gone they fail, and its number
    // taken by another process changes nothing.
    base::UniqueFd dir(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return base::err(fmt::format("读不到 pid {} 的进程：{}", pid, std::strerror(errno)));
    base::UniqueFd exe(::openat(dir.get(), "exe", O_RDONLY | O_CLOEXEC));
    struct stat running {
    }, application{};
    if (!exe || ::fstat(exe.get(), &running) != 0)
        return base::err(fmt::format("读不到 pid {} 的程序", pid));

    // The program first: nothing of a stranger is read.
    if (::lstat(policy.application.c_str(), &application) != 0 || !S_ISREG(application.st_mode) ||
        running.st_dev != application.st_dev || running.st_ino != application.st_ino) {
        std::error_code ec;
        const fs::path named = fs::read_symlink(proc + "/exe", ec);
        return base::err(
            fmt::format("pid {} 的程序 {} 不是 {}", pid, named.string(), policy.application.string()));
    }
    const auto status = read_proc(dir.get(), "status", 64 * 1024);
    const auto tracer = status ? tracer_of(*status) : std::nullopt;
    if (!tracer)
        return base::err(fmt::format("读不到 pid {} 的状态", pid));
    if (*tracer != 0)
        return base::err(fmt::format("pid {} 正被进程 {} 跟踪", pid, *tracer));
    const auto environ = read_proc(dir.get(), "environ", kMaxEnvironBytes);
    if (!environ)
        return base::err(fmt::format("读不到 pid {} 的环境", pid));
    if (const auto name = loader_override(*environ))
        return base::err(fmt::format("pid {} 带着 {} 启动", pid, *name));
    if (auto signed_ok =
            base::detached_signature_check_cached_fd(exe.get(), policy.application, policy.trusted_keys);
        !signed_ok)
        return base::err(fmt::format("{}：{}", policy.application.string(), signed_ok.error()));
    // The same process still: it did not end while it was looked at.
    if (!read_proc(dir.get(), "status", 64 * 1024))
        return base::err(fmt::format("pid {} 已结束", pid));
    return {};
}

}  // namespace tolm::tun::helper
