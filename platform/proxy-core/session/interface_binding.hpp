// Where the core's own connections leave the machine when it runs a TUN interface: with
// auto_detect_interface, each outgoing socket is bound (SO_BINDTODEVICE) to the interface of the default
// route, so that what the core sends never loops back into its own TUN interface. Loopback destinations
// stay unbound. Process-wide; set once before the core starts, read on the io thread.
#pragma once

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::proxycore {

// Asks for the binding; `own_interface` (the TUN interface) is never chosen.
void bind_outgoing_to_default_interface(std::string own_interface);

// Binds a socket about to reach `to`; does nothing when the binding was not asked for, or when no default
// route is known. False when the system refused the binding.
bool bind_outgoing(int fd, const asio::ip::address& to);

// The interface of the IPv4 default route with the lowest metric in the kernel's table text (the format of
// /proc/net/route), leaving `skip` out.
std::optional<std::string> default_route_interface(std::string_view route_table, std::string_view skip);

}  // namespace tolm::proxycore
