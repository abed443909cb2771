#include "platform/proxy-core/session/relay_buffer.hpp"

namespace tolm::proxycore {
namespace {

// Enough for a handful of busy connections at a time; a burst beyond it goes to the allocator.
constexpr std::size_t kSpares = 16;

struct Spares {
    std::vector<std::uint8_t*> list;
    ~Spares() {
        for (std::uint8_t* p : list)
            delete[] p;
    }
};

std::vector<std::uint8_t*>& spares() {
    static thread_local Spares s;
    return s.list;
}

}  // namespace

RelayBuffer& RelayBuffer::operator=(RelayBuffer&& o) noexcept {
    if (this != &o) {
        reset();
        data_ = o.data_;
        o.data_ = nullptr;
    }
    return *this;
}

RelayBuffer RelayBuffer::take() {
    auto& list = spares();
    if (list.empty())
        return RelayBuffer(new std::uint8_t[kRelayBufferSize]);
    std::uint8_t* p = list.back();
    list.pop_back();
    return RelayBuffer(p);
}

void RelayBuffer::reset() {
    if (data_ == nullptr)
        return;
    auto& list = spares();
    if (list.size() < kSpares)
        list.push_back(data_);
    else
        delete[] data_;
    data_ = nullptr;
}

void RelayBuffer::release_spares() {
    auto& list = spares();
    for (std::uint8_t* p : list)
        delete[] p;
    list.clear();
    list.shrink_to_fit();
}

}  // namespace tolm::proxycore
