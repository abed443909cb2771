// Who may speak to the helper: only the application's own program, started without a loader override and
// not traced, judged as root sees the process on the other end of a connection in /proc (what the real
// platform's code signing and hardened runtime vouch for). The program is the file the process runs, opened
// through /proc/<pid>/exe so that a name swapped meanwhile changes nothing; it must be the very file of the
// bundle's main program and carry the build's signature. Verdicts on unchanged files are remembered, so once
// the program was verified a peer costs a few small reads of /proc. Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tolm::tun::helper {

struct PeerPolicy {
    std::filesystem::path application;  // the bundle's main program; empty: no peer passes
    std::string trusted_keys;           // see base/detached_signature.hpp
};

// The main program of the bundle `helper_program` lies in (…/X.app/Contents/MacOS/<helper>): the file in
// Contents/MacOS that the bundle's Contents/Info.plist names as "CFBundleExecutable", provided its
// "CFBundleIdentifier" is `bundle_id`.
base::Result<std::filesystem::path, std::string> application_program(
    const std::filesystem::path& helper_program, std::string_view bundle_id);

// Nothing when the process `pid` may be served; else why not.
base::Result<void, std::string> check_peer(pid_t pid, const PeerPolicy& policy);

}  // namespace tolm::tun::helper
