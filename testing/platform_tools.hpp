// The `open` and `sw_vers` stand-ins of platform/ set up for a test: a fresh state directory named by
// TOLM_PLATFORM_STATE_DIR, their build folders first in the system-command path, what `open` was asked (one
// argument list per run), and what `sw_vers` is to print, fail with or hang on. Puts the environment and the
// setting back when it goes.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_home.hpp"

namespace tolm::testing {

class PlatformTools {
  public:
    PlatformTools();
    // Joins the state directory and the system-command path another stand-in set up (a service world's
    // networksetup), with this pair's folders after that path; puts the path back as it was when it goes.
    explicit PlatformTools(const std::filesystem::path& shared_state_dir);
    ~PlatformTools();
    PlatformTools(const PlatformTools&) = delete;
    PlatformTools& operator=(const PlatformTools&) = delete;

    const std::filesystem::path& state_dir() const { return dir_; }

    // The argument lists `open` received, oldest first.
    std::vector<std::vector<std::string>> open_calls() const;
    // Every later `open` fails with exit status 1.
    void fail_open() const;

    // What `sw_vers -productVersion` prints from now on.
    void set_sw_vers_output(const std::string& output) const;
    // A fault of `sw_vers` ({"action": "fail", "exit_code": 1} or {"action": "hang"}).
    void add_sw_vers_fault(const nlohmann::json& fault) const;

  private:
    TempDir state_;
    std::filesystem::path dir_;
    ScopedEnv state_env_;
    std::optional<std::vector<std::string>> joined_path_;
};

}  // namespace tolm::testing
