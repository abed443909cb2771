// The helper's judgement of a peer process by what the process cannot rewrite: its namespaces and the files
// mapped into it to run (base/peer_check_test.cpp has the mappings), besides the variables of its
// environment that load code.
#include "tun/helper/peer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
