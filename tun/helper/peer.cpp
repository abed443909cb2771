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
#include "base/process_hold.hpp"

namespace tolm::tun::helper {
namespace {

namespace fs = std::filesystem;

// Variables that make the dynamic loader run code the program does not carry, or point the toolkit, GIO or
// the C library's character-set conversion at modules of the caller's choosing.
constexpr std::array<std::string_view, 11> kCodeLoaders = {"LD_PRELOAD",
                                                           "LD_AUDIT",
                                                           "LD_LIBRARY_PATH",
                                                           "GTK_PATH",
                                                           "GTK_EXE_PREFIX",
                                                           "GTK_IM_MODULE_FILE",
                                                           "GIO_EXTRA_MODULES",
                                                           "GIO_MODULE_DIR",
                                                           "GDK_PIXBUF_MODULE_FILE",
                                                           "GDK_PIXBUF_MODULEDIR",
                                                           "GCONV_PATH"};
// The toolkit's lists of modules to load. Desktops set them to names of installed modules (menus, sounds,
// accessibility), which resolve in the system's folders once the variables above are refused; an entry
// naming a file does not pass.
constexpr std::array<std::string_view, 2> kModuleLists = {"GTK_MODULES", "GTK3_MODULES"};

// Where the system's shared libraries lie. Executable code mapped from anywhere else, other than the
// program itself, is not the application's.
constexpr std::array<std::string_view, 6> kSystemLibraryDirs = {"/usr/lib/", "/usr/lib64/", "/usr/lib32/",
                                                                "/lib/",     "/lib64/",     "/lib32/"};

// A process maps at most 65,530 areas of about a hundred bytes a line each.
constexpr std::size_t kMaxMapsBytes = 16 * 1024 * 1024;

// The first variable of the environment that loads code of the caller's choosing, or that leaves the
// application open to the processes of its user; nothing when none.
std::optional<std::string_view> loader_override(std::string_view environ) {
    if (base::sets_debuggable(environ))
        return base::kDebuggableVariable;
    for (const auto& [name, value] : base::environ_entries(environ)) {
        if (value.empty())
            continue;
        for (const auto loader : kCodeLoaders)
            if (name == loader)
                return loader;
        for (const auto list : kModuleLists)
            if (name == list && value.find('/') != std::string_view::npos)
                return list;
    }
    return std::nullopt;
}

bool in_system_library_dir(std::string_view path) {
    for (const auto dir : kSystemLibraryDirs)
        if (path.starts_with(dir))
            return true;
    return false;
}

// The next space-separated field of a maps line.
std::string_view next_field(std::string_view& line) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// "<start>-<end>" as map_files names it: each bound in hexadecimal without leading zeros.
std::string map_files_name(std::string_view range) {
    const auto unpadded = [](std::string_view bound) {
        const auto first = bound.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view("0") : bound.substr(first);
    };
    const auto dash = range.find('-');
    if (dash == std::string_view::npos)
        return std::string(range);
    return fmt::format("{}-{}", unpadded(range.substr(0, dash)), unpadded(range.substr(dash + 1)));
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

base::Result<void, std::string> check_mappings(int proc_dir, const struct stat& program) {
    const auto maps = base::read_proc_file(proc_dir, "maps", kMaxMapsBytes);
    if (!maps)
        return base::err(std::string("读不到进程的内存映射"));
    std::string_view rest = *maps;
    std::string last_file;
    while (!rest.empty()) {
        const auto end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // "<start>-<end> <perms> <offset> <dev> <inode> <path>"; the path, where there is one, may hold
        // blanks (the kernel writes a line feed in it as an escape).
        const std::string_view range = next_field(line), perms = next_field(line);
        (void)next_field(line);
        const std::string_view device = next_field(line), inode = next_field(line);
        if (perms.size() < 3 || perms[2] != 'x' || inode == "0" || inode.empty())
            continue;
        const std::string file = std::string(device) + " " + std::string(inode);
        if (file == last_file)
            continue;
        std::string_view path = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        // What the area maps, through its own link in map_files: the file, wherever its name now leads. The
        // links are named by the bounds without the zeros that maps pads them with to eight digits (an
        // area below 0x10000000: a program linked at a fixed address).
        struct stat mapped {};
        if (::fstatat(proc_dir, ("map_files/" + map_files_name(range)).c_str(), &mapped, 0) != 0)
            return base::err(fmt::format("读不到映射 {} 的文件：{}", path, std::strerror(errno)));
        last_file = file;
        if (mapped.st_dev == program.st_dev && mapped.st_ino == program.st_ino)
            continue;
        if (path.ends_with(" (deleted)"))
            path.remove_suffix(10);
        if (!in_system_library_dir(path))
            return base::err(fmt::format("映射了系统库目录以外的代码 {}", path));
        if (!S_ISREG(mapped.st_mode) || mapped.st_uid != 0 || (mapped.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return base::err(fmt::format("映射的代码 {} 不是只有 root 能改的文件", path));
    }
    return {};
}

base::Result<void, std::string> check_peer(int proc_dir, pid_t pid, const PeerPolicy& policy) {
    const auto deadline = std::chrono::steady_clock::now() + base::kJudgementBudget;
    if (policy.application.empty())
        return base::err(std::string("找不到应用的主程序"));
    if (pid <= 0 || proc_dir < 0)
        return base::err(std::string("读不到对端身份"));
    base::UniqueFd exe(::openat(proc_dir, "exe", O_RDONLY | O_CLOEXEC));
    struct stat running {
    }, application{};
    if (!exe || ::fstat(exe.get(), &running) != 0)
        return base::err(fmt::format("读不到 pid {} 的程序", pid));

    // The program first: nothing of a stranger is read.
    if (::lstat(policy.application.c_str(), &application) != 0 || !S_ISREG(application.st_mode) ||
        running.st_dev != application.st_dev || running.st_ino != application.st_ino) {
        char named[4096];
        const ssize_t n = ::readlinkat(proc_dir, "exe", named, sizeof named);
        return base::err(
            fmt::format("pid {} 的程序 {} 不是 {}", pid,
                        std::string_view(named, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                        policy.application.string()));
    }
    // In namespaces of its own (an unprivileged user may make them), a process may put any of their
    // processes as the sender of a message, the judged one included.
    const auto namespaces = namespaces_of(proc_dir);
    if (!namespaces || !policy.namespaces || *namespaces != *policy.namespaces)
        return base::err(fmt::format("pid {} 在另一组进程或用户命名空间里", pid));
    // The environment is the process's own memory, which it may have rewritten since: it catches the plain
    // case, the mappings below what loaded.
    const auto environ = base::read_proc_file(proc_dir, "environ", base::kMaxEnvironBytes);
    if (!environ)
        return base::err(fmt::format("读不到 pid {} 的环境", pid));
    // While the kernel is still starting the program its environment reads empty, and nothing the loader is
    // about to load is mapped yet.
    if (environ->empty())
        return base::err(fmt::format("pid {} 的环境是空的：程序还没有启动完", pid));
    if (const auto name = loader_override(*environ))
        return base::err(fmt::format("pid {} 带着 {} 启动", pid, *name));
    // What it mapped before its threads, whose reading costs the more the more it runs: a process that
    // maps code of its own is refused at once, however many threads it keeps busy.
    if (auto mapped = check_mappings(proc_dir, running); !mapped)
        return base::err(fmt::format("pid {} {}", pid, mapped.error()));
    // Traced, or open to its user (a tracer from before its exec may have turned its own call that closes it
    // into one that opens it): any process of that user may then make it send what it likes.
    if (const auto steerable = base::steerable_by_its_user(proc_dir, pid, deadline))
        return base::err(*steerable);
    if (auto signed_ok =
            base::detached_signature_check_cached_fd(exe.get(), policy.application, policy.trusted_keys);
        !signed_ok)
        return base::err(fmt::format("{}：{}", policy.application.string(), signed_ok.error()));
    // The same process still: it did not end while it was looked at.
    if (!base::read_proc_file(proc_dir, "status", 64 * 1024))
        return base::err(fmt::format("pid {} 已结束", pid));
    return {};
}

}  // namespace tolm::tun::helper
