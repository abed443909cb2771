#include "testing/small_disk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/private_network.hpp"

namespace tolm::testing {

namespace {
constexpr const char* kFiller = ".filler";
}

SmallDisk::SmallDisk(std::filesystem::path at, std::uint64_t bytes) : at_(std::move(at)) {
    run_inside("mount -t tmpfs -o size=" + std::to_string(bytes) + ",mode=0755 tmpfs '" + at_.string() + "'");
}

SmallDisk::~SmallDisk() {
    try {
        run_inside("umount -l '" + at_.string() + "'");
    } catch (...) {
        // the namespace ends with the test and takes the mount with it
    }
}

void SmallDisk::fill() {
    const auto filler = at_ / kFiller;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("small disk: cannot create the filler");
    // Ever smaller writes, each until the file system refuses it: at the end not a byte is left.
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
        const std::vector<char> block(size, 'x');
        for (;;) {
            const auto wrote = ::write(fd, block.data(), block.size());
            if (wrote == static_cast<ssize_t>(block.size()))
                continue;
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote >= 0 || errno == ENOSPC)
                break;
            ::close(fd);
            throw std::runtime_error("small disk: the filler's write failed otherwise");
        }
    }
    ::close(fd);
}

void SmallDisk::free() {
    std::filesystem::remove(at_ / kFiller);
}

}  // namespace tolm::testing
