// Who may speak to the helper: only the application's own program, started without a loader or toolkit
// override or the developer's variable that leaves it open, neither traced nor open to the other processes
// of its user (base/process_hold.hpp), running in the helper's own process and user namespaces, with nothing
// mapped to run but its own program and root's system libraries (base/peer_check.hpp, the glance
// tolm-launchd takes too); judged as root sees the process on the
// other end of a connection in /proc (what the real platform's code signing and hardened runtime vouch
// for). The program is the file the process runs, opened through /proc/<pid>/exe so that a name swapped
// meanwhile changes nothing; it must be the very file of the bundle's main program and carry the build's
// signature. Verdicts on unchanged files are remembered, so once the program was verified a peer costs a
// few small reads of /proc, and one a thread, of at most base::kMaxJudgedThreads threads and for at most
// base::kJudgementBudget: what the glance reads first, then its threads. Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/namespaces.hpp"
#include "base/result.hpp"

namespace tolm::tun::helper {

using base::NamespaceId;
using base::Namespaces;
using base::namespaces_of;

struct PeerPolicy {
    std::filesystem::path application;  // the bundle's main program; empty: no peer passes
    std::string trusted_keys;           // see base/detached_signature.hpp
    // The helper's own: a process in namespaces of its own making may name any process of them as the
    // sender of its messages. Nothing: no peer passes.
    std::optional<Namespaces> namespaces;
};

// The main program of the bundle `helper_program` lies in (…/X.app/Contents/MacOS/<helper>): the file in
// Contents/MacOS that the bundle's Contents/Info.plist names as "CFBundleExecutable", provided its
// "CFBundleIdentifier" is `bundle_id`.
base::Result<std::filesystem::path, std::string> application_program(
    const std::filesystem::path& helper_program, std::string_view bundle_id);

// Nothing when the process `pid`, whose /proc directory `proc_dir` is, may be served; else why not (also
// when it runs more threads than the application does, or its threads could not all be read in time).
base::Result<void, std::string> check_peer(int proc_dir, pid_t pid, const PeerPolicy& policy);

}  // namespace tolm::tun::helper
