// The update harness: runs the self-update manager the way the application does, without a window, so that
// a test can watch a whole update from the feed to the restart. Built once per version
// (TOLM_HARNESS_VERSION).
//
//   tolm-update-harness DATA_DIR FEED_URL PUBKEY CA_FILE MODE REPORT
//
// Every start appends "started <version>" to REPORT, then the start-up handling of a pending package runs.
// MODE "startup" then reports "idle <version>"; "install" checks the feed, waits for the package and installs
// it (the restart re-runs the program file with the same arguments), or reports "up to date <version>" when
// nothing newer is offered; "download" checks, waits for the package, reports "ready" and kills itself.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/shell/recording_shell.hpp"
#include "src/lifecycle/shutdown.hpp"
#include "src/update/manager.hpp"

namespace {

namespace fs = std::filesystem;

void report(const fs::path& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolm;
    if (argc != 7) {
        std::cerr << "usage: tolm-update-harness DATA_DIR FEED_URL PUBKEY CA_FILE MODE REPORT\n";
        return 2;
    }
    const std::string version = TOLM_HARNESS_VERSION;
    const fs::path report_file = argv[6];
    const std::string mode = argv[5];
    report(report_file, "started " + version);

    // The program as resolved now: after an update this path names the new file.
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    lifecycle::set_restart_target(program, std::vector<std::string>(argv, argv + argc));

    update::ManagerOptions options;
    options.app = std::make_shared<shell::RecordingShell>();
    options.data_dir = argv[1];
    options.current_version = version;
    options.feed_url = argv[2];
    options.pubkey = argv[3];
    options.ca_file = std::string(argv[4]);
    options.program = program;
    // The shell's last step of an update restart: the program file is executed again in this process.
    options.restart = [](lifecycle::RestartHook hook) {
        std::cerr << "restart failed: " << lifecycle::restart_process() << "\n";
        (*hook)();
    };
    auto manager = update::UpdateManager::create(std::move(options));
    manager->run_startup();
    if (mode == "startup") {
        report(report_file, "idle " + version);
        return 0;
    }
    auto snapshot = manager->check(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (snapshot["status"] == "downloading" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        snapshot = manager->snapshot();
    }
    if (snapshot["status"] == "idle") {
        report(report_file, "up to date " + version);
        return 0;
    }
    if (snapshot["status"] != "ready") {
        report(report_file, "not ready " + snapshot.dump());
        return 1;
    }
    if (mode == "download") {
        report(report_file, "ready");
        std::raise(SIGKILL);
    }
    manager->install();
    report(report_file, "not restarted " + manager->snapshot().dump());
    return 1;
}
