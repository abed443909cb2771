// The helper's judgement of a peer process by what the process cannot rewrite: its namespaces and the files
// mapped into it to run, besides the variables of its environment that load code.
#include "tun/helper/peer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/process.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

namespace tolm::tun::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::UniqueFd proc_dir(pid_t pid) {
    return base::UniqueFd(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(HelperPeer, OnlyTheProgramAndRootsSystemLibrariesMayBeMappedToRun) {
    const base::UniqueFd self = proc_dir(::getpid());
    struct stat program {};
    ASSERT_EQ(::stat("/proc/self/exe", &program), 0);
    ASSERT_TRUE(check_mappings(self.get(), program)) << check_mappings(self.get(), program).error();

    // A file of anyone's outside the system's library folders, mapped to run as a loader maps a library.
    testing::TempDir dir;
    const fs::path copy = dir.path() / "libinjected.so";
    fs::copy_file("/proc/self/exe", copy);
    const base::UniqueFd file(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    const long page = ::sysconf(_SC_PAGESIZE);
    void* readable = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE, file.get(), 0);
    ASSERT_NE(readable, MAP_FAILED);
    EXPECT_TRUE(check_mappings(self.get(), program)) << "mapped only to be read, it runs nothing";
    void* runnable = ::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.get(), 0);
    ASSERT_NE(runnable, MAP_FAILED);
    const auto refused = check_mappings(self.get(), program);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "映射了系统库目录以外的代码 " + copy.string());
    // Its name gone changes nothing: the area still maps it.
    fs::remove(copy);
    EXPECT_FALSE(check_mappings(self.get(), program));
    ::munmap(runnable, page);
    ::munmap(readable, page);
    EXPECT_TRUE(check_mappings(self.get(), program));

    // A system library mapped to run low in memory, as a program linked at a fixed address is: maps writes
    // its bounds padded to eight digits, which its link in map_files is not named by.
    const base::UniqueFd library(::open("/usr/lib/x86_64-linux-gnu/libc.so.6", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(library);
    void* low = MAP_FAILED;
    for (std::uintptr_t at = 0x10000; low == MAP_FAILED && at < 0x10000000; at += 0x10000)
        low = ::mmap(reinterpret_cast<void*>(at), page, PROT_READ | PROT_EXEC,
                     MAP_PRIVATE | MAP_FIXED_NOREPLACE, library.get(), 0);
    ASSERT_NE(low, MAP_FAILED) << "no room below 0x10000000";
    EXPECT_TRUE(check_mappings(self.get(), program)) << check_mappings(self.get(), program).error();
    ::munmap(low, page);
}

TEST(HelperPeer, RefusesOverridesThatLoadCodeAndNamespacesOfTheProcessesOwn) {
    const base::UniqueFd self = proc_dir(::getpid());
    PeerPolicy policy;
    policy.application = "/usr/bin/sleep";
    policy.namespaces = namespaces_of(self.get());
    ASSERT_TRUE(policy.namespaces);
    // /usr/bin/sleep carries no signature of the build: a process that passes everything else is refused for
    // that, last. Started by a user who is not root, it is open to that user, which is refused after its
    // environment and before its mappings and its signature are looked at.
    const std::string unsigned_program =
        ::geteuid() == 0 ? "/usr/bin/sleep："
                         : "pid {} 对它的用户敞开：同一用户的进程可以附加到它、读写它的内存";
    struct Case {
        const char* what;
        std::vector<std::string> command;
        std::vector<std::pair<std::string, std::string>> env;
        std::string refusal;  // the start of the reason
        bool empty_environment = false;
    } cases[] = {
        {"a plain start", {"/usr/bin/sleep", "30"}, {}, unsigned_program},
        // As one that the kernel is still starting looks.
        {"no environment at all", {"/usr/bin/sleep", "30"}, {}, "pid {} 的环境是空的", true},
        {"a desktop's installed toolkit modules",
         {"/usr/bin/sleep", "30"},
         {{"GTK_MODULES", "canberra-gtk-module:appmenu-gtk-module"}},
         unsigned_program},
        {"a toolkit module by its file",
         {"/usr/bin/sleep", "30"},
         {{"GTK_MODULES", "canberra-gtk-module:/tmp/libx.so"}},
         "pid {} 带着 GTK_MODULES 启动"},
        {"GIO modules",
         {"/usr/bin/sleep", "30"},
         {{"GIO_EXTRA_MODULES", "/tmp"}},
         "pid {} 带着 GIO_EXTRA_MODULES 启动"},
        {"a preloaded library",
         {"/usr/bin/sleep", "30"},
         {{"LD_PRELOAD", "libm.so.6"}},
         "pid {} 带着 LD_PRELOAD 启动"},
        {"the developer's variable that leaves the application open",
         {"/usr/bin/sleep", "30"},
         {{"TOLM_DEBUGGABLE", "1"}},
         "pid {} 带着 TOLM_DEBUGGABLE 启动"},
        {"character-set modules",
         {"/usr/bin/sleep", "30"},
         {{"GCONV_PATH", "/tmp"}},
         "pid {} 带着 GCONV_PATH 启动"},
        {"a user namespace of its own",
         {"/usr/bin/unshare", "--user", "/usr/bin/sleep", "30"},
         {},
         "pid {} 在另一组进程或用户命名空间里"},
    };
    for (const auto& c : cases) {
        base::ProcessOptions o;
        o.set_env = c.env;
        o.clear_env = c.empty_environment;
        auto child = base::Child::spawn(c.command[0], {c.command.begin() + 1, c.command.end()}, o);
        ASSERT_TRUE(child) << c.what;
        const pid_t pid = child->pid().value_or(0);
        const base::UniqueFd dir = proc_dir(pid);
        // Judged once sleep sleeps: its start is over.
        const fs::path proc = "/proc/" + std::to_string(pid);
        const auto sleeping = [&] {
            const std::string stat = base::read_file(proc / "stat").value_or("");
            const auto name_end = stat.rfind(") ");
            return fs::read_symlink(proc / "exe") == policy.application && name_end != std::string::npos &&
                   stat.compare(name_end + 2, 1, "S") == 0;
        };
        ASSERT_TRUE(testing::eventually(sleeping, 30s)) << c.what;
        const auto judged = check_peer(dir.get(), pid, policy);
        ASSERT_FALSE(judged) << c.what;
        const std::string expected = fmt::format(fmt::runtime(c.refusal), pid);
        EXPECT_EQ(judged.error().substr(0, expected.size()), expected) << c.what << ": " << judged.error();
    }
}

}  // namespace
}  // namespace tolm::tun::helper
