// The helper's side of the channel: the listener its service manager handed over (LISTEN_FDS), one thread
// per connection that first checks the peer (peer.hpp: the application's own signed program, unaltered),
// then greets it with the random value its requests must carry (so that nothing written before the check is
// served) and reads its requests in turn, each served only while no other process of its user may steer
// the process (base/process_hold.hpp), the request protocol (the core's API secret only for the user who
// started the tunnel), and the presence leases with their loss check. Each user, and each process that
// passed the check, holds only a share of the connections, and a connection takes one only once its peer has
// passed the check (connections.hpp); one that holds no lease ends once it is idle, and one whose reply
// cannot be written within a moment ends too, so that no user can hold the helper's threads or crowd out
// another; refusals are counted, not written one by one. Nothing a request throws ends the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "tun/helper/supervisor.hpp"
#include "tun/xpc/message.hpp"

namespace tolm::tun::helper {

// What to do once the reply has gone out.
enum class AfterReply { Nothing, ExitForRestart };

xpc::Dictionary handle_message(Supervisor& s, std::uint64_t connection, uid_t peer_uid,
                               const xpc::Dictionary& message, AfterReply& after);
void spawn_lease_loss_check(std::shared_ptr<Supervisor> s, std::uint64_t generation);
// Serves until the process ends; exits 3 when no listener was handed over.
[[noreturn]] void serve(std::shared_ptr<Supervisor> s);

// Every exit of the helper: the DNS restored and the forwarder stopped first, then _exit.
[[noreturn]] void exit_helper(int status);
void restore_dns_at_exit();

}  // namespace tolm::tun::helper
