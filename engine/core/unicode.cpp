#include "engine/core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "base/utf8.hpp"

namespace ostrel::core {

bool is_unicode_alphanumeric(char32_t c) {
    const auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    const auto category = u_charType(code);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string unicode_lowercase(std::string_view text) {
    const std::string valid = tolm::base::utf8::lossy(text);
    if (valid.empty())
        return valid;
    auto to_utf16 = [](const std::string& in) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8(nullptr, 0, &length, in.data(), static_cast<int32_t>(in.size()), &status);
        std::vector<UChar> out(static_cast<std::size_t>(length) + 1);
        status = U_ZERO_ERROR;
        u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, in.data(),
                      static_cast<int32_t>(in.size()), &status);
        out.resize(static_cast<std::size_t>(length));
        return out;
    };
    const std::vector<UChar> wide = to_utf16(valid);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t lowered_length =
        u_strToLower(nullptr, 0, wide.data(), static_cast<int32_t>(wide.size()), "", &status);
    std::vector<UChar> lowered(static_cast<std::size_t>(lowered_length) + 1);
    status = U_ZERO_ERROR;
    u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                 static_cast<int32_t>(wide.size()), "", &status);
    if (U_FAILURE(status))
        return valid;
    int32_t utf8_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &utf8_length, lowered.data(), lowered_length, &status);
    std::string out(static_cast<std::size_t>(utf8_length), '\0');
    status = U_ZERO_ERROR;
    // Filling the buffer exactly leaves it unterminated, which ICU reports as a warning only.
    u_strToUTF8(out.data(), utf8_length, &utf8_length, lowered.data(), lowered_length, &status);
    if (U_FAILURE(status))
        return valid;
    return out;
}

}  // namespace ostrel::core
