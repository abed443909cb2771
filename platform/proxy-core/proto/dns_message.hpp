// The little of a DNS message that answering hijacked queries needs: the question of a query (to pick a
// server by its name) and the empty answer given instead of asking anyone. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolm::proxycore::proto::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint8_t kServFail = 2;
inline constexpr std::uint8_t kNoError = 0;

struct Question {
    std::uint16_t id = 0;
    std::string name;  // lower case, dotted, without the root's trailing dot
    std::uint16_t type = 0;
    std::size_t end = 0;  // where the first question ends
};

// The first question of a standard query (QR clear, opcode 0, at least one question, uncompressed name).
std::optional<Question> parse_query(std::span<const std::uint8_t> message);

// An answer to `query` that repeats its header and first question and carries no records: QR and RA set,
// RD kept, the given response code.
std::vector<std::uint8_t> empty_answer(std::span<const std::uint8_t> query, const Question& question,
                                       std::uint8_t rcode);

// The message id of a DNS message (0 when it is shorter than a header).
std::uint16_t message_id(std::span<const std::uint8_t> message);

}  // namespace tolm::proxycore::proto::dns
