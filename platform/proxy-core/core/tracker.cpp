#include "platform/proxy-core/core/tracker.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tolm::proxycore {

void Tracker::add(const std::shared_ptr<TrackedConnection>& c) {
    std::lock_guard lock(mutex_);
    open_[c->id] = c;
}

void Tracker::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    open_.erase(id);
}

std::size_t Tracker::size() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

nlohmann::json Tracker::snapshot() const {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : open_) {
        auto colon = c->source.rfind(':');
        list.push_back({
            {"id", id},
            {"metadata",
             {{"network", "tcp"},
              {"type", c->inbound},
              {"sourceIP", c->source.substr(0, colon)},
              {"sourcePort", colon == std::string::npos ? "" : c->source.substr(colon + 1)},
              {"destinationIP", ""},
              {"destinationPort", std::to_string(c->port)},
              {"host", c->host}}},
            {"upload", c->upload.load()},
            {"download", c->download.load()},
            {"start", fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                                  fmt::gmtime(std::chrono::system_clock::to_time_t(c->start)))},
            {"chains", c->chains},
            {"rule", c->rule},
            {"rulePayload", ""},
        });
    }
    return {{"uploadTotal", upload_total_.load()},
            {"downloadTotal", download_total_.load()},
            {"connections", list},
            {"memory", 0}};
}

void Tracker::close_all() {
    std::vector<std::shared_ptr<TrackedConnection>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, c] : open_)
            all.push_back(c);
    }
    for (auto& c : all) {
        if (c->close)
            c->close();
    }
}

bool Tracker::close(const std::string& id) {
    std::shared_ptr<TrackedConnection> c;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(id);
        if (it == open_.end())
            return false;
        c = it->second;
    }
    if (c->close)
        c->close();
    return true;
}

}  // namespace tolm::proxycore
