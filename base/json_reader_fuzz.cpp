// The walking reader and the tree parser must agree on every text: both accept it or both fail with the
// same error text, and a full walk rebuilds the parsed value (repeated keys: the last wins in both).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"

using tolm::base::JsonReader;

namespace {

// Steps left before the walk stops; unlimited when it starts at 0. A limited walk stops early, to prove
// that read_json finishes whatever the body left.
struct Budget {
    std::uint32_t left = 0;
    bool limited = false;
    bool spent() const { return limited && left == 0; }
    bool step() { return limited && (left == 0 || --left == 0); }
};

nlohmann::json walk(JsonReader& r, Budget& budget) {
    if (budget.step())
        return nullptr;
    switch (r.peek()) {
        case JsonReader::Type::Object: {
            r.begin_object();
            nlohmann::json o = nlohmann::json::object();
            std::string key;
            while (!budget.spent() && r.next_member(key))
                o[key] = walk(r, budget);
            return o;
        }
        case JsonReader::Type::Array: {
            r.begin_array();
            nlohmann::json a = nlohmann::json::array();
            while (!budget.spent() && r.next_element())
                a.push_back(walk(r, budget));
            return a;
        }
        case JsonReader::Type::String: {
            std::string s;
            r.read_string(s);
            return s;
        }
        default:
            return r.value();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    Budget budget;
    if (data[0] % 4 == 0)
        budget = Budget{static_cast<std::uint32_t>(data[0] / 4 + 1), true};
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    tolm::base::JsonParseOptions options;
    options.duplicates = tolm::base::DuplicateKeys::LastWins;
    auto tree = tolm::base::parse_json(text, options);
    nlohmann::json walked;
    const bool complete = !budget.limited;
    auto read = tolm::base::read_json(
        text, [&](JsonReader& r) { walked = walk(r, budget); }, options);
    if (tree.ok() != read.ok())
        std::abort();
    if (!tree.ok() && tree.error().to_string() != read.error().to_string())
        std::abort();
    if (tree.ok() && complete && *tree != walked)
        std::abort();
    return 0;
}
