#include "engine/core/feature_gates.hpp"

#include "base/utf8.hpp"
#include "engine/core/resolve.hpp"

namespace ostrel::core::feature_gates {

namespace {

// Letters and digits outside ASCII. Without a Unicode table at hand, every code point outside the
// punctuation, symbol and space blocks counts; the gate names in use are ASCII.
bool non_ascii_alnum(char32_t c) {
    if (c < 0xC0)
        return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xB2 && c <= 0xB3) || c == 0xB9 ||
               (c >= 0xBC && c <= 0xBE);
    if (c == 0xD7 || c == 0xF7)
        return false;
    if (c >= 0x2000 && c <= 0x2BFF)
        return false;  // general punctuation, symbols, arrows, box drawing
    if (c >= 0x3000 && c <= 0x303F)
        return c >= 0x3005 &&
               c <= 0x3007;  // CJK punctuation, but for the iteration marks and ideographic zero
    if (c >= 0xFE30 && c <= 0xFE4F)
        return false;
    if (c >= 0xFF00 && c <= 0xFF0F)
        return false;
    if (c >= 0x1F000 && c <= 0x1FAFF)
        return false;  // emoji and pictographs
    if (c >= 0xE000 && c <= 0xF8FF)
        return false;  // private use
    return true;
}

}  // namespace

std::string normalize_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (c == '-' || c == '.' || c == '_')
                out.push_back('_');
            else if (c >= 'a' && c <= 'z')
                out.push_back(static_cast<char>(c - 'a' + 'A'));
            else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const auto d = tolm::base::utf8::decode_at(name, i);
        if (!d.valid) {
            ++i;
            continue;
        }
        if (non_ascii_alnum(d.scalar))
            out.append(name.substr(i, d.length));
        i += d.length;
    }
    return out;
}

bool is_env_truthy(const std::optional<std::string>& value) {
    if (!value)
        return false;
    std::string v = *value;
    for (auto& c : v)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool is_feature_enabled(std::string_view name) {
    return is_env_truthy(env_utf8("OSTREL_FEATURE_" + normalize_name(name)));
}

}  // namespace ostrel::core::feature_gates
