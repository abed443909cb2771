/*
 * Decides whether a feature is on by normalising its name, reading the matching environment
 * variable and testing the value against a few accepted words.
 */
#include "engine/core/feature_gates.hpp"

#include "base/utf8.hpp"
#include "engine/core/resolve.hpp"
#include "engine/core/unicode.hpp"

namespace ostrel::core::feature_gates {

std::string normalize_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // ASCII is handled byte by byte, so "my-flag.v 2" becomes "MY_FLAG_V2", with the space
        // dropped.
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
        // An invalid byte is skipped alone, so decoding resumes at the very next byte and the loop
        // still advances.
        if (!d.valid) {
            ++i;
            continue;
        }
        if (is_unicode_alphanumeric(d.scalar))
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
    // An unset variable means off. Names that normalise alike, such as "a-b" and "a.b", share one
    // switch.
    return is_env_truthy(env_utf8("OSTREL_FEATURE_" + normalize_name(name)));
}

}  // namespace ostrel::core::feature_gates
