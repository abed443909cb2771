// The open connections and the traffic totals, as the Clash API reports them. Sessions list themselves
// while they relay and count their bytes in place; the API reads snapshots and may ask connections to
// close. Everything here runs on the io thread, so nothing is locked and a connection costs no allocation.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/proxy-core/core/intrusive_list.hpp"

namespace tolm::proxycore {

class Tracker;

// Embedded in the connection it describes; the strings it points to belong to the outbounds and the
// service, which outlive every connection.
class TrackedConnection {
  public:
    TrackedConnection() = default;
    TrackedConnection(const TrackedConnection&) = delete;
    TrackedConnection& operator=(const TrackedConnection&) = delete;

    std::uint64_t id = 0;
    const std::string* inbound = nullptr;  // "mixed/mixed-in"
    asio::ip::tcp::endpoint source;
    std::string host;
    std::uint16_t port = 0;
    const std::string* leaf = nullptr;   // the outbound that carries the traffic
    const std::string* chain = nullptr;  // the outbound the route chose, when it is not the leaf
    std::string rule;
    std::chrono::system_clock::time_point start;
    std::uint64_t upload = 0;
    std::uint64_t download = 0;

    // Asks the connection to close; it leaves the tracker once it has.
    virtual void close_connection() = 0;

  protected:
    ~TrackedConnection();

  private:
    friend class Tracker;
    Tracker* owner_ = nullptr;
    ListLink<TrackedConnection> link_;
};

class Tracker {
  public:
    Tracker() = default;
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    void add(TrackedConnection& c);
    // Adds the connection's bytes to the totals of closed connections. Also done by its destructor.
    void remove(TrackedConnection& c);
    nlohmann::json snapshot() const;
    void close_all();
    // False when no connection has that id.
    bool close(std::uint64_t id);
    std::size_t size() const { return size_; }

  private:
    IntrusiveList<TrackedConnection, &TrackedConnection::link_> open_;
    std::size_t size_ = 0;
    std::uint64_t closed_upload_ = 0;
    std::uint64_t closed_download_ = 0;
};

}  // namespace tolm::proxycore
