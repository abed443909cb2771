// Runs the current test again, alone, inside fresh network and mount namespaces: only loopback exists there,
// so nothing a program under test sends on its own can leave the machine, and /etc/hosts is replaced by one
// that maps the given names to 127.0.0.1. The test checks inside_private_network() first and, when outside,
// calls run_inside_private_network() and returns. Needs root (as CI runs).
//
// On request the run also gets a process namespace of its own, a private /etc/resolv.conf (a copy the test
// may rewrite in place: it is a mount point, so it cannot be renamed over), a tmpfs over /var/lib, and a
// network device "en0" with 192.0.2.23/24 and a default route via 192.0.2.1. Inside, a test can make its test
// CA the system's trusted bundle and run dnsmasq as the resolver of names it chooses. Nothing of this reaches
// the machine's own settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolm::testing {

struct PrivateNetworkOptions {
    // Names that /etc/hosts maps to 127.0.0.1.
    std::vector<std::string> hosts;
    // The content of the namespace's /etc/resolv.conf; nothing: the machine's file shows through.
    std::optional<std::string> resolv_conf;
    bool tmpfs_var_lib = false;
    bool en0 = false;
    // A process namespace of its own too (the test is its first process, /proc shows only its own): process
    // lists then hold no other test's processes.
    bool own_processes = false;
    // How long the run inside may take before it is stopped, with every process it started (a soak takes
    // longer than any test); less than ctest's limit for a test, so that the outer run still reports what
    // the inner one printed.
    std::chrono::seconds timeout{280};
};

// True in the run started by run_inside_private_network.
bool inside_private_network();

// Runs this test inside the namespaces and checks (with gtest assertions) that it passed there.
void run_inside_private_network(const std::vector<std::string>& hosts = {});
void run_inside_private_network(const PrivateNetworkOptions& options);

// ---- inside only ----

// Makes `ca_file` the system's trusted certificate bundle (a bind mount over the distribution's file), so
// that clients using the system's CAs trust the test CA.
void trust_ca_inside(const std::filesystem::path& ca_file);

// Replaces the content of /etc/resolv.conf (in place).
void write_resolv_conf_inside(const std::string& content);

// Runs a shell command line (ip, mount...) as part of a test's set-up; throws when it fails.
void run_inside(const std::string& command_line);

// dnsmasq answering on `address`:53 for the given names only (each to its address); everything else is
// refused. Stops when destroyed or on stop().
class Dnsmasq {
  public:
    Dnsmasq(std::string address, std::map<std::string, std::string> names);
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::testing
