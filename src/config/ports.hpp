// Local ports and the Clash API secret: probing a loopback port, asking the system for a free one, picking a
// random free port outside a list, the candidate ports of the mixed proxy, and the secret. No shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::config::ports {

using runtime::RuntimeError;

// A listening socket on 127.0.0.1; closed when dropped.
class ListeningSocket {
  public:
    explicit ListeningSocket(int fd) : fd_(fd) {}
    ListeningSocket(ListeningSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ListeningSocket& operator=(ListeningSocket&& o) noexcept;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    ~ListeningSocket();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

enum class PortAvailability { Free, Occupied, Unavailable };

inline constexpr std::uint16_t kProxyPortFirst = 7890;
inline constexpr std::uint16_t kProxyPortLast = 7899;

base::Result<ListeningSocket, std::error_code> probe_bind(std::uint16_t port);
base::Result<std::uint16_t, RuntimeError> any_free_port();
base::Result<std::uint16_t, RuntimeError> pick_free_port_excluding(
    const std::vector<std::uint16_t>& excluded);
std::vector<std::uint16_t> proxy_port_candidates(std::uint16_t preferred);
PortAvailability port_availability(std::uint16_t port);
// 32 random bytes in URL-safe base64 without padding: 43 characters.
std::string random_secret();

// pick_free_port_excluding with its random source and system fallback supplied, for tests.
base::Result<std::uint16_t, RuntimeError> pick_free_port_excluding_with(
    const std::vector<std::uint16_t>& excluded, const std::function<std::uint32_t()>& random,
    const std::function<base::Result<std::uint16_t, RuntimeError>()>& any_free);

}  // namespace tolm::config::ports
