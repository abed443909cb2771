// The program keeps its memory to itself: once it has started, no other process of its user may attach to it
// or read or write its memory, unless the developer's flag asks it to stay open; root's helper still judges
// it. It runs here as a user of its own on a private desktop, inside a private network, as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/process.hpp"
#include "src/runtime/signature.hpp"
#include "testing/desktop.hpp"
#include "testing/eventually.hpp"
#include "testing/private_network.hpp"
#include "testing/temp_home.hpp"
#include "tun/helper/peer.hpp"

namespace tolm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr uid_t kGuardedUser = 54321;

fs::path the_program() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "tolm";
}

bool still_running(pid_t pid) {
    const std::string stat = base::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// What a process of the user, with no more rights than the user's, gets when it tries the program `pid`:
// {"attach": ptrace's seize, "mem": opening /proc/<pid>/mem, "read": process_vm_readv}, each "ok" or the
// system's refusal. A read of an address nothing is mapped at fails past the access check ("Bad address").
json try_as_the_user(pid_t pid) {
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::setgid(kGuardedUser) != 0 || ::setuid(kGuardedUser) != 0)
            std::_Exit(1);
        const auto outcome = [](bool ok) {
            return ok ? std::string("ok") : std::string(std::strerror(errno));
        };
        json tried;
        tried["attach"] = outcome(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0);
        const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        tried["mem"] = outcome(mem >= 0);
        char byte = 0;
        iovec local{&byte, 1}, remote{reinterpret_cast<void*>(0x1000), 1};
        tried["read"] = outcome(::process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1);
        const std::string text = tried.dump();
        (void)!::write(out[1], text.data(), text.size());
        std::_Exit(0);
    }
    ::close(out[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return json::parse(text, nullptr, false);
}

// The program as the user starts it, on `display`, with a home of its own; TOLM_DEBUGGABLE=1 when asked.
struct UsersProgram {
    UsersProgram(const std::string& display, bool debuggable) {
        fs::permissions(home.path(), fs::perms::owner_all);
        fs::permissions(state.path(), fs::perms::all);
        EXPECT_EQ(::chown(home.path().c_str(), kGuardedUser, kGuardedUser), 0);
        std::vector<std::string> args = {"--reuid=" + std::to_string(kGuardedUser),
                                         "--regid=" + std::to_string(kGuardedUser),
                                         "--clear-groups",
                                         "--",
                                         "/usr/bin/env",
                                         "-i",
                                         "DISPLAY=" + display,
                                         "HOME=" + home.path().string(),
                                         "PATH=/usr/bin:/bin",
                                         "TOLM_PLATFORM_STATE_DIR=" + state.path().string()};
        if (debuggable)
            args.emplace_back("TOLM_DEBUGGABLE=1");
        args.push_back(the_program().string());
        base::ProcessOptions o;
        o.stdout_mode = base::Output::null;
        o.stderr_mode = base::Output::null;
        child = base::Child::spawn("/usr/bin/setpriv", args, o).value();
    }
    ~UsersProgram() {
        child.kill();
        (void)child.wait(30s);
    }
    // Its start-up has begun: the data folder is there.
    bool started() const {
        return testing::eventually([&] { return fs::exists(home.path() / ".tolm"); }, 120s, 100ms);
    }
    testing::TempDir home;
    testing::TempDir state;
    base::Child child;
};

TEST(ProgramMemory, NoProcessOfItsUserAttachesToTheRunningProgramUnlessTheDeveloperAsks) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the program runs as a user of its own, which needs root";
    if (!testing::inside_private_network())
        return testing::run_inside_private_network();
    testing::Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    {
        UsersProgram guarded(desktop.display(), false);
        ASSERT_TRUE(guarded.started());
        const pid_t pid = guarded.child.pid().value();
        ASSERT_TRUE(still_running(pid));
        const json tried = try_as_the_user(pid);
        EXPECT_EQ(tried.value("attach", ""), std::strerror(EPERM)) << tried.dump();
        EXPECT_EQ(tried.value("mem", ""), std::strerror(EACCES)) << tried.dump();
        EXPECT_EQ(tried.value("read", ""), std::strerror(EPERM)) << tried.dump();
        EXPECT_TRUE(still_running(pid)) << "it ended while it was tried: the refusals prove nothing";
        // Root's helper still reads what it judges the application by.
        tun::helper::PeerPolicy policy;
        policy.application = the_program();
        policy.trusted_keys = runtime::signature::SignaturePolicy::built_in().trusted_keys;
        const base::UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        policy.namespaces = tun::helper::namespaces_of(self.get());
        const base::UniqueFd proc(
            ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto judged = tun::helper::check_peer(proc.get(), pid, policy);
        EXPECT_TRUE(judged) << judged.error();
    }
    UsersProgram open(desktop.display(), true);
    ASSERT_TRUE(open.started());
    const json tried = try_as_the_user(open.child.pid().value());
    EXPECT_EQ(tried.value("attach", ""), "ok") << tried.dump();
    EXPECT_EQ(tried.value("mem", ""), "ok") << tried.dump();
    EXPECT_EQ(tried.value("read", ""), std::strerror(EFAULT)) << tried.dump();
}

}  // namespace
}  // namespace tolm
