/*
 * Takes path names apart by component and finds the user's directories from the environment. Name,
 * stem and extension start from the same component, so where there is an extension, stem, "." and
 * extension together give the name. The XDG functions turn to home_dir only when their variable
 * gives no absolute path. Nothing is cached, and whether a directory exists is not checked.
 */
#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tolm::base {
namespace fs = std::filesystem;
namespace {

// The name by components: "." components vanish, so "/a/." names "a"; a trailing ".." has no name.
std::optional<std::string> last_normal_component(const fs::path& p) {
    std::string last;
    bool have = false;
    // relative_path() leaves the root out, so "/" has no parts to visit; the empty part that ends
    // "a/" is skipped below.
    for (const auto& part : p.relative_path()) {
        const std::string s = part.string();
        if (s.empty() || s == ".")
            continue;
        last = s;
        have = true;
    }
    // ".." counts only in last place: "x/../y.log" still gives "y.log".
    if (!have || last == "..")
        return std::nullopt;
    return last;
}

std::optional<fs::path> env_absolute(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute())
        return std::nullopt;
    return p;
}

std::optional<fs::path> xdg_or_home(const char* var, const char* fallback) {
    if (auto p = env_absolute(var))
        return p;
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / fallback;
}

}  // namespace

std::optional<std::string> path_file_name(const fs::path& p) {
    return last_normal_component(p);
}

std::optional<std::string> path_file_stem(const fs::path& p) {
    auto name = last_normal_component(p);
    if (!name)
        return std::nullopt;
    const auto dot = name->rfind('.');
    // A dot in first place marks a hidden file, not an extension. ".config.d" has its last dot at
    // 7 and splits into ".config" and "d".
    if (dot == std::string::npos || dot == 0)
        return name;
    return name->substr(0, dot);
}

std::optional<std::string> path_extension(const fs::path& p) {
    auto name = last_normal_component(p);
    if (!name)
        return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    // For "a." the dot is at 1 and substr(2) is the empty text, which callers can tell from no
    // extension.
    return name->substr(dot + 1);
}

std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
        return fs::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no size to suggest.
    if (size <= 0)
        size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size));
    struct passwd pw {};
    struct passwd* result = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
        // ERANGE means the buffer was too small. From 16384 bytes it doubles at most six times, to
        // 1048576; a further ERANGE ends in nothing.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A return of 0 with a null result means the user has no entry.
        if (rc != 0 || result == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0')
            return std::nullopt;
        // pw_dir points into `buf`, so the path must take its own copy before the buffer goes.
        return fs::path(pw.pw_dir);
    }
}

std::optional<fs::path> config_dir() {
    return xdg_or_home("XDG_CONFIG_HOME", ".config");
}
std::optional<fs::path> cache_dir() {
    return xdg_or_home("XDG_CACHE_HOME", ".cache");
}
std::optional<fs::path> data_dir() {
    return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

}  // namespace tolm::base
