#include "platform/sandbox-exec/socket_filter.hpp"

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolm::sandbox_exec {

tolm::base::UniqueFd no_unix_socket_filter(std::string& error) {
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        error = "seccomp_init failed";
        return {};
    }
    auto release = tolm::base::make_scope_guard([&] { ::seccomp_release(filter); });
    // The kernel reads the domain as an int: compare the low 32 bits only, or AF_UNIX with high bits set
    // would pass.
    const scmp_arg_cmp unix_domain{0, SCMP_CMP_MASKED_EQ, 0xffffffffu, AF_UNIX};
    int rc = ::seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 1, &unix_domain);
    // An io_uring can make sockets without the socket call.
    if (rc == 0)
        rc = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0);
    if (rc != 0) {
        error = std::string("seccomp rule: ") + std::strerror(-rc);
        return {};
    }
    tolm::base::UniqueFd fd(::memfd_create("sandbox-exec-filter", 0));
    if (!fd) {
        error = std::string("memfd_create: ") + std::strerror(errno);
        return {};
    }
    rc = ::seccomp_export_bpf(filter, fd.get());
    if (rc != 0) {
        error = std::string("seccomp_export_bpf: ") + std::strerror(-rc);
        return {};
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        error = std::string("lseek: ") + std::strerror(errno);
        return {};
    }
    return fd;
}

}  // namespace tolm::sandbox_exec
