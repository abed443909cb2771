// The language servers' Content-Length framing. Any bytes give the same messages and the same first error
// however they arrive. Messages written from the input, each framed as servers frame them (its length with
// or without a "+" and spaces before it, other headers before or after, CRLF or LF), read back as they were
// written, one for one, with no error.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "engine/lsp/lsp_client.hpp"
#include "testing/fuzz_check.hpp"

using ostrel::lsp::LspFrameReader;
using tolm::testing::cut;
using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;
using tolm::testing::stream_input;

namespace {

struct Read {
    std::vector<nlohmann::json> messages;
    std::optional<std::string> error;
    bool operator==(const Read&) const = default;
};

// The pieces pushed one after the other until the first error, as the client's reader does.
Read read(const std::vector<std::string_view>& pieces) {
    LspFrameReader reader;
    Read out;
    for (auto piece : pieces) {
        auto outcome = reader.push(piece);
        for (auto& m : outcome.messages)
            out.messages.push_back(std::move(m));
        if ((out.error = std::move(outcome.error)))
            break;
    }
    return out;
}

std::string framed(FuzzInput& in, std::vector<nlohmann::json>& messages) {
    constexpr std::string_view kLengths[] = {"Content-Length: {}", "Content-Length: +{}",
                                             "Content-Length:  {}", "Content-Length: {} "};
    std::string bytes;
    for (std::size_t n = in.below(6); n > 0 && !in.empty(); --n) {
        nlohmann::json m = {{"jsonrpc", "2.0"}, {"method", "window/logMessage"}};
        if (in.flag())
            m["id"] = in.byte();
        m["params"] = {{"message", tolm::base::utf8::lossy(in.text(40))}, {"type", in.below(4) + 1}};
        const std::string body = m.dump(in.flag() ? 1 : -1);
        const std::string_view end = in.flag() ? "\r\n" : "\n";
        std::string length(kLengths[in.below(std::size(kLengths))]);
        length.replace(length.find("{}"), 2, std::to_string(body.size()));
        const std::string type = "Content-Type: application/vscode-jsonrpc; charset=utf-8";
        if (in.flag())
            bytes += type + std::string(end) + length + std::string(end);
        else
            bytes += length + std::string(end) + (in.flag() ? type + std::string(end) : "");
        bytes += std::string(end) + body;
        messages.push_back(std::move(m));
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = stream_input<std::vector<nlohmann::json>>(data, size, framed);
    const Read whole = read({input.bytes});
    fuzz_check(read(cut(input.bytes, input.seed, 32)) == whole);
    if (input.written)
        fuzz_check(!whole.error && whole.messages == input.answer);
    return 0;
}
