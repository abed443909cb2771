#include "engine/core/atomic_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/guard.hpp"
#include "base/ids.hpp"
#include "base/paths.hpp"

namespace ostrel::core {

using tolm::base::err;

tolm::base::Result<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                            std::string_view bytes) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    const std::filesystem::path tmp =
        dir / fmt::format(".{}.{}.tmp", path.filename().native(), tolm::base::random_hex(8));
    auto fail = [&](int e) {
        ::unlink(tmp.c_str());
        return err(std::error_code(e, std::generic_category()));
    };
    tolm::base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        return err(std::error_code(errno, std::generic_category()));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    int rc = 0;
    do {
        rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return fail(errno);
    if (::close(fd.release()) != 0)
        return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail(errno);
    if (auto r = tolm::base::fsync_dir(dir); !r)
        return err(r.error());
    return {};
}

}  // namespace ostrel::core
