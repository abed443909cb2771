// Feeds arbitrary bytes to the one-pass frame reader and checks it against the general JSON reader: whatever
// it reads, the general reader (refusing repeated keys, its strictest form) accepts, with the same values at
// every path asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "engine/api/stream_parser.hpp"

using namespace ostrel::api;

namespace {

// Whether the general reader's tree holds what the field says at its path.
bool agrees(const nlohmann::json& root, const PlainJsonField& field) {
    using Kind = PlainJsonField::Kind;
    const nlohmann::json* node = &root;
    for (std::size_t i = 0; i < field.depth; ++i) {
        if (!node->is_object())
            return field.kind == Kind::Absent;
        auto it = node->find(field.path[i]);
        if (it == node->end())
            return field.kind == Kind::Absent;
        node = &*it;
    }
    switch (field.kind) {
        case Kind::Absent:
            return false;
        case Kind::Object:
            return node->is_object();
        case Kind::String:
            return node->is_string() && node->get_ref<const std::string&>() == field.text();
        case Kind::Unsigned:
            return node->is_number_unsigned() && node->get<std::uint64_t>() == field.number;
        case Kind::Other:
            return !node->is_object() && !node->is_string() && !node->is_number_unsigned();
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PlainJsonField fields[] = {{"index"},
                               {"type"},
                               {"delta"},
                               {"delta", "type"},
                               {"delta", "text"},
                               {"delta", "message", "content", "text"},
                               {"a"},
                               {"a", "b"}};
    if (!read_plain_json(text, fields))
        return 0;
    auto tree = tolm::base::parse_json(text);
    if (!tree)
        std::abort();
    for (const auto& field : fields) {
        if (!agrees(*tree, field))
            std::abort();
    }
    return 0;
}
