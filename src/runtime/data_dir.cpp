/*
 * Works out the state directory, creates it with fixed modes and hashes files. The functions share
 * no state, and the caller passes the directory to prepare, which need not be the default one.
 */
#include "src/runtime/data_dir.hpp"

#include <cstdlib>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"

namespace tolm::runtime {

namespace fs = std::filesystem;

fs::path default_app_data_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME passes this test and gives the relative path ".tolm".
    if (home != nullptr && base::utf8::is_valid(home))
        return fs::path(home) / ".tolm";
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec)
        tmp = "/tmp";
    return tmp / "tolm";
}

std::error_code prepare_app_data_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return ec;
    // create_directories leaves the mode of an existing directory alone and applies the umask to a
    // new one, so the mode is set separately.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec)
        return ec;
    const fs::path logs = dir / "helper-logs";
    fs::create_directories(logs, ec);
    if (ec)
        return ec;
    fs::permissions(logs,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ec);
    return ec;
}

std::optional<std::string> hash_file(const fs::path& path) {
    auto bytes = base::read_file(path);
    if (!bytes)
        return std::nullopt;
    return "sha256:" + base::sha256_hex(*bytes);
}

}  // namespace tolm::runtime
