// The service manager's records: which bundle registered which background job, whether root approved it,
// and what its property list inside the bundle says (label, program, mach services, environment). Bundles
// are trusted only when they lie in a root-owned tree under the applications folder and their programs carry
// a valid detached signature. The records live in one root-owned state file. Not thread-safe: the daemon's
// loop owns them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tolm::launchd {

enum class JobKind { Daemon, Agent };

// When a job whose program ended is started again at once: never (it waits for a connection or a
// kickstart), always ("KeepAlive": true), or after an end other than exit status 0 or 75
// ("KeepAlive": {"SuccessfulExit": false}).
enum class KeepAlive { Never, Always, AfterFailure };

// A property list as this stand-in reads it: a JSON object with "Label", "BundleProgram" (relative to the
// bundle), "MachServices" (an object whose keys are the service names), "EnvironmentVariables" and
// "KeepAlive".
struct Plist {
    std::string label;
    std::string bundle_program;
    std::vector<std::string> mach_services;
    std::map<std::string, std::string> environment;
    KeepAlive keep_alive = KeepAlive::Never;
};

// The plist's place in a bundle: Contents/Library/LaunchDaemons or Contents/Library/LaunchAgents.
std::filesystem::path plist_path(const std::filesystem::path& bundle, JobKind kind,
                                 const std::string& plist_name);
base::Result<Plist, std::string> read_plist(const std::filesystem::path& path);

struct Job {
    std::string label;
    std::string domain;  // "system", or "gui/<uid>"
    std::filesystem::path bundle;
    std::string plist_name;
    bool approved = false;  // system daemons run only once root approved them; agents need no approval

    JobKind kind() const { return domain == "system" ? JobKind::Daemon : JobKind::Agent; }
    std::optional<uid_t> uid() const;
};

// Where bundles must lie, and who signs what may run.
struct TrustPolicy {
    std::filesystem::path applications = "/opt";
    std::string trusted_keys;  // see base/detached_signature.hpp
};

// The bundle a running program belongs to (…/X.app/Contents/MacOS/program → …/X.app), provided the bundle
// lies in a root-owned, group- and other-unwritable tree under the applications folder and the program is
// signed. The error says why not.
base::Result<std::filesystem::path, std::string> trusted_bundle_of(const std::filesystem::path& program,
                                                                   const TrustPolicy& policy);

class JobStore {
  public:
    explicit JobStore(std::filesystem::path state_file);
    // Reads the state file; a missing file is an empty store.
    base::Result<void, std::string> load();
    base::Result<void, std::string> save() const;

    Job* find(const std::string& domain, const std::string& label);
    // The job a bundle registered from this plist name.
    Job* find_by_plist(const std::string& domain, const std::filesystem::path& bundle,
                       const std::string& plist_name);
    Job& add(Job job);
    void remove(const std::string& domain, const std::string& label);
    std::vector<Job>& all() { return jobs_; }

  private:
    std::filesystem::path state_file_;
    std::vector<Job> jobs_;
};

}  // namespace tolm::launchd
