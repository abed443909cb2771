#include "testing/remote_syscalls.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tolm::testing {
namespace {

user_regs_struct& regs_of(std::vector<std::uint8_t>& bytes) {
    bytes.resize(sizeof(user_regs_struct));
    return *reinterpret_cast<user_regs_struct*>(bytes.data());
}

}  // namespace

RemoteSyscalls::RemoteSyscalls(pid_t pid, pid_t held) : tid_(held) {
    user_regs_struct& regs = regs_of(saved_);
    if (::ptrace(PTRACE_GETREGS, tid_, nullptr, &regs) != 0) {
        error_ = std::string("its registers: ") + std::strerror(errno);
        return;
    }
    if (static_cast<long long>(regs.orig_rax) < 0) {
        error_ = "the thread is not in a system call";
        return;
    }
    attached_ = true;
    syscall_at_ = regs.rip - 2;
    const bool opened = call(SYS_prctl, PR_SET_DUMPABLE, 1) == 0;
    memory_ = opened ? ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC) : -1;
    const int error = errno;
    (void)call(SYS_prctl, PR_SET_DUMPABLE, 0);
    if (memory_ < 0) {
        error_ = std::string("its memory: ") + std::strerror(error);
        return;
    }
    make_scratch();
}

RemoteSyscalls::RemoteSyscalls(pid_t pid) : tid_(pid) {
    if (!attach())
        return;
    memory_ = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    if (memory_ < 0) {
        error_ = std::string("its memory: ") + std::strerror(errno);
        return;
    }
    // A `syscall` instruction (0f 05) anywhere in its C library's code: the bytes run as one wherever they
    // lie, and the call ends with the instruction pointer two bytes on.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; syscall_at_ == 0 && std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (perms.size() < 3 || perms[2] != 'x' || line.find("/libc.so") == std::string::npos)
            continue;
        const std::uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        const auto code = read(start, end - start);
        for (std::size_t i = 0; i + 1 < code.size(); ++i)
            if (code[i] == 0x0f && code[i + 1] == 0x05) {
                syscall_at_ = start + i;
                break;
            }
    }
    if (syscall_at_ == 0) {
        error_ = "no system call instruction in its C library";
        return;
    }
    make_scratch();
}

void RemoteSyscalls::make_scratch() {
    const long page = call(SYS_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page < 0 && page > -4096) {
        error_ = std::string("a page in it: ") + std::strerror(static_cast<int>(-page));
        return;
    }
    scratch_ = static_cast<std::uintptr_t>(page);
}

RemoteSyscalls::~RemoteSyscalls() {
    detach();
    if (memory_ >= 0)
        ::close(memory_);
}

bool RemoteSyscalls::stop() {
    if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0)
        return false;
    while (true) {
        int status = 0;
        if (::waitpid(tid_, &status, __WALL) != tid_ || !WIFSTOPPED(status))
            return false;
        if ((status >> 16) == PTRACE_EVENT_STOP)
            return true;
        // A signal on its way in came first: it is held back and delivered when the process goes.
        pending_signal_ = WSTOPSIG(status);
        if (::ptrace(PTRACE_CONT, tid_, nullptr, nullptr) != 0)
            return false;
    }
}

bool RemoteSyscalls::attach() {
    if (attached_)
        return true;
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if (!stop() || ::ptrace(PTRACE_GETREGS, tid_, nullptr, &regs_of(saved_)) != 0) {
        error_ = "it could not be stopped";
        (void)::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
        return false;
    }
    attached_ = true;
    return true;
}

void RemoteSyscalls::detach() {
    if (!attached_)
        return;
    (void)::ptrace(PTRACE_SETREGS, tid_, nullptr, &regs_of(saved_));
    (void)::ptrace(PTRACE_DETACH, tid_, nullptr, reinterpret_cast<void*>(static_cast<long>(pending_signal_)));
    pending_signal_ = 0;
    attached_ = false;
}

long RemoteSyscalls::call(long number, long a, long b, long c, long d, long e, long f) {
    if (!attached_ || syscall_at_ == 0)
        return -ESRCH;
    user_regs_struct regs = regs_of(saved_);
    regs.rip = syscall_at_;
    regs.rax = static_cast<unsigned long long>(number);
    regs.rdi = static_cast<unsigned long long>(a);
    regs.rsi = static_cast<unsigned long long>(b);
    regs.rdx = static_cast<unsigned long long>(c);
    regs.r10 = static_cast<unsigned long long>(d);
    regs.r8 = static_cast<unsigned long long>(e);
    regs.r9 = static_cast<unsigned long long>(f);
    // Not in a system call as far as the kernel's restart of the interrupted one goes.
    regs.orig_rax = static_cast<unsigned long long>(-1);
    for (int tries = 0; tries < 100; ++tries) {
        user_regs_struct after{};
        int status = 0;
        if (::ptrace(PTRACE_SETREGS, tid_, nullptr, &regs) != 0 ||
            ::ptrace(PTRACE_SINGLESTEP, tid_, nullptr, nullptr) != 0 ||
            ::waitpid(tid_, &status, __WALL) != tid_ || !WIFSTOPPED(status) ||
            ::ptrace(PTRACE_GETREGS, tid_, nullptr, &after) != 0) {
            attached_ = false;
            return -ESRCH;
        }
        if (after.rip == syscall_at_ + 2)
            return static_cast<long>(after.rax);
        // A signal stopped it before the instruction ran: held back, and the call tried again.
        if (WSTOPSIG(status) != SIGTRAP)
            pending_signal_ = WSTOPSIG(status);
    }
    return -EAGAIN;
}

bool RemoteSyscalls::write(std::uintptr_t address, const void* bytes, std::size_t size) {
    return memory_ >= 0 &&
           ::pwrite(memory_, bytes, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
}

std::vector<std::uint8_t> RemoteSyscalls::read(std::uintptr_t address, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    const ssize_t n = memory_ >= 0 ? ::pread(memory_, out.data(), size, static_cast<off_t>(address)) : -1;
    out.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return out;
}

}  // namespace tolm::testing
