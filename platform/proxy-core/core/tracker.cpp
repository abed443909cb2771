#include "platform/proxy-core/core/tracker.hpp"

#include <fmt/format.h>

#include <ctime>
#include <vector>

namespace tolm::proxycore {
namespace {

// UTC, whole seconds, "Z". Written with strftime: fmt's time formatting would link the C++ runtime's locale
// machinery into the program, which costs its idle memory.
std::string utc_text(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    char text[32] = "";
    if (::gmtime_r(&seconds, &tm) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

TrackedConnection::~TrackedConnection() {
    if (owner_ != nullptr)
        owner_->remove(*this);
}

Tracker::~Tracker() {
    while (!open_.empty())
        remove(*open_.front());
}

void Tracker::add(TrackedConnection& c) {
    if (c.owner_ != nullptr)
        return;
    c.owner_ = this;
    open_.push_back(c);
    ++size_;
}

void Tracker::remove(TrackedConnection& c) {
    if (c.owner_ != this)
        return;
    open_.erase(c);
    c.owner_ = nullptr;
    --size_;
    closed_upload_ += c.upload;
    closed_download_ += c.download;
}

nlohmann::json Tracker::snapshot() const {
    nlohmann::json list = nlohmann::json::array();
    std::uint64_t upload = closed_upload_, download = closed_download_;
    for (const TrackedConnection* c = open_.front(); c != nullptr; c = open_.next(*c)) {
        upload += c->upload;
        download += c->download;
        nlohmann::json chains = nlohmann::json::array();
        if (c->leaf != nullptr)
            chains.push_back(*c->leaf);
        if (c->chain != nullptr)
            chains.push_back(*c->chain);
        list.push_back({
            {"id", std::to_string(c->id)},
            {"metadata",
             {{"network", "tcp"},
              {"type", c->inbound != nullptr ? *c->inbound : std::string()},
              {"sourceIP", c->source.address().to_string()},
              {"sourcePort", std::to_string(c->source.port())},
              {"destinationIP", ""},
              {"destinationPort", std::to_string(c->port)},
              {"host", c->host}}},
            {"upload", c->upload},
            {"download", c->download},
            {"start", utc_text(c->start)},
            {"chains", chains},
            {"rule", c->rule},
            {"rulePayload", ""},
        });
    }
    return {{"uploadTotal", upload}, {"downloadTotal", download}, {"connections", list}, {"memory", 0}};
}

void Tracker::close_all() {
    // Closing only asks: connections leave the list later, from their own coroutines.
    for (TrackedConnection* c = open_.front(); c != nullptr; c = open_.next(*c))
        c->close_connection();
}

bool Tracker::close(std::uint64_t id) {
    for (TrackedConnection* c = open_.front(); c != nullptr; c = open_.next(*c)) {
        if (c->id == id) {
            c->close_connection();
            return true;
        }
    }
    return false;
}

}  // namespace tolm::proxycore
