// DNS queries for the tests of the TUN inbound's DNS handling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolm::proxycore::proto::dns {

// A standard query (RD set) for one name and type, optionally followed by an EDNS record.
inline std::vector<std::uint8_t> test_query(std::uint16_t id, const std::string& name, std::uint16_t type,
                                            bool edns = false) {
    std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                   static_cast<std::uint8_t>(id),
                                   0x01,
                                   0x00,
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   static_cast<std::uint8_t>(edns ? 1 : 0)};
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t dot = std::min(name.find('.', start), name.size());
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.push_back(0);
    q.insert(q.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
    if (edns)
        q.insert(q.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
    return q;
}

}  // namespace tolm::proxycore::proto::dns
