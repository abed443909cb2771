// The streamed and whole-text passes of the layout filter must agree on every answer, in every split, and
// whatever a layout document holds, validation must accept its own normalised output unchanged. The first
// input byte picks the delta size (1 to 64); the rest, with a line feed added, is the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "src/ai_session/layout.hpp"
#include "src/ai_session/layout_filter.hpp"

using namespace tolm::ai_session::layout;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::size_t step = 1 + data[0] % 64;
    std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    answer += '\n';

    auto whole = strip(answer);
    Filter filter;
    std::string shown;
    for (std::size_t pos = 0; pos < answer.size(); pos += step) {
        shown += filter.push(std::string_view(answer).substr(pos, step));
        if (filter.held_bytes() > kMaxFenceBodyBytes + answer.size() + 16)
            std::abort();
    }
    shown += filter.finish();
    if (shown != whole.text || filter.recorded() != whole.layout)
        std::abort();

    auto document = tolm::base::parse_json(answer);
    if (document) {
        auto once = validate(*document);
        if (once) {
            auto twice = validate(*once);
            if (!twice || *twice != *once)
                std::abort();
        }
    }
    if (whole.layout) {
        auto again = validate(*whole.layout);
        if (!again || *again != *whole.layout)
            std::abort();
    }
    return 0;
}
