// Test support for the process-control and pid-file tests: the stand-in core launched with a configuration
// in a temporary directory, and helpers around it. Header-only; include it from *_test.cpp files only.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "src/supervisor/process.hpp"
#include "testing/build_tree.hpp"
#include "testing/temp_home.hpp"

namespace tolm::runtime::process::test {

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

using tolm::testing::ScopedEnv;

// Whether the stand-in core writing to `log` says it is up, within the deadline only a hang misses; by then
// its signal handling is in place.
inline bool standin_started(const std::filesystem::path& log) {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (base::read_file(log).value_or("").find("sing-box started") != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A launch of the stand-in core: a mixed inbound on a port the kernel picks, the configuration and the
// launch log in a temporary directory.
class StandinLaunch {
  public:
    StandinLaunch() {
        spec_.binary = tolm::testing::standin_core();
        spec_.config = dir_.path() / "config.json";
        spec_.work_dir = dir_.path();
        spec_.log = dir_.path() / "logs" / "runtime-1.14.4.log";
        write_bytes(spec_.config, tolm::testing::standin_config(0, {}, {}, {}, "info").dump());
    }
    const LaunchSpec& spec() const { return spec_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string log() const { return base::read_file(spec_.log).value_or(""); }

    // Up once it says so in its launch log (standin_started).
    bool wait_started() const { return standin_started(spec_.log); }

  private:
    tolm::testing::TempDir dir_;
    LaunchSpec spec_;
};

// A child that is reaped as soon as it ends (or `reap_delay` later), so that its pid vanishes as a foreign
// process's would (an unreaped child lingers as a zombie that still answers the signal-0 probe).
class Reaped {
  public:
    explicit Reaped(base::Child child, std::chrono::milliseconds reap_delay = {}) : child_(std::move(child)) {
        pid_ = static_cast<std::uint32_t>(*child_.pid());
        reaper_ = std::jthread([this, reap_delay] {
            if (reap_delay.count() > 0) {
                siginfo_t info{};
                // Waits for the end without reaping.
                (void)::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
                std::this_thread::sleep_for(reap_delay);
            }
            (void)child_.wait();
        });
    }
    ~Reaped() {
        child_.kill();
        reaper_.join();
    }
    Reaped(const Reaped&) = delete;
    Reaped& operator=(const Reaped&) = delete;
    std::uint32_t pid() const { return pid_; }

  private:
    base::Child child_;
    std::uint32_t pid_ = 0;
    std::jthread reaper_;
};

}  // namespace tolm::runtime::process::test
