// The runtime store: the sing-box versions kept under the data directory (runtime/<version>), the state file
// that names the active one (runtime-state.json), the activation that swaps a prepared staging directory into
// place without ever leaving the store unusable, and the choice, at start-up and before a connection, of the
// executable to run, installing the copy shipped with the application when nothing usable is installed.
// Every operation is synchronous and blocks the calling thread; the installer keeps no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "src/runtime/signature.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::runtime::install {

namespace fs = std::filesystem;

// The origin recorded when a state file does not say: "installed" (a downloaded release).
std::string default_source();

// One installed version. `source` is "bundled" for the copy shipped with the application, "installed" for
// downloaded releases.
struct InstalledRuntime {
    std::string version;
    fs::path dir;
    fs::path binary;
    std::optional<fs::path> license;
    std::string sha256;
    std::int64_t installed_at = 0;  // milliseconds since the Unix epoch
    std::string source = default_source();

    bool operator==(const InstalledRuntime&) const = default;
};

struct RuntimeStateFile {
    std::uint32_t schema = 1;
    std::optional<std::string> active_version;
    std::map<std::string, InstalledRuntime> installs;  // ascending byte order of the versions

    bool operator==(const RuntimeStateFile&) const = default;
};

// The JSON forms, fields in declaration order. Reading is lenient about unknown keys and fills the defaults
// of missing optional keys (null counts as missing for license, source and active_version); a record
// without version, dir, binary, sha256 or installed_at is refused, with the reader's reason as text.
nlohmann::ordered_json to_json(const InstalledRuntime& record);
nlohmann::ordered_json to_json(const RuntimeStateFile& state);
base::JsonStatus json_read(const base::JsonNode& node, InstalledRuntime& out);
base::JsonStatus json_read(const base::JsonNode& node, RuntimeStateFile& out);
base::Result<RuntimeStateFile, std::string> state_from_json(const nlohmann::json& value);

// Runs `<executable> version` and returns the version it reports on its "sing-box version X" line (empty when
// it prints no such line). Errors are RuntimeError::Process. The time-out only guards start-up against an
// executable that never answers.
base::Result<std::string, RuntimeError> read_binary_version(
    const fs::path& executable, std::chrono::milliseconds timeout = std::chrono::seconds(60),
    const base::CancellationToken& token = base::CancellationToken::none());

struct InstallerSettings {
    // The directory holding "runtime/sing-box" as shipped with the application; none searches beside the
    // running program (bundled_runtime_path).
    std::optional<fs::path> resources_dir;
    // Who may sign the executables this installer accepts.
    signature::SignaturePolicy signature = signature::SignaturePolicy::built_in();
};

class Installer {
  public:
    explicit Installer(fs::path data_dir, InstallerSettings settings = {});

    const fs::path& data_dir() const { return data_dir_; }
    fs::path runtime_dir() const { return data_dir_ / "runtime"; }
    fs::path state_path() const { return data_dir_ / "runtime-state.json"; }

    // The state file; the empty state when there is none.
    base::Result<RuntimeStateFile, RuntimeError> read_state() const;
    // The active version's record while its executable is an existing regular file; checks no signature.
    base::Result<std::optional<InstalledRuntime>, RuntimeError> active() const;
    // Moves `staging` into place as runtime/<version> and records it as active (the state-file write is the
    // commit point; an earlier copy of the version is kept aside until then and restored on failure).
    // `executable` keeps its path relative to `staging`; one outside it is expected as "sing-box".
    base::Result<InstalledRuntime, RuntimeError> activate(const fs::path& staging, const fs::path& executable,
                                                          const std::string& version, std::string sha256,
                                                          const std::string& origin) const;
    // At start-up: removes the download staging directory and finishes or undoes an activation that a crash
    // interrupted. Never fails.
    void cleanup_staging() const;

    // The sing-box shipped with the application, searched beside the running program and then in the build
    // tree's resources directory.
    static std::optional<fs::path> bundled_runtime_path();
    // The shipped sing-box under this installer's settings.
    std::optional<fs::path> shipped_runtime_path() const;
    // The shipped version when its signature holds and it reports one.
    std::optional<std::string> bundled_version() const;
    // Installs the shipped sing-box as the active version with `origin` as its source (reusing an identical
    // active install).
    base::Result<InstalledRuntime, RuntimeError> install_bundled_as(const std::string& origin) const;
    // The runtime to run: the active install when its signature holds, else the shipped copy, installed.
    base::Result<InstalledRuntime, RuntimeError> select_runtime() const;

  private:
    fs::path data_dir_;
    InstallerSettings settings_;
};

}  // namespace tolm::runtime::install

namespace tolm::runtime {
using install::InstalledRuntime;
using install::Installer;
using install::RuntimeStateFile;
}  // namespace tolm::runtime
