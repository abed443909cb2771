// A recording `systemctl` stand-in for tests: put first on the system-command path, it plays one of the
// service manager's states for the helper's unit, records every call, and disables the unit or fails to, as
// the test says.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/system_command.hpp"

namespace tolm::tun::privilege::test {

namespace fs = std::filesystem;

// States: enabled, disabled, unknown (no such unit), nosystemd. Disable outcomes: ok, denied,
// denied-then-disabled (the stop failed after the unit was disabled).
inline constexpr const char* kSystemctl = R"(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
case "$1" in
  is-enabled)
    case $(cat "$d/state") in
      enabled) echo enabled; exit 0;;
      disabled) echo disabled; exit 1;;
      unknown) echo "Failed to get unit file state for $2: No such file or directory" >&2; exit 1;;
      nosystemd) echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
                 echo "Failed to connect to bus: Host is down" >&2; exit 1;;
    esac;;
  disable)
    case $(cat "$d/disable") in
      ok) echo disabled > "$d/state"; echo "Removed /etc/systemd/system/multi-user.target.wants/$3." >&2; exit 0;;
      denied) echo "Failed to disable unit: Access denied" >&2; exit 1;;
      denied-then-disabled) echo disabled > "$d/state"; echo "Failed to stop $3: Access denied" >&2; exit 1;;
    esac;;
esac
exit 64
)";

class RecordingSystemctl {
  public:
    RecordingSystemctl() : dir_(fs::temp_directory_path() / ("systemctl-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
        write("systemctl", kSystemctl);
        fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
        base::set_system_command_path({dir_.string()});
    }
    ~RecordingSystemctl() {
        base::reset_system_command_path();
        fs::remove_all(dir_);
    }
    void play(const std::string& state, const std::string& disable) {
        write("state", state + "\n");
        write("disable", disable + "\n");
        fs::remove(dir_ / "calls");
    }
    std::string calls() const {
        std::ifstream in(dir_ / "calls");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    fs::path dir_;
};

}  // namespace tolm::tun::privilege::test
