// The DNS question reader over any bytes, and over queries built from the input. A question read is the
// query's own: it ends inside the message, no byte after it changes it and no message shorter than its end
// has it; the empty answer repeats the header's id and the question's bytes and reads as no query. A query
// built from labels gives back their names, lower case and dotted, and its type.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/proxy-core/proto/dns_message.hpp"
#include "testing/fuzz_check.hpp"

namespace dns = tolm::proxycore::proto::dns;

using tolm::testing::fuzz_check;

namespace {

void check_message(std::span<const std::uint8_t> message) {
    fuzz_check(dns::message_id(message) == (message.size() < 12 ? 0 : (message[0] << 8 | message[1])));
    const auto q = dns::parse_query(message);
    if (!q)
        return;
    fuzz_check(q->end > 12 && q->end <= message.size() && q->id == dns::message_id(message));
    fuzz_check(q->name.size() <= 255);
    fuzz_check(std::none_of(q->name.begin(), q->name.end(), [](unsigned char c) { return std::isupper(c); }));
    fuzz_check(q->type == (message[q->end - 4] << 8 | message[q->end - 3]));
    for (std::size_t k : {q->end - 1, q->end - 2, q->end - 4, std::size_t{12}})
        fuzz_check(!dns::parse_query(message.first(k)));
    const auto again = dns::parse_query(message.first(q->end));
    fuzz_check(again && again->name == q->name && again->type == q->type && again->end == q->end);

    const auto answer = dns::empty_answer(message, *q, dns::kServFail);
    fuzz_check(answer.size() == q->end && dns::message_id(answer) == q->id);
    fuzz_check((answer[2] & 0x80) && (answer[3] & 0x0f) == dns::kServFail && answer[4] == 0 &&
               answer[5] == 1);
    fuzz_check(std::all_of(answer.begin() + 6, answer.begin() + 12, [](std::uint8_t b) { return b == 0; }));
    fuzz_check(std::equal(answer.begin() + 12, answer.end(), message.begin() + 12));
    fuzz_check((answer[2] & 0x01) == (message[2] & 0x01));  // RD as asked
    fuzz_check(!dns::parse_query(answer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_message(std::span(data, size));

    // The input as labels: each byte up to 63 is a label's length, the bytes after it its text.
    if (size < 2)
        return 0;
    std::vector<std::uint8_t> query = {data[0], data[1], 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::string name;
    std::size_t pos = 2;
    while (pos < size && query.size() < 12 + 200) {
        const std::size_t length = std::min<std::size_t>({std::size_t{data[pos]} % 64, size - pos - 1, 40});
        if (length == 0)
            break;
        std::string label(reinterpret_cast<const char*>(data) + pos + 1, length);
        std::replace(label.begin(), label.end(), '.', '-');
        query.push_back(static_cast<std::uint8_t>(length));
        query.insert(query.end(), label.begin(), label.end());
        std::transform(label.begin(), label.end(), label.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        name += (name.empty() ? "" : ".") + label;
        pos += 1 + length;
    }
    query.insert(query.end(), {0, 0, static_cast<std::uint8_t>(size), 0, 1});
    const auto q = dns::parse_query(query);
    fuzz_check(q && q->name == name && q->type == static_cast<std::uint8_t>(size) && q->end == query.size());
    check_message(query);
    return 0;
}
