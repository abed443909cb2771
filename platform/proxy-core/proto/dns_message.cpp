/*
 * Reads the first question out of a raw DNS query and builds a recordless reply from the same
 * bytes. parse_query does the bounds checking and records where the question ends; empty_answer
 * relies on that offset to copy header and question together, so both must be given the same
 * message.
 */
#include "platform/proxy-core/proto/dns_message.hpp"

#include <cctype>

namespace tolm::proxycore::proto::dns {
namespace {

constexpr std::size_t kHeader = 12;

// Big-endian: 0x00 0x1c gives 28. The caller checks that at + 1 is inside the message.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::uint16_t message_id(std::span<const std::uint8_t> message) {
    return message.size() < kHeader ? 0 : get16(message, 0);
}

std::optional<Question> parse_query(std::span<const std::uint8_t> message) {
    if (message.size() < kHeader)
        return std::nullopt;
    const std::uint8_t flags = message[2];
    if ((flags & 0x80) != 0 || ((flags >> 3) & 0x0f) != 0 || get16(message, 4) == 0)
        return std::nullopt;
    Question q;
    q.id = get16(message, 0);
    std::size_t pos = kHeader;
    while (true) {
        if (pos >= message.size())
            return std::nullopt;
        const std::size_t length = message[pos];
        if (length == 0) {
            ++pos;
            break;
        }
        // The 63 limit also turns away compression pointers, whose two top bits are set. The name
        // limit counts the dots.
        if (length > 63 || pos + 1 + length > message.size() || q.name.size() + length + 1 > 255)
            return std::nullopt;
        if (!q.name.empty())
            q.name += '.';
        for (std::size_t i = 0; i < length; ++i)
            q.name += static_cast<char>(std::tolower(message[pos + 1 + i]));
        pos += 1 + length;
    }
    // Type and class must both be there, though the class is not looked at. For "a.bc" the labels
    // start at 12 and 14, the zero byte is at 17, the type at 18, and end is 22.
    if (pos + 4 > message.size())
        return std::nullopt;
    q.type = get16(message, pos);
    q.end = pos + 4;
    return q;
}

std::vector<std::uint8_t> empty_answer(std::span<const std::uint8_t> query, const Question& question,
                                       std::uint8_t rcode) {
    std::vector<std::uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question.end));
    out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));  // QR; opcode and RD as asked
    out[3] = static_cast<std::uint8_t>(0x80 | (rcode & 0x0f));     // RA
    out[4] = 0;
    out[5] = 1;  // the one question repeated
    for (std::size_t i = 6; i < 12; ++i)
        out[i] = 0;
    return out;
}

}  // namespace tolm::proxycore::proto::dns
