// The open connections and the traffic totals, as the Clash API reports them. Sessions register themselves
// and count bytes; the API thread reads snapshots and may ask every connection to close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolm::proxycore {

struct TrackedConnection {
    std::string id;
    std::string inbound;  // "mixed/mixed-in"
    std::string source;   // "127.0.0.1:51234"
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> chains;  // outermost outbound last, as the Clash API lists them
    std::string rule;
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
    std::atomic<std::uint64_t> upload{0};
    std::atomic<std::uint64_t> download{0};
    std::function<void()> close;  // posts the close to the connection's own executor
};

class Tracker {
  public:
    void add(const std::shared_ptr<TrackedConnection>& c);
    void remove(const std::string& id);
    void count_upload(TrackedConnection& c, std::uint64_t n) {
        c.upload += n;
        upload_total_ += n;
    }
    void count_download(TrackedConnection& c, std::uint64_t n) {
        c.download += n;
        download_total_ += n;
    }
    nlohmann::json snapshot() const;
    void close_all();
    // False when no connection has that id.
    bool close(const std::string& id);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TrackedConnection>> open_;
    std::atomic<std::uint64_t> upload_total_{0};
    std::atomic<std::uint64_t> download_total_{0};
};

}  // namespace tolm::proxycore
