// The `sing-box` program of the proxy-core stand-in: "version", "check -c FILE" and "run -c FILE", with the
// working-directory option "-D DIR". Errors go to standard error as one line; "check" and a failed "run"
// exit 1.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/proxy-core/core/config.hpp"
#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/core/service.hpp"

namespace {

namespace pc = tolm::proxycore;
namespace fs = std::filesystem;

int usage() {
    std::fputs(
        "Usage:\n"
        "  sing-box version\n"
        "  sing-box check -c FILE [-D DIR]\n"
        "  sing-box run -c FILE [-D DIR]\n",
        stderr);
    return 1;
}

// When ok is false the reason has already been printed, so the caller only returns 1.
struct Options {
    std::vector<std::string> configs;
    std::string directory;
    bool ok = true;
};

// A bad flag does not end the loop, so one call can print several errors. When ok is still true at
// the end, configs holds exactly one path, which load() relies on.
Options parse_options(int argc, char** argv, int start) {
    Options o;
    for (int i = start; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument whatever it looks like and moves i past it: in "-c -D", "-D"
        // becomes the file's name.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "FATAL flag needs an argument: %s\n", a.c_str());
                o.ok = false;
                return;
            }
            out = argv[++i];
        };
        if (a == "-c" || a == "--config") {
            std::string v;
            value(v);
            o.configs.push_back(v);
        } else if (a == "-D" || a == "--directory") {
            value(o.directory);
        } else if (a == "--disable-color") {
            // colour is never used
        } else {
            std::fprintf(stderr, "FATAL unknown flag: %s\n", a.c_str());
            o.ok = false;
        }
    }
    // Skipped after an earlier error, so that a "-c" without its value is not reported twice. A
    // repeated "-c" is refused here rather than the last one winning.
    if (o.ok && o.configs.size() != 1) {
        std::fputs("FATAL exactly one configuration file (-c) is required\n", stderr);
        o.ok = false;
    }
    return o;
}

// The configuration path is taken relative to where the program was started; -D then becomes the working
// directory, against which relative paths inside the configuration are read.
tolm::base::Result<pc::Config, std::string> load(const Options& o) {
    fs::path config = o.configs.front();
    // This has to come before the chdir below: started in /a with "-c x.json -D /b", the file read
    // is /a/x.json, not /b/x.json.
    if (config.is_relative()) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            config = fs::path(cwd) / config;
    }
    if (!o.directory.empty()) {
        std::error_code ec;
        // The result in ec is not looked at, because a directory that could not be made shows up
        // as the chdir's error.
        fs::create_directories(o.directory, ec);
        if (chdir(o.directory.c_str()) != 0)
            return tolm::base::err(fmt::format("chdir {}: {}", o.directory,
                                               std::error_code(errno, std::generic_category()).message()));
    }
    return pc::load_config(config);
}

// Errors go straight to standard error until the log is configured, and through pc::log from then
// on.
int run(const Options& o) {
    auto config = load(o);
    if (!config) {
        std::fprintf(stderr, "FATAL %s\n", config.error().c_str());
        return 1;
    }
    const auto& l = config->log;
    std::string log_error;
    if (!pc::log::configure(l.disabled, l.level, l.output, l.timestamp, log_error)) {
        std::fprintf(stderr, "FATAL %s\n", log_error.c_str());
        return 1;
    }
    // Looked at after the configuration and the log, so a broken configuration still exits 1
    // rather than with the requested status, and before any Service exists.
    auto faults = pc::FaultSwitches::from_env();
    if (faults.exit_code) {
        pc::log::fatal("exiting with status {} on request (TOLM_STANDIN_EXIT_CODE)", *faults.exit_code);
        return *faults.exit_code;
    }
    // The configuration is moved out here, and l refers into it, so l must not be read from this
    // line on.
    pc::Service service(std::move(config).value(), faults, pc::RunSettings::from_env());
    if (auto started = service.start(); !started) {
        pc::log::fatal("{}", started.error());
        return 1;
    }
    service.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    if (command == "version") {
        std::printf("sing-box version %s\n\nEnvironment: c++20 linux/amd64\nTags: with_clash_api\n",
                    TOLM_STANDIN_VERSION);
        return 0;
    }
    // Goes no further than load(): the log is not configured and no Service is made, but -D still
    // creates the directory and changes into it.
    if (command == "check") {
        Options o = parse_options(argc, argv, 2);
        if (!o.ok)
            return 1;
        auto config = load(o);
        if (!config) {
            std::fprintf(stderr, "FATAL %s\n", config.error().c_str());
            return 1;
        }
        return 0;
    }
    if (command == "run") {
        Options o = parse_options(argc, argv, 2);
        if (!o.ok)
            return 1;
        return run(o);
    }
    return usage();
}
