// The one UTF-8 helper that needs ICU's character database, in an object of its own: the small programs
// that link base for its other helpers (the platform stand-ins, the proxy-core stand-in) then start without
// loading ICU and, with it, the shared C++ runtime (about 1.5 MB of resident memory and most of a short
// run's start).
#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace tolm::base::utf8 {

bool is_unicode_alphanumeric(char32_t scalar) {
    const auto code = static_cast<UChar32>(scalar);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    const auto category = u_charType(code);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace tolm::base::utf8
