#include "platform/proxy-core/session/deadlines.hpp"

#include <algorithm>

namespace tolm::proxycore {

Deadlines::Entry::~Entry() {
    if (owner_ != nullptr)
        owner_->remove(*this);
}

Deadlines::Deadlines(const asio::any_io_executor& executor, std::chrono::milliseconds length)
    : timer_(std::make_unique<asio::steady_timer>(executor)),
      length_(length),
      step_(std::max(std::chrono::milliseconds(1), length / 10)) {}

Deadlines::~Deadlines() {
    while (!entries_.empty())
        remove(*entries_.front());
}

void Deadlines::stop() {
    timer_.reset();
}

void Deadlines::add(Entry& e) {
    if (e.owner_ != nullptr)
        e.owner_->remove(e);
    e.owner_ = this;
    e.due_ = std::chrono::steady_clock::now() + length_;
    entries_.push_back(e);
    if (!armed_)
        arm();
}

void Deadlines::remove(Entry& e) {
    if (e.owner_ != this)
        return;
    entries_.erase(e);
    e.owner_ = nullptr;
}

// An empty list leaves the timer unarmed; the next add arms it again. Under a steady stream of short
// connections that is about once a step, not once a connection.
void Deadlines::arm() {
    if (!timer_)
        return;
    armed_ = true;
    timer_->expires_after(step_);
    // Only stop() and the destructor cancel the wait: an aborted wait must not touch the list any more.
    timer_->async_wait([this](const asio::error_code& ec) {
        if (ec)
            return;
        armed_ = false;
        tick();
    });
}

void Deadlines::tick() {
    auto now = std::chrono::steady_clock::now();
    while (!entries_.empty() && entries_.front()->due_ <= now) {
        Entry& e = *entries_.front();
        remove(e);
        e.expired();
    }
    if (!entries_.empty() && !armed_)
        arm();
}

}  // namespace tolm::proxycore
