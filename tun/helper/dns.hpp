// The helper's hold on the system DNS: the dynamic store reached through scutil (service entries read,
// written and confirmed), the snapshot taken before a takeover with its lock, the takeover itself, the
// restore with its rescue and resolution check, the leftover sweep and the loopback guard, and the DNS cache
// flush. Every command runs under a time limit (1.5 s by default, less when a deadline is nearer), polled
// and killed at the limit. Blocking; any thread; the saved-state lock serialises everything that writes.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "tun/helper/supervisor.hpp"

namespace tolm::tun::helper {

using Deadline = std::optional<Clock::time_point>;

// The command runner of this Part: a program by name on the system-command path, within `limit` or the
// deadline, whichever is nearer.
base::Result<void, std::string> run_command_within(const std::string& program,
                                                   const std::vector<std::string>& args, Deadline deadline);
base::Result<void, std::string> flush_system_dns_within(Deadline deadline);

namespace dns {

base::Result<std::string, std::string> run_capture(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit);
std::optional<std::string> run_scutil();
base::Result<std::string, std::string> scutil_script_within(const std::string& script, Deadline deadline);

struct ScutilDict {
    std::vector<std::pair<std::string, std::string>> scalars;
    std::vector<std::pair<std::string, std::vector<std::string>>> arrays;
};
ScutilDict parse_show(const std::string& text);
base::Result<std::string, std::string> join_tokens(const std::vector<std::string>& tokens);

struct ServiceDns {
    std::vector<std::string> servers;
    bool present = false;
    std::vector<std::string> search_domains;
};

base::Result<std::string, std::string> primary_service_within(Deadline deadline);
base::Result<ServiceDns, std::string> read_service_dns_within(const std::string& service, Deadline deadline);
base::Result<void, std::string> write_service_dns_within(const std::string& service,
                                                         const std::vector<std::string>& servers,
                                                         const std::vector<std::string>& search_domains,
                                                         Deadline deadline);
base::Result<std::vector<std::string>, std::string> global_dns_servers_within(Deadline deadline);
std::optional<std::string> primary_nameserver();

struct SavedDns {
    std::string service;
    std::vector<std::string> targets;
    std::vector<std::string> servers;
    std::vector<std::string> search_domains;
    std::vector<std::string> global_servers;
    bool had_service_dns = false;
};

// The one snapshot of the process, and its lock.
std::mutex& saved_lock();
std::optional<SavedDns>& saved();
// The peer address derived from the identity record's TUN address ("172.19.0.2").
const std::string& legacy_peer_address();

// The takeover.
DnsResult activate_with_targets(const std::vector<std::string>& targets);
base::Result<bool, std::string> target_still_applied(const std::string& address);

enum class Online { Yes, No, Unknown };
enum class ResolveOutcome { Resolves, TimedOut, NoAnswer, CommandFailed };

struct RestoreReport {
    std::optional<std::string> service;
    std::optional<std::vector<std::string>> before;
    std::optional<std::string> resolver1;
    std::optional<std::vector<std::string>> ours;
    std::optional<std::vector<std::string>> written;
    std::optional<std::vector<std::string>> readback;
    std::optional<std::string> verify;
    std::optional<std::vector<std::string>> fallback;
    std::optional<std::vector<std::string>> fallback_readback;
    std::optional<std::string> fallback_verify;
    std::optional<std::string> error;
    std::string action = "none";
    bool confirmed = false;
    bool fallback_confirmed = false;
    Online online = Online::Unknown;

    std::vector<std::string> lines() const;
};

RestoreReport restore();
// `before_checks`, when given, runs once the servers are written back, before the caches are flushed and
// the system's resolution is checked (a restore that ends earlier never runs it): what must be over before
// those checks can mean anything (the tunnel's routes gone) is waited for there, while the write-back
// already went ahead.
RestoreReport restore_within(Clock::time_point deadline, const std::function<void()>& before_checks = {});
void restore_at_exit();
// The caller holds the saved-state lock.
RestoreReport restore_locked(std::optional<SavedDns>& slot, Deadline deadline,
                             const std::function<void()>& before_checks = {});
base::Result<void, std::string> write_and_confirm(const std::string& service,
                                                  const std::vector<std::string>& servers,
                                                  const std::vector<std::string>& search_domains,
                                                  Deadline deadline, RestoreReport& report);
base::Result<void, std::string> rescue_service_dns(const std::string& service,
                                                   const std::vector<std::string>& candidates,
                                                   const std::vector<std::string>& excluded,
                                                   Deadline deadline, RestoreReport& report);
ResolveOutcome system_resolves(Deadline deadline);
std::string join_restore_error(const std::string& error, const RestoreReport& report);

// The leftover sweep and the loopback guard.
base::Result<void, std::string> restore_or_clear(const std::optional<std::string>& peer,
                                                 const std::function<void(std::string_view)>& consumer);
std::optional<std::string> legacy_peer_from_config(const fs::path& config);
base::Result<bool, std::string> ensure_no_dangling_loopback_within(Deadline deadline);
// The same for a caller that holds the saved-state lock (a restore's `before_checks`).
base::Result<bool, std::string> ensure_no_dangling_loopback_locked(Deadline deadline);

}  // namespace dns
}  // namespace tolm::tun::helper
