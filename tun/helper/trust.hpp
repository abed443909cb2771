// What the helper may trust: files and directories checked without following links (owner, exact modes,
// content digests), directory chains from a base down that only root may change, and the application
// bundle the helper runs from, which must lie under the applications folder with every program signed by the
// build's key (the code signature of this platform). Free functions without state; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tun/helper/supervisor.hpp"

namespace tolm::tun::helper {

struct TrustError {
    enum class Kind {
        Missing,
        NotDirectory,
        Symlink,
        WrongOwner,
        GroupOtherWritable,
        NotRegularFile,
        WrongMode,
        HashMismatch,
        Message
    } kind = Kind::Message;
    fs::path path;
    std::uint32_t actual = 0;
    std::uint32_t expected = 0;
    std::string message;
    std::string display() const;
};

base::Result<struct ::stat, TrustError> lstat_path(const fs::path& path);
base::Result<void, TrustError> verify_file(const fs::path& path, uid_t uid, std::uint32_t mode,
                                           const std::optional<std::string>& digest);
bool hash_matches(std::string_view bytes, std::string_view expected);
bool is_full_sha256(std::string_view text);
base::Result<void, TrustError> verify_plain_dir(const fs::path& path);
base::Result<void, TrustError> verify_chain_from(const fs::path& base, const fs::path& leaf, uid_t uid);
base::Result<void, TrustError> verify_bundle(const fs::path& app, const fs::path& root);

// The code-signature check of this platform: a file's detached signature under the build's keys, or, for a
// directory (a bundle), that of every program in its Contents/MacOS. The requirement text is built as macOS
// writes it and must hold no NUL byte; the identifier in it is not checked here.
base::Result<void, std::string> static_requirement_check(const fs::path& path, bool is_directory,
                                                         std::string_view requirement, std::uint32_t flags);
std::string requirement_text(std::string_view identifier);

// The bundle of the running helper, checked; the error (runtime_missing) carries the user's text, and the
// reason goes to `note`.
base::Result<fs::path, ProtocolError> ensure_bundle_trusted(
    const std::function<void(std::string_view)>& note);

// The running helper's executable.
std::optional<fs::path> own_executable();

}  // namespace tolm::tun::helper
