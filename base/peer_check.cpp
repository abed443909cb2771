#include "base/peer_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/process_hold.hpp"

namespace tolm::base {
namespace {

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

// What check_mappings says, and whether it says it for the process's life (code it mapped to run, rather
// than an area that went while it was read).
std::optional<PeerRefusal> mapped_code(int proc_dir, const struct stat& program) {
    const auto maps = read_proc_file(proc_dir, "maps", kMaxMapsBytes);
    if (!maps)
        return PeerRefusal{"读不到进程的内存映射"};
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
            return PeerRefusal{fmt::format("读不到映射 {} 的文件：{}", path, std::strerror(errno))};
        last_file = file;
        if (mapped.st_dev == program.st_dev && mapped.st_ino == program.st_ino)
            continue;
        if (path.ends_with(" (deleted)"))
            path.remove_suffix(10);
        if (!in_system_library_dir(path))
            return PeerRefusal{fmt::format("映射了系统库目录以外的代码 {}", path), true};
        if (!S_ISREG(mapped.st_mode) || mapped.st_uid != 0 || (mapped.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return PeerRefusal{fmt::format("映射的代码 {} 不是只有 root 能改的文件", path), true};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> loader_override(std::string_view environ) {
    if (sets_debuggable(environ))
        return kDebuggableVariable;
    for (const auto& [name, value] : environ_entries(environ)) {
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

Result<void, std::string> check_mappings(int proc_dir, const struct stat& program) {
    if (auto refused = mapped_code(proc_dir, program))
        return err(std::move(refused->why));
    return {};
}

std::optional<PeerRefusal> refused_at_a_glance(int proc_dir, pid_t pid,
                                               const std::optional<Namespaces>& ours) {
    // In namespaces of its own (an unprivileged user may make them), a process may put any of their
    // processes as the sender of a message, the judged one included.
    const auto namespaces = namespaces_of(proc_dir);
    const std::string elsewhere = fmt::format("pid {} 在另一组进程或用户命名空间里", pid);
    if (!namespaces || !ours)
        return PeerRefusal{elsewhere};
    if (*namespaces != *ours)
        return PeerRefusal{elsewhere, true};
    if (auto why = too_many_threads_to_judge(proc_dir, pid))
        return PeerRefusal{std::move(*why)};
    return std::nullopt;
}

std::optional<PeerRefusal> refused_for_its_code(int proc_dir, pid_t pid, const struct stat& program) {
    // The environment is the process's own memory, which it may have rewritten since: it catches the plain
    // case, the mappings below what loaded.
    const auto environ = read_proc_file(proc_dir, "environ", kMaxEnvironBytes);
    if (!environ)
        return PeerRefusal{fmt::format("读不到 pid {} 的环境", pid)};
    // While the kernel is still starting the program its environment reads empty, and nothing the loader is
    // about to load is mapped yet.
    if (environ->empty())
        return PeerRefusal{fmt::format("pid {} 的环境是空的：程序还没有启动完", pid)};
    if (const auto name = loader_override(*environ))
        return PeerRefusal{fmt::format("pid {} 带着 {} 启动", pid, *name), true};
    // A process that maps code of its own is refused here, however many threads it keeps busy.
    if (auto mapped = mapped_code(proc_dir, program))
        return PeerRefusal{fmt::format("pid {} {}", pid, mapped->why), mapped->for_life};
    return std::nullopt;
}

}  // namespace tolm::base
