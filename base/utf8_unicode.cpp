// The one UTF-8 helper that needs ICU's character database, in an object of its own: the small programs
// that link base for its other helpers (the platform stand-ins, the proxy-core stand-in) then start without
// loading ICU and, with it, the shared C++ runtime (about 1.5 MB of resident memory and most of a short
// run's start).
#include <unicode/uchar.h>

#include <unordered_map>

#include "base/utf8.hpp"

namespace tolm::base::utf8 {

bool is_unicode_alphanumeric(char32_t scalar) {
    const auto code = static_cast<UChar32>(scalar);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    const auto category = u_charType(code);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::vector<char32_t> simple_case_forms(char32_t scalar) {
    // Every character by its simple case folding, once in the process's life: a pass over all of them
    // (some milliseconds), which a question about one character cannot avoid, since nothing maps a
    // character to the others that fold to it.
    static const std::unordered_map<char32_t, std::vector<char32_t>> by_folding = [] {
        std::unordered_map<char32_t, std::vector<char32_t>> out;
        for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
            const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
            if (folded != c)
                out[static_cast<char32_t>(folded)].push_back(static_cast<char32_t>(c));
        }
        for (auto& [folded, forms] : out)
            forms.insert(forms.begin(), folded);
        return out;
    }();
    const auto folded = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(scalar), U_FOLD_CASE_DEFAULT));
    if (const auto it = by_folding.find(folded); it != by_folding.end())
        return it->second;
    return {scalar};
}

}  // namespace tolm::base::utf8
